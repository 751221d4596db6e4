// The Python-semantics layer every tavrin module is written on.
//
// tavrin's modules are C++, but their users see ordinary Python objects:
// functions with a name, defaults and the interpreter's argument errors,
// plain classes built with type(), module globals looked up at call time,
// star imports.  Everything of that kind lives here, once.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace core {

// ---------------------------------------------------------------- functions

class Call;

// A function's body: any callable taking the bound Call.  It must return a
// py::object (or a subclass); a lambda that returns `x.attr(...)` or `x[...]`
// of a temporary would hand back an accessor of a dead object, so that is
// refused at compile time: declare `-> py::object` on such lambdas.
class Body {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Body>>>
    Body(F f) : fn_(std::move(f)) {
        using R = std::invoke_result_t<F &, Call &>;
        static_assert(std::is_base_of_v<py::object, R>,
                      "a body must return py::object: declare `-> py::object` on the lambda");
    }
    Body() = default;
    py::object operator()(Call &c) const { return fn_(c); }

private:
    std::function<py::object(Call &)> fn_;
};

// The arguments of one call of a core function, bound the way the interpreter
// binds a def: by position, by keyword, defaults filled in.
class Call {
public:
    // Parameter i in signature order (keyword-only ones follow the positional).
    py::object operator[](size_t i) const { return locals_.at(i); }
    py::object operator[](const char *name) const;
    // The `**kwargs` dictionary (a new one at every call) and `*args` tuple;
    // null handles when the signature has none.
    py::dict kwargs() const { return py::reinterpret_borrow<py::dict>(kwargs_); }
    py::tuple varargs() const { return py::reinterpret_borrow<py::tuple>(varargs_); }

    // A module-level name as the body sees it now: the module's namespace,
    // then builtins, else NameError with the interpreter's wording.
    py::object global(const char *name) const;
    py::dict globals() const { return py::reinterpret_borrow<py::dict>(globals_); }
    // The qualified name of the running function (closures build on it).
    std::string qualname() const;

    // Filled in by the binder.
    PyObject *func_ = nullptr;
    PyObject *globals_ = nullptr;
    std::vector<py::object> locals_;
    py::object kwargs_;
    py::object varargs_;
};

// How a function words its argument errors.  `def` is the interpreter's own
// wording for a def ("f() missing 1 required positional argument: 'x'").
// `compiled` is the wording of argument parsing in compiled extension
// functions, for functions whose parameters are all positional-or-keyword:
// "f() takes at least 4 positional arguments (3 given)", "f() got multiple
// values for keyword argument 'x'", "f() got an unexpected keyword argument
// 'x'", "f() keywords must be strings"; a missing required parameter is
// reported before any keyword problem, with the count of parameters bound
// before it.
enum class Binding { def, compiled };

// A function object that behaves like a Python function from outside:
// `<function QUALNAME at 0x...>`, __name__/__qualname__/__module__/
// __defaults__/__kwdefaults__/__doc__, binds as a method in a class.
// inspect.signature() and help() read its parameter list and current
// defaults through __signature__, as they read a def's code object.  `doc`
// is what help() shows: a line saying what it does, then its arguments and
// what it returns.
//
// `params` is a def's parameter list: "logits, target_mask, **kwargs",
// "x, mode='pt'" is written "x, mode=" and `defaults` then holds the default
// objects of every "=" parameter in order (created once, shared by calls).
// A bare "*" starts keyword-only parameters.
py::object function(py::handle globals, const std::string &qualname, const std::string &params,
                    Body body, std::vector<py::object> defaults = {}, const char *doc = nullptr,
                    Binding binding = Binding::def);

// A module-level function, bound in the module under its name.
py::object def(py::module_ &m, const char *name, const std::string &params, Body body,
               std::vector<py::object> defaults = {}, const char *doc = nullptr,
               Binding binding = Binding::def);

// A function made inside a running function: qualname `outer.<locals>.name`,
// same globals as the outer function.
py::object closure(const Call &outer, const char *name, const std::string &params, Body body,
                   std::vector<py::object> defaults = {});

// ----------------------------------------------------------------- classes

struct Method {
    const char *name;
    std::string params;  // including "self"
    Body body;
    std::vector<py::object> defaults = {};
    const char *doc = nullptr;
};

// `type(name, bases, namespace)` with the methods as core functions
// (qualname `Name.method`), bound in the module under `name`.  `doc` is the
// class's __doc__; help() and inspect.signature() take the constructor's
// parameters from `__init__`.  `bases` empty means (object,).  Extra class
// attributes go in `attrs`, in order.
py::object make_class(py::module_ &m, const char *name, const char *doc, std::vector<Method> methods,
                      py::tuple bases = py::tuple(),
                      std::vector<std::pair<const char *, py::object>> attrs = {});

// ----------------------------------------------------------------- imports

