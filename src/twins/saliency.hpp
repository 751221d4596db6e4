// Saliency by hierarchical perturbation, written once over a framework
// Policy.  Both modules take one image laid out batch, channels, height,
// width, whatever their framework's usual layout.
#pragma once

#include <functional>

#include "twins/objectives.hpp"

namespace twins {

// normalise(x): x shifted to start at 0 and divided by its range, or by 1e-4
// when the range is smaller.
py::object normalise(const Policy &fw, core::Call &c);

// hierarchical_perturbation(config, model, target_mask, input, ...): hides
// ever smaller windows of the image behind a substrate, scores how far each
// target's output falls, and refines only where the score so far is high.
// Returns the input composited with its saliency, the logits on that
// composite, and the run logger.
py::object hierarchical_perturbation(const Policy &fw, core::Call &c);

// What help() shows, on both frameworks.
inline const char *const normalise_doc = R"(Scale a tensor into 0..1 by its minimum and range.

Args:
    x: a tensor.

Returns:
    (x - min) / range, dividing by 1e-4 instead when the range is smaller.)";

inline const char *const hierarchical_perturbation_doc = R"(Saliency maps by hierarchical perturbation.

Hides windows of two by two grid cells of one image behind a substrate, scores how far each
target class's output falls, and refines pass by pass, on a grid twice as fine each time, only
where the saliency found so far reaches the pass's threshold.

Args:
    config: the run's settings (tavrin.settings.Config).
    model: the classifier; it takes the image channels first, (1, C, H, W), on both frameworks.
        PyTorch: a torch module (moved with to() and set to eval()); TensorFlow: a callable
        whose trainable attribute can be set (a Keras model, a tf.function, a function).
    target_mask: (targets, classes) array, each row marking exactly one class; a tensor or nested
        lists are read once as a NumPy array.
    input: the image, (1, C, H, W), channels first.
    post_processing: ignored; the logged images are the composites as they are.
    type: the run kind reported to the run logger ("saliency" builds a results table); any
        value but "prototype" is taken, and its text form names the run's files and records.
    base_classes: passed on to the run logger.
    substrate: "blur", "noise", "fade", or an image tensor of the input's shape.
    threshold_mode: "mean", "var", or "mid-range"; any other value, None included, selects the
        mid-range.
    interp_mode: how the saliency map is enlarged to the image: on PyTorch "bilinear" or
        "bicubic" (interpolate with aligned corners), on TensorFlow any tf.image.resize method.
    max_depth: the number of passes; -1 runs as many as the image size allows.
    logger: a run logger to rebind and reuse; None builds one.

Returns:
    (composite, logits, logger): the normalised input composited over the substrate through each
    target's saliency map, the model's logits on those composites, and the run logger.

Raises:
    ValueError or TypeError, before any model call, for an input holding more than one image, a
    mask row that does not mark exactly one class (in a "saliency" run, with no other nonzero
    entry), the type "prototype", an "isolation" run on a logger holding a prototype table without
    base classes, an image too small for one pass or laid out
    channels last, an unknown substrate, a max_depth below -1, and on PyTorch a model that is no
    torch module, an interp_mode other than "bilinear" and "bicubic" and threshold_mode "var"
    with a single target row.)";

// Binds normalise and hierarchical_perturbation over framework P, in that
// order; `post_processing` makes the default of the parameter of that name,
// once, when the function is defined.
template <class P>
void define_saliency(py::module_ &m, const std::function<py::object()> &post_processing) {
    core::def(m, "normalise", "x", on<P>(normalise), {}, normalise_doc);
    py::object post_processing_default = post_processing();
    core::def(m, "hierarchical_perturbation",
              "config, model, target_mask, input, post_processing=, type=, base_classes=, substrate=, "
              "threshold_mode=, interp_mode=, max_depth=, logger=",
              on<P>(hierarchical_perturbation),
              {post_processing_default, py::str("feature_isolation"), py::none(), py::str("noise"),
               py::str("mid-range"), py::str("bilinear"), py::int_(-1), py::none()},
              hierarchical_perturbation_doc);
}

}  // namespace twins
