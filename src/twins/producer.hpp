// What the producers (the generator and saliency) share in how they treat
// their run logger and the model's outputs over one call.
#pragma once

#include "core/core.hpp"

namespace twins {

// A logger that a producer call makes for itself reaches the caller only
// when the call returns, so a call that fails must close it: its dashboard
// job ends as failed with the exception's line and its W&B run finishes
// with exit code 1.  A failure to close either is added to the exception as
// a note; the exception itself goes on.
void end_failed_run(py::handle logger, py::error_already_set &e);

// body(), closing the logger as above when body fails and the call made the
// logger; a logger the caller passed stays the caller's to finish.
template <class F>
void closing_on_failure(py::handle logger, bool made_here, F &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (made_here) end_failed_run(logger, e);
        throw;
    }
}

// Whether a run logger holds a results table of the given width: the
// prototype layout (10 columns, which isolation runs fill) or the saliency
// layout (5).
constexpr size_t prototype_width = 10, saliency_width = 5;
inline bool holds_table(py::handle logger, size_t width) {
    return py::hasattr(logger, "table") && py::hasattr(logger, "columns") &&
           py::len(logger.attr("columns")) == width;
}

// Warns once per producer call (RuntimeWarning) when rows of the model's
// logits are NaN or infinite: the results of such rows mean nothing, and a
// table cell alone is easy to miss.
class FiniteLogits {
public:
    void check(py::handle host_logits, py::handle step);

private:
    bool warned_ = false;
};

}  // namespace twins
