// PyTorch's side of the saliency steps: channels-first tensors on the
// settings' device, written in place where that saves a copy.
#include "twins/torch_policy.hpp"

namespace twins {

using core::all;
using core::idx;
using core::none;
using core::sl;

py::object Torch::identity_transform() const { return torch().attr("nn").attr("Identity")(); }

py::object Torch::as_image(py::handle x, py::handle device) const {
    return torch().attr("Tensor")(x).attr("to")(device);
}

void Torch::prepare_model(py::handle model, py::handle device) const {
    model.attr("to")(device);
    model.attr("eval")();
}

// prepare_model moves the model and sets it to inference mode, which only a
// torch module (or an object that behaves as one) takes.
void Torch::check_model(py::handle model) const {
    if (py::hasattr(model, "to") && py::hasattr(model, "eval")) return;
    core::raise(PyExc_TypeError, "model must be a torch module (torch.nn.Module), which the run moves to "
                                 "config.device with to() and sets to inference with eval(); got a " +
                                     core::type_name(model));
}

py::object Torch::no_grad() const { return torch().attr("no_grad")(); }

// torch.var is the sample variance.
bool Torch::sample_variance() const { return true; }

// A list of per-target column lists indexes axis 1 as (K, 1).
py::object Torch::take_classes(py::handle logits, py::handle class_ix) const {
    return logits[idx(all(), class_ix)];
}

py::object Torch::zeros(py::tuple shape, py::handle device) const {
    return torch().attr("zeros")(shape, "device"_a = device);
}

// torchvision picks sigma from the kernel size and pads by reflection.
py::object Torch::blur(py::handle x, long k, py::handle device) const {
    return global("gaussian_blur")(x.attr("clone")(), k).attr("to")(device);
}

py::object Torch::noise(py::handle x, py::handle device) const {
    return torch().attr("rand_like")(x).attr("to")(device);
}

py::object Torch::fade(py::handle x, py::handle device) const {
    return torch().attr("zeros_like")(x).attr("to")(device);
}

py::object Torch::amin(py::handle x, py::handle axes) const { return torch().attr("amin")(x, "dim"_a = axes); }
py::object Torch::amax(py::handle x, py::handle axes) const { return torch().attr("amax")(x, "dim"_a = axes); }
py::object Torch::relu(py::handle x) const { return torch().attr("relu")(x); }
py::object Torch::reshape(py::handle x, py::tuple shape) const { return x.attr("reshape")(*shape); }
py::object Torch::as_int32(py::handle x) const { return x.attr("int")(); }

// Type promotion already makes int32 times float32 a float32 product.
py::object Torch::as_float(py::handle x) const { return py::reinterpret_borrow<py::object>(x); }

py::object Torch::sum_all(py::handle x) const { return x.attr("sum")(); }

// Aligned corners: the corner cells' centres land on the corner pixels.
py::object Torch::enlarge(py::handle mask, long h, long w, py::handle mode) const {
    return global("F").attr("interpolate")(mask, py::make_tuple(h, w), "mode"_a = mode, "align_corners"_a = true);
}

// interpolate aligns the corners of four-axis tensors in these modes only.
void Torch::check_enlarge_mode(py::handle mode) const {
    if (core::is_text(mode, "bilinear") || core::is_text(mode, "bicubic")) return;
    core::raise(PyExc_ValueError, "interp_mode " + core::repr(mode) + " cannot enlarge the saliency map: PyTorch "
                                  "interpolates images with aligned corners only in 'bilinear' and 'bicubic' modes");
}

// torch.var is the sample variance.
py::object Torch::var_along(py::handle x, int axis) const { return torch().attr("var")(x, "dim"_a = axis); }
py::object Torch::maximum(py::handle a, py::handle b) const { return torch().attr("maximum")(a, b); }

py::object Torch::take(py::handle x, py::handle index, int axis) const {
    py::object torch = this->torch();
    py::object at = torch.attr("as_tensor")(index, "dtype"_a = torch.attr("int64"), "device"_a = x.attr("device"));
    return x.attr("index_select")(axis, at);
}

py::object Torch::einsum(const char *spec, py::tuple operands) const {
    return torch().attr("einsum")(spec, *operands);
}

// PyTorch's operations are cheap beside an image of memory: the block is
// selected through both masks at once.
py::object Torch::column_band(py::handle, py::handle substrate, py::handle) const {
    return py::reinterpret_borrow<py::object>(substrate);
}

py::object Torch::paste(py::handle x, py::handle band, py::handle rows, py::handle cols) const {
    py::object torch = this->torch();
    return torch.attr("where")(torch.attr("logical_and")(rows, cols), band, x);
}

py::list Torch::split_host(py::handle array, py::handle device) const {
    return py::list(torch().attr("as_tensor")(array, "device"_a = device).attr("unbind")(0));
}

void Torch::accumulate(py::object &acc, py::handle x) const { acc.attr("add_")(x); }

py::object Torch::set_item(py::handle stack, long i, py::handle item) const {
    stack[py::int_(i)].attr("copy_")(item);
    return py::reinterpret_borrow<py::object>(stack);
}

py::object Torch::one_plus_prod(py::handle x) const {
    return (x.attr("clone")() + py::int_(1)).attr("prod")("dim"_a = 0);
}

py::object Torch::tile_items(py::handle x, long times) const { return x.attr("repeat")(times, 1, 1, 1); }
py::object Torch::concat(py::list items, int axis) const { return torch().attr("cat")(items, "dim"_a = axis); }
py::object Torch::host(py::handle x) const { return x.attr("detach")().attr("cpu")().attr("numpy")(); }
py::object Torch::result(py::handle x) const { return x.attr("detach")(); }

// A Python comparison picks one of the two, as the values stand.
py::object Torch::at_least(py::handle x, py::handle floor) const {
    return py::reinterpret_borrow<py::object>(core::truth(core::gt(floor, x)) ? floor : x);
}

}  // namespace twins
