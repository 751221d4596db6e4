// tavrin.tfobjectives: the sixteen loss terms on TensorFlow tensors
// (channels last).  The steps are shared with tavrin.objectives; see
// src/twins.
#include "twins/objectives.hpp"
#include "twins/tf_policy.hpp"

PYBIND11_MODULE(tfobjectives, m) {
    using namespace twins;
    core::import_as(m, "tensorflow", "tf");
    core::import_from(m, "tavrin.tftransforms", "normalise_each");

    const char *scores = "logits, target_mask, **kwargs";
    const char *spread = "input, logits, **kwargs";
    const char *image = "input, **kwargs";
    core::def(m, "default_objective", scores, on<Tf>(default_objective));
    core::def(m, "normalised_objective", scores, on<Tf>(normalised_objective));
    core::def(m, "prob_objective", scores, on<Tf>(prob_objective));
    core::def(m, "log_prob_objective", scores, on<Tf>(log_prob_objective));
    core::def(m, "minimise_logit_variance", spread, on<Tf>(minimise_logit_variance));
    core::def(m, "minimise_prob_variance", spread, on<Tf>(minimise_prob_variance));
    core::def(m, "minimise_prob_range", spread, on<Tf>(minimise_prob_range));
    core::def(m, "minimise_logit_range", spread, on<Tf>(minimise_logit_range));
    core::def(m, "minimise_diff", "input, orig_input, **kwargs", on<Tf>(minimise_diff));
    core::def(m, "alpha_objective", image, on<Tf>(alpha_objective));
    core::def(m, "contrast_alpha_objective", image, on<Tf>(contrast_alpha_objective));
    core::def(m, "masked_alpha_objective", "input, alpha_mask, **kwargs", on<Tf>(masked_alpha_objective));
    core::def(m, "maximise_diversity", image, on<Tf>(maximise_diversity));
    core::def(m, "minimise_hf", image, on<Tf>(minimise_hf));
    core::def(m, "minimise_alpha_hf", image, on<Tf>(minimise_alpha_hf));
    core::def(m, "minimise_var", image, on<Tf>(minimise_var));
}
