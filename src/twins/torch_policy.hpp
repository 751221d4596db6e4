// How PyTorch takes the shared steps: channels-first batches, `dim`
// keywords, tensor methods where they serve, the module named `torch`.
#pragma once

#include "twins/policy.hpp"

namespace twins {

// PyTorch policy: each override maps one shared step onto torch calls on channels-first batches
// (N, C, ...), so channel selection slices axis 1.
class Torch final : public Policy {
public:
    using Policy::Policy;

    // Returns a tuple of every axis after the batch axis, e.g. a (8, 4, 32, 32) batch gives (1, 2,
    // 3); a zero-rank input gives an empty tuple.
    py::object image_axes(py::handle x) const override;
    // Slices the last channel as -1: rather than indexing it, so axis 1 stays with length one and
    // the result joins back with join_channels.
    py::object alpha_plane(py::handle x) const override;
    py::object batch_size(py::handle x) const override;

    py::object mean(py::handle x, py::handle axes, bool keepdims) const override;
    py::object sum(py::handle x, py::handle axes, bool keepdims) const override;
    py::object mean_all(py::handle x) const override;
    py::object max_all(py::handle x) const override;
    py::object min_all(py::handle x) const override;
    // Sample variance, with divisor N - 1.
    py::object var_all(py::handle x) const override;
    py::object std(py::handle x, py::handle axes) const override;
    py::object centre(py::handle x, py::handle axes) const override;

    py::object abs(py::handle x) const override;
    // Uses Python's ** operator with exponent 2; a failed call raises the pending Python error.
    py::object square(py::handle x) const override;
    py::object sigmoid(py::handle x) const override;
    py::object softmax(py::handle x, int axis) const override;
    py::object log_softmax(py::handle x, int axis) const override;
    py::object fill(py::handle x, py::handle where, py::handle value) const override;

    py::object stack(py::list items) const override;
    py::object repeat(py::handle scalar, py::handle n) const override;
    Neighbours neighbours(py::handle x) const override;

    // generation
    py::object device_scope(py::handle device) const override;
    py::object ones(py::handle n, py::handle device) const override;
    py::object to_float(py::handle x, py::handle device) const override;
    // Clones after detaching, so the optimiser's in-place updates to the result never write into
    // the caller's batch.
    py::object own_copy(py::handle x, py::handle device) const override;
    bool prepares_model_first() const override;
    void prepare_model(py::handle model, py::handle device) const override;
    py::object constant(py::handle x) const override;
    py::object constant_forward(py::handle model, py::handle x) const override;
    py::object colour_planes(py::handle x) const override;
    py::object join_channels(py::handle colour, py::handle alpha) const override;
    py::object parameter(py::handle x) const override;
    py::object optimiser(py::handle optim, py::handle parameter, py::handle lr) const override;
    py::object recording() const override;
    void watch(py::handle record, py::handle parameter) const override;
    py::object no_grad() const override;
    // Zeroes the optimiser's gradients, takes the loss's gradient for the parameter alone, then
    // steps; record is ignored.
    void update(py::handle optimiser, py::handle record, py::handle loss, py::handle parameter) const override;
    py::object minimum(py::handle a, py::handle b) const override;
    py::object column(py::handle weights) const override;
    py::object host(py::handle x) const override;
    // Empties the MPS cache if MPS is available, otherwise CUDA's; with neither, it does nothing.
    void release_caches() const override;

private:
    // Looks the name up through Policy's global on each call.
    py::object torch() const { return global("torch"); }
};

}  // namespace twins
