// PyTorch's side of the shared steps.
#include "twins/torch_policy.hpp"

namespace twins {

namespace {

py::tuple axes_after_batch(py::handle x) {
    const size_t n = py::len(x.attr("shape"));
    py::tuple axes(n > 0 ? n - 1 : 0);
    for (size_t i = 1; i < n; ++i) axes[i - 1] = py::int_(i);
    return axes;
}

}  // namespace

py::object Torch::image_axes(py::handle x) const { return axes_after_batch(x); }

py::object Torch::alpha_plane(py::handle x) const {
    return x[core::idx(core::all(), core::sl(py::int_(-1), core::none()))];
}

py::object Torch::batch_size(py::handle x) const { return x.attr("shape")[py::int_(0)]; }

py::object Torch::mean(py::handle x, py::handle axes, bool keepdims) const {
    if (keepdims) return x.attr("mean")("dim"_a = axes, "keepdim"_a = true);
    return x.attr("mean")("dim"_a = axes);
}

py::object Torch::sum(py::handle x, py::handle axes, bool keepdims) const {
    if (keepdims) return x.attr("sum")("dim"_a = axes, "keepdim"_a = true);
    return x.attr("sum")("dim"_a = axes);
}

py::object Torch::mean_all(py::handle x) const { return x.attr("mean")(); }
py::object Torch::max_all(py::handle x) const { return x.attr("max")(); }
py::object Torch::min_all(py::handle x) const { return x.attr("min")(); }

// PyTorch's default variance and standard deviation are the sample values
// (divisor N - 1).
py::object Torch::var_all(py::handle x) const { return x.attr("var")(); }
py::object Torch::std(py::handle x, py::handle axes) const { return torch().attr("std")(x, "dim"_a = axes); }

// The mean is reshaped to the batch size followed by ones, which broadcasts
// over every image axis whatever the rank.
py::object Torch::centre(py::handle x, py::handle axes) const {
    py::object m = mean(x, axes, false);
    py::list shape;
    shape.append(x.attr("shape")[py::int_(0)]);
    for (size_t i = 1; i < py::len(x.attr("shape")); ++i) shape.append(1);
    return py::reinterpret_borrow<py::object>(x) - m.attr("reshape")(*py::tuple(shape));
}

py::object Torch::abs(py::handle x) const { return torch().attr("abs")(x); }

py::object Torch::square(py::handle x) const {
    PyObject *r = PyNumber_Power(x.ptr(), py::int_(2).ptr(), Py_None);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object Torch::sigmoid(py::handle x) const { return torch().attr("sigmoid")(x); }
py::object Torch::softmax(py::handle x, int axis) const { return torch().attr("softmax")(x, "dim"_a = axis); }
py::object Torch::log_softmax(py::handle x, int axis) const {
    return torch().attr("log_softmax")(x, "dim"_a = axis);
}

py::object Torch::fill(py::handle x, py::handle where, py::handle value) const {
    return x.attr("masked_fill")(where, value);
}

py::object Torch::stack(py::list items) const { return torch().attr("stack")(items); }
py::object Torch::repeat(py::handle scalar, py::handle n) const { return scalar.attr("repeat")(n); }

// Detached copies overwritten from `x` where a neighbour exists: the
// overwritten part stays differentiable, and a pixel on the last row or
// column keeps its own value, so its difference is zero.
Policy::Neighbours Torch::neighbours(py::handle x) const {
    using core::all, core::sl, core::none;
    auto copy = [&] { return x.attr("clone")().attr("detach")(); };
    py::int_ one(1), last(-1);
    Neighbours n{copy(), copy(), copy(), image_axes(x)};
    n.row[core::idx(all(), all(), sl(none(), last), all())] = x[core::idx(all(), all(), sl(one, none()), all())];
    n.col[core::idx(all(), all(), all(), sl(none(), last))] = x[core::idx(all(), all(), all(), sl(one, none()))];
    n.diag[core::idx(all(), all(), sl(none(), last), sl(none(), last))] =
        x[core::idx(all(), all(), sl(one, none()), sl(one, none()))];
    return n;
}

// ---- generation

// Placement is per tensor (`.to(device)`), so a run needs no scope.
py::object Torch::device_scope(py::handle) const { return py::none(); }

py::object Torch::ones(py::handle n, py::handle device) const {
    return torch().attr("ones")(n).attr("to")(device);
}

py::object Torch::to_float(py::handle x, py::handle device) const {
    return torch().attr("Tensor")(x).attr("to")(device);
}

// torch.Tensor shares the memory of a float32 array or tensor, and .to()
// returns its argument when it is already in place: the clone is what
// keeps the caller's batch out of the optimiser's in-place updates.
py::object Torch::own_copy(py::handle x, py::handle device) const {
    return to_float(x, device).attr("detach")().attr("clone")();
}

// The model is moved and set to inference mode after the post-processing
// is composed.
bool Torch::prepares_model_first() const { return false; }

void Torch::prepare_model(py::handle model, py::handle device) const {
    model.attr("to")(device);
    model.attr("eval")();
}

py::object Torch::constant(py::handle x) const { return x.attr("clone")().attr("detach")(); }

py::object Torch::constant_forward(py::handle model, py::handle x) const {
    py::object out;
    core::with(torch().attr("no_grad")(), [&](py::handle) { out = constant(py::reinterpret_borrow<py::object>(model)(x)); });
    return out;
}

py::object Torch::colour_planes(py::handle x) const {
    return x[core::idx(core::all(), core::sl(core::none(), py::int_(-1)))];
}

py::object Torch::join_channels(py::handle colour, py::handle alpha) const {
    py::list parts;
    parts.append(colour);
    parts.append(alpha);
    return torch().attr("cat")(parts, "dim"_a = 1);
}

py::object Torch::parameter(py::handle x) const { return torch().attr("nn").attr("Parameter")(x); }

py::object Torch::optimiser(py::handle optim, py::handle parameter, py::handle lr) const {
    py::list params;
    params.append(parameter);
    return py::reinterpret_borrow<py::object>(optim)(params, "lr"_a = lr);
}

// Autograd records every operation on a tensor that requires a gradient.
py::object Torch::recording() const { return py::none(); }
void Torch::watch(py::handle, py::handle) const {}

py::object Torch::unrecorded() const { return torch().attr("no_grad")(); }

// The gradient is taken for the parameter alone, so no gradient of the
// model's weights is computed or accumulated into their .grad; a loss that
// does not reach the parameter leaves its .grad None, which step() skips.
void Torch::update(py::handle optimiser, py::handle, py::handle loss, py::handle parameter) const {
    optimiser.attr("zero_grad")();
    py::list inputs;
    inputs.append(parameter);
    py::object grads = torch().attr("autograd").attr("grad")(loss, inputs, "allow_unused"_a = true);
    parameter.attr("grad") = grads[py::int_(0)];
    optimiser.attr("step")();
}

py::object Torch::minimum(py::handle a, py::handle b) const { return torch().attr("minimum")(a, b); }
py::object Torch::column(py::handle weights) const { return weights.attr("reshape")(-1, 1); }
py::object Torch::host(py::handle x) const { return x.attr("detach")().attr("cpu")().attr("numpy")(); }

// MPS first, else CUDA: a process has at most one of them.
void Torch::release_caches() const {
    py::object torch = this->torch();
    if (core::truth(torch.attr("backends").attr("mps").attr("is_available")()))
        torch.attr("mps").attr("empty_cache")();
    else if (core::truth(torch.attr("cuda").attr("is_available")()))
        torch.attr("cuda").attr("empty_cache")();
}

}  // namespace twins