// `import name` / `import name as alias`: binds the top-level or the named
// module in `m` under `alias`.
py::module_ import_as(py::module_ &m, const char *module, const char *alias);
// `from module import name [as alias]`, ImportError worded like the interpreter's.
py::object import_from(py::module_ &m, const char *module, const char *name,
                       const char *alias = nullptr);
// `from module import *`: the module's __all__ if it has one, else every
// name of its namespace without a leading underscore, in namespace order.
void star_import(py::module_ &m, const char *module);

// ----------------------------------------------------------------- helpers

// A name as a function body of the module with namespace `globals` sees it
// now: the namespace, then builtins, else NameError with the interpreter's
// wording.  Module set-up uses it for default expressions.
py::object lookup(py::handle globals, const char *name);

// Raise `type(message)`; never returns.
[[noreturn]] void raise(PyObject *type, const std::string &message);
// Raise `type(*args)` with `context` as its __context__ (like a raise inside
// an except block); never returns.
[[noreturn]] void raise_in_context(PyObject *type, py::tuple args, py::error_already_set &context);

// The line a traceback ends with for `e` ("ValueError: no such class"),
// without the exception's notes.
py::str exception_line(const py::error_already_set &e);

// `print(*args, **kwargs)` through builtins.print, so sys.stdout redirection
// and capture see it.
template <typename... Args>
void print(Args &&...args) {
    py::module_::import("builtins").attr("print")(std::forward<Args>(args)...);
}

// The text forms str(x) and repr(x) as std::string.
std::string str(py::handle x);
std::string repr(py::handle x);
// The name of x's type, as messages name what they were given ("a tuple").
std::string type_name(py::handle x);

// Slices for subscripts: `x[all(), sl(-1, none)]` is x[:, -1:].
inline py::slice all() { return py::slice(py::none(), py::none(), py::none()); }
py::slice sl(py::object start, py::object stop, py::object step = py::none());
inline py::none none() { return py::none(); }
// A tuple index from its parts: x[idx(all(), sl(...))].
template <typename... Args>
py::tuple idx(Args &&...args) {
    return py::make_tuple(std::forward<Args>(args)...);
}

// Rich comparisons that keep the result object (elementwise on tensors and
// arrays): gt(a, b) is `a > b`.
py::object compare(py::handle a, py::handle b, int op);
inline py::object gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
inline py::object ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }
inline py::object lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
inline py::object le(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
inline py::object eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline py::object ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

// a // b with the interpreter's rules (floats floor-divide to floats).
py::object floordiv(py::handle a, py::handle b);

// abs(x): the interpreter's abs(), which tensors and arrays implement.
py::object absolute(py::handle x);

// Python truth of an object (raises what __bool__ raises).
bool truth(py::handle x);

// Python truth of `x == text`, so a setting compares as the interpreter
// compares it (a str subclass or any object with its own __eq__ included).
inline bool equals(py::handle x, const char *text) { return truth(eq(x, py::str(text))); }

// Whether `x` is the text `text` itself: anything that is not a str is not,
// so an argument that names a mode never runs a caller's __eq__.
inline bool is_text(py::handle x, const char *text) {
    return py::isinstance<py::str>(x) && x.cast<std::string>() == text;
}

// A value as strict JSON can hold it: a float NaN or infinity becomes None
// (null), anything else is returned as it is.
inline py::object json_value(py::handle x) {
    if (PyFloat_Check(x.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(x.ptr()))) return py::none();
    return py::reinterpret_borrow<py::object>(x);
}

// `a, b, ... = seq` with exactly n targets: the items in order, or the
// interpreter's ValueError for too few or too many.
std::vector<py::object> unpack(py::handle seq, size_t n);

// ---------------------------------------------------------- recursion guard

// One level of the interpreter's recursion guard, held for a scope.  C++ that
// recurses over caller data takes one per level, so a circular or very deep
// structure raises RecursionError (with `where` appended to the interpreter's
// message) instead of overflowing the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// ------------------------------------------------------------------- scopes

// `with manager as value: body(value)`.  __exit__ receives the exception
// that leaves the body, and suppresses it when it returns a true value, or
// receives three Nones.  A None manager runs the body with no scope at all,
// which twins use for a scope that only one framework has.
template <class F>
void with(py::handle manager, F &&body) {
    if (manager.is_none()) {
        body(py::none());
        return;
    }
    py::object enter = manager.attr("__enter__");
    py::object exit = manager.attr("__exit__");
    py::object value = enter();
    try {
        body(value);
    } catch (py::error_already_set &e) {
        auto given = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::none(); };
        if (!truth(exit(given(e.type()), given(e.value()), given(e.trace())))) throw;
        return;
    } catch (...) {
        // A C++ failure is no Python exception to show __exit__; the scope
        // is still left.
        exit(py::none(), py::none(), py::none());
        throw;
    }
    exit(py::none(), py::none(), py::none());
}

}  // namespace core
