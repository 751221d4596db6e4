// Classes, imports and small helpers of the Python-semantics layer.
#include "core.hpp"

namespace core {

// Builds a class the way a class statement would: a namespace of module name, qualified name,
// docstring, extra attributes and wrapped methods goes to builtins.type, and the class is bound in
// m under its own name and returned.
py::object make_class(py::module_ &m, const char *name, const char *doc, std::vector<Method> methods,
                      py::tuple bases, std::vector<std::pair<const char *, py::object>> attrs) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    // Extra attributes are stored before the methods, so a method of the same name replaces an
    // attribute.
    for (auto &a : attrs) ns[a.first] = a.second;
    py::handle globals = m.attr("__dict__");
    // Each body is wrapped by core::function with the module's globals and a qualified name such
    // as "Point.norm1", so the methods read the module's globals.
    for (auto &meth : methods)
        ns[meth.name] = function(globals, std::string(name) + "." + meth.name, meth.params, std::move(meth.body),
                                 std::move(meth.defaults), meth.doc);
    // With no bases the class derives from object alone, as a bare class statement would.
    if (bases.empty()) bases = py::make_tuple(py::module_::import("builtins").attr("object"));
    py::object cls = py::module_::import("builtins").attr("type")(name, bases, ns);
    m.attr(name) = cls;
    return cls;
}

py::module_ import_as(py::module_ &m, const char *module, const char *alias) {
    py::module_ mod = py::module_::import(module);
    m.attr(alias) = mod;
    return mod;
}

// Binds module's attribute `name` in m under alias, or under name itself when alias is null, and
// raises ImportError worded as the interpreter's when neither an attribute nor a submodule of that
// name exists.
py::object import_from(py::module_ &m, const char *module, const char *name, const char *alias) {
    py::module_ mod = py::module_::import(module);
    if (!py::hasattr(mod, name)) {
        // As in the interpreter, the name may be a submodule not loaded yet
        // (`from PIL import Image`); only its own absence is not an error here.
        const std::string full = std::string(module) + "." + name;
        try {
            py::module_::import(full.c_str());
        } catch (py::error_already_set &e) {
            // Only a ModuleNotFoundError about module.name itself is passed over; one raised for
            // some module that the submodule imports in turn propagates.
            if (!e.matches(PyExc_ModuleNotFoundError) || !py::str(e.value().attr("name")).equal(py::str(full)))
                throw;
        }
    }
    // Checked again because importing a submodule sets it as an attribute of its parent package.
    if (!py::hasattr(mod, name)) {
        // Modules without a file, or with __file__ set to None, are reported as "unknown
        // location".
        std::string where = py::hasattr(mod, "__file__") && !mod.attr("__file__").is_none()
                                ? str(mod.attr("__file__"))
                                : "unknown location";
        PyErr_SetImportError(
            py::str("cannot import name '" + std::string(name) + "' from '" + module + "' (" + where + ")").ptr(),
            py::str(module).ptr(), nullptr);
        throw py::error_already_set();
    }
    py::object value = mod.attr(name);
    m.attr(alias ? alias : name) = value;
    return value;
}

// With __all__, exactly the names it lists are copied, underscores included; without it, every
// module-dict name not starting with an underscore is copied.
void star_import(py::module_ &m, const char *module) {
    py::module_ mod = py::module_::import(module);
    py::list names;
    if (py::hasattr(mod, "__all__")) {
        names = py::list(mod.attr("__all__"));
    } else {
        for (auto item : py::reinterpret_borrow<py::dict>(mod.attr("__dict__"))) {
            std::string key = py::str(item.first);
            if (!key.empty() && key[0] != '_') names.append(item.first);
        }
    }
    for (auto n : names) m.attr(n) = mod.attr(n);
}

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Raises a new exception built from type(*args) with context's exception as its __context__, as if
// it were raised inside an except block handling context.
void raise_in_context(PyObject *type, py::tuple args, py::error_already_set &context) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(*args);
    // PyException_SetContext steals the reference it is given.
    PyException_SetContext(exc.ptr(), context.value().inc_ref().ptr());
    // PyErr_Restore takes over both references, so the type gets a new one and exc gives up its
    // own.
    PyErr_Restore(Py_NewRef(type), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

py::str exception_line(const py::error_already_set &e) {
    // With limit=0 no frames are formatted; only the final "Type: message" part is used.
    py::object report = py::module_::import("traceback")
                            .attr("TracebackException")(e.type(), e.value(), py::none(), "limit"_a = 0);
    // Notes follow the line; they are the caller's additions, not the failure.
    report.attr("__notes__") = py::none();
    // format_exception_only gives lines ending in newlines; joining and stripping gives one
    // trimmed text.
    return py::str("").attr("join")(report.attr("format_exception_only")()).attr("strip")();
}

std::string str(py::handle x) { return py::str(x).cast<std::string>(); }
std::string repr(py::handle x) { return py::repr(x).cast<std::string>(); }

std::string type_name(py::handle x) { return str(py::type::handle_of(x).attr("__name__")); }

py::slice sl(py::object start, py::object stop, py::object step) { return py::slice(start, stop, step); }

py::object compare(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object absolute(py::handle x) {
    PyObject *r = PyNumber_Absolute(x.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object floordiv(py::handle a, py::handle b) {
    PyObject *r = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// PyObject_IsTrue returns -1 when __bool__ or __len__ fails, so that failure becomes a C++
// exception, not false.
bool truth(py::handle x) {
    int r = PyObject_IsTrue(x.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Behaves like `a, b = seq`: with n = 2 over [1, 2, 3] the error comes when the third item
// arrives, so an endless iterator still fails instead of running forever.
std::vector<py::object> unpack(py::handle seq, size_t n) {
    std::vector<py::object> items;
    for (auto item : py::iter(seq)) {
        if (items.size() == n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(items.size()) + ")");
    return items;
}

}  // namespace core
