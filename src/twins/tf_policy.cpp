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

py::object Tf::population_var(py::handle x, py::handle axes) const {
    return tf().attr("math").attr("reduce_variance")(x, "axis"_a = axes);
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

// ---- whole-batch forms

bool Tf::is_framework_tensor(py::handle x) const { return core::truth(tf().attr("is_tensor")(x)); }

// A lone axis goes as a number, which TensorFlow takes several times faster
// than a list.
py::object Tf::row_axes(py::handle x) const {
    if (py::len(x.attr("shape")) == 2) return py::int_(1);
    return image_axes(x);
}

py::object Tf::row_var(py::handle x) const {
    return tf().attr("math").attr("reduce_variance")(x, "axis"_a = row_axes(x));
}

// TensorFlow has no pairwise distance, so the sum goes through the values'
// order along the batch: an element below `below` others and above `above`
// adds (below - above) times itself, which is also its gradient.  The counts
// come from a sort of each element position's column and are constants.
std::optional<py::object> Tf::pair_spread(py::handle x) const {
    py::object tf = this->tf();
    if (!core::truth(x.attr("dtype").attr("is_floating"))) return std::nullopt;
    py::object n = x.attr("shape")[py::int_(0)];
    py::object rows = tf.attr("reshape")(x, py::make_tuple(n, -1));
    py::object columns = tf.attr("stop_gradient")(tf.attr("transpose")(rows));
    py::object sorted = tf.attr("sort")(columns, "axis"_a = -1);
    py::object below = tf.attr("searchsorted")(sorted, columns, "side"_a = "left");
    py::object not_above = tf.attr("searchsorted")(sorted, columns, "side"_a = "right");
    py::object weight = tf.attr("cast")(tf.attr("transpose")(below + not_above - n), rows.attr("dtype"));
    return mean(sum(rows * weight, py::int_(0), false), py::int_(0), false);
}

// Cyclic: the last row's partner is the first row, the last column's the
// first column.  Every mean runs over axes 1 to 3 whatever the rank.
py::object Tf::neighbour_gap(py::handle x, int down, int right) const {
    py::object tf = this->tf();
    py::list shift, axis;
    if (down) shift.append(-down), axis.append(1);
    if (right) shift.append(-right), axis.append(2);
    py::object partner = tf.attr("roll")(x, shift, "axis"_a = axis);
    return mean(abs(x - partner), py::list(py::make_tuple(1, 2, 3)), false);
}

}  // namespace twins
