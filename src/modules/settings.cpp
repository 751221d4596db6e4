// tavrin.settings: the settings object of a run.
#include "core/core.hpp"

#include <optional>

namespace {

// The defaults every run starts from; a fresh dictionary per construction.
py::dict default_table(py::handle class_list, py::handle mode) {
    py::dict d;
    d["use_alpha"] = true;
    d["alpha_mask"] = false;
    d["alpha_only"] = false;
    d["auto_balance_loss"] = false;
    d["baseline_init"] = 0;
    d["diversity_weight"] = 0;
    d["isolate_classes"] = py::none();
    d["isolation_lr"] = 0.05;
    d["hf_weight"] = 1;
    d["isolation_hf_weight"] = 1;
    // Only a mode equal to the str "tf" gives channels-last; any other value, the default "pt"
    // included, gives the channels-first shape.
    const bool tf = py::reinterpret_borrow<py::object>(mode).equal(py::str("tf"));
    d["input_dim"] = py::list(tf ? py::make_tuple(224, 224, 3) : py::make_tuple(3, 224, 224));
    d["isolation"] = true;
    d["tavrin_logging"] = true;
    d["logit_scale"] = 1;
    d["log_freq"] = 100;
    d["lr"] = 0.005;
    const size_t n = py::len(class_list);
    // The default is the smaller of the class count and 3, so 2 classes give 2 and 10 classes give
    // 3.
    d["max_isolate_classes"] = n < 3 ? n : 3;
    d["max_steps"] = 1000;
    d["seed"] = 0;
    d["use_baseline"] = false;
    d["transform"] = "xl";
    d["target_classes"] = py::none();  // filled in by the caller
    d["use_hipe"] = false;
    d["verbose"] = 1;
    d["wandb_api_key"] = py::none();
    d["wandb_entity"] = py::none();
    return d;
}

// The user settings: a file named by an exact str is read as JSON, anything
// else is used as it is.
py::object user_settings(const core::Call &c, py::object user_config) {
    // Only an exact str is opened, so a str subclass or a path object is returned unchanged and
    // treated as the settings mapping itself.
    if (!PyUnicode_CheckExact(user_config.ptr())) return user_config;
    py::object file = c.global("open")(user_config);
    py::object parsed;
    // The file is closed whether or not json.load succeeds, and a parse error is re-raised after
    // the close.
    try {
        parsed = c.global("json").attr("load")(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return parsed;
}

// An empty target group stays a lookup failure, as it always was, and is a
// value error too: both kinds of handler catch it.
py::handle empty_group_error() {
    // The exception type is created once, on the first call, and kept for the life of the process.
    // Its bases are ValueError and IndexError, so an except clause for either one catches it.
    static py::handle type = [] {
        py::tuple bases = py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_IndexError));
        PyObject *t = PyErr_NewExceptionWithDoc("tavrin.settings.EmptyTargetGroupError",
                                                "A target group of the settings holds no class index.",
                                                bases.ptr(), nullptr);
        // A failed creation throws out of the static initialiser, and C++ then tries the
        // initialisation again on the next call.
        if (!t) throw py::error_already_set();
        return py::handle(t);
    }();
    return type;
}

// Target groups a run can use: no empty group, and all groups of one length
// (the producers' masks and the results table hold one row per group).
// Anything that is not a list of groups is left to the normalisation below.
void check_groups(py::handle groups) {
    auto is_group = [](py::handle g) { return py::isinstance<py::list>(g) || py::isinstance<py::tuple>(g); };
    // A NumPy array or any other non-list, non-tuple value skips these checks entirely.
    if (!is_group(groups)) return;
    std::optional<size_t> first;  // the size of group 0; none when the targets are single classes
    size_t i = 0;
    for (auto item : groups) {
        auto where = [&] { return "target_classes group " + std::to_string(i) + " (" + core::repr(item) + ")"; };
        const bool group = is_group(item);
        const size_t size = group ? py::len(item) : 0;
        if (group && size == 0)
            core::raise(empty_group_error().ptr(), where() + " is empty: each target group needs at least one class "
                                                             "index");
        // Group 0 decides the form of the whole value. [[1, 2], 3] fails here at item 1 because it
        // is a single class among groups.
        if (i > 0 && group != first.has_value())
            core::raise(PyExc_ValueError, where() + (group ? " is a group among single class indices"
                                                           : " is a single class among groups of class indices") +
                                              ": give every target as a group, or all as single class indices");
        if (i == 0 && group) first = size;
        if (group && size != *first)
            core::raise(PyExc_ValueError, where() + " holds " + std::to_string(size) + " classes but group 0 holds " +
                                              std::to_string(*first) +
                                              "; all target groups need the same number of classes");
        ++i;
    }
}

py::object init(core::Call &c) {
    py::object self = c["self"], project_name = c["project_name"], class_list = c["class_list"],
               target_classes = c["target_classes"], samples = c["samples"], device = c["device"],
               mode = c["mode"];

    py::dict merged = default_table(class_list, mode);
    // None becomes [0], which the wrapping below turns into [[0]].
    merged["target_classes"] = target_classes.is_none() ? py::object(py::list(py::make_tuple(0))) : target_classes;

    // The TypeError is raised before any attribute of self is set.
    if (c["user_config"].is_none())
        core::raise(PyExc_TypeError,
                    "Config() needs user settings: a dictionary, or the name of a JSON file holding one, "
                    "with at least 'tavrin_api_key'");
    py::object user = user_settings(c, c["user_config"]);

    py::str api_key("tavrin_api_key");
    py::object key;
    try {
        key = user[api_key];
    } catch (py::error_already_set &e) {
        // Only a missing key is reworded. Any other failure propagates as it is, for example a
        // user value that cannot be indexed.
        if (!e.matches(PyExc_KeyError)) throw;
        core::raise(PyExc_KeyError,
                    "the settings must hold \"tavrin_api_key\", the access key of the results dashboard; "
                    "with the dashboard off (\"tavrin_logging\": False) it may be any text");
    }
    self.attr("tavrin_api_key") = key;
    user.attr("__delitem__")(api_key);

    py::str wandb_key("wandb_api_key"), wandb_entity("wandb_entity");
    py::object keys = user.attr("keys")();
    // The W&B keys are moved onto self only as a pair. Anything else leaves both attributes None
    // and keeps whatever keys were given in user.
    if (keys.contains(wandb_key) && keys.contains(wandb_entity)) {
        self.attr("wandb_api_key") = user[wandb_key];
        self.attr("wandb_entity") = user[wandb_entity];
        user.attr("__delitem__")(wandb_key);
        user.attr("__delitem__")(wandb_entity);
    } else {
        self.attr("wandb_api_key") = py::none();
        self.attr("wandb_entity") = py::none();
        // W&B starts only with both keys; a key given alone would otherwise
        // leave the run unlogged without a word.
        if (keys.contains(wandb_key) && !py::object(user[wandb_key]).is_none())
            py::module_::import("warnings").attr("warn")(
                "W&B logging is off: the settings hold \"wandb_api_key\" but no \"wandb_entity\", and a W&B run "
                "starts only when both are given",
                py::handle(PyExc_UserWarning));
    }

    py::dict arguments;
    arguments["class_list"] = class_list;
    arguments["project_name"] = project_name;
    arguments["device"] = device;
    // The precedence is defaults, then user settings, then the constructor arguments. A
    // target_classes key in the user settings therefore overrides the constructor's
    // target_classes.
    user.attr("update")(arguments);
    merged.attr("update")(user);

    auto set = [&](const char *name) { self.attr(name) = merged[name]; };
    set("alpha_mask");
    set("alpha_only");
    set("auto_balance_loss");
    // alpha_only forces baseline_init to 0, whatever was set.
    self.attr("baseline_init") = core::truth(merged["alpha_only"]) ? py::object(py::int_(0)) : merged["baseline_init"];
    self.attr("class_list") = class_list;
    self.attr("device") = device;
    set("diversity_weight");
    set("isolate_classes");
    set("hf_weight");
    set("isolation_hf_weight");
    set("input_dim");
    // Passing any samples value other than None turns isolation on, regardless of the settings.
    self.attr("isolation") = samples.is_none() ? merged["isolation"] : py::object(py::bool_(true));
    set("tavrin_logging");
    set("log_freq");
    set("logit_scale");
    set("lr");
    set("isolation_lr");

    py::object m = merged["max_isolate_classes"];
    py::int_ n(py::len(class_list));
    // The limit is the smaller of the class count and the merged maximum. With 5 classes and a
    // maximum of 3 it is 3. If the maximum is 0, the limit is 0 and falls through to the next
    // line.
    py::object limit = core::truth(core::lt(n, m)) ? py::object(n) : m;
    // A falsy limit is replaced by the number of entries in isolate_classes.
    if (!core::truth(limit)) limit = py::int_(py::len(merged["isolate_classes"]));
    self.attr("max_isolate_classes") = limit;

    set("max_steps");
    self.attr("mode") = mode;
    // The value comes from floor division on Python objects, so 1000 steps give 333.
    self.attr("steps_per_it") = core::floordiv(self.attr("max_steps"), py::int_(3));
    self.attr("project_name") = project_name;
    set("seed");
    set("use_baseline");

    // A flat list of class indices becomes one group per index.
    py::object groups = merged["target_classes"];
    // The groups are checked before np.array sees them, so ragged or empty groups raise a clear
    // error instead of producing an odd shape.
    check_groups(groups);
    py::object shape = c.global("np").attr("array")(groups).attr("shape");
    // A one-dimensional shape means a flat sequence of indices, so [3, 7] becomes [[3], [7]]. An
    // empty list has shape (0,) and becomes an empty list.
    if (py::len(shape) == 1) {
        py::list wrapped;
        for (auto item : groups) wrapped.append(py::list(py::make_tuple(item)));
        groups = wrapped;
        merged["target_classes"] = groups;
    }
    self.attr("target_classes") = groups;
    py::list first;
    // The first index of each group becomes the group's representative, so [[3, 5], [7, 1]] gives
    // [3, 7].
    for (auto group : groups) first.append(group[py::int_(0)]);
    self.attr("target_class_ix") = first;

    set("transform");
    set("use_hipe");
    set("use_alpha");
    set("verbose");
    return py::none();
}

}  // namespace

