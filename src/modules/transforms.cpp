// tavrin.transforms: composing PyTorch transforms and per-item scaling.
#include "core/core.hpp"
#include "twins/compose.hpp"

namespace {

// normalise_each(x): each item along the first axis min-max scaled on its own
// into 0..1; an item whose values are all equal comes back unchanged.  Built
// from differentiable operations; shape, dtype and device are kept.
py::object normalise_each(core::Call &c) {
    py::object torch = c.global("torch");
    py::object x = c["x"];
    const size_t ndim = x.attr("dim")().cast<size_t>();
    if (ndim < 2 || x.attr("numel")().cast<size_t>() == 0) return x;
    py::list axes;
    for (size_t i = 1; i < ndim; ++i) axes.append(i);
    py::tuple dims(axes);
    py::object lo = x.attr("amin")("dim"_a = dims, "keepdim"_a = true);
    py::object hi = x.attr("amax")("dim"_a = dims, "keepdim"_a = true);
    py::object span = hi - lo;
    py::object constant = core::eq(span, py::int_(0));
    py::object safe = torch.attr("where")(constant, torch.attr("ones_like")(span), span);
    return torch.attr("where")(constant, x, (x - lo) / safe);
}

}  // namespace

PYBIND11_MODULE(transforms, m) {
    m.doc() = "Composing PyTorch input transforms, and per-item scaling.";
    core::import_as(m, "torch", "torch");
    core::def(m, "compose", "transforms", twins::compose, {}, twins::compose_doc);
    core::def(m, "normalise_each", "x", normalise_each, {}, R"(Scale each item of a batch into 0..1 on its own.

Args:
    x: a PyTorch tensor whose first axis is the batch.

Returns:
    a tensor of the same shape, dtype and device: each item min-max scaled; an item whose
    values are all equal comes back unchanged.  Differentiable.)");
}
