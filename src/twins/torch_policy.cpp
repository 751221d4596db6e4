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

// A tensor method, so that the objective needs no `torch` in its module.
py::object Torch::population_var(py::handle x, py::handle axes) const {
    return x.attr("var")("dim"_a = axes, "correction"_a = 0);
}

// The mean keeps its reduced axes as ones, so it broadcasts over every
// image axis whatever the rank.
py::object Torch::centre(py::handle x, py::handle axes) const {
    return py::reinterpret_borrow<py::object>(x) - mean(x, axes, true);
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

// ---- whole-batch forms

namespace {

// The torch module itself, for the steps of objectives that name no `torch`
// (maximise_diversity) and so must not depend on the module's binding of it.
py::module_ torch_module() { return py::module_::import("torch"); }

}  // namespace

bool Torch::is_framework_tensor(py::handle x) const {
    // The class outlives every call; looked up once.
    static PyObject *tensor = py::object(torch_module().attr("Tensor")).release().ptr();
    const int r = PyObject_IsInstance(x.ptr(), tensor);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The functional forms, which name `torch` as the per-row tensor methods'
// stack did.  `var` keeps PyTorch's default divisor N - 1; amax and amin
// share the gradient evenly between tied extremes, as max() and min() do.
py::object Torch::row_axes(py::handle x) const { return image_axes(x); }
py::object Torch::row_var(py::handle x) const { return torch().attr("var")(x, "dim"_a = row_axes(x)); }

// The L1 distance matrix of the flattened rows: symmetric with a zero
// diagonal, so half its sum is the sum over pairs.  Its gradient is the sign
// of each difference, zero for equal values.  PyTorch computes it in single
// and double precision on every device; other dtypes go pair by pair.
std::optional<py::object> Torch::pair_spread(py::handle x) const {
    py::module_ torch = torch_module();
    py::object dtype = x.attr("dtype");
    if (!dtype.is(torch.attr("float32")) && !dtype.is(torch.attr("float64"))) return std::nullopt;
    py::object rows = x.attr("reshape")(x.attr("shape")[py::int_(0)], -1);
    py::object distances = torch.attr("cdist")(rows, rows, "p"_a = 1);
    return distances.attr("sum")() / (py::int_(2) * rows.attr("shape")[py::int_(1)]);
}

// No partner past the last row or column: those pixels add nothing, though
// the mean still divides by every position.  Slices are views, so only the
// differences are new tensors.
py::object Torch::neighbour_gap(py::handle x, int down, int right) const {
    using core::all, core::sl, core::none;
    auto from = [](int n) { return n ? sl(py::int_(n), none()) : all(); };
    auto until = [](int n) { return n ? sl(none(), py::int_(-n)) : all(); };
    py::object later = x[core::idx(all(), all(), from(down), from(right))];
    py::object earlier = x[core::idx(all(), all(), until(down), until(right))];
    py::tuple shape = x.attr("shape");
    long per_sample = 1;
    for (size_t i = 1; i < shape.size(); ++i) per_sample *= shape[i].cast<long>();
    return abs(later - earlier).attr("sum")("dim"_a = image_axes(x)) / py::int_(per_sample);
}

}  // namespace twins
