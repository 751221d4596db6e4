// tavrin.tfsaliency: saliency maps by hierarchical perturbation for
// TensorFlow (Keras) classifiers, on channels-first images like its PyTorch
// twin.  The steps are shared with tavrin.saliency; see src/twins.
#include "twins/saliency.hpp"
#include "twins/tf_policy.hpp"

PYBIND11_MODULE(tfsaliency, m) {
    m.doc() = "Saliency maps by hierarchical perturbation for TensorFlow (Keras) classifiers, on channels-first images.";
    core::import_as(m, "tensorflow", "tf");
    core::import_as(m, "numpy", "np");
    core::import_from(m, "tqdm", "tqdm");
    core::import_from(m, "tavrin.runlog", "Logger");
    core::import_from(m, "tavrin.tftransforms", "normalise_each");

    twins::define_saliency<twins::Tf>(m, [&m]() -> py::object {
        py::list identity;
        identity.append(m.attr("tf").attr("identity"));
        return std::move(identity);
    });
}
