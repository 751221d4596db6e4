// tavrin.tfgeneration: the prototype generator on TensorFlow (channels
// last).  The loop is shared with tavrin.generation; see
// src/twins/generation.cpp.
#include "twins/generation.hpp"
#include "twins/tf_policy.hpp"

PYBIND11_MODULE(tfgeneration, m) {
    m.doc() = "The prototype generator on TensorFlow (channels last): prototypes, baselines and isolation inputs.";
    core::import_from(m, "tqdm", "tqdm");
    core::import_as(m, "tensorflow", "tf");
    core::import_as(m, "numpy", "np");
    core::import_from(m, "tavrin.runlog", "Logger");
    core::star_import(m, "tavrin.tfobjectives");
    // compose
    core::star_import(m, "tavrin.tftransforms");
    core::star_import(m, "tavrin.utils");

    // The four default objects, built once and shared by every call that
    // omits the argument; both transform lists hold the one tf.identity.
    py::handle ns = m.attr("__dict__");
    py::list objectives;
    objectives.append(core::lookup(ns, "default_objective"));
    py::list transforms, post_processing;
    transforms.append(core::lookup(ns, "tf").attr("identity"));
    post_processing.append(core::lookup(ns, "tf").attr("identity"));
    py::object optim = core::lookup(ns, "tf").attr("optimizers").attr("Adam");
    twins::define_generator<twins::Tf>(m, objectives, transforms, post_processing, optim);
}
