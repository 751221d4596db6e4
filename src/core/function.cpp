// The core function type: a C++ body behind an object that reads, binds and
// fails like a def-made Python function.
#include "core.hpp"

#include <structmember.h>

#include <memory>
#include <stdexcept>

namespace core {
namespace {

// One named parameter: its name with any trailing "=" and surrounding blanks removed, and whether
// that "=" was written, meaning the caller supplies a default for it.
struct Param {
    std::string name;
    bool has_default;
};

// What a def line fixes: parameter names and kinds, and the body.
struct Spec {
    // Only named parameters live here; the `*args` and `**kwargs` names go to `names` alone.
    std::vector<Param> params;  // positional first, then keyword-only
    size_t argcount = 0;        // positional parameters
    size_t kwonlycount = 0;
    bool var_pos = false;
    bool var_kw = false;
    // After parsing: the names of `params` in the same order, then the `*args` name, then the
    // `**kwargs` name, each only when present. Binding and __signature__ index this list by slot
    // number, so index argcount + kwonlycount is the first star name.
    std::vector<py::object> names;  // parameter names as Python strings
    Body body;
    bool compiled = false;  // Binding::compiled wording and order of checks
};

// The object layout behind every core function. Every PyObject field except weakreflist holds an
// owned reference (defaults and kwdefaults may be null); `spec` is owned too and is deleted in
// func_dealloc. `vectorcall` is null for Binding::compiled functions, so the interpreter falls
// back to tp_call.
struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;    // tuple or NULL
    PyObject *kwdefaults;  // dict or NULL
    PyObject *globals;     // dict
    PyObject *dict;
    PyObject *weakreflist;
    Spec *spec;
};

PyTypeObject *function_type();

// Strips spaces, tabs and newlines from both ends; an all-blank string gives "". For example "
// mode= " gives "mode=".
std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\n");
    return s.substr(a, b - a + 1);
}

