// compose(transforms), the same on both frameworks: it only calls callables.
#pragma once

#include "core/core.hpp"

namespace twins {

// inner(x) applies the transforms in order.  The caller's object is kept, not
// copied, and iterated afresh at every call, so a transform appended later
// takes effect at the next call; an empty list returns x itself.
py::object compose(core::Call &c);

}  // namespace twins
