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
              nullptr, core::Binding::compiled);
}

}  // namespace twins
