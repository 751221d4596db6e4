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

#include <optional>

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

    // ---- whole-batch forms of the objectives' per-row and per-pair steps
    // Whether x is a tensor of this framework (a variable counts); the
    // objectives take their generic per-row steps for anything else.
    virtual bool is_framework_tensor(py::handle x) const = 0;
    // Per row, over every axis but the first: the framework's own variance
    // (divisor as var_all), the maximum and the minimum.
    virtual py::object row_var(py::handle x) const = 0;
    virtual py::object row_max(py::handle x) const = 0;
    virtual py::object row_min(py::handle x) const = 0;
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

protected:
    // A name of the calling module's namespace (then builtins), looked up now.
    py::object global(const char *name) const { return c_.global(name); }

private:
    const core::Call &c_;
};

}  // namespace twins
