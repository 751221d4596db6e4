// What the producers refuse before they build a run logger or call the
// model, written once for both frameworks and both producers.
//
// A mistake in a run's arguments would otherwise show only after the whole
// run, as a NumPy error while the results table is built or as an image in
// the wrong table row.  Each refusal is a ValueError (a TypeError for a value
// of the wrong type) naming the argument, the value and what is allowed.
#pragma once

#include "twins/policy.hpp"

#include <optional>
#include <vector>

namespace twins {

// A target mask as the host sees it: the mask read once as a NumPy array
// (whatever the caller passed: an array, a torch or tf tensor, nested lists),
// which every later step of the run reads; each row's marked columns (the
// entries equal to 1, ascending), each row's count of nonzero entries and
// the number of columns.
struct MaskRows {
    py::object array;
    std::vector<std::vector<long>> marked;
    std::vector<long> nonzero;
    long columns = 0;
};

// What both producers check on their shared arguments, in this order: the
// target mask's layout and width, the base classes, and what the run's final
// logging call will file into a results table: for the kind whose table rows
// follow the settings' targets, those targets and their agreement with the
// mask; for a saliency table, one target entry per mask row; for an
// isolation run on a `logger` holding a prototype table, the base class and
// the class of each row under which its image is filed.  Any other run kind
// is not checked: a kind the logger has no table for takes its catch-all
// path.  Checks against the class list apply when the settings hold one.
MaskRows check_run(py::handle config, py::handle target_mask, py::handle type, py::handle base_classes,
                   py::handle logger);

// len(config.class_list), when the settings hold a class list.
std::optional<long> class_count(py::handle config);

// The sizes of `x`'s axes (an array, a tensor, nested lists) without
// converting it.
std::vector<long> shape_of(py::handle x);

// The model's output on the starting batch must be a logits tensor of shape
// (batch, classes), with one column per label when the settings hold a class
// list.
void check_logits(const Policy &fw, py::handle logits, long batch, std::optional<long> classes);

}  // namespace twins
