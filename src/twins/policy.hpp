// What an algorithm written once for both frameworks asks of a framework.
//
// tavrin's twins (objectives, generation, saliency) run the same steps on
// PyTorch and on TensorFlow.  A Policy is how one framework takes those
// steps: its reductions and their keywords, its softmax, its variance, its
// image layout.  An algorithm holds a `const Policy &` and never names a
// framework; every twin difference is one Policy member.
//
// A Policy lives for one call of a module function and looks the framework
// module up in that module's namespace when an operation needs it, so a
// rebinding of `torch` or `tf` takes effect at the next call and an
// operation that needs no module (a tensor method) works without one.
#pragma once

#include "core/core.hpp"

#include <functional>
#include <optional>

namespace twins {

class Policy {
public:
    explicit Policy(const core::Call &c) : c_(c) {}
    virtual ~Policy() = default;

    // ---- saliency (hierarchical perturbation); images are channels first
    // on both frameworks here.
    // The one-element transforms list's identity handed to the run logger.
    virtual py::object identity_transform() const = 0;
    // The caller's image as the framework's float tensor, on `device`.
    virtual py::object as_image(py::handle x, py::handle device) const = 0;
    // The model made ready for inference, in place.
    virtual void prepare_model(py::handle model, py::handle device) const = 0;
    // Refuses, before a run starts, a model that prepare_model or the run
    // could not use.
    virtual void check_model(py::handle model) const = 0;
    // A scope that switches gradient recording off, or None.
    virtual py::object no_grad() const = 0;
    // Whether var_all divides by N - 1 (so one value gives NaN).
    virtual bool sample_variance() const = 0;
    // The columns of `class_ix` (one entry per target) of every logits row:
    // (batch, K, 1).
    virtual py::object take_classes(py::handle logits, py::handle class_ix) const = 0;
    virtual py::object zeros(py::tuple shape, py::handle device) const = 0;
    // The substrates: a Gaussian blur of side k over height and width, channel
    // by channel; uniform noise in [0, 1); zeros.
    virtual py::object blur(py::handle x, long k, py::handle device) const = 0;
    virtual py::object noise(py::handle x, py::handle device) const = 0;
    virtual py::object fade(py::handle x, py::handle device) const = 0;
    virtual py::object amin(py::handle x, py::handle axes) const = 0;
    virtual py::object amax(py::handle x, py::handle axes) const = 0;
    virtual py::object relu(py::handle x) const = 0;
    virtual py::object reshape(py::handle x, py::tuple shape) const = 0;
    virtual py::object as_int32(py::handle x) const = 0;
    // Integers ready to multiply float tensors.
    virtual py::object as_float(py::handle x) const = 0;
    virtual py::object sum_all(py::handle x) const = 0;
    // A (B, 1, rows, columns) batch of masks resized over its last two axes
    // to (h, w).
    virtual py::object enlarge(py::handle mask, long h, long w, py::handle mode) const = 0;
    // Refuses, before a run starts, a `mode` that enlarge could not use.
    virtual void check_enlarge_mode(py::handle mode) const = 0;
    // The framework's own variance (divisor as var_all) along one axis.
    virtual py::object var_along(py::handle x, int axis) const = 0;
    virtual py::object maximum(py::handle a, py::handle b) const = 0;
    // The entries of x at the positions of a host array of integers, along
    // `axis`.
    virtual py::object take(py::handle x, py::handle index, int axis) const = 0;
    // The framework's einsum of `spec` over the operands.
    virtual py::object einsum(const char *spec, py::tuple operands) const = 0;
    // What paste takes the pixels of a block in the columns `cols` (a
    // boolean mask over the image's columns) from: the substrate itself, or
    // an image that already has them in those columns.
    virtual py::object column_band(py::handle x, py::handle substrate, py::handle cols) const = 0;
    // A new tensor of x's values, with the substrate's where the row mask
    // `rows` and the column mask `cols` both hold; `band` is what column_band
    // gave for those columns.  `x` is left as it is.
    virtual py::object paste(py::handle x, py::handle band, py::handle rows, py::handle cols) const = 0;
    // A host array as framework tensors on `device`, one per item along
    // axis 0.
    virtual py::list split_host(py::handle array, py::handle device) const = 0;
    // acc + x, written into `acc` where the framework allows it.
    virtual void accumulate(py::object &acc, py::handle x) const = 0;
    // `stack` with item `i` along axis 0 replaced by `item`.
    virtual py::object set_item(py::handle stack, long i, py::handle item) const = 0;
    // The product over axis 0 of 1 + x, leaving x as it is.
    virtual py::object one_plus_prod(py::handle x) const = 0;
    virtual py::object tile_items(py::handle x, long times) const = 0;
    virtual py::object concat(py::list items, int axis) const = 0;
    // A host array of the tensor's values.
    virtual py::object host(py::handle x) const = 0;
    // What the saliency function returns for a tensor.
    virtual py::object result(py::handle x) const = 0;
    // The greater of x and floor.
    virtual py::object at_least(py::handle x, py::handle floor) const = 0;

    // ---- layout
    // Every axis but the batch axis, in the form the reductions take.
    virtual py::object image_axes(py::handle x) const = 0;
    // The last channel as a one-channel batch that keeps its channel axis.
    virtual py::object alpha_plane(py::handle x) const = 0;
    // The batch size as the framework reports it (an integer or a scalar
    // tensor); `count` turns it into a loop bound.
    virtual py::object batch_size(py::handle x) const = 0;
    static long count(py::handle n);

