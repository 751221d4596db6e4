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

// ---- generation

// One device scope holds the whole run; tensors are placed by it.
py::object Tf::device_scope(py::handle device) const { return tf().attr("device")(device); }

py::object Tf::ones(py::handle n, py::handle) const { return tf().attr("ones")(n); }

py::object Tf::to_float(py::handle x, py::handle) const {
    py::object tf = this->tf();
    return tf.attr("convert_to_tensor")(x, "dtype"_a = tf.attr("float32"));
}

// TensorFlow tensors are immutable and tf.Variable copies its start value.
py::object Tf::own_copy(py::handle x, py::handle device) const { return to_float(x, device); }

// Keras models are frozen before anything else of the run is built, so a
// failure later in the set-up still leaves the model frozen.
bool Tf::prepares_model_first() const { return true; }

void Tf::prepare_model(py::handle model, py::handle) const { model.attr("trainable") = false; }

py::object Tf::constant(py::handle x) const { return tf().attr("identity")(x); }

// Outside any tape the output is already a constant for the gradient.
py::object Tf::constant_forward(py::handle model, py::handle x) const {
    return py::reinterpret_borrow<py::object>(model)(x);
}

py::object Tf::colour_planes(py::handle x) const {
    using core::all;
    return x[core::idx(all(), all(), all(), core::sl(core::none(), py::int_(-1)))];
}

py::object Tf::join_channels(py::handle colour, py::handle alpha) const {
    py::list parts;
    parts.append(colour);
    parts.append(alpha);
    return tf().attr("concat")(parts, "axis"_a = -1);
}

py::object Tf::parameter(py::handle x) const { return tf().attr("Variable")(x, "trainable"_a = true); }

// Keras optimisers meet their variables only at each update.
py::object Tf::optimiser(py::handle optim, py::handle, py::handle lr) const {
    return py::reinterpret_borrow<py::object>(optim)("learning_rate"_a = lr);
}

// A new tape per step, watching the variable explicitly.
py::object Tf::recording() const { return tf().attr("GradientTape")(); }
void Tf::watch(py::handle record, py::handle parameter) const { record.attr("watch")(parameter); }

// Outside a tape nothing is recorded.
py::object Tf::unrecorded() const { return py::none(); }

void Tf::update(py::handle optimiser, py::handle record, py::handle loss, py::handle parameter) const {
    py::list sources, variables;
    sources.append(parameter);
    variables.append(parameter);
    py::object grads = record.attr("gradient")(loss, sources);
    optimiser.attr("apply_gradients")(global("zip")(grads, variables));
}

py::object Tf::minimum(py::handle a, py::handle b) const { return tf().attr("minimum")(a, b); }
py::object Tf::column(py::handle weights) const { return tf().attr("reshape")(weights, py::make_tuple(-1, 1)); }
py::object Tf::host(py::handle x) const { return x.attr("numpy")(); }

// Leaving the device scope is all a run needs.
void Tf::release_caches() const {}

}  // namespace twins