// Splits a def-style parameter list on commas. Testing `start <= size` also runs the text after
// the last comma, and empty items are skipped, so "" and a trailing comma both give no parameter.
// For example "x, mode=, *, k=" gives x and mode as positional (mode defaulted), k as keyword-only
// with a default: argcount 2, kwonlycount 1.
std::unique_ptr<Spec> parse(const std::string &params) {
    auto spec = std::make_unique<Spec>();
    bool kwonly = false;
    size_t start = 0;
    while (start <= params.size()) {
        size_t comma = params.find(',', start);
        if (comma == std::string::npos) comma = params.size();
        std::string item = trim(params.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;
        // Tested before the single-star forms, so "**kw" is never taken as "*" plus a name.
        if (item.rfind("**", 0) == 0) {
            spec->var_kw = true;
            spec->names.emplace_back(py::str(item.substr(2)));
            continue;
        }
        if (item == "*") {
            kwonly = true;
            continue;
        }
        // `item` is non-empty here, so item[0] is in range; a named `*args` also makes every later
        // parameter keyword-only, as a bare "*" does.
        if (item[0] == '*') {
            spec->var_pos = true;
            kwonly = true;
            spec->names.emplace_back(py::str(item.substr(1)));
            continue;
        }
        Param p{item, false};
        if (item.back() == '=') {
            p.name = trim(item.substr(0, item.size() - 1));
            p.has_default = true;
        }
        spec->params.push_back(p);
        (kwonly ? spec->kwonlycount : spec->argcount)++;
    }
    // Parameter names lead the names list, in signature order.
    std::vector<py::object> names;
    for (auto &p : spec->params) names.emplace_back(py::str(p.name));
    for (auto &n : spec->names) names.push_back(n);
    spec->names = std::move(names);
    return spec;
}

// ---- the interpreter's wording for argument errors

std::string qualname_of(FuncObject *f) { return py::str(f->qualname).cast<std::string>(); }

// Called only when at least one slot in the checked range is empty. For positional parameters the
// range stops where the current __defaults__ begin, read at call time, so a reassigned tuple
// changes which names count as required. Three names are listed as "'a', 'b', and 'c'".
void missing_arguments(FuncObject *f, const std::vector<PyObject *> &slots, bool kwonly) {
    const Spec &s = *f->spec;
    size_t begin = kwonly ? s.argcount : 0;
    size_t end = kwonly ? s.argcount + s.kwonlycount : s.argcount;
    if (!kwonly) {
        size_t defcount = f->defaults ? static_cast<size_t>(PyTuple_GET_SIZE(f->defaults)) : 0;
        end = s.argcount - std::min(defcount, s.argcount);
    }
    std::vector<std::string> names;
    for (size_t i = begin; i < end; ++i)
        if (!slots[i]) names.push_back("'" + s.params[i].name + "'");
    std::string list;
    if (names.size() == 1) {
        list = names[0];
    } else if (names.size() == 2) {
        list = names[0] + " and " + names[1];
    } else {
        for (size_t i = 0; i + 2 < names.size(); ++i) list += names[i] + ", ";
        list += names[names.size() - 2] + ", and " + names.back();
    }
    std::string msg = qualname_of(f) + "() missing " + std::to_string(names.size()) + " required " +
                      (kwonly ? "keyword-only" : "positional") + " argument" +
                      (names.size() == 1 ? "" : "s") + ": " + list;
    PyErr_SetString(PyExc_TypeError, msg.c_str());
}

// `given` counts every positional argument; keyword-only parameters already filled by keyword are
// counted and reported too. For a(b=) called with three positionals: "f() takes from 1 to 2
// positional arguments but 3 were given".
void too_many_positional(FuncObject *f, size_t given, const std::vector<PyObject *> &slots) {
    const Spec &s = *f->spec;
    size_t kwonly_given = 0;
    for (size_t i = s.argcount; i < s.argcount + s.kwonlycount; ++i)
        if (slots[i]) kwonly_given++;
    size_t defcount = f->defaults ? static_cast<size_t>(PyTuple_GET_SIZE(f->defaults)) : 0;
    std::string sig;
    bool plural;
    if (defcount) {
        plural = true;
        sig = "from " + std::to_string(s.argcount - std::min(defcount, s.argcount)) + " to " +
              std::to_string(s.argcount);
    } else {
        plural = s.argcount != 1;
        sig = std::to_string(s.argcount);
    }
    std::string kwsig;
    if (kwonly_given)
        kwsig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") +
                ")";
    // "was" only for a single positional argument with no keyword-only ones; otherwise "were".
    std::string msg = qualname_of(f) + "() takes " + sig + " positional argument" + (plural ? "s" : "") +
                      " but " + std::to_string(given) + kwsig + " " +
                      (given == 1 && !kwonly_given ? "was" : "were") + " given";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
}

// ---- the wording of compiled extension functions (Binding::compiled)

std::string name200(FuncObject *f) { return py::str(f->name).cast<std::string>().substr(0, 200); }

// `expected` is the bound that was crossed. With min 4, max 5 and 3 found: "takes at least 4
// positional arguments (3 given)"; when min equals max the word is "exactly".
void argtuple_invalid(FuncObject *f, size_t min, size_t max, size_t found) {
    const bool fewer = found < min;
    const size_t expected = fewer ? min : max;
    const char *more_or_less = min == max ? "exactly" : fewer ? "at least" : "at most";
    std::string msg = name200(f) + "() takes " + more_or_less + " " + std::to_string(expected) +
                      " positional argument" + (expected == 1 ? "" : "s") + " (" + std::to_string(found) +
                      " given)";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
}

// The keyword `key` among kwnames, or null.
PyObject *keyword(PyObject *kwnames, PyObject *const *values, PyObject *name, size_t &pending) {
    // Compares by identity first, then by string equality for str keys only. The first match wins
    // and lowers `pending`, the count of keywords not yet consumed.
    const size_t nkw = static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
    for (size_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (key != name && !(PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0)) continue;
        --pending;
        return values[k];
    }
    return nullptr;
}

// Positional arguments first; then, parameter by parameter from the first
// unfilled one, the keywords: a missing required parameter fails at once.
// Keywords left over after that are checked in the order given.  Fills
// `slots` and returns true, or sets the error and returns false.
bool bind_compiled(FuncObject *f, PyObject *const *args, size_t nargs, PyObject *kwnames,
                   std::vector<PyObject *> &slots) {
    // The number of defaults is read at call time; min is the number of leading parameters without
    // one.
    const Spec &s = *f->spec;
    const size_t max = s.argcount;
    const size_t defcount = f->defaults ? static_cast<size_t>(PyTuple_GET_SIZE(f->defaults)) : 0;
    const size_t min = max - std::min(defcount, max);
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    // With keywords present, a short positional count is not an error yet, because keywords may
    // fill the gap.
    if (nargs > max || (nkw == 0 && nargs < min)) {
        argtuple_invalid(f, min, max, nargs);
        return false;
    }
    for (size_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (nkw) {
        PyObject *const *values = args + nargs;
        size_t pending = nkw;
        for (size_t i = nargs; i < max; ++i) {
            // Past the required parameters, scanning stops once every keyword has been consumed;
            // slots after that stay null and take defaults below.
            if (i >= min && pending == 0) break;
            slots[i] = keyword(kwnames, values, s.names[i].ptr(), pending);
            if (!slots[i] && i < min) {
                // The count reported is `i`, the parameters bound before the first missing one.
                // For a, b, c, d, e= called as f(1, 2, 3, e=5): d is missing at i 3, giving "takes
                // at least 4 positional arguments (3 given)".
                argtuple_invalid(f, min, max, i);
                return false;
            }
        }
        // A keyword still pending matched no parameter in the scanned range. The keywords are
        // examined in the order given, and the first offending one decides the error.
        if (pending) {
            for (size_t k = 0; k < nkw; ++k) {
                PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                if (!PyUnicode_Check(key)) {
                    PyErr_SetString(PyExc_TypeError, (name200(f) + "() keywords must be strings").c_str());
                    return false;
                }
                size_t j = 0;
                while (j < max && PyUnicode_Compare(key, s.names[j].ptr()) != 0) ++j;
                // A name bound by keyword beyond the positionals was consumed by the loop above,
                // so it is skipped here.
                if (j >= nargs && j < max) continue;
                std::string what = j < nargs ? "() got multiple values for keyword argument '"
                                             : "() got an unexpected keyword argument '";
                // This message uses the full __name__, unlike the 200-character cut of name200.
                std::string msg = py::str(f->name).cast<std::string>() + what + py::str(key).cast<std::string>() + "'";
                PyErr_SetString(PyExc_TypeError, msg.c_str());
                return false;
            }
        }
    }
    // Defaults fill trailing slots by their offset from `min`, so with defaults (B, C) and min 1,
    // slot 2 takes C.
    for (size_t i = min; i < max; ++i)
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(f->defaults, i - min);
    return true;
}

// ---- binding and calling

PyObject *func_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // Every slot pointer is borrowed, from the argument array or the defaults; Call::locals_ takes
    // its own references before the body runs.
    auto *f = reinterpret_cast<FuncObject *>(self);
    const Spec &s = *f->spec;
    const size_t argcount = PyVectorcall_NARGS(nargsf);
    const size_t total = s.argcount + s.kwonlycount;
    std::vector<PyObject *> slots(total, nullptr);  // borrowed
    Call call;
    try {
        if (s.compiled) {
            if (!bind_compiled(f, args, argcount, kwnames, slots)) return nullptr;
        } else {
            const size_t n = std::min(argcount, s.argcount);
            for (size_t i = 0; i < n; ++i) slots[i] = args[i];
            // A function with `*args` always gets a tuple, empty when nothing overflows, so
            // Call::varargs() is non-null for it.
            if (s.var_pos) call.varargs_ = py::reinterpret_steal<py::tuple>(PyTuple_New(0));
            if (s.var_pos && argcount > n) {
                py::tuple rest(argcount - n);
                for (size_t i = n; i < argcount; ++i)
                    PyTuple_SET_ITEM(rest.ptr(), i - n, Py_NewRef(args[i]));
                call.varargs_ = rest;
            }
            // A fresh dictionary per call, so a body may change its kwargs freely.
            if (s.var_kw) call.kwargs_ = py::dict();
            const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
            for (size_t k = 0; k < nkw; ++k) {
                PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                PyObject *value = args[argcount + k];
                size_t j = 0;
                // Keywords may name keyword-only parameters too. The identity test spares a
                // comparison when the caller's string is the very one stored in `names`.
                for (; j < total; ++j) {
                    if (s.names[j].ptr() == key) break;
                    int eq = PyObject_RichCompareBool(key, s.names[j].ptr(), Py_EQ);
                    if (eq < 0) return nullptr;
                    if (eq) break;
                }
                if (j == total) {
                    if (!s.var_kw) {
                        std::string msg = qualname_of(f) + "() got an unexpected keyword argument '" +
                                          py::str(key).cast<std::string>() + "'";
                        PyErr_SetString(PyExc_TypeError, msg.c_str());
                        return nullptr;
                    }
                    if (PyDict_SetItem(call.kwargs_.ptr(), key, value) < 0) return nullptr;
                    continue;
                }
                // The slot is already filled, positionally or by an earlier keyword.
                if (slots[j]) {
                    std::string msg = qualname_of(f) + "() got multiple values for argument '" +
                                      py::str(key).cast<std::string>() + "'";
                    PyErr_SetString(PyExc_TypeError, msg.c_str());
                    return nullptr;
                }
                slots[j] = value;
            }
            // Checked after keywords so the message can count keyword-only arguments already
            // bound; a keyword error therefore wins over an excess of positionals.
            if (argcount > s.argcount && !s.var_pos) {
                too_many_positional(f, argcount, slots);
                return nullptr;
            }
            if (argcount < s.argcount) {
                const size_t defcount = f->defaults ? static_cast<size_t>(PyTuple_GET_SIZE(f->defaults)) : 0;
                // `m` is the number of leading positional parameters without a default.
                const size_t m = s.argcount - std::min(defcount, s.argcount);
                for (size_t i = argcount; i < m; ++i) {
                    if (!slots[i]) {
                        missing_arguments(f, slots, false);
                        return nullptr;
                    }
                }
                // Only slots from max(n, m) on can still be empty. For a, b=, c= with defaults (B,
                // C), called with two positionals: m 1, n 2, i starts at 1, and slot 2 gets C.
                for (size_t i = (n > m ? n - m : 0); i < defcount && m + i < s.argcount; ++i)
                    if (!slots[m + i]) slots[m + i] = PyTuple_GET_ITEM(f->defaults, i);
            }
            bool missing = false;
            // Each empty keyword-only slot is looked up by name in the current __kwdefaults__;
            // every one still missing is reported together.
            for (size_t i = s.argcount; i < total; ++i) {
                if (slots[i]) continue;
                if (f->kwdefaults) {
                    PyObject *d = PyDict_GetItemWithError(f->kwdefaults, s.names[i].ptr());
                    if (d) {
                        slots[i] = d;
                        continue;
                    }
                    if (PyErr_Occurred()) return nullptr;
                }
                missing = true;
            }
            if (missing) {
                missing_arguments(f, slots, true);
                return nullptr;
            }
        }
        // Call::operator[](name), qualname() and closure() read the function through func_.
        call.func_ = self;
        call.globals_ = f->globals;
        call.locals_.reserve(total);
        for (PyObject *p : slots) call.locals_.push_back(py::reinterpret_borrow<py::object>(p));
        // Keep the function (and so its body) alive while the body runs.
        py::object keep = py::reinterpret_borrow<py::object>(self);
        py::object result = s.body(call);
        // A body returning a null object, such as a default-constructed py::object, yields None.
        if (!result) return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

// The call with an argument tuple and a keyword dictionary, as the
// interpreter makes it for a function without a vectorcall entry: the
// compiled binding needs to see keyword names that are not strings, which a
// vectorcall would already have refused in the interpreter's own words.
PyObject *func_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    // Repacks the tuple and dictionary into the vectorcall layout: f(1, x=2) becomes stack [1, 2]
    // with kwnames ('x',). Keys get new references held by the kwnames tuple; values stay borrowed
    // from `kwargs`, which outlives the call.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject *> stack(static_cast<size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    py::tuple kwnames(nkw);
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    // Dictionary order is insertion order, so leftover keywords are checked in the order the
    // caller wrote them.
    while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames.ptr(), k, Py_NewRef(key));
        stack[nargs + k++] = value;
    }
    return func_vectorcall(self, stack.data(), static_cast<size_t>(nargs), nkw ? kwnames.ptr() : nullptr);
}

