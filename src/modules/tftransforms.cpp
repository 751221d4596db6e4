// tavrin.tftransforms: what a TensorFlow run applies to its input batch
// (channels last) before the classifier sees it, and the per-item scaling
// that the TensorFlow objectives and saliency import.
//
// The module's namespace is exactly tf, np and its public functions: a star
// import carries all of them, so nothing else may be public here.
#include "core/core.hpp"

namespace {

// ------------------------------------------------ composition and scaling

// compose(transforms): inner(x) applies the transforms in order.  The caller's
// object is kept, not copied, and iterated afresh at every call, so a
// transform appended later takes effect at the next call.
py::object compose(core::Call &c) {
    py::object transforms = c["transforms"];
    return core::closure(c, "inner", "x", [transforms](core::Call &ic) {
        py::object x = ic["x"];
        for (auto t : transforms) x = py::reinterpret_borrow<py::object>(t)(x);
        return x;
    });
}

// normalise(x): min-max scaled over all values together.  No epsilon: a
// constant tensor divides zero by zero and comes back NaN.
py::object normalise(core::Call &c) {
    py::object tf = c.global("tf");
    py::object x = c["x"];
    py::object x_min = tf.attr("reduce_min")(x);
    py::object x_max = tf.attr("reduce_max")(x);
    return (x - x_min) / (x_max - x_min);
}

// normalise_each(x): each item along the first axis min-max scaled on its
// own; a constant item comes back unchanged rather than NaN.  The constancy
// test is an eager truth value, so this runs eagerly only.
py::object normalise_each(core::Call &c) {
    py::object per_item = core::closure(c, "<lambda>", "n", [](core::Call &ic) -> py::object {
        py::object tf = ic.global("tf");
        py::object n = ic["n"];
        py::object varies = core::ne(tf.attr("math").attr("reduce_max")(n), tf.attr("math").attr("reduce_min")(n));
        if (core::truth(varies)) return ic.global("normalise")(n);
        return n;
    });
    return c.global("tf").attr("map_fn")(per_item, c["x"]);
}

}  // namespace

PYBIND11_MODULE(tftransforms, m) {
    core::import_as(m, "tensorflow", "tf");
    core::import_as(m, "numpy", "np");
    core::def(m, "compose", "transforms", compose);
    core::def(m, "normalise", "x", normalise);
    core::def(m, "normalise_each", "x", normalise_each);
}