PYBIND11_MODULE(settings, m) {
    // json and np go into the module namespace, where init and user_settings look them up through
    // c.global.
    core::import_as(m, "json", "json");
    core::import_as(m, "numpy", "np");
    m.doc() = "The settings object of a run.";
    // Config's __init__ defaults user_config and device to None and mode to "pt". A call without
    // user_config still reaches init and fails there with the TypeError.
    core::make_class(m, "Config", R"(The settings of a run: the user settings laid over the defaults, as 33 attributes.

The run configuration that the run logger sends to the dashboard and W&B is these attributes,
less the two access keys.  User settings keys that name no attribute are not kept.)",
                     {{"__init__",
                       "self, project_name, model, class_list, target_classes, samples, user_config=, device=, mode=",
                       init,
                       {py::none(), py::none(), py::str("pt")},
                       R"(Build the settings.

Args:
    project_name: the W&B project name.
    model: accepted and ignored.
    class_list: the model's label list, one label per output.
    target_classes: class indices, groups of class indices (none empty, all of one length), or
        None (class 0).
    samples: only compared with None: given, isolation is on.
    user_config: a dictionary of settings, or the name of a JSON file holding one; it must hold
        tavrin_api_key (any text when tavrin_logging is False).  A dictionary is changed: the
        access keys are taken out, class_list, project_name and device written in.
    device: the compute device of the producers ("cpu", "/CPU:0", ...).
    mode: "pt" (channels first) or "tf" (channels last).)"}});
}