// ---- the type

int func_traverse(PyObject *self, visitproc visit, void *arg) {
    // Visits each PyObject field of the struct except weakreflist, which holds no reference.
    auto *f = reinterpret_cast<FuncObject *>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    return 0;
}

int func_clear(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    // Py_CLEAR nulls each field, so func_dealloc calling this after a collector clear releases
    // nothing twice.
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    return 0;
}

void func_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    // Untracked first so the collector never visits a half-destroyed object; weak references are
    // cleared while the object is still whole.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    func_clear(self);
    // Deleting the Spec destroys the body and the parameter name strings.
    delete f->spec;
    f->spec = nullptr;
    PyObject_GC_Del(self);
}

PyObject *func_repr(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    // %U formats the current __qualname__ and %p the object's address.
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Looked up on a class (no instance) it stays the plain function; looked up on an instance it
    // becomes a bound method with the instance as first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Module-level functions pickle and copy as themselves, by qualified name.
PyObject *func_reduce(PyObject *self, PyObject *) {
    // A string from __reduce__ makes pickle look the name up in __module__ and makes the copy
    // module return the object itself.
    return Py_NewRef(reinterpret_cast<FuncObject *>(self)->qualname);
}

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int set_str(PyObject **slot, PyObject *value, const char *what) {
    // Deletion arrives as a null value and is refused just like a non-string.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // Py_XSETREF stores the new reference before releasing the old one.
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(reinterpret_cast<FuncObject *>(self)->name); }
int set_name(PyObject *self, PyObject *v, void *) {
    return set_str(&reinterpret_cast<FuncObject *>(self)->name, v, "__name__");
}
PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FuncObject *>(self)->qualname);
}
int set_qualname(PyObject *self, PyObject *v, void *) {
    return set_str(&reinterpret_cast<FuncObject *>(self)->qualname, v, "__qualname__");
}
PyObject *get_defaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}
int set_defaults(PyObject *self, PyObject *v, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    // None and deletion both mean no defaults. Binding and __signature__ read the tuple at each
    // use, so setting () makes every positional parameter required from the next call on.
    if (v == Py_None) v = nullptr;
    if (v && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(f->defaults, Py_XNewRef(v));
    return 0;
}
PyObject *get_kwdefaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}
int set_kwdefaults(PyObject *self, PyObject *v, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    // None or deletion drops every keyword-only default; a keyword-only parameter without an entry
    // becomes required.
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->kwdefaults, Py_XNewRef(v));
    return 0;
}
// Read-only: there is no setter, so globals stay fixed for the function's life.
PyObject *get_globals(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FuncObject *>(self)->globals);
}

