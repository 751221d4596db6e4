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
    // The lambda copies the function pointer, so the returned body stays valid after on returns.
    // Each Python call builds a new P from that call before the shared algorithm runs.
    return [algorithm](core::Call &c) -> py::object {
        P fw(c);
        return algorithm(fw, c);
    };
}

// Class scores: logits, target_mask.
py::object default_objective(const Policy &fw, core::Call &c);
// Each row is min-max scaled by the module's current normalise_each, looked up at call time, and
// then divided by its own sum. A zero sum becomes 1, so an all-equal row yields a loss of 0
// instead of a division by zero.
py::object normalised_objective(const Policy &fw, core::Call &c);
// This sums over classes rather than averaging, so the loss lies between -1 and 0. For example,
// softmax [0.1, 0.2, 0.7] with mask [0, 1, 1] gives -0.9.
py::object prob_objective(const Policy &fw, core::Call &c);
// With two target classes the loss is the sum of their negative log-probabilities, not the
// negative log of their summed probability.
py::object log_prob_objective(const Policy &fw, core::Call &c);

// Spread of the outputs across classes: input (for the batch size), logits.
py::object minimise_logit_variance(const Policy &fw, core::Call &c);
// The spread objectives read input only for its row count. When logits is a framework tensor with
// more rows than that count, only its leading rows are reduced.
py::object minimise_prob_variance(const Policy &fw, core::Call &c);
py::object minimise_prob_range(const Policy &fw, core::Call &c);
// This works on raw logits, so it is unbounded above, and adding the same constant to a whole row
// leaves it unchanged.
py::object minimise_logit_range(const Policy &fw, core::Call &c);

// Closeness to the start batch: input, orig_input.
py::object minimise_diff(const Policy &fw, core::Call &c);

// The alpha plane: input (and alpha_mask).
py::object alpha_objective(const Policy &fw, core::Call &c);
// The standard deviation is negated, so lowering the loss pushes opacities further apart from one
// another.
py::object contrast_alpha_objective(const Policy &fw, core::Call &c);
// The opacity is weighted by 1 - alpha_mask, but the mean's denominator counts every position,
// allowed ones too.
py::object masked_alpha_objective(const Policy &fw, core::Call &c);

// The image batch itself: input.
py::object maximise_diversity(const Policy &fw, core::Call &c);
py::object minimise_hf(const Policy &fw, core::Call &c);
// The module's minimise_hf is looked up at call time, so rebinding it in the module also changes
// this objective.
py::object minimise_alpha_hf(const Policy &fw, core::Call &c);
// This uses the population variance on both frameworks. The two output-variance objectives instead
// use whatever the policy's row_var computes.
py::object minimise_var(const Policy &fw, core::Call &c);

