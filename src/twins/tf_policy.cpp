// TensorFlow's side of the shared steps.
#include "twins/tf_policy.hpp"

namespace twins {

py::object Tf::image_axes(py::handle x) const {
    py::list axes;
    const size_t n = py::len(x.attr("shape"));
    for (size_t i = 1; i < n; ++i) axes.append(i);
    return std::move(axes);
}

py::object Tf::alpha_plane(py::handle x) const {
    using core::all;
    return x[core::idx(all(), all(), all(), core::sl(py::int_(-1), core::none()))];
}

// The dynamic shape's first element, a scalar integer tensor.
py::object Tf::batch_size(py::handle x) const { return tf().attr("shape")(x)[py::int_(0)]; }

py::object Tf::mean(py::handle x, py::handle axes, bool keepdims) const {
    if (keepdims) return tf().attr("reduce_mean")(x, "axis"_a = axes, "keepdims"_a = true);
    return tf().attr("reduce_mean")(x, "axis"_a = axes);
}

py::object Tf::sum(py::handle x, py::handle axes, bool keepdims) const {
    if (keepdims) return tf().attr("reduce_sum")(x, "axis"_a = axes, "keepdims"_a = true);
    return tf().attr("reduce_sum")(x, "axis"_a = axes);
}

py::object Tf::mean_all(py::handle x) const { return tf().attr("reduce_mean")(x); }
py::object Tf::max_all(py::handle x) const { return tf().attr("reduce_max")(x); }
py::object Tf::min_all(py::handle x) const { return tf().attr("reduce_min")(x); }

// TensorFlow's variance and standard deviation are the population values
// (divisor N).
py::object Tf::var_all(py::handle x) const { return tf().attr("math").attr("reduce_variance")(x); }
py::object Tf::std(py::handle x, py::handle axes) const {
    return tf().attr("math").attr("reduce_std")(x, "axis"_a = axes);
}

py::object Tf::centre(py::handle x, py::handle axes) const {
    return py::reinterpret_borrow<py::object>(x) - mean(x, axes, true);
}

py::object Tf::abs(py::handle x) const { return tf().attr("abs")(x); }
py::object Tf::square(py::handle x) const { return tf().attr("square")(x); }
py::object Tf::sigmoid(py::handle x) const { return tf().attr("sigmoid")(x); }
py::object Tf::softmax(py::handle x, int axis) const { return tf().attr("nn").attr("softmax")(x, "axis"_a = axis); }
py::object Tf::log_softmax(py::handle x, int axis) const {
    return tf().attr("nn").attr("log_softmax")(x, "axis"_a = axis);
}

// The fill value takes x's dtype, which tf.where requires of both branches.
py::object Tf::fill(py::handle x, py::handle where, py::handle value) const {
    py::object tf = this->tf();
    return tf.attr("where")(where, tf.attr("cast")(value, x.attr("dtype")), x);
}

py::object Tf::stack(py::list items) const { return tf().attr("stack")(items); }
py::object Tf::repeat(py::handle scalar, py::handle n) const { return tf().attr("repeat")(scalar, n); }

// Cyclic: the last row's partner is the first row, the last column's the
// first column.  The diagonal is the row-shifted batch shifted by a column.
Policy::Neighbours Tf::neighbours(py::handle x) const {
    using core::all, core::sl, core::none;
    py::object tf = this->tf();
    py::int_ one(1);
    auto roll = [&](py::handle t, int axis) {
        py::tuple head(4), tail(4);
        for (int i = 0; i < 4; ++i) {
            head[i] = i == axis ? sl(one, none()) : all();
            tail[i] = i == axis ? sl(none(), one) : all();
        }
        py::list parts;
        parts.append(t[head]);
        parts.append(t[tail]);
        return tf.attr("concat")(parts, "axis"_a = axis);
    };
    py::object shift_input = tf.attr("identity")(x);
    py::object row = roll(shift_input, 1);
    // Always [1, 2, 3]: these shifts are written for four-axis batches.
    return {row, roll(shift_input, 2), roll(row, 2), py::list(py::make_tuple(1, 2, 3))};
}

}  // namespace twins
