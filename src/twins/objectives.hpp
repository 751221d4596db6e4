// The sixteen objectives, each written once over a framework Policy.
//
// An objective reads its named parameters from the call and returns one loss
// per batch row, built by differentiable operations only.  A module binds
// each of them with the parameter list its users see and its own policy:
//   core::def(m, "prob_objective", "logits, target_mask, **kwargs",
//             twins::on<twins::Torch>(twins::prob_objective));
#pragma once

#include "twins/policy.hpp"

namespace twins {

using Algorithm = py::object (*)(const Policy &, core::Call &);

// A module function body that runs `algorithm` over framework P.
template <class P>
core::Body on(Algorithm algorithm) {
    return [algorithm](core::Call &c) -> py::object {
        P fw(c);
        return algorithm(fw, c);
    };
}

// Class scores: logits, target_mask.
py::object default_objective(const Policy &fw, core::Call &c);
py::object normalised_objective(const Policy &fw, core::Call &c);
py::object prob_objective(const Policy &fw, core::Call &c);
py::object log_prob_objective(const Policy &fw, core::Call &c);

// Spread of the outputs across classes: input (for the batch size), logits.
py::object minimise_logit_variance(const Policy &fw, core::Call &c);
py::object minimise_prob_variance(const Policy &fw, core::Call &c);
py::object minimise_prob_range(const Policy &fw, core::Call &c);
py::object minimise_logit_range(const Policy &fw, core::Call &c);

// Closeness to the start batch: input, orig_input.
py::object minimise_diff(const Policy &fw, core::Call &c);

// The alpha plane: input (and alpha_mask).
py::object alpha_objective(const Policy &fw, core::Call &c);
py::object contrast_alpha_objective(const Policy &fw, core::Call &c);
py::object masked_alpha_objective(const Policy &fw, core::Call &c);

// The image batch itself: input.
py::object maximise_diversity(const Policy &fw, core::Call &c);
py::object minimise_hf(const Policy &fw, core::Call &c);
py::object minimise_alpha_hf(const Policy &fw, core::Call &c);
py::object minimise_var(const Policy &fw, core::Call &c);

// Binds the sixteen objectives in module order, each with the parameters its
// callers see, over framework P.
template <class P>
void define_objectives(py::module_ &m) {
    const char *scores = "logits, target_mask, **kwargs";
    const char *spread = "input, logits, **kwargs";
    const char *image = "input, **kwargs";
    core::def(m, "default_objective", scores, on<P>(default_objective));
    core::def(m, "normalised_objective", scores, on<P>(normalised_objective));
    core::def(m, "prob_objective", scores, on<P>(prob_objective));
    core::def(m, "log_prob_objective", scores, on<P>(log_prob_objective));
    core::def(m, "minimise_logit_variance", spread, on<P>(minimise_logit_variance));
    core::def(m, "minimise_prob_variance", spread, on<P>(minimise_prob_variance));
    core::def(m, "minimise_prob_range", spread, on<P>(minimise_prob_range));
    core::def(m, "minimise_logit_range", spread, on<P>(minimise_logit_range));
    core::def(m, "minimise_diff", "input, orig_input, **kwargs", on<P>(minimise_diff));
    core::def(m, "alpha_objective", image, on<P>(alpha_objective));
    core::def(m, "contrast_alpha_objective", image, on<P>(contrast_alpha_objective));
    core::def(m, "masked_alpha_objective", "input, alpha_mask, **kwargs", on<P>(masked_alpha_objective));
    core::def(m, "maximise_diversity", image, on<P>(maximise_diversity));
    core::def(m, "minimise_hf", image, on<P>(minimise_hf));
    core::def(m, "minimise_alpha_hf", image, on<P>(minimise_alpha_hf));
    core::def(m, "minimise_var", image, on<P>(minimise_var));
}

}  // namespace twins
