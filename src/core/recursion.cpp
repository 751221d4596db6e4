// The interpreter's recursion guard for C++ that walks caller data.
#include "core.hpp"

namespace core {

RecursionGuard::RecursionGuard(const char *where) {
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

}  // namespace core
