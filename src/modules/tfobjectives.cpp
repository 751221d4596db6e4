// tavrin.tfobjectives: the sixteen loss terms on TensorFlow tensors
// (channels last).  The steps are shared with tavrin.objectives; see
// src/twins.
#include "twins/objectives.hpp"
#include "twins/tf_policy.hpp"

PYBIND11_MODULE(tfobjectives, m) {
    m.doc() = "The sixteen loss terms on TensorFlow tensors (channels last); lower is better.";
    using namespace twins;
    core::import_as(m, "tensorflow", "tf");
    core::import_from(m, "tavrin.tftransforms", "normalise_each");

    define_objectives<Tf>(m);
}
