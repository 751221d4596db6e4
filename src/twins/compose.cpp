/*
 * Builds one callable that feeds its argument through each given transform in turn.
 */
#include "twins/compose.hpp"

namespace twins {

py::object compose(core::Call &c) {
    py::object transforms = c["transforms"];
    return core::closure(c, "inner", "x", [transforms](core::Call &ic) {
        py::object x = ic["x"];
        // Each transform receives the previous one's output; with no transforms, x comes back
        // unchanged.
        for (auto t : transforms) x = py::reinterpret_borrow<py::object>(t)(x);
        return x;
    });
}

}  // namespace twins
