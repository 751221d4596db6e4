// tavrin.objectives: the sixteen loss terms on PyTorch tensors (channels
// first).  The steps are shared with tavrin.tfobjectives; see src/twins.
#include "twins/objectives.hpp"
#include "twins/torch_policy.hpp"

PYBIND11_MODULE(objectives, m) {
    m.doc() = "The sixteen loss terms on PyTorch tensors (channels first); lower is better.";
    using namespace twins;
    core::import_from(m, "tavrin.transforms", "normalise_each");
    // The only source of `torch` here; its other public names pass on too.
    core::star_import(m, "tavrin.utils");

    define_objectives<Torch>(m);
}
