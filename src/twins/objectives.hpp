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

}  // namespace twins