// inspect.signature() and help() read this, as they read a def's code object.
PyObject *get_signature(PyObject *self, void *) {
    // Built afresh at each access from the current defaults. For "x, mode=, *args, k=, **kw" with
    // defaults ('pt',) and kwdefaults {'k': 1} it is (x, mode='pt', *args, k=1, **kw).
    try {
        auto *f = reinterpret_cast<FuncObject *>(self);
        const Spec &s = *f->spec;
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        const size_t defcount = f->defaults ? static_cast<size_t>(PyTuple_GET_SIZE(f->defaults)) : 0;
        const size_t first_default = s.argcount - std::min(defcount, s.argcount);
        py::list params;
        for (size_t i = 0; i < s.argcount; ++i) {
            py::object p = Parameter(s.names[i], Parameter.attr("POSITIONAL_OR_KEYWORD"));
            if (i >= first_default)
                p = p.attr("replace")("default"_a = py::reinterpret_borrow<py::object>(
                                          PyTuple_GET_ITEM(f->defaults, i - first_default)));
            params.append(p);
        }
        size_t extra = s.argcount + s.kwonlycount;
        // `extra` starts at the first star name and advances past *args, so the **kwargs name is
        // found whether or not *args exists.
        if (s.var_pos) params.append(Parameter(s.names[extra++], Parameter.attr("VAR_POSITIONAL")));
        for (size_t i = s.argcount; i < s.argcount + s.kwonlycount; ++i) {
            py::object p = Parameter(s.names[i], Parameter.attr("KEYWORD_ONLY"));
            // PyDict_GetItem returns null on any lookup failure, so such a parameter is simply
            // shown without a default.
            PyObject *d = f->kwdefaults ? PyDict_GetItem(f->kwdefaults, s.names[i].ptr()) : nullptr;
            if (d) p = p.attr("replace")("default"_a = py::reinterpret_borrow<py::object>(d));
            params.append(p);
        }
        if (s.var_kw) params.append(Parameter(s.names[extra], Parameter.attr("VAR_KEYWORD")));
        return inspect.attr("Signature")(params).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

// __signature__ and __globals__ have no setter; __dict__ uses the generic accessors through the
// dict offset declared below.
PyGetSetDef func_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three offset entries tell PyType_FromSpec where the vectorcall pointer, instance dict and
// weak-reference list sit. __module__ and __doc__ are writable T_OBJECT slots that read as None
// once deleted.
PyMemberDef func_members[] = {
    {"__module__", T_OBJECT, offsetof(FuncObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FuncObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *function_type() {
    // One type per extension module; every instance has the same layout.
    static PyTypeObject *type = [] {
        // HAVE_GC requires the traverse and clear slots; METHOD_DESCRIPTOR lets the interpreter
        // call a method found on a class without building a bound method first.
        PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(func_dealloc)},
            {Py_tp_repr, reinterpret_cast<void *>(func_repr)},
            {Py_tp_call, reinterpret_cast<void *>(func_call)},
            {Py_tp_descr_get, reinterpret_cast<void *>(func_descr_get)},
            {Py_tp_traverse, reinterpret_cast<void *>(func_traverse)},
            {Py_tp_clear, reinterpret_cast<void *>(func_clear)},
            {Py_tp_methods, func_methods},
            {Py_tp_getset, func_getset},
            {Py_tp_members, func_members},
            {0, nullptr},
        };
        PyType_Spec spec = {
            "function",
            sizeof(FuncObject),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
            slots,
        };
        // If creation throws, the static stays uninitialised and the next call tries again.
        PyObject *t = PyType_FromSpec(&spec);
        if (!t) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject *>(t);
    }();
    return type;
}

}  // namespace

// Searches only named parameters, not the star names; an unknown name throws logic_error, which
// surfaces from a call as SystemError.
py::object Call::operator[](const char *name) const {
    auto *f = reinterpret_cast<FuncObject *>(func_);
    const auto &params = f->spec->params;
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].name == name) return locals_[i];
    throw std::logic_error(std::string("no parameter named ") + name);
}

