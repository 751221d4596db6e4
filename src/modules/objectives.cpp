// tavrin.objectives: the sixteen loss terms on PyTorch tensors (channels
// first).  The steps are shared with tavrin.tfobjectives; see src/twins.
#include "twins/objectives.hpp"
#include "twins/torch_policy.hpp"

PYBIND11_MODULE(objectives, m) {
    using namespace twins;
    core::import_from(m, "tavrin.transforms", "normalise_each");
    // The only source of `torch` here; its other public names pass on too.
    core::star_import(m, "tavrin.utils");

    const char *scores = "logits, target_mask, **kwargs";
    const char *spread = "input, logits, **kwargs";
    const char *image = "input, **kwargs";
    core::def(m, "default_objective", scores, on<Torch>(default_objective));
    core::def(m, "normalised_objective", scores, on<Torch>(normalised_objective));
    core::def(m, "prob_objective", scores, on<Torch>(prob_objective));
    core::def(m, "log_prob_objective", scores, on<Torch>(log_prob_objective));
    core::def(m, "minimise_logit_variance", spread, on<Torch>(minimise_logit_variance));
    core::def(m, "minimise_prob_variance", spread, on<Torch>(minimise_prob_variance));
    core::def(m, "minimise_prob_range", spread, on<Torch>(minimise_prob_range));
    core::def(m, "minimise_logit_range", spread, on<Torch>(minimise_logit_range));
    core::def(m, "minimise_diff", "input, orig_input, **kwargs", on<Torch>(minimise_diff));
    core::def(m, "alpha_objective", image, on<Torch>(alpha_objective));
    core::def(m, "contrast_alpha_objective", image, on<Torch>(contrast_alpha_objective));
    core::def(m, "masked_alpha_objective", "input, alpha_mask, **kwargs", on<Torch>(masked_alpha_objective));
    core::def(m, "maximise_diversity", image, on<Torch>(maximise_diversity));
    core::def(m, "minimise_hf", image, on<Torch>(minimise_hf));
    core::def(m, "minimise_alpha_hf", image, on<Torch>(minimise_alpha_hf));
    core::def(m, "minimise_var", image, on<Torch>(minimise_var));
}
