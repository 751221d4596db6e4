// tavrin.saliency: saliency maps by hierarchical perturbation for PyTorch
// classifiers.  The steps are shared with tavrin.tfsaliency; see src/twins.
#include "twins/saliency.hpp"
#include "twins/torch_policy.hpp"

PYBIND11_MODULE(saliency, m) {
    m.doc() = "Saliency maps by hierarchical perturbation for PyTorch classifiers.";
    core::import_as(m, "numpy", "np");
    core::import_as(m, "torch", "torch");
    core::import_as(m, "torch.nn.functional", "F");
    core::import_from(m, "torchvision.transforms.functional", "gaussian_blur");
    core::import_from(m, "tqdm", "tqdm");
    core::import_from(m, "tavrin.runlog", "Logger");
    core::import_from(m, "tavrin.transforms", "normalise_each");

    twins::define_saliency<twins::Torch>(m, [&m]() -> py::object {
        py::list identity;
        identity.append(m.attr("torch").attr("nn").attr("Identity")());
        return std::move(identity);
    });
}