    // ---- reductions; `axes` is an axis or what image_axes returns
    virtual py::object mean(py::handle x, py::handle axes, bool keepdims) const = 0;
    virtual py::object sum(py::handle x, py::handle axes, bool keepdims) const = 0;
    virtual py::object mean_all(py::handle x) const = 0;
    virtual py::object max_all(py::handle x) const = 0;
    virtual py::object min_all(py::handle x) const = 0;
    // The framework's own variance and standard deviation.
    virtual py::object var_all(py::handle x) const = 0;
    virtual py::object std(py::handle x, py::handle axes) const = 0;
    // The population variance (divisor N) over `axes`, in one framework call.
    virtual py::object population_var(py::handle x, py::handle axes) const = 0;
    // x minus its mean over `axes`, the mean broadcast back over them.
    virtual py::object centre(py::handle x, py::handle axes) const = 0;

    // ---- elementwise
    virtual py::object abs(py::handle x) const = 0;
    virtual py::object square(py::handle x) const = 0;
    virtual py::object sigmoid(py::handle x) const = 0;
    virtual py::object softmax(py::handle x, int axis) const = 0;
    virtual py::object log_softmax(py::handle x, int axis) const = 0;
    // x with `value` wherever `where` holds.
    virtual py::object fill(py::handle x, py::handle where, py::handle value) const = 0;

    // ---- assembly
    virtual py::object stack(py::list items) const = 0;
    // A scalar repeated n times into a vector (n as batch_size gives it).
    virtual py::object repeat(py::handle scalar, py::handle n) const = 0;

    // ---- whole-batch forms of the objectives' per-row and per-pair steps
    // Whether x is a tensor of this framework (a variable counts); the
    // objectives take their generic per-row steps for anything else.
    virtual bool is_framework_tensor(py::handle x) const = 0;
    // Every axis but the first, in the form the framework reduces fastest.
    virtual py::object row_axes(py::handle x) const = 0;
    // Per row, over row_axes: the framework's own variance (divisor as
    // var_all), the maximum and the minimum.
    virtual py::object row_var(py::handle x) const = 0;
    py::object row_max(py::handle x) const { return amax(x, row_axes(x)); }
    py::object row_min(py::handle x) const { return amin(x, row_axes(x)); }
    // For a tensor of known, non-empty shape with two rows or more: the sum
    // over all pairs i < j of rows of the mean over a row's elements of
    // |x_i - x_j|, a scalar whose gradient is that of the pair sum (no pull
    // where two values are equal); none when the framework has no
    // whole-batch form for x's dtype.
    virtual std::optional<py::object> pair_spread(py::handle x) const = 0;
    // Per sample of a B x rows x columns image batch, the mean absolute
    // difference between each pixel and the pixel `down` rows below and
    // `right` columns to its right, the mean taken over every position; what
    // a pixel on the last row or column is paired with is the framework's
    // border rule.
    virtual py::object neighbour_gap(py::handle x, int down, int right) const = 0;

    // ---- generation: the framework steps of the optimisation loop (which
    // also uses as_image, prepare_model, no_grad and host from above)
    // The scope that a run's work from the weights to the final logging call
    // runs in, or None for no scope.
    virtual py::object device_scope(py::handle device) const = 0;
    // n float ones on `device`.
    virtual py::object ones(py::handle n, py::handle device) const = 0;
    // Caller data converted into a tensor of its own, so updating it never
    // writes into the caller's batch.
    virtual py::object own_copy(py::handle x, py::handle device) const = 0;
    // Whether prepare_model comes before the post-processing is composed
    // or after it.
    virtual bool prepares_model_first() const = 0;
    // A copy that no gradient reaches back through.
    virtual py::object constant(py::handle x) const = 0;
    // The model's output on x as a constant, recording no gradient; `check`
    // sees the output as the model returned it, before anything else does.
    virtual py::object constant_forward(py::handle model, py::handle x,
                                        const std::function<void(py::handle)> &check) const = 0;
    // Every channel but the last, and colour planes joined with an alpha plane.
    virtual py::object colour_planes(py::handle x) const = 0;
    virtual py::object join_channels(py::handle colour, py::handle alpha) const = 0;
    // The optimised tensor over x and the optimiser (class `optim`) over it.
    virtual py::object parameter(py::handle x) const = 0;
    virtual py::object optimiser(py::handle optim, py::handle parameter, py::handle lr) const = 0;
    // A scope that records one step's forward pass for its gradient (None
    // where the framework records anyway), told to watch the parameter.
    virtual py::object recording() const = 0;
    virtual void watch(py::handle record, py::handle parameter) const = 0;
    // One optimiser update from the gradient of `loss` with respect to the
    // parameter alone.
    virtual void update(py::handle optimiser, py::handle record, py::handle loss, py::handle parameter) const = 0;
    virtual py::object minimum(py::handle a, py::handle b) const = 0;
    // A weight vector as a column, to weight the rows of stacked losses.
    virtual py::object column(py::handle weights) const = 0;
    // Hands cached accelerator memory back after a run.
    virtual void release_caches() const = 0;

protected:
    // A name of the calling module's namespace (then builtins), looked up now.
    py::object global(const char *name) const { return c_.global(name); }

private:
    const core::Call &c_;
};

}  // namespace twins