// What help() shows for each objective, the same text on both frameworks.
namespace doc {
// Every objective takes the six protocol keywords and reads only the ones it names.
#define TAVRIN_KWARGS_AND_RETURNS                                                                \
    "\n    **kwargs: the other keywords of the objective protocol (input, orig_input, orig_logits,\n" \
    "        logits, target_mask, alpha_mask), ignored.\n\nReturns:\n    "

// For example, logits [2, 4, 6] with mask [0, 0, 1] and K = 3 give -(6) / 3 = -2. Adding a second
// target class raises the sum, not the divisor.
inline const char *const default_objective =
    "Minus the mean over classes of the target classes' logits.\n\n"
    "Args:\n    logits: the model's logits, (batch, classes).\n"
    "    target_mask: 1 at each row's target classes, 0 elsewhere, (batch, classes)."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row (lower is better).";
inline const char *const normalised_objective =
    "Minus the mean of the target classes' logits after each row is min-max scaled and divided by its sum.\n\n"
    "Args:\n    logits: the model's logits, (batch, classes).\n"
    "    target_mask: 1 at each row's target classes, (batch, classes)."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row; a row that sums to zero after scaling gives 0.";
inline const char *const prob_objective =
    "Minus the summed softmax probability of the target classes.\n\n"
    "Args:\n    logits: the model's logits, (batch, classes).\n"
    "    target_mask: 1 at each row's target classes, (batch, classes)."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row.";
inline const char *const log_prob_objective =
    "Minus the target-masked sum of the log-softmax: -(target_mask * log_softmax(logits)).sum(-1).\n\n"
    "Args:\n    logits: the model's logits, (batch, classes).\n"
    "    target_mask: 1 at each row's target classes, (batch, classes)."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row, finite for every mask.";
// The sample-versus-population difference this text states comes from each policy's row_var and
// var_all, not from this objective.
inline const char *const minimise_logit_variance =
    "The variance of each row's logits (PyTorch: sample variance; TensorFlow: population).\n\n"
    "Args:\n    input: the image batch (its row count is the batch size).\n"
    "    logits: the model's logits, (batch, classes)."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row.";
inline const char *const minimise_prob_variance =
    "The variance of each row's softmax probabilities (PyTorch: sample variance; TensorFlow: population).\n\n"
    "Args:\n    input: the image batch (its row count is the batch size).\n"
    "    logits: the model's logits, (batch, classes)."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row.";
inline const char *const minimise_prob_range =
    "Each row's largest softmax probability minus its smallest.\n\n"
    "Args:\n    input: the image batch (its row count is the batch size).\n"
    "    logits: the model's logits, (batch, classes)."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row.";
inline const char *const minimise_logit_range =
    "Each row's largest logit minus its smallest.\n\n"
    "Args:\n    input: the image batch (its row count is the batch size).\n"
    "    logits: the model's logits, (batch, classes)."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row.";
// The generator keeps orig_input only when the text form of its objectives list contains
// "minimise_diff". Otherwise this objective receives None.
inline const char *const minimise_diff =
    "The mean absolute difference between each image and its starting image.\n\n"
    "Args:\n    input: the image batch being optimised.\n"
    "    orig_input: the batch the run started from, same shape."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row.";
inline const char *const alpha_objective =
    "The mean opacity of each image: the sigmoid of its last (alpha) plane, averaged.\n\n"
    "Args:\n    input: the image batch with an alpha plane last (PyTorch: channels first; TensorFlow: channels last)."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row; lower means more transparent.";
inline const char *const contrast_alpha_objective =
    "Minus the standard deviation of each image's opacity (the sigmoid of its alpha plane).\n\n"
    "Args:\n    input: the image batch with an alpha plane last."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row; lower means sharper opaque/transparent contrast.";
inline const char *const masked_alpha_objective =
    "The mean opacity of each image outside the allowed region.\n\n"
    "Args:\n    input: the image batch with an alpha plane last.\n"
    "    alpha_mask: 1 where opacity is allowed, 0 where it is penalised, broadcastable to the alpha plane."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row.";
// For example, with n = 3 there are 3 pairs. If their mean differences sum to d, every row gets -d
// / 9, because the divisor is the pair count squared, not the pair count.
inline const char *const maximise_diversity =
    "Rewards the samples for differing: minus the summed mean absolute difference of every pair of\n"
    "per-image-scaled samples, over the pair count squared.\n\n"
    "Args:\n    input: the image batch."
    TAVRIN_KWARGS_AND_RETURNS "the same loss for every batch row; zeros for a batch of one.";
inline const char *const minimise_hf =
    "High-frequency content: the mean absolute difference of each pixel and its next neighbours\n"
    "(row, column, diagonal), averaged over the three.\n\n"
    "Args:\n    input: the image batch."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row.";
// The raw plane is passed without the sigmoid the other alpha objectives apply, so its scale is
// that of the optimised values.
inline const char *const minimise_alpha_hf =
    "minimise_hf on the raw alpha plane alone.\n\n"
    "Args:\n    input: the image batch with an alpha plane last."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row.";
inline const char *const minimise_var =
    "The population variance of each image's values.\n\n"
    "Args:\n    input: the image batch."
    TAVRIN_KWARGS_AND_RETURNS "one loss per batch row.";
#undef TAVRIN_KWARGS_AND_RETURNS
}  // namespace doc

// Binds the sixteen objectives in module order, each with the parameters its
// callers see, over framework P.
template <class P>
void define_objectives(py::module_ &m) {
    // The three shared signatures are what callers see. Each objective still reads only the
    // keywords it names from the call.
    const char *scores = "logits, target_mask, **kwargs";
    const char *spread = "input, logits, **kwargs";
    const char *image = "input, **kwargs";
// #name gives the Python name, and the same token selects both the twins function and the doc
// string of that name. So every objective bound here needs a matching doc entry, or this does not
// compile.
#define TAVRIN_OBJECTIVE(name, params) core::def(m, #name, params, on<P>(name), {}, doc::name)
    TAVRIN_OBJECTIVE(default_objective, scores);
    TAVRIN_OBJECTIVE(normalised_objective, scores);
    TAVRIN_OBJECTIVE(prob_objective, scores);
    TAVRIN_OBJECTIVE(log_prob_objective, scores);
    TAVRIN_OBJECTIVE(minimise_logit_variance, spread);
    TAVRIN_OBJECTIVE(minimise_prob_variance, spread);
    TAVRIN_OBJECTIVE(minimise_prob_range, spread);
    TAVRIN_OBJECTIVE(minimise_logit_range, spread);
    // minimise_diff is the only objective whose visible signature names orig_input.
    TAVRIN_OBJECTIVE(minimise_diff, "input, orig_input, **kwargs");
    TAVRIN_OBJECTIVE(alpha_objective, image);
    TAVRIN_OBJECTIVE(contrast_alpha_objective, image);
    // masked_alpha_objective is the only objective whose signature names alpha_mask. The generator
    // passes its own alpha_mask argument through unchanged.
    TAVRIN_OBJECTIVE(masked_alpha_objective, "input, alpha_mask, **kwargs");
    // maximise_diversity has the plain image signature even though it returns the same loss in
    // every row.
    TAVRIN_OBJECTIVE(maximise_diversity, image);
    TAVRIN_OBJECTIVE(minimise_hf, image);
    TAVRIN_OBJECTIVE(minimise_alpha_hf, image);
    TAVRIN_OBJECTIVE(minimise_var, image);
#undef TAVRIN_OBJECTIVE
}

}  // namespace twins
