// PyTorch's side of the generation loop.
#include "twins/torch_policy.hpp"

namespace twins {

// Placement is per tensor (`.to(device)`), so a run needs no scope.
py::object Torch::device_scope(py::handle) const { return py::none(); }

py::object Torch::ones(py::handle n, py::handle device) const {
    return torch().attr("ones")(n).attr("to")(device);
}

// torch.Tensor shares the memory of a float32 array or tensor, and .to()
// returns its argument when it is already in place: the clone is what
// keeps the caller's batch out of the optimiser's in-place updates.
py::object Torch::own_copy(py::handle x, py::handle device) const {
    return as_image(x, device).attr("detach")().attr("clone")();
}

// The model is moved and set to inference mode after the post-processing
// is composed.
bool Torch::prepares_model_first() const { return false; }

py::object Torch::constant(py::handle x) const { return x.attr("clone")().attr("detach")(); }

py::object Torch::constant_forward(py::handle model, py::handle x,
                                  const std::function<void(py::handle)> &check) const {
    py::object out;
    core::with(no_grad(), [&](py::handle) {
        out = py::reinterpret_borrow<py::object>(model)(x);
        check(out);
        out = constant(out);
    });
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

// MPS first, else CUDA: a process has at most one of them.
void Torch::release_caches() const {
    py::object torch = this->torch();
    if (core::truth(torch.attr("backends").attr("mps").attr("is_available")()))
        torch.attr("mps").attr("empty_cache")();
    else if (core::truth(torch.attr("cuda").attr("is_available")()))
        torch.attr("cuda").attr("empty_cache")();
}

}  // namespace twins