// Reads the current __qualname__, so reassigning it changes the names of closures made afterwards.
std::string Call::qualname() const { return qualname_of(reinterpret_cast<FuncObject *>(func_)); }

py::object Call::global(const char *name) const { return lookup(py::handle(globals_), name); }

// Looked up at each call, so a module global rebound after set-up is seen. Both dictionary reads
// are borrowed and suppress lookup errors; the builtins dictionary is fetched once and kept for
// the process.
py::object lookup(py::handle globals, const char *name) {
    PyObject *v = PyDict_GetItemString(globals.ptr(), name);
    if (!v) {
        static PyObject *builtins = PyModule_GetDict(PyImport_ImportModule("builtins"));
        v = PyDict_GetItemString(builtins, name);
    }
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

py::object function(py::handle globals, const std::string &qualname, const std::string &params, Body body,
                    std::vector<py::object> defaults, const char *doc, Binding binding) {
    auto spec = parse(params);
    spec->body = std::move(body);
    spec->compiled = binding == Binding::compiled;
    // The compiled binder has no path for star or keyword-only parameters, so they are refused at
    // creation.
    if (spec->compiled && (spec->var_pos || spec->var_kw || spec->kwonlycount))
        throw std::logic_error("compiled binding takes positional-or-keyword parameters only: " + qualname);
    py::list pos_defaults;
    py::dict kw_defaults;
    size_t d = 0;
    // Defaults are consumed in signature order: positional ones build the __defaults__ tuple,
    // keyword-only ones go into __kwdefaults__ under their names. Too few is a logic_error.
    for (size_t i = 0; i < spec->params.size(); ++i) {
        if (!spec->params[i].has_default) continue;
        if (d >= defaults.size()) throw std::logic_error("missing default for " + spec->params[i].name);
        if (i < spec->argcount)
            pos_defaults.append(defaults[d++]);
        else
            kw_defaults[py::str(spec->params[i].name)] = defaults[d++];
    }
    PyTypeObject *type = function_type();
    auto *f = PyObject_GC_New(FuncObject, type);
    if (!f) throw py::error_already_set();
    // Compiled-style functions are called through tp_call (see func_call).
    f->vectorcall = spec->compiled ? nullptr : func_vectorcall;
    // The name is the part after the last dot: "Model.forward" gives "forward".
    size_t dot = qualname.rfind('.');
    f->name = py::str(dot == std::string::npos ? qualname : qualname.substr(dot + 1)).release().ptr();
    f->qualname = py::str(qualname).release().ptr();
    PyObject *modname = PyDict_GetItemString(globals.ptr(), "__name__");
    f->module = Py_NewRef(modname ? modname : Py_None);
    f->doc = doc ? py::str(doc).release().ptr() : Py_NewRef(Py_None);
    // No defaults are stored as null, so __defaults__ and __kwdefaults__ read None, as for a def
    // without any.
    f->defaults = pos_defaults.empty() ? nullptr : py::tuple(pos_defaults).release().ptr();
    f->kwdefaults = kw_defaults.empty() ? nullptr : kw_defaults.release().ptr();
    f->globals = Py_NewRef(globals.ptr());
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->spec = spec.release();
    // Tracked only after every field holds a valid pointer or null, since the collector may
    // traverse the object from then on.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
}

py::object def(py::module_ &m, const char *name, const std::string &params, Body body,
               std::vector<py::object> defaults, const char *doc, Binding binding) {
    // The module's namespace is the globals, so the body's global() sees the module as it is at
    // call time; the qualname is the bare name.
    py::object f = function(m.attr("__dict__"), name, params, std::move(body), std::move(defaults), doc, binding);
    m.attr(name) = f;
    return f;
}

py::object closure(const Call &outer, const char *name, const std::string &params, Body body,
                   std::vector<py::object> defaults) {
    // For an outer function "train" and name "step" the qualname is "train.<locals>.step"; a
    // closure always uses the def wording and has no doc.
    return function(outer.globals(), outer.qualname() + ".<locals>." + name, params, std::move(body),
                    std::move(defaults));
}

}  // namespace core
