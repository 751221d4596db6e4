// TensorFlow's side of the generation loop.
#include "twins/tf_policy.hpp"

namespace twins {

// One device scope holds the whole run; tensors are placed by it.
py::object Tf::device_scope(py::handle device) const { return tf().attr("device")(device); }

py::object Tf::ones(py::handle n, py::handle) const { return tf().attr("ones")(n); }

// TensorFlow tensors are immutable and tf.Variable copies its start value.
py::object Tf::own_copy(py::handle x, py::handle device) const { return as_image(x, device); }

// Keras models are frozen before anything else of the run is built, so a
// failure later in the set-up still leaves the model frozen.
bool Tf::prepares_model_first() const { return true; }

py::object Tf::constant(py::handle x) const { return tf().attr("identity")(x); }

// Outside any tape the output is already a constant for the gradient.
py::object Tf::constant_forward(py::handle model, py::handle x,
                               const std::function<void(py::handle)> &check) const {
    py::object out = py::reinterpret_borrow<py::object>(model)(x);
    check(out);
    return out;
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

void Tf::update(py::handle optimiser, py::handle record, py::handle loss, py::handle parameter) const {
    py::list sources, variables;
    sources.append(parameter);
    variables.append(parameter);
    py::object grads = record.attr("gradient")(loss, sources);
    optimiser.attr("apply_gradients")(global("zip")(grads, variables));
}

py::object Tf::minimum(py::handle a, py::handle b) const { return tf().attr("minimum")(a, b); }
py::object Tf::column(py::handle weights) const { return tf().attr("reshape")(weights, py::make_tuple(-1, 1)); }

// Leaving the device scope is all a run needs.
void Tf::release_caches() const {}

}  // namespace twins
