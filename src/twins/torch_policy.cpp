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

}  // namespace twins
