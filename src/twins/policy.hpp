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

namespace twins {

class Policy {
public:
    explicit Policy(const core::Call &c) : c_(c) {}
    virtual ~Policy() = default;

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

    // For every pixel of a B x rows x columns image batch, the pixel in the
    // next row, in the next column, and in both; what a pixel on the last
    // row or column is paired with is the framework's border rule.  `axes`
    // are the axes the differences are averaged over.
    struct Neighbours {
        py::object row, col, diag, axes;
    };
    virtual Neighbours neighbours(py::handle x) const = 0;

    // ---- generation: the framework steps of the optimisation loop
    // The scope that a run's work from the weights to the final logging call
    // runs in, or None for no scope.
    virtual py::object device_scope(py::handle device) const = 0;
    // Float tensors on `device`: n ones, and caller data converted (possibly
    // sharing its memory, for data that is only read).
    virtual py::object ones(py::handle n, py::handle device) const = 0;
    virtual py::object to_float(py::handle x, py::handle device) const = 0;
    // Caller data converted into a tensor of its own, so updating it never
    // writes into the caller's batch.
    virtual py::object own_copy(py::handle x, py::handle device) const = 0;
    // Readies the model for the run; `prepares_model_first` says whether
    // that comes before the post-processing is composed or after it.
    virtual bool prepares_model_first() const = 0;
    virtual void prepare_model(py::handle model, py::handle device) const = 0;
    // A copy that no gradient reaches back through.
    virtual py::object constant(py::handle x) const = 0;
    // The model's output on x as a constant, recording no gradient.
    virtual py::object constant_forward(py::handle model, py::handle x) const = 0;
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
    // A scope in which nothing is recorded for gradients (None: not needed).
    virtual py::object no_grad() const = 0;
    // One optimiser update from the gradient of `loss` with respect to the
    // parameter alone.
    virtual void update(py::handle optimiser, py::handle record, py::handle loss, py::handle parameter) const = 0;
    virtual py::object minimum(py::handle a, py::handle b) const = 0;
    // A weight vector as a column, to weight the rows of stacked losses.
    virtual py::object column(py::handle weights) const = 0;
    // A host NumPy array of x.
    virtual py::object host(py::handle x) const = 0;
    // Hands cached accelerator memory back after a run.
    virtual void release_caches() const = 0;

protected:
    // A name of the calling module's namespace (then builtins), looked up now.
    py::object global(const char *name) const { return c_.global(name); }

private:
    const core::Call &c_;
};

}  // namespace twins
