// tavrin._testing: exposes the Python-semantics layer to the test suite, so
// its functions can be checked against def-made twins of the same signature.
#include "core/core.hpp"

PYBIND11_MODULE(_testing, m) {
    // make_function(qualname, params, defaults, names) -> core function; the
    // body returns a dict of the bound parameters `names` (in order), with
    // "*" and "**" for the collected positional and keyword extras.
    core::def(m, "make_function", "qualname, params, defaults, names", [](core::Call &c) {
        std::vector<py::object> defaults;
        for (auto d : c["defaults"]) defaults.push_back(py::reinterpret_borrow<py::object>(d));
        py::list names = c["names"];
        const std::string params = c["params"].cast<std::string>();
        return core::function(c.globals(), c["qualname"].cast<std::string>(), params,
                              [names](core::Call &ic) {
                                  py::dict out;
                                  size_t i = 0;
                                  for (auto n : names) out[n] = ic[i++];
                                  if (ic.kwargs()) out["**"] = ic.kwargs();
                                  if (ic.varargs()) out["*"] = ic.varargs();
                                  return py::object(out);
                              },
                              defaults);
    });
    // read_global(name): the module-level `name` as seen at call time.
    core::def(m, "read_global", "name", [](core::Call &c) { return c.global(c["name"].cast<std::string>().c_str()); });
    // Point(x, y=0): a plain class with __init__ and a method, made with type().
    core::make_class(m, "Point", "A point (x, y).",
                     {{"__init__", "self, x, y=",
                       [](core::Call &c) {
                           c["self"].attr("x") = c["x"];
                           c["self"].attr("y") = c["y"];
                           return py::none();
                       },
                       {py::int_(0)}},
                      {"norm1", "self", [](core::Call &c) { return c["self"].attr("x") + c["self"].attr("y"); }}});
    // closure_factory(k) -> inner(x) returning x + k.
    core::def(m, "closure_factory", "k", [](core::Call &c) {
        py::object k = c["k"];
        return core::closure(c, "inner", "x", [k](core::Call &ic) { return ic["x"] + k; });
    });
    // append_default(item, into=[]): the default list is made once and shared.
    core::def(m, "append_default", "item, into=",
              [](core::Call &c) {
                  c["into"].attr("append")(c["item"]);
                  return c["into"];
              },
              {py::list()});
    // say(*args): through builtins.print.
    core::def(m, "say", "*args", [](core::Call &c) {
        core::print(*c.varargs());
        return py::none();
    });
}
