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

// Binds normalise and hierarchical_perturbation over framework P, in that
// order; `post_processing` makes the default of the parameter of that name,
// once, when the function is defined.
template <class P>
void define_saliency(py::module_ &m, const std::function<py::object()> &post_processing) {
    core::def(m, "normalise", "x", on<P>(normalise));
    py::object post_processing_default = post_processing();
    core::def(m, "hierarchical_perturbation",
              "config, model, target_mask, input, post_processing=, type=, base_classes=, substrate=, "
              "threshold_mode=, interp_mode=, max_depth=, logger=",
              on<P>(hierarchical_perturbation),
              {post_processing_default, py::str("feature_isolation"), py::none(), py::str("noise"),
               py::str("mid-range"), py::str("bilinear"), py::int_(-1), py::none()});
}

}  // namespace twins
