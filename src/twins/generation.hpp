// The prototype generator, written once over a framework Policy.
//
// One optimisation loop serves prototypes, baselines and isolation inputs:
// it optimises a copy of the caller's batch (or only its alpha plane)
// against a weighted list of objectives and reports to the run logger.  A
// module binds it with its own defaults and policy:
//   twins::define_generator<twins::Torch>(m, objectives, transforms, post, optim);
#pragma once

#include "twins/policy.hpp"

namespace twins {

py::object generator(const Policy &fw, core::Call &c);

// What help() shows for generator, on both frameworks.
inline const char *const generator_doc = R"(Optimise a copy of an input batch so that the weighted objectives fall.

Runs config.max_steps steps.  Each step applies the composed transforms, calls the model,
multiplies the logits by config.logit_scale, calls every objective and takes the mean of the
weighted losses; the run is reported to a run logger (tavrin.runlog.Logger).

Args:
    config: the run's settings (tavrin.settings.Config).
    model: the classifier, mapping an image batch to logits (batch, classes).  PyTorch: a torch
        module (moved with to() and set to eval()); TensorFlow: a callable whose trainable
        attribute can be set (a Keras model, a tf.function, a function).
    target_mask: (batch, classes) array, 1 at each row's target classes; a tensor or nested lists
        are read once as a NumPy array.
    input: the start batch (PyTorch: channels first; TensorFlow: channels last), with an alpha
        plane last when config.use_alpha; it is copied, never changed.
    objectives: loss functions, each returning one loss per batch row.
    objective_weights: one weight per objective (None: all 1).
    transforms: callables applied in order to the batch before the model (at least one).
    post_processing: callables applied to the images that are logged.
    optim: the optimiser class, given the optimised batch and the learning rate.
    alpha_mask: passed to the objectives as alpha_mask.
    type: the run kind: "prototype", "baseline", "isolation" or "saliency"; any other value, None
        included, runs as an isolation does (config.isolation_lr, no early stop) and its text form
        names the run's files and records.
    base_classes: the classes an isolation run starts from (None otherwise).
    logit_clamp: clamp the logits at the starting ones.
    logger: a run logger to rebind and reuse; None builds one.

Returns:
    (images, logits, logger): the final images and logits as NumPy arrays, and the run logger.

Raises:
    ValueError or TypeError, before any file, record or step, for config.max_steps or
    config.log_freq that is no integer of at least 1, an empty transforms list, a target mask or
    base classes that do not fit the class list, the settings' targets or the results table the
    final call files into (a "saliency" run: one nonzero entry per mask row; an "isolation" run
    on a logger holding a prototype table: base classes and a class marked with 1 in every row),
    a PyTorch model that is no torch module, and a model whose first output is not a (batch,
    classes) logits tensor.)";

// Binds `generator` in m with the fourteen parameters its callers see; the
// four default objects are built by the module, once, and shared by calls.
template <class P>
void define_generator(py::module_ &m, py::object objectives, py::object transforms, py::object post_processing,
                      py::object optim) {
    core::def(m, "generator",
              "config, model, target_mask, input, objectives=, objective_weights=, transforms=, "
              "post_processing=, optim=, alpha_mask=, type=, base_classes=, logit_clamp=, logger=",
              [](core::Call &c) -> py::object {
                  P fw(c);
                  return generator(fw, c);
              },
              {objectives, py::none(), transforms, post_processing, optim, py::none(), py::str("prototype"),
               py::none(), py::bool_(false), py::none()},
              generator_doc, core::Binding::compiled);
}

}  // namespace twins
