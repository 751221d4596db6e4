// tavrin.utils: labels, entanglement and image scaling shared by the run
// logger and the generators, and the os and torch modules they read.
//
// Only these names are public: a star import of this module must not replace
// the importer's own copy, makedirs, Image, wandb, tqdm, tf, compose, ...
#include "core/core.hpp"

namespace {

bool is_group(py::handle item) {
    return py::isinstance<py::list>(item) || py::isinstance<py::tuple>(item) ||
           (py::hasattr(item, "shape") && py::len(py::getattr(item, "shape")) > 0);
}

// get_labels(indices, class_list, probs=None)
//   flat indices          -> one label text per index
//   one index list a row  -> one text per row, the row's labels joined by "_"
//   ... with probs        -> one caption per row: "label: p" for each target
py::object get_labels(core::Call &c) {
    py::object indices = c["indices"], class_list = c["class_list"], probs = c["probs"];
    py::list out;
    size_t row = 0;
    for (auto item : indices) {
        if (!is_group(item)) {
            out.append(py::str(class_list[item]));
            continue;
        }
        py::list parts;
        for (auto ix : item) {
            py::str label(class_list[ix]);
            if (probs.is_none()) {
                parts.append(label);
            } else {
                double p = probs[py::int_(row)][ix].cast<double>();
                parts.append(py::str("{}: {:.3f}").format(label, p));
            }
        }
        out.append(py::str(probs.is_none() ? "_" : ", ").attr("join")(parts));
        ++row;
    }
    return out;
}

// calc_entanglement(orig_logits, logits): how far each output class moved
// with the optimisation, as a share of the row's largest move.  Row b,
// column o is (logits - orig_logits)[b, o] / max_o |logits - orig_logits|[b],
// so the class that rose most reads 1, untouched classes 0, and classes
// pushed down read negative; a row that did not move is all 0.  A row whose
// logits are not all finite, before or after, has no measure: all NaN.
py::object calc_entanglement(core::Call &c) {
    py::object np = c.global("_np");
    py::object f64 = np.attr("float64");
    py::object orig = np.attr("asarray")(c["orig_logits"], "dtype"_a = f64);
    py::object now = np.attr("asarray")(c["logits"], "dtype"_a = f64);
    auto finite_rows = [&](py::handle x) {
        return np.attr("isfinite")(x).attr("all")("axis"_a = -1, "keepdims"_a = true);
    };
    py::object measured = np.attr("logical_and")(finite_rows(orig), finite_rows(now));
    // Rows without a measure are left out of the arithmetic, which would only
    // warn about them.
    orig = np.attr("where")(measured, orig, 0.0);
    now = np.attr("where")(measured, now, 0.0);
    // Halves first, so the difference of two finite numbers stays finite.
    py::object delta = now * py::float_(0.5) - orig * py::float_(0.5);
    py::object scale = np.attr("abs")(delta).attr("max")("axis"_a = -1, "keepdims"_a = true, "initial"_a = 0.0);
    py::object moved = core::gt(scale, py::float_(0.0));
    py::object safe = np.attr("where")(moved, scale, 1.0);
    py::object shares = np.attr("where")(moved, delta / safe, 0.0);
    return np.attr("where")(measured, shares, np.attr("nan"));
}

// normalise(image): min-max scaled into 0..1 over all values.  A constant
// image is clipped into 0..1 instead, so an opaque alpha plane stays opaque.
py::object normalise(core::Call &c) {
    py::object np = c.global("_np");
    py::object image = np.attr("asarray")(c["image"], "dtype"_a = np.attr("float64"));
    if (py::len(image.attr("reshape")(-1)) == 0) return image.attr("copy")();
    py::object lo = image.attr("min")(), hi = image.attr("max")();
    if (core::truth(core::gt(hi, lo))) return (image - lo) / (hi - lo);
    return np.attr("clip")(image, 0.0, 1.0);
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Labels, entanglement and image scaling shared by the run logger and the generators.";
    core::import_as(m, "numpy", "_np");
    core::import_as(m, "os", "os");
    core::import_as(m, "torch", "torch");
    core::def(m, "get_labels", "indices, class_list, probs=", get_labels, {py::none()},
              R"(Label texts for class indices.

Args:
    indices: flat class indices, or one list of indices per row.
    class_list: the model's label list, one label per output.
    probs: (rows, classes) probabilities; with them each row becomes a caption.

Returns:
    a list of texts: one label per flat index; per row its labels joined by "_", or with probs
    "label: p" for each of its classes, joined by ", ".)");
    core::def(m, "calc_entanglement", "orig_logits, logits", calc_entanglement, {},
              R"(How far each output class moved, as a share of the row's largest move.

Args:
    orig_logits: the logits before optimisation, (batch, classes).
    logits: the logits after it, same shape.

Returns:
    a float64 array (batch, classes): (logits - orig_logits)[b, o] / max_o |logits - orig_logits|[b].
    The class that rose most reads 1, unmoved classes 0, classes pushed down negative values; a
    row that did not move is 0 everywhere.)");
    core::def(m, "normalise", "image", normalise, {}, R"(Scale an array into 0..1 by its minimum and maximum.

Args:
    image: an array (or anything NumPy turns into one).

Returns:
    a new float64 array; a constant array is clipped into 0..1 instead, so a fully opaque alpha
    plane stays opaque.)");
}
