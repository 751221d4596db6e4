// What the producers refuse before a run starts.
#include "twins/checks.hpp"
#include "twins/producer.hpp"

#include <string>

namespace twins {

namespace {

std::string text(long n) { return std::to_string(n); }

std::string listed(const std::vector<long> &xs) {
    std::string s = "[";
    for (size_t i = 0; i < xs.size(); ++i) s += (i ? ", " : "") + text(xs[i]);
    return s + "]";
}

std::string shape_text(const std::vector<long> &shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + text(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

// An integer class index, or a TypeError naming where it came from.
long class_index(py::handle x, const std::string &where) {
    PyObject *i = PyNumber_Index(x.ptr());
    if (!i) {
        PyErr_Clear();
        core::raise(PyExc_TypeError, where + " must hold integer class indices; got " + core::repr(x));
    }
    return py::reinterpret_steal<py::int_>(i).cast<long>();
}

// A class index that must name a label of the class list.
void in_range(long ix, std::optional<long> classes, const std::string &where) {
    if (classes && (ix < 0 || ix >= *classes))
        core::raise(PyExc_ValueError, where + " holds class index " + text(ix) + ", outside 0 to " +
                                          text(*classes - 1) + " (the positions in config.class_list)");
}

MaskRows read_mask(py::handle target_mask) {
    py::module_ np = py::module_::import("numpy");
    MaskRows rows;
    // A NumPy mask is kept as the caller's own object; anything else is
    // copied into a new (writable) array.
    rows.array = py::isinstance(target_mask, np.attr("ndarray")) ? py::reinterpret_borrow<py::object>(target_mask)
                                                                  : np.attr("asarray")(target_mask).attr("copy")();
    py::object mask = rows.array;
    std::vector<long> shape = shape_of(mask);
    if (shape.size() != 2)
        core::raise(PyExc_ValueError, "target_mask must be a 2-D array of shape (rows, classes); got one of shape " +
                                          shape_text(shape));
    rows.columns = shape[1];
    rows.marked.resize(shape[0]);
    // One pass over the whole mask; nonzero lists the hits in row-major
    // order, so each row's columns arrive ascending.
    py::tuple hits = np.attr("nonzero")(core::eq(mask, py::int_(1)));
    py::list at_rows = hits[0].attr("tolist")(), at_columns = hits[1].attr("tolist")();
    for (size_t i = 0; i < py::len(at_rows); ++i)
        rows.marked[at_rows[i].cast<long>()].push_back(at_columns[i].cast<long>());
    for (auto count : np.attr("count_nonzero")(mask, "axis"_a = 1).attr("tolist")())
        rows.nonzero.push_back(count.cast<long>());
    return rows;
}

// A saliency table holds one row per mask row, with the logit and the
// probability at that row's one nonzero entry: a row with none or several
// would shift every later row's numbers, or leave a row without any.
void check_saliency_rows(const MaskRows &mask) {
    for (size_t r = 0; r < mask.nonzero.size(); ++r)
        if (mask.nonzero[r] != 1)
            core::raise(PyExc_ValueError, "target_mask row " + text(static_cast<long>(r)) + " has " +
                                              text(mask.nonzero[r]) + " nonzero entries; a saliency run's results "
                                              "table takes each row's output at its one target class, so each row "
                                              "needs exactly one nonzero entry");
}

// An isolation run reporting to a logger that holds a prototype table files
// each row's image into that table, in the row of the first class the mask
// row marks and of the first base class.
void check_isolation_filing(const MaskRows &mask, py::handle base_classes, py::handle logger) {
    if (!holds_table(logger, prototype_width)) return;
    const std::string why = "; an isolation run files its images into the logger's prototype table, under its "
                            "first base class";
    if (base_classes.is_none() || py::isinstance<py::str>(base_classes) || !PySequence_Check(base_classes.ptr()))
        core::raise(PyExc_TypeError, "base_classes must be a non-empty list of class indices" + why + "; got " +
                                         core::repr(base_classes));
    if (py::len(base_classes) == 0) core::raise(PyExc_ValueError, "base_classes is empty" + why);
    for (size_t r = 0; r < mask.marked.size(); ++r)
        if (mask.marked[r].empty())
            core::raise(PyExc_ValueError, "target_mask row " + text(static_cast<long>(r)) +
                                              " marks no class with a 1" + why +
                                              " and in the row of the first class its mask row marks");
}

void check_base_classes(py::handle base_classes, std::optional<long> classes) {
    if (base_classes.is_none()) return;
    if (!py::isinstance<py::iterable>(base_classes))
        core::raise(PyExc_TypeError, "base_classes must be None or a list of class indices; got " + core::repr(base_classes));
    for (auto ix : base_classes) in_range(class_index(ix, "base_classes"), classes, "base_classes");
}

// A prototype run's table files each batch row's image in the row of its
// group's first class (config.target_class_ix), matched against the lowest
// class its mask row marks.  Where the two differ the image would land in
// another group's row or in none, so only that is refused: a row may mark
// more or fewer classes than its group as long as it starts with the same one.
void check_settings_targets(py::handle config, const MaskRows &mask, std::optional<long> classes) {
    if (!py::hasattr(config, "target_classes")) return;
    std::vector<long> firsts;
    for (auto group : py::object(config.attr("target_classes"))) {
        const std::string where = "config.target_classes group " + text(static_cast<long>(firsts.size()));
        std::vector<long> ixs;
        if (PyIndex_Check(group.ptr())) {
            ixs.push_back(class_index(group, where));
        } else {
            for (auto ix : group) ixs.push_back(class_index(ix, where));
        }
        if (ixs.empty()) core::raise(PyExc_ValueError, where + " is empty: each target group needs a class index");
        for (long ix : ixs) in_range(ix, classes, "config.target_classes");
        firsts.push_back(ixs.front());
    }
    if (firsts.empty())
        core::raise(PyExc_ValueError, "config.target_classes is empty: a prototype run needs at least one target class");
    if (mask.marked.size() != firsts.size())
        core::raise(PyExc_ValueError, "target_mask has " + text(static_cast<long>(mask.marked.size())) +
                                          " rows but config.target_classes has " + text(static_cast<long>(firsts.size())) +
                                          " target groups; a prototype run needs one mask row per target group");
    const std::string wanted = "; in a prototype run the lowest class a mask row marks must be its group's first "
                               "class, under which the results table files the row's image";
    for (size_t r = 0; r < firsts.size(); ++r) {
        const std::string row = text(static_cast<long>(r));
        if (mask.marked[r].empty())
            core::raise(PyExc_ValueError, "target_mask row " + row + " marks no class but config.target_class_ix[" + row +
                                              "] is " + text(firsts[r]) + wanted);
        if (mask.marked[r].front() != firsts[r])
            core::raise(PyExc_ValueError, "target_mask row " + row + " marks classes " + listed(mask.marked[r]) +
                                              " but config.target_class_ix[" + row + "] is " + text(firsts[r]) + wanted);
    }
}

}  // namespace

std::optional<long> class_count(py::handle config) {
    if (!py::hasattr(config, "class_list")) return std::nullopt;
    return static_cast<long>(py::len(config.attr("class_list")));
}

std::vector<long> shape_of(py::handle x) {
    py::object shape = py::hasattr(x, "shape") ? py::object(x.attr("shape"))
                                               : py::object(py::module_::import("numpy").attr("shape")(x));
    std::vector<long> sizes;
    for (auto size : shape) sizes.push_back(Policy::count(size));
    return sizes;
}

MaskRows check_run(py::handle config, py::handle target_mask, py::handle type, py::handle base_classes,
                   py::handle logger) {
    const std::optional<long> classes = class_count(config);
    MaskRows mask = read_mask(target_mask);
    if (classes && mask.columns != *classes)
        core::raise(PyExc_ValueError, "target_mask has " + text(mask.columns) + " columns but config.class_list has " +
                                          text(*classes) + " labels; it needs one column per class");
    check_base_classes(base_classes, classes);
    if (core::equals(type, "prototype"))
        check_settings_targets(config, mask, classes);
    else if (core::equals(type, "isolation"))
        check_isolation_filing(mask, base_classes, logger);
    else if (core::equals(type, "saliency"))
        check_saliency_rows(mask);
    return mask;
}

void check_logits(const Policy &fw, py::handle logits, long batch, std::optional<long> classes) {
    const std::string wanted = "the model must return a logits tensor of shape (batch, classes)";
    if (!fw.is_framework_tensor(logits)) core::raise(PyExc_TypeError, wanted + "; it returned a " + core::type_name(logits));
    const std::vector<long> shape = shape_of(logits);
    if (shape.size() != 2)
        core::raise(PyExc_TypeError, wanted + "; it returned one of shape " + shape_text(shape));
    if (shape[0] != batch)
        core::raise(PyExc_ValueError, wanted + "; it returned " + text(shape[0]) + " rows of logits for a batch of " +
                                          text(batch) + " images");
    if (classes && shape[1] != *classes)
        core::raise(PyExc_ValueError, wanted + "; it returned scores for " + text(shape[1]) +
                                          " classes but config.class_list has " + text(*classes) + " labels");
}

}  // namespace twins
