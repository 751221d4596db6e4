// compose(transforms), the same on both frameworks: it only calls callables.
#pragma once

#include "core/core.hpp"

namespace twins {

// inner(x) applies the transforms in order.  The caller's object is kept, not
// copied, and iterated afresh at every call, so a transform appended later
// takes effect at the next call; an empty list returns x itself.
py::object compose(core::Call &c);

inline const char *const compose_doc = R"(Chain transforms into one.

Args:
    transforms: a list of callables, applied in list order; the list itself is kept (not
        copied), so a transform appended later takes effect at the next call.

Returns:
    inner(x): applies each transform in turn and returns the result (x itself for an empty list).)";

}  // namespace twins
