/*
 * Closes a failed call's run logger, adding any failure to close onto the original exception as a
 * note, and warns once per call when logits rows are not finite.
 */
#include "twins/producer.hpp"

namespace twins {

namespace {

void add_note(py::error_already_set &e, const char *what, py::error_already_set &why) {
    e.value().attr("add_note")(py::str(what) + core::exception_line(why));
}

}  // namespace

void end_failed_run(py::handle logger, py::error_already_set &e) {
    if (py::hasattr(logger, "tavrin_run")) {
        try {
            logger.attr("tavrin_run").attr("finish")(true, core::exception_line(e));
        } catch (py::error_already_set &job_error) {
            add_note(e, "the run's dashboard job could not be ended: ", job_error);
        }
    }
    // Each close is tried on its own, so a dashboard job that fails to end still lets the W&B run
    // finish.
    if (py::hasattr(logger, "wandb_run")) {
        try {
            logger.attr("wandb_run").attr("finish")("exit_code"_a = 1);
        } catch (py::error_already_set &run_error) {
            add_note(e, "the run's W&B run could not be finished: ", run_error);
        }
    }
}

void FiniteLogits::check(py::handle host_logits, py::handle step) {
    if (warned_) return;
    py::object np = py::module_::import("numpy");
    // One flag per row: logits of shape (3, 10) give three booleans, each true only if all ten
    // values are finite.
    py::object finite = np.attr("isfinite")(host_logits).attr("all")("axis"_a = -1);
    // warned_ stays false here, so later steps are still checked.
    if (core::truth(finite.attr("all")())) return;
    warned_ = true;
    // Indices of the non-finite rows, e.g. [True, False, True] gives [1].
    py::object rows = np.attr("flatnonzero")(np.attr("logical_not")(finite)).attr("tolist")();
    std::string message = "the model's logits are not finite (NaN or infinite) in rows " + core::str(rows) +
                          " at step " + core::str(step) +
                          "; the results of those rows (entanglement included) read NaN";
    py::module_::import("warnings").attr("warn")(message, py::handle(PyExc_RuntimeWarning));
}

}  // namespace twins
