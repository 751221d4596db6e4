// tavrin.generation: the prototype generator on PyTorch (channels first).
// The loop is shared with tavrin.tfgeneration; see src/twins/generation.cpp.
#include "twins/generation.hpp"
#include "twins/torch_policy.hpp"

PYBIND11_MODULE(generation, m) {
    m.doc() = "The prototype generator on PyTorch (channels first): prototypes, baselines and isolation inputs.";
    core::import_from(m, "tqdm", "tqdm");
    core::import_from(m, "tavrin.runlog", "Logger");
    core::star_import(m, "tavrin.objectives");
    // compose, and torch once more
    core::star_import(m, "tavrin.transforms");
    core::star_import(m, "tavrin.utils");

    // The four default objects, built once from the namespace as the imports
    // left it and shared by every call that omits the argument.
    py::handle ns = m.attr("__dict__");
    py::list objectives;
    objectives.append(core::lookup(ns, "default_objective"));
    py::list transforms, post_processing;
    transforms.append(core::lookup(ns, "torch").attr("nn").attr("Identity")());
    post_processing.append(core::lookup(ns, "torch").attr("nn").attr("Identity")());
    py::object optim = core::lookup(ns, "torch").attr("optim").attr("Adam");
    twins::define_generator<twins::Torch>(m, objectives, transforms, post_processing, optim);
}
