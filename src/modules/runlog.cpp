// tavrin.runlog: the run logger and its image, table and chart records.
//
// A producer reports every logging step and its final results to one Logger.
// The logger turns them into named records, writes each image as a PNG and the
// chart rows as JSON under .tavrin_files/, and hands each step's records to
// one logging function: the dashboard client's `log`, `dual_log` (dashboard,
// then W&B), or a function that drops them.  The final call of a run part
// also builds the results table that the driver reads back with get_table.
#include "core/core.hpp"
#include "twins/producer.hpp"

namespace {

// Every file the logger writes lives in this folder of the working directory.
const char *const FILES_DIR = ".tavrin_files/";

// The text form an interpolated text gives: format(x, "").
py::object text(py::handle x) { return py::str("{}").format(x); }

// Labels come from outside (hub label lists hold texts such as "T-shirt/top"),
// so a file name made from them must not name another folder.  Only the file
// name changes: captions, records and tables keep the label as it is.
py::object file_safe(py::object name) {
    py::str under("_");
    name = name.attr("replace")(py::str(std::string(1, '\0')), under);
    name = name.attr("replace")("/", under).attr("replace")("\\", under);
    return name.attr("replace")("..", "__");
}

// File names longer than file systems allow (255 bytes) would fail the run:
// a long name keeps its start and ending, and a digest of the whole name keeps
// two long names apart.
py::object fitted(py::object stem, py::object ending, size_t limit = 255) {
    auto size = [](py::handle s) { return py::len(s.attr("encode")("utf-8", "surrogatepass")); };
    if (size(stem + ending) <= limit) return stem + ending;
    py::object digest = py::module_::import("hashlib")
                            .attr("sha1")(stem.attr("encode")("utf-8", "surrogatepass"))
                            .attr("hexdigest")()[core::sl(py::none(), py::int_(12))];
    py::object tail = py::str("-") + digest + ending;
    auto head = [&](size_t n) { return py::object(stem[core::sl(py::none(), py::int_(n))]); };
    size_t n = py::len(stem);
    while (n > 0 && size(head(n) + tail) > limit) --n;
    return head(n) + tail;
}

// W&B makes file names of the keys it is given (an image list under a key
// becomes media files named after it, with the step and a digest added), so a
// key is made safe as a file name is, and short enough to leave W&B room.
py::object wandb_name(py::handle name) { return fitted(file_safe(text(name)), py::str(""), 160); }

// The last guard before a file is written: it must land inside .tavrin_files/.
py::object inside_files(py::object path) {
    py::object osp = py::module_::import("os").attr("path");
    py::object root = osp.attr("abspath")(FILES_DIR);
    py::object full = osp.attr("abspath")(path);
    if (!core::truth(core::eq(osp.attr("dirname")(full), root)))
        core::raise(PyExc_ValueError, "the run logger writes only inside " + std::string(FILES_DIR) + ", not to " +
                                          core::repr(path));
    return path;
}

// The record prefix: base class labels, "_", run kind.
py::object record_prefix(py::handle self) {
    return text(self.attr("base_class_labels")) + py::str("_") + text(self.attr("type"));
}

py::list column_names(std::initializer_list<const char *> names) {
    py::list l;
    for (const char *n : names) l.append(py::str(n));
    return l;
}

// ------------------------------------------------------------------ Logger

py::object update(core::Call &c) {
    py::object self = c["self"], config = c["config"], base_classes = c["base_classes"], type = c["type"];
    self.attr("tavrin_logging") = config.attr("tavrin_logging");
    self.attr("config") = config;
    self.attr("transforms") = c["transforms"];
    self.attr("type") = type;
    self.attr("base_classes") = base_classes;

    py::object labels = py::str("");
    if (!base_classes.is_none())
        labels = py::str("_").attr("join")(
            c.global("get_labels")(base_classes, self.attr("config").attr("class_list")));
    self.attr("base_class_labels") = labels;
    self.attr("base_class_labels_str") =
        base_classes.is_none() ? py::object(py::str("")) : py::str("base_") + labels + py::str("_target_");

    py::object target_mask = c["target_mask"];
    self.attr("target_mask") = target_mask;
    py::list target_classes;
    for (auto t : target_mask)
        target_classes.append(core::eq(t, py::int_(1)).attr("nonzero")()[py::int_(0)].attr("tolist")());
    self.attr("target_classes") = target_classes;
    self.attr("target_class_labels") =
        c.global("get_labels")(self.attr("target_classes"), self.attr("config").attr("class_list"));

    py::list objective_names, transform_names;
    for (auto o : c["objectives"]) objective_names.append(py::str(o).attr("split")(" ")[py::int_(1)]);
    self.attr("objective_names") = objective_names;
    for (auto t : c["transforms"]) transform_names.append(py::str(t));
    self.attr("transform_names") = transform_names;

    py::object key = config.attr("tavrin_api_key");
    int found = PySequence_Contains(key.ptr(), c.global("ACCESS_WORD").ptr());
    if (found < 0) throw py::error_already_set();
    self.attr("log_extra") = py::bool_(found == 1);
    self.attr("verbose") = found == 1 ? py::object(config.attr("verbose")) : py::object(py::int_(1));
    if (core::equals(self.attr("type"), "baseline") && core::truth(core::eq(self.attr("verbose"), py::int_(1))))
        self.attr("verbose") = py::int_(0);

    self.attr("file_path") = py::str(FILES_DIR) + file_safe(text(type)) + py::str("_");
    c.global("makedirs")(FILES_DIR, "exist_ok"_a = true);
    return py::none();
}

// A file_log entry as W&B takes it: a list of image records becomes a list of
// W&B images, a single record one image; anything else goes as it is.
py::object wandb_images(py::handle entry, py::handle file_cls) {
    PyObject *it = PyObject_GetIter(entry.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    } else {
        py::object items = py::reinterpret_steal<py::object>(it);
        bool all_files = true;
        for (auto item : items)
            if (!py::isinstance(item, file_cls)) {
                all_files = false;
                break;
            }
        if (all_files) {
            py::list images;
            for (auto item : entry) images.append(item.attr("to_wandb_image")());
            return std::move(images);
        }
    }
    if (py::isinstance(entry, file_cls)) return entry.attr("to_wandb_image")();
    return py::reinterpret_borrow<py::object>(entry);
}

// The logging function of a logger with a W&B run: the dashboard client gets
// the triple as it is (while the dashboard is on), W&B one dictionary of
// images, tables and step records.
py::object dual_log(core::Call &c, py::handle self) {
    py::object step = c["step"], data_log = c["data_log"], file_log = c["file_log"];
    if (core::truth(self.attr("tavrin_logging"))) self.attr("tavrin_run").attr("log")(step, data_log, file_log);
    py::dict wandb_logs;
    for (auto item : file_log.attr("items")()) {
        py::object name = item[py::int_(0)], entry = item[py::int_(1)];
        wandb_logs[wandb_name(name)] = wandb_images(entry, c.global("TavrinFile"));
    }
    for (auto item : data_log.attr("items")()) {
        py::object name = item[py::int_(0)], value = item[py::int_(1)];
        wandb_logs[wandb_name(name)] =
            py::isinstance(value, c.global("TavrinData")) ? value.attr("to_wandb")() : value;
    }
    // The run this logger started, also while another logger's run is live.
    self.attr("wandb_run").attr("log")(wandb_logs);
    return py::none();
}

// The W&B run of a logger whose settings hold a W&B key, and dual_log as its
// logging function.
void start_wandb(const core::Call &c, py::handle self, py::handle config_dict) {
    py::object config = c["config"];
    py::object wandb_key = config.attr("wandb_api_key");
    if (wandb_key.is_none()) return;
    py::object environ = c.global("os").attr("environ");
    environ["WANDB_API_KEY"] = wandb_key;
    environ["WANDB_SILENT"] = "true";
    // A run of its own, which another logger's later run neither finishes
    // nor receives records of; kept so that finish closes this run only.
    self.attr("wandb_run") = c.global("wandb").attr("init")(
        "entity"_a = config.attr("wandb_entity"), "project"_a = config.attr("project_name"),
        "reinit"_a = "create_new", "config"_a = config_dict);
    // The logger holds its logging function, so the function holds the
    // logger weakly: a strong hold from C++ is a cycle no collector sees.
    py::object owner = py::weakref(self);
    self.attr("logging_fn") =
        core::closure(c, "dual_log", "step, data_log, file_log", [owner](core::Call &d) -> py::object {
            py::object logger = owner();
            if (logger.is_none()) core::raise(PyExc_ReferenceError, "the run logger of this dual_log is gone");
            return dual_log(d, logger);
        });
}

py::object init(core::Call &c) {
    py::object self = c["self"], config = c["config"], type = c["type"];
    self.attr("update")(config, c["target_mask"], c["objectives"], c["transforms"], c["base_classes"], type);

    // The run's configuration as the services see it: every setting but the
    // two access keys, and what this logger derived from its arguments.
    py::object config_dict = c.global("vars")(c.global("copy").attr("copy")(config));
    config_dict.attr("__delitem__")("tavrin_api_key");
    if (config_dict.contains("wandb_api_key")) config_dict.attr("__delitem__")("wandb_api_key");
    py::dict added;
    added["objectives"] = self.attr("objective_names");
    added["transforms"] = self.attr("transform_names");
    added["base class labels"] = self.attr("base_class_labels");
    added["target class labels"] = self.attr("target_class_labels");
    added["type"] = type;
    config_dict.attr("update")(added);

    if (core::truth(self.attr("tavrin_logging"))) {
        py::object run = c.global("TavrinLogger")(config.attr("tavrin_api_key"), config_dict);
        self.attr("tavrin_run") = run;
        self.attr("logging_fn") = run.attr("log");
    } else {
        self.attr("logging_fn") =
            core::closure(c, "<lambda>", "s, d, f", [](core::Call &) -> py::object { return py::none(); });
    }

    // A logger whose construction fails is never returned, so nobody else
    // could end the dashboard job it started: it ends here, as failed.
    twins::closing_on_failure(self, true, [&] { start_wandb(c, self, config_dict); });
    return py::none();
}

py::object step_log(core::Call &c) {
    py::object self = c["self"], logits = c["logits"], probs = c["probs"], losses = c["losses"];
    if (core::truth(core::lt(self.attr("verbose"), py::int_(2)))) return py::dict();

    py::object prefix = record_prefix(self);
    py::dict data_log, loss, logit_rec, prob_rec;
    data_log[prefix + py::str("_loss")] = loss;
    data_log[prefix + py::str("_logits")] = logit_rec;
    data_log[prefix + py::str("_probs")] = prob_rec;

    py::object names = self.attr("objective_names");
    py::object targets = self.attr("target_classes");
    py::object labels = self.attr("target_class_labels");
    // Without losses there is nothing to put into the objectives' records.
    if (!losses.is_none()) {
        const size_t rows = py::len(targets);
        for (size_t o = 0; o < py::len(names); ++o) {
            py::dict record;
            for (size_t r = 0; r < rows; ++r)
                record[labels[py::int_(r)]] = losses[py::int_(o)][py::int_(r)].attr("tolist")();
            data_log[names[py::int_(o)]] = record;
        }
    }

    py::str key_form("target_{}_output_{}");
    for (size_t r = 0; r < py::len(labels); ++r) {
        py::int_ row(r);
        py::object label = labels[row];
        if (!losses.is_none()) loss[label] = losses.attr("mean")("axis"_a = 0)[row].attr("tolist")();
        if (!core::equals(self.attr("type"), "baseline")) {
            py::object key = key_form.format(label, label);
            py::tuple at = core::idx(row, targets[row]);
            prob_rec[key] = probs[at].attr("mean")().attr("tolist")();
            logit_rec[key] = logits[at].attr("mean")().attr("tolist")();
        }
        if (core::truth(core::gt(self.attr("verbose"), py::int_(2)))) {
            py::object class_list = self.attr("config").attr("class_list");
            const size_t n = py::len(class_list);
            for (size_t j = 0; j < n; ++j)
                logit_rec[key_form.format(label, class_list[py::int_(j)])] =
                    logits[core::idx(row, py::int_(j))].attr("tolist")();
            for (size_t j = 0; j < n; ++j)
                prob_rec[key_form.format(label, class_list[py::int_(j)])] =
                    probs[core::idx(row, py::int_(j))].attr("tolist")();
        }
    }

    if (core::truth(c["return_log"])) return std::move(data_log);
    self.attr("logging_fn")(c["step"], data_log, py::dict());
    return py::none();
}

// One image record per item of `batch`, each writing its PNG; `cut` picks the
// pixels of an item.
template <typename Cut>
py::list image_records(const core::Call &c, py::handle self, py::handle batch, py::handle step,
                       py::handle captions, const char *ending, Cut cut) {
    py::list records;
    py::object labels = self.attr("target_class_labels");
    size_t p = 0;
    for (auto item : batch) {
        py::int_ row(p);
        py::object label_part = py::object(self.attr("base_class_labels_str")) + py::object(labels[row]);
        py::object name = text(step) + py::str("_") + text(row) + py::str("_") + text(label_part);
        py::object folder = text(self.attr("file_path")).attr("rpartition")("/");
        py::object path = py::object(folder[py::int_(0)]) + py::object(folder[py::int_(1)]) +
                          fitted(py::object(folder[py::int_(2)]) + file_safe(name), py::str(ending));
        records.append(c.global("TavrinFile")("IMAGE", inside_files(path), cut(item), "caption"_a = captions[row],
                                              "mode"_a = self.attr("config").attr("mode")));
        ++p;
    }
    return records;
}

bool has(py::handle self, const char *name) { return py::hasattr(self, name); }

using twins::holds_table;
using twins::prototype_width;
using twins::saliency_width;

// The prototype layout: one row per (target, output class), target-major.
void prototype_table(const core::Call &c, py::handle self, py::handle logits, py::handle probs,
                     py::handle orig_logits, py::list images) {
    py::object np = c.global("np"), config = self.attr("config");
    const size_t n = py::len(config.attr("class_list"));
    const size_t t = py::len(self.attr("target_classes"));
    py::object table = np.attr("empty")(py::make_tuple(n * t, prototype_width), "dtype"_a = c.global("object"));
    auto column = [&](int k) { return core::idx(core::all(), py::int_(k)); };
    py::object outputs = py::object(config.attr("class_list")) * py::int_(t);
    table[column(0)] = outputs;
    table[column(1)] = np.attr("array")(self.attr("target_class_labels")).attr("repeat")(n);
    table[column(2)] = logits.attr("flatten")();
    table[column(3)] = probs.attr("flatten")();
    table[column(4)] = c.global("calc_entanglement")(orig_logits, logits).attr("flatten")();
    table[column(5)] = orig_logits.attr("flatten")();
    py::list output_ix;
    for (size_t g = 0; g < t; ++g)
        for (size_t o = 0; o < n; ++o) output_ix.append(o);
    table[column(6)] = output_ix;
    table[column(7)] = np.attr("array")(config.attr("target_class_ix")).attr("repeat")(n);
    self.attr("columns") = column_names({"output_class", "target_class", "logits", "probs", "entanglement",
                                         "orig_logits", "output_ix", "target_ix", "input", "input"});
    // Each batch row's image goes to its own group of rows, at the row whose
    // output class is the group's target: equal targets in two rows, or a
    // group whose first listed class is not its lowest, keep their own image.
    for (size_t g = 0; g < t; ++g)
        for (size_t o = 0; o < n; ++o) {
            py::int_ r(g * n + o);
            if (!core::truth(core::eq(table[core::idx(r, py::int_(6))], table[core::idx(r, py::int_(7))]))) continue;
            py::object record = images[py::int_(g)];
            table[core::idx(r, py::int_(8))] = record.attr("to_wandb_image")();
            table[core::idx(r, py::int_(9))] = images[py::int_(g)];
        }
    self.attr("table") = table;
}

// Isolation images fill the empty image cells of the prototype rows of their
// base class; the first image that reaches a cell keeps it.
void isolation_images(py::handle self, py::list images) {
    py::object targets = self.attr("target_classes");
    for (size_t it = 0; it < py::len(targets); ++it) {
        py::object t = targets[py::int_(it)];
        py::object table = self.attr("table");
        for (size_t r = 0; r < py::len(table); ++r) {
            py::int_ row(r);
            if (!core::truth(core::eq(table[core::idx(row, py::int_(-4))], t[py::int_(0)]))) continue;
            if (!core::truth(core::eq(table[core::idx(row, py::int_(-3))], self.attr("base_classes")[py::int_(0)])))
                continue;
            if (!py::object(table[core::idx(row, py::int_(-1))]).is_none()) continue;
            py::object record = images[py::int_(it)];
            table[core::idx(row, py::int_(-2))] = record.attr("to_wandb_image")();
            table[core::idx(row, py::int_(-1))] = images[py::int_(it)];
        }
    }
}

// A one-dimensional object array of the given items, so NumPy stores each
// item in one cell whatever the item is.
py::object object_column(const core::Call &c, py::list items) {
    py::object column = c.global("np").attr("empty")(py::len(items), "dtype"_a = c.global("object"));
    for (size_t i = 0; i < py::len(items); ++i) column[py::int_(i)] = items[py::int_(i)];
    return column;
}

// The saliency layout: one row per batch row.
void saliency_table(const core::Call &c, py::handle self, py::handle logits, py::handle probs, py::list images) {
    py::object np = c.global("np");
    const size_t t = py::len(self.attr("target_classes"));
    py::object table = np.attr("empty")(py::make_tuple(t, saliency_width), "dtype"_a = c.global("object"));
    auto column = [&](int k) { return core::idx(core::all(), py::int_(k)); };
    table[column(0)] = self.attr("target_class_labels");
    table[column(1)] = logits[self.attr("target_mask").attr("astype")(c.global("bool"))].attr("flatten")();
    table[column(2)] = probs[self.attr("target_mask").attr("astype")(c.global("bool"))].attr("flatten")();
    py::list wandb_images, records;
    for (auto im : images) wandb_images.append(im.attr("to_wandb_image")());
    for (auto im : images) records.append(im);
    table[column(3)] = object_column(c, wandb_images);
    table[column(4)] = object_column(c, records);
    self.attr("columns") = column_names({"output_class", "logits", "probs", "input", "input"});
    self.attr("table") = table;
}

// The final call's table and chart records.  A run kind without a table of
// its own, on a logger that holds none, sends its images and numbers without
// a table record.
void final_records(const core::Call &c, py::handle self, py::dict data_log, py::list images, py::handle logits,
                   py::handle probs, py::handle orig_logits) {
    if (core::equals(self.attr("type"), "prototype"))
        prototype_table(c, self, logits, probs, orig_logits, images);
    else if (core::equals(self.attr("type"), "isolation")) {
        if (holds_table(self, prototype_width)) isolation_images(self, images);
    } else if (core::equals(self.attr("type"), "saliency"))
        saliency_table(c, self, logits, probs, images);

    if (!has(self, "table") || !has(self, "columns")) return;
    py::object data_cls = c.global("TavrinData");
    auto but_last = [](int k) { return core::sl(py::none(), py::int_(-k)); };
    py::object path = self.attr("file_path");
    py::object columns = self.attr("columns")[but_last(1)];
    py::object rows = self.attr("table")[core::idx(core::all(), but_last(1))];
    data_log["wandb_table"] = data_cls("WANDB_TABLE", "path"_a = path, "columns"_a = columns, "rows"_a = rows);
    if (core::equals(self.attr("type"), "prototype")) {
        py::object chart_path = self.attr("file_path");
        inside_files(text(chart_path) + py::str("prototype_entanglement.json"));
        py::object chart_columns = self.attr("columns")[but_last(2)];
        py::object chart_rows = self.attr("table")[core::idx(core::all(), but_last(2))];
        data_log["prototype_entanglement"] =
            data_cls("VEGA", "path"_a = chart_path, "columns"_a = chart_columns, "rows"_a = chart_rows,
                     "vega_preset"_a = "prototype_entanglement");
    }
}

py::object verbose_log(core::Call &c) {
    py::object self = c["self"], step = c["step"], logits = c["logits"], probs = c["probs"],
               post_proc = c["post_proc"];
    if (core::truth(core::lt(self.attr("verbose"), py::int_(1)))) return py::none();

    py::dict data_log = self.attr("step_log")(step, logits, probs, c["losses"], "return_log"_a = true);
    py::dict file_log;
    py::object captions =
        c.global("get_labels")(self.attr("target_classes"), self.attr("config").attr("class_list"), probs);
    auto whole = [](py::handle pp) { return py::reinterpret_borrow<py::object>(pp); };

    py::list images = image_records(c, self, post_proc, step, captions, ".png", whole);
    file_log[record_prefix(self)] = images;
    if (core::truth(core::gt(self.attr("verbose"), py::int_(1)))) {
        py::list transformed =
            image_records(c, self, c["transformed_input"], step, captions, "_transformed.png", whole);
        file_log[record_prefix(self) + py::str("_transformed")] = transformed;
        if (core::truth(self.attr("config").attr("use_alpha"))) {
            // The alpha plane keeps its axis of length 1: 1 x H x W or H x W x 1.
            auto alpha = [&](py::handle pp) -> py::object {
                py::object minus_one = core::sl(py::int_(-1), py::none());
                if (core::equals(self.attr("config").attr("mode"), "pt")) return pp[minus_one];
                return pp[core::idx(core::all(), core::all(), minus_one)];
            };
            py::list alphas = image_records(c, self, post_proc, step, captions, "_alpha.png", alpha);
            file_log[record_prefix(self) + py::str("_alpha")] = alphas;
            py::list again = image_records(c, self, post_proc, step, captions, "_a.png", whole);
            file_log[record_prefix(self) + py::str("_a")] = again;
            py::list collapsed = image_records(c, self, c["post_proc_alpha_collapsed"], step, captions,
                                               "_collapsed.png", whole);
            file_log[record_prefix(self) + py::str("_collapsed")] = collapsed;
        }
    }

    if (core::truth(c["final"]) && !core::equals(self.attr("type"), "baseline"))
        final_records(c, self, data_log, images, logits, probs, c["orig_logits"]);

    self.attr("logging_fn")(step, data_log, file_log);
    return py::none();
}

// The table for the driver: labels, numbers and PNG paths, no records.
py::object get_table(core::Call &c) {
    py::object self = c["self"], np = c.global("np");
    auto paths = [](py::object tab) {
        for (size_t r = 0; r < py::len(tab); ++r) {
            py::tuple last = core::idx(py::int_(r), py::int_(-1));
            py::object cell = tab[last];
            if (!cell.is_none()) tab[last] = cell.attr("path");
        }
    };
    auto pick = [&](std::initializer_list<int> keep) {
        py::list col;
        py::object columns = self.attr("columns");
        for (int k : keep) col.append(columns[py::int_(k)]);
        return col;
    };
    // A run kind reads the table it builds or fills; a logger on which no
    // final call built that table has none to read.
    const bool prototype_rows = core::equals(self.attr("type"), "prototype") || core::equals(self.attr("type"), "isolation");
    if (prototype_rows && holds_table(self, prototype_width)) {
        py::list dropped;
        for (int k : {5, 6, 7, 8}) dropped.append(k);
        py::object tab = np.attr("delete")(self.attr("table"), dropped, "axis"_a = 1);
        paths(tab);
        return py::make_tuple(pick({0, 1, 2, 3, 4, 9}), tab);
    }
    if (core::equals(self.attr("type"), "saliency") && holds_table(self, saliency_width)) {
        py::object tab = np.attr("delete")(self.attr("table"), 3, "axis"_a = 1);
        py::list col = pick({0, 1, 2, 4});
        paths(tab);
        return py::make_tuple(col, tab);
    }
    return py::make_tuple(py::none(), py::none());
}

// finish closes what construction opened: the dashboard job of a logger that
// has one and the W&B run it started, whatever later updates set.  The W&B
// run is finished even when ending the job fails; that failure then follows.
py::object finish(core::Call &c) {
    py::object self = c["self"];
    if (!has(self, "tavrin_run")) {
        if (has(self, "wandb_run")) self.attr("wandb_run").attr("finish")();
        return py::none();
    }
    try {
        self.attr("tavrin_run").attr("finish")();
    } catch (py::error_already_set &job_error) {
        if (has(self, "wandb_run")) {
            try {
                self.attr("wandb_run").attr("finish")();
            } catch (py::error_already_set &run_error) {
                PyException_SetContext(run_error.value().ptr(), job_error.value().inc_ref().ptr());
                throw;
            }
        }
        throw;
    }
    if (has(self, "wandb_run")) self.attr("wandb_run").attr("finish")();
    return py::none();
}

// ---------------------------------------------------------------- TavrinFile

// The pixels as an image shows them.  A pixel that is not finite (the
// optimised input of a model whose outputs stopped being finite) is shown
// black, and the casts to bytes then meet only finite values: the run has
// already warned of it once.
py::object shown_pixels(const core::Call &c, py::handle self) {
    return c.global("np").attr("nan_to_num")(self.attr("pixels"), "nan"_a = 0.0, "posinf"_a = 1.0, "neginf"_a = 0.0);
}

py::object file_init(core::Call &c) {
    py::object self = c["self"], content_type = c["content_type"], path = c["path"], pixels = c["pixels"];
    self.attr("content_type") = content_type;
    self.attr("path") = core::truth(path) ? path : py::str("");
    self.attr("name") = self.attr("path").attr("split")("/")[py::int_(-1)].attr("split")(".")[py::int_(0)];
    self.attr("pixels") = pixels;
    self.attr("caption") = c["caption"];
    self.attr("priority") = c["priority"];
    self.attr("mode") = c["mode"];
    if (!core::equals(content_type, "IMAGE")) return py::none();

    py::object np = c.global("np"), normalise = c.global("normalise");
    py::object shape = pixels.attr("shape");
    py::int_ one(1);
    py::object image;
    // Where the image's planes are: last, except in a channels-first batch of
    // one, which keeps its planes first.
    bool planes_last = true;
    if (core::truth(core::eq(shape[py::int_(0)], one))) {
        image = pixels[py::int_(0)];
        planes_last = !core::equals(self.attr("mode"), "pt");
    } else if (core::truth(core::eq(shape[py::int_(-1)], one))) {
        image = np.attr("squeeze")(pixels, "axis"_a = -1);
    } else if (core::equals(self.attr("mode"), "pt")) {
        image = pixels.attr("transpose")(1, 2, 0);
    } else {
        image = pixels;
    }

    // Colour plus alpha is a three-axis image with four planes on its plane
    // axis; a one-plane image that happens to be 4 pixels wide is not one.
    if (planes_last && py::len(image.attr("shape")) == 3 &&
        core::truth(core::eq(image.attr("shape")[py::int_(-1)], py::int_(4)))) {
        // The caller's array may be the very image being optimised: scale a copy.
        image = image.attr("astype")(np.attr("result_type")(image.attr("dtype"), np.attr("float32")));
        py::tuple colour = core::idx(core::all(), core::all(), core::sl(py::none(), py::int_(-1)));
        py::tuple alpha = core::idx(core::all(), core::all(), core::sl(py::int_(-1), py::none()));
        image[colour] = normalise(image[colour]);
        image[alpha] = normalise(image[alpha]);
    } else {
        image = normalise(image);
    }
    self.attr("pixels") = image;

    py::object bytes = (shown_pixels(c, self) * py::int_(255)).attr("astype")("uint8");
    c.global("Image").attr("fromarray")(bytes).attr("save")(self.attr("path"));
    return py::none();
}

py::object to_wandb_image(core::Call &c) {
    py::object self = c["self"];
    if (!core::equals(self.attr("content_type"), "IMAGE")) return py::none();
    return c.global("wandb").attr("Image")(shown_pixels(c, self), "caption"_a = self.attr("caption"));
}

// ---------------------------------------------------------------- TavrinData

py::object data_init(core::Call &c) {
    py::object self = c["self"], content_type = c["content_type"], columns = c["columns"], rows = c["rows"],
               preset = c["vega_preset"], path = c["path"];
    self.attr("content_type") = content_type;
    self.attr("columns") = columns;
    self.attr("rows") = rows.is_none() ? py::object(py::none()) : py::object(rows.attr("tolist")());
    self.attr("path") = core::truth(path) ? path : py::str("");

    if (core::equals(content_type, "VEGA")) {
        // JSON has no NaN or infinity, and readers of the chart file and chart
        // text refuse them: such a cell is written as null (the results table
        // keeps it).
        py::list values;
        for (auto r : rows) {
            py::dict value;
            for (size_t i = 0; i < py::len(columns); ++i)
                value[columns[py::int_(i)]] = core::json_value(r[py::int_(i)]);
            values.append(value);
        }
        self.attr("vega_values") = values;
        py::object name = py::str("{}.json").format(py::object(self.attr("path")) + preset);
        py::object file = c.global("open")(name, "w");
        try {
            c.global("json").attr("dump")(self.attr("vega_values"), file);
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
    }

    // The chart text comes after the file, which keeps the rows as built.
    if (core::equals(preset, "prototype_entanglement"))
        self.attr("data") = c.global("entanglement_chart")(self.attr("vega_values"));
    if (core::equals(preset, "entanglement_matrix"))
        self.attr("data") = c.global("entanglement_matrix")(self.attr("vega_values"));
    if (core::equals(preset, "entanglement_graph"))
        self.attr("data") = c.global("entanglement_graph")(self.attr("vega_values"));
    self.attr("priority") = c["priority"];
    return py::none();
}

py::object to_wandb(core::Call &c) {
    py::object self = c["self"];
    if (core::equals(self.attr("content_type"), "VEGA") || self.attr("columns").is_none() || self.attr("rows").is_none())
        return py::none();
    py::list data;
    for (auto row : self.attr("rows")) data.append(py::list(py::reinterpret_borrow<py::object>(row)));
    return c.global("wandb").attr("Table")("columns"_a = self.attr("columns"), "data"_a = data);
}

py::object to_st(core::Call &) { return py::none(); }

}  // namespace

PYBIND11_MODULE(runlog, m) {
    core::import_as(m, "copy", "copy");
    core::import_from(m, "os", "makedirs");
    core::import_from(m, "PIL", "Image");
    core::import_as(m, "wandb", "wandb");
    core::import_from(m, "tavrin.dashclient", "TavrinLogger");
    core::star_import(m, "tavrin.utils");
    core::star_import(m, "tavrin.charts");
    py::module_ np = core::import_as(m, "numpy", "np");
    // Arrays in any text the logger or the services make are written in full.
    np.attr("set_printoptions")("threshold"_a = np.attr("inf"));

    // The word that, inside the dashboard access key, lets the settings'
    // verbosity through; without it a logger works at level 1.
    m.attr("ACCESS_WORD") = "LANTERNS";

    py::none none;
    m.doc() = "The run logger: step, image, table and chart records to W&B, the dashboard and .tavrin_files/.";
    const char *const run_part_args = R"(
Args:
    config: the run's settings (tavrin.settings.Config).
    target_mask: (batch, classes) array, 1 at each row's target classes.
    objectives: the run's objective functions (their names are recorded).
    transforms: the run's transforms (their text forms are recorded).
    base_classes: the classes an isolation run starts from, or None.
    type: the run kind: "prototype", "baseline", "isolation", "saliency", ...)";
    const std::string update_doc =
        std::string("Rebind the logger to the next part of a run; opens no new job or W&B run.\n") + run_part_args +
        "\n\nReturns:\n    None.";
    const std::string init_doc =
        std::string("Open the run: a dashboard job and a W&B run when the settings ask for them.\n") + run_part_args;
    core::make_class(
        m, "Logger", R"(What a producer reports one run to.

Builds the step, image, table and chart records of a run, writes images as PNG and the chart
rows as JSON under .tavrin_files/, and sends the records to the dashboard (setting
tavrin_logging) and W&B (settings wandb_api_key and wandb_entity).)",
        {{"update", "self, config, target_mask, objectives, transforms, base_classes, type", update, {},
          update_doc.c_str()},
         {"__init__", "self, config, target_mask, objectives, transforms, base_classes, type", init, {},
          init_doc.c_str()},
         {"step_log", "self, step, logits, probs, losses, return_log=", step_log, {py::bool_(false)},
          R"(The per-step numbers (at verbosity 2 and more): losses, target logits and probabilities.

Args:
    step: the step number.
    logits: (batch, classes) array.
    probs: (batch, classes) array.
    losses: (objectives, batch) array, or None.
    return_log: return the records instead of sending them.

Returns:
    the records (a dictionary) when return_log, else None.)"},
         {"verbose_log",
          "self, step, logits, probs, losses, transformed_input, post_proc, post_proc_alpha_collapsed, "
          "orig_logits, final=",
          verbose_log,
          {py::bool_(false)},
          R"(One logging step's images and numbers; with final, also the results table and chart.

Args:
    step: the step number.
    logits, probs: (batch, classes) arrays of this step.
    losses: (objectives, batch) array, or None.
    transformed_input: the batch as the model saw it.
    post_proc: the post-processed images.
    post_proc_alpha_collapsed: the images with the alpha plane composited.
    orig_logits: the starting logits (for entanglement).
    final: the run's last call: build the results table (and, for prototypes, the chart).

Returns:
    None.)"},
         {"get_table", "self", get_table, {}, R"(The results table of the last final call.

Returns:
    (columns, table): the column names and a NumPy object array with PNG paths in place of
    images; (None, None) for run kinds without a table and for a kind whose table no final call
    has built yet.)"},
         {"finish", "self", finish, {}, R"(End the dashboard job and the W&B run that this logger opened.

Returns:
    None.  The W&B run is finished even when ending the job fails; that failure is then raised.)"}});
    core::make_class(
        m, "TavrinFile", "An image record: its pixels scaled into 0..1 and written as a PNG at construction.",
        {{"__init__", "self, content_type, path=, pixels=, caption=, priority=, mode=", file_init,
          {none, none, py::str(""), py::int_(1), py::str("pt")}, R"(Build the record; an "IMAGE" record writes its PNG.

Args:
    content_type: "IMAGE", or another kind that writes nothing.
    path: the PNG's path.
    pixels: the image array, channels first (mode "pt") or last (mode "tf"); four planes are
        colour plus alpha, scaled apart.  The caller's array is not changed.
    caption: the caption shown with it.
    priority: the dashboard's display priority.
    mode: "pt" or "tf".)"},
         {"to_wandb_image", "self", to_wandb_image, {}, R"(The record as a W&B image.

Returns:
    a wandb.Image with the caption, or None when the record is not an image.)"}});
    core::make_class(
        m, "TavrinData", "A table or chart record; a \"VEGA\" record writes its chart rows as JSON at construction.",
        {{"__init__", "self, content_type, path=, columns=, rows=, vega_preset=, priority=", data_init,
          {none, none, none, none, py::int_(3)}, R"(Build the record.

Args:
    content_type: "WANDB_TABLE" or "VEGA".
    path: the file prefix; a chart's rows go to <path><vega_preset>.json.
    columns: the column names.
    rows: a NumPy array of rows.
    vega_preset: "prototype_entanglement", "entanglement_matrix" or "entanglement_graph": the
        tavrin.charts function that makes the chart text.
    priority: the dashboard's display priority.)"},
         {"to_wandb", "self", to_wandb, {}, R"(The record as a W&B table.

Returns:
    a wandb.Table of the columns and rows, or None for a chart record or a record without rows.)"},
         {"to_st", "self, entity, project", to_st, {}, R"(Kept for callers of an older interface; does nothing.

Args:
    entity, project: ignored.

Returns:
    None.)"}});
}
