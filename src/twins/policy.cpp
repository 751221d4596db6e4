// What both frameworks' policies share.
#include "twins/policy.hpp"

namespace twins {

long Policy::count(py::handle n) {
    PyObject *i = PyNumber_Index(n.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(i).cast<long>();
}

}  // namespace twins
