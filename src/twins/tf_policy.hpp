// How TensorFlow takes the shared steps: channels-last batches, `axis`
// keywords, `tf` functions throughout, the module named `tf`.
#pragma once

#include "twins/policy.hpp"

namespace twins {

// Tf carries out each Policy step by calling the Python module bound as `tf`. Its saliency steps
// take channels-first images and transpose around TensorFlow's image operations, while its shared
// and generation steps treat the last axis as the channels.
class Tf final : public Policy {
public:
    using Policy::Policy;

    // ---- saliency
    py::object identity_transform() const override;
    // Converts any array-like into a float32 tensor and ignores the device.
    py::object as_image(py::handle x, py::handle device) const override;
    // Sets only the model's trainable attribute to False; nothing moves the model or switches it
    // into an evaluation mode.
    void prepare_model(py::handle model, py::handle device) const override;
    void check_model(py::handle model) const override;
    // Returns None rather than a context object.
    py::object no_grad() const override;
    // Reports that var_along and var_all divide by N, not by N - 1.
    bool sample_variance() const override;
    // Gathers the stacked class indices along axis 1; for example, logits of shape (2, 10) with
    // indices [3, 7] give shape (2, 2).
    py::object take_classes(py::handle logits, py::handle class_ix) const override;
    py::object zeros(py::tuple shape, py::handle device) const override;
    // Every channel gets the same normalised k by k kernel. For k = 5, sigma is 0.3 * (2 - 1) +
    // 0.8 = 1.1, and reflected padding of k / 2 keeps H and W through the VALID convolution when k
    // is odd.
    py::object blur(py::handle x, long k, py::handle device) const override;
    py::object noise(py::handle x, py::handle device) const override;
    py::object fade(py::handle x, py::handle device) const override;
    py::object amin(py::handle x, py::handle axes) const override;
    py::object amax(py::handle x, py::handle axes) const override;
    py::object relu(py::handle x) const override;
    py::object reshape(py::handle x, py::tuple shape) const override;
    py::object as_int32(py::handle x) const override;
    py::object as_float(py::handle x) const override;
    py::object sum_all(py::handle x) const override;
    // The mask's shape is read statically, so k, n_y and n_x must be known when this is called.
    py::object enlarge(py::handle mask, long h, long w, py::handle mode) const override;
    // Accepts any mode, so a bad method fails only inside tf.image.resize.
    void check_enlarge_mode(py::handle mode) const override;
    py::object var_along(py::handle x, int axis) const override;
    py::object maximum(py::handle a, py::handle b) const override;
    py::object take(py::handle x, py::handle index, int axis) const override;
    py::object einsum(const char *spec, py::tuple operands) const override;
    // Takes the substrate where cols is true and x everywhere else, broadcasting as SelectV2 does.
    py::object column_band(py::handle x, py::handle substrate, py::handle cols) const override;
    // The cols argument is unused; rows alone choose between band and x.
    py::object paste(py::handle x, py::handle band, py::handle rows, py::handle cols) const override;
    py::list split_host(py::handle array, py::handle device) const override;
    // Rebinds acc to a new sum rather than updating the tensor in place.
    void accumulate(py::object &acc, py::handle x) const override;
    // Scatters item into row i at index [[i]] and returns a new tensor.
    py::object set_item(py::handle stack, long i, py::handle item) const override;
    // For [[1, 2], [3, 4]], the result is [2 * 4, 3 * 5] = [8, 15].
    py::object one_plus_prod(py::handle x) const override;
    py::object tile_items(py::handle x, long times) const override;
    py::object concat(py::list items, int axis) const override;
    py::object host(py::handle x) const override;
    py::object result(py::handle x) const override;
    py::object at_least(py::handle x, py::handle floor) const override;

    // Lists every axis but the first; a (1, C, H, W) tensor gives [1, 2, 3].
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
    py::object population_var(py::handle x, py::handle axes) const override;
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
    py::object row_axes(py::handle x) const override;
    py::object row_var(py::handle x) const override;
    // Returns nullopt for a non-floating dtype. For a column [1, 3, 2], the weights are -2, 2 and
    // 0, which gives 4, the same as |1-3| + |1-2| + |3-2|.
    std::optional<py::object> pair_spread(py::handle x) const override;
    // With down = 1, row r is paired with row r + 1 along axis 1.
    py::object neighbour_gap(py::handle x, int down, int right) const override;

    // generation
    py::object device_scope(py::handle device) const override;
    // The device is ignored, and n is passed to tf.ones as the shape.
    py::object ones(py::handle n, py::handle device) const override;
    py::object own_copy(py::handle x, py::handle device) const override;
    bool prepares_model_first() const override;
    py::object constant(py::handle x) const override;
    py::object constant_forward(py::handle model, py::handle x,
                                const std::function<void(py::handle)> &check) const override;
    py::object colour_planes(py::handle x) const override;
    py::object join_channels(py::handle colour, py::handle alpha) const override;
    py::object parameter(py::handle x) const override;
    // Builds the optimiser from the learning rate alone; the parameter is not passed to it.
    py::object optimiser(py::handle optim, py::handle parameter, py::handle lr) const override;
    py::object recording() const override;
    void watch(py::handle record, py::handle parameter) const override;
    // Takes the tape's gradient of the loss with respect to the single parameter and applies it in
    // one apply_gradients call. The tape must be the one from recording that watched this
    // parameter.
    void update(py::handle optimiser, py::handle record, py::handle loss, py::handle parameter) const override;
    py::object minimum(py::handle a, py::handle b) const override;
    py::object column(py::handle weights) const override;
    // Does nothing.
    void release_caches() const override;

private:
    // Looks up the name "tf" again on every call.
    py::object tf() const { return global("tf"); }
};

}  // namespace twins
