// How TensorFlow takes the shared steps: channels-last batches, `axis`
// keywords, `tf` functions throughout, the module named `tf`.
#pragma once

#include "twins/policy.hpp"

namespace twins {

class Tf final : public Policy {
public:
    using Policy::Policy;

    py::object image_axes(py::handle x) const override;
    py::object alpha_plane(py::handle x) const override;
    py::object batch_size(py::handle x) const override;

    py::object mean(py::handle x, py::handle axes, bool keepdims) const override;
    py::object sum(py::handle x, py::handle axes, bool keepdims) const override;
    py::object mean_all(py::handle x) const override;
    py::object max_all(py::handle x) const override;
    py::object min_all(py::handle x) const override;
    py::object var_all(py::handle x) const override;
    py::object std(py::handle x, py::handle axes) const override;
    py::object centre(py::handle x, py::handle axes) const override;

    py::object abs(py::handle x) const override;
    py::object square(py::handle x) const override;
    py::object sigmoid(py::handle x) const override;
    py::object softmax(py::handle x, int axis) const override;
    py::object log_softmax(py::handle x, int axis) const override;
    py::object fill(py::handle x, py::handle where, py::handle value) const override;

    py::object stack(py::list items) const override;
    py::object repeat(py::handle scalar, py::handle n) const override;

    bool is_framework_tensor(py::handle x) const override;
    py::object row_var(py::handle x) const override;
    py::object row_max(py::handle x) const override;
    py::object row_min(py::handle x) const override;
    std::optional<py::object> pair_spread(py::handle x) const override;
    py::object neighbour_gap(py::handle x, int down, int right) const override;

private:
    py::object tf() const { return global("tf"); }
};

}  // namespace twins
