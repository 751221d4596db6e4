// The prototype generator over a framework Policy.
#include "twins/generation.hpp"
#include "twins/checks.hpp"
#include "twins/producer.hpp"

#include <string>

namespace twins {

namespace {

py::object remainder(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A local read before any step assigned it, worded as the interpreter words it.
[[noreturn]] void unbound(const char *name) {
    core::raise(PyExc_UnboundLocalError, std::string("local variable '") + name + "' referenced before assignment");
}

// The values of one step.  The final logging call and the result read
// those of the last step that ran.  The probabilities are made only when a
// logging call needs them: nothing else reads them, so steps that log
// nothing neither compute nor record them.
struct Step {
    py::object i, input_a, transformed_input, scaled, logits, probs, losses, loss;

    py::object probabilities(const Policy &fw) {
        if (!probs) probs = fw.softmax(scaled, -1);
        return probs;
    }
};

// The optimisation itself, reporting to `logger`: the last step's images and
// logits as host arrays.  `batch` and `classes` are what the model's first
// output must hold.
py::tuple optimise(const Policy &fw, core::Call &c, py::object logger, py::object target_mask, long batch,
                   const std::optional<long> &classes) {
    py::object config = c["config"], model = c["model"], objectives = c["objectives"], transforms = c["transforms"], type = c["type"],
               alpha_mask = c["alpha_mask"];
    FiniteLogits finite;
    py::object device = config.attr("device");
    Step last;
    core::with(fw.device_scope(device), [&](py::handle) {
        py::object weights = c["objective_weights"].is_none()
                                 ? fw.ones(py::int_(py::len(objectives)), device)
                                 : fw.as_image(c["objective_weights"], device);
        py::object input = fw.own_copy(c["input"], device);
        py::object mask = fw.as_image(target_mask, device);
        py::object post_processing;
        if (fw.prepares_model_first()) {
            fw.prepare_model(model, device);
            post_processing = c.global("compose")(c["post_processing"]);
        } else {
            post_processing = c.global("compose")(c["post_processing"]);
            fw.prepare_model(model, device);
        }
        // Only minimise_diff reads the start batch, so only then is it kept.
        py::object orig_input = core::str(objectives).find("minimise_diff") != std::string::npos
                                    ? fw.constant(input)
                                    : py::object(py::none());
        // With an alpha plane the model is shown the colour planes only.
        const bool colour_only = core::truth(config.attr("use_alpha")) || core::truth(config.attr("alpha_only"));
        // The starting pass is the first model call: an output the run could
        // not use is refused here, not after the last step.
        py::object orig_logits =
            fw.constant_forward(model, colour_only ? fw.colour_planes(input) : input,
                                [&](py::handle out) { check_logits(fw, out, batch, classes); });
        py::object orig_probs = fw.softmax(orig_logits, -1);

        py::object img, parameter;
        if (core::truth(config.attr("alpha_only"))) {
            img = fw.constant(fw.colour_planes(input));
            parameter = fw.parameter(fw.constant(fw.alpha_plane(input)));
        } else {
            parameter = fw.parameter(input);
        }
        py::object lr = core::equals(type, "prototype") || core::equals(type, "baseline") ? config.attr("lr")
                                                                                : config.attr("isolation_lr");
        py::object optimiser = fw.optimiser(c["optim"], parameter, lr);
        // The weights never change, so their column is made once.
        py::object weight_column = fw.column(weights);
        py::object transforms_a = transforms[py::int_(0)];
        py::object transform = c.global("compose")(transforms);

        // One logging call with images: post-processed input and its
        // alpha-collapsed view, every array handed over as a host copy.
        auto log_images = [&](Step &s, bool final) {
            py::object post_proc = post_processing(s.input_a);
            py::object collapsed = core::truth(config.attr("use_alpha")) ? post_processing(transforms_a(s.input_a))
                                                                           : post_processing(s.input_a);
            py::object verbose_log = logger.attr("verbose_log");
            py::object logits = fw.host(s.logits), probs = fw.host(s.probabilities(fw)), losses = fw.host(s.losses),
                       transformed = fw.host(s.transformed_input), shown = fw.host(post_proc),
                       shown_collapsed = fw.host(collapsed), start = fw.host(orig_logits);
            finite.check(logits, s.i);
            verbose_log(s.i, logits, probs, losses, transformed, shown, shown_collapsed, start, "final"_a = final);
        };

        py::object steps = c.global("tqdm")(c.global("range")(config.attr("max_steps")));
        for (auto i : steps) {
            Step s;
            s.i = py::reinterpret_borrow<py::object>(i);
            py::object record;
            core::with(fw.recording(), [&](py::handle entered) {
                record = py::reinterpret_borrow<py::object>(entered);
                fw.watch(record, parameter);
                if (core::truth(config.attr("alpha_only"))) {
                    if (!img) unbound("img");
                    s.input_a = fw.join_channels(img, parameter);
                } else {
                    s.input_a = parameter;
                }
                s.transformed_input = transform(s.input_a);
                s.scaled = s.logits = model(s.transformed_input) * config.attr("logit_scale");
                if (core::truth(c["logit_clamp"])) s.logits = fw.minimum(s.scaled, orig_logits);
                py::list results;
                for (auto objective : objectives)
                    results.append(objective("input"_a = s.input_a, "orig_input"_a = orig_input,
                                             "orig_logits"_a = orig_logits, "logits"_a = s.logits,
                                             "target_mask"_a = mask, "alpha_mask"_a = alpha_mask));
                s.losses = fw.stack(results) * weight_column;
                s.loss = fw.mean_all(s.losses);
            });

            core::with(fw.no_grad(), [&](py::handle) {
                // The last step is never a logging step: the final call covers it.
                const bool logging_step =
                    core::truth(core::eq(remainder(s.i, config.attr("log_freq")), py::int_(0))) &&
                    core::truth(core::ne(s.i, py::object(config.attr("max_steps")) - py::int_(1)));
                // Saliency runs report the starting input's scores; the
                // replacement lasts until the next step's forward pass.
                auto saliency_scores = [&] {
                    if (!core::equals(type, "saliency")) return;
                    s.logits = orig_logits;
                    s.probs = orig_probs;
                };
                if (logging_step) {
                    saliency_scores();
                    log_images(s, false);
                } else if (core::truth(core::gt(config.attr("verbose"), py::int_(1)))) {
                    saliency_scores();
                    py::object step_log = logger.attr("step_log");
                    py::object logits = fw.host(s.logits), probs = fw.host(s.probabilities(fw)),
                               losses = fw.host(s.losses);
                    finite.check(logits, s.i);
                    step_log(s.i, logits, probs, losses);
                }
            });
            last = s;

            if (core::equals(type, "baseline") && core::truth(core::lt(s.loss, py::float_(0.01)))) break;
            fw.update(optimiser, record, s.loss, parameter);
        }

        core::with(fw.no_grad(), [&](py::handle) {
            if (!last.input_a) unbound("input_a");
            log_images(last, true);
        });
    });
    fw.release_caches();
    py::object images = fw.host(last.input_a);
    py::object logits = fw.host(last.logits);
    return py::make_tuple(images, logits);
}

// A run count of the settings (max_steps, log_freq): an integer of at least 1.
void check_count(py::handle config, const char *name, const char *why) {
    py::object value = config.attr(name);
    const std::string setting = std::string("config.") + name;
    if (!PyIndex_Check(value.ptr()))
        core::raise(PyExc_TypeError, setting + " must be an integer of at least 1; got " + core::repr(value));
    if (core::truth(core::lt(value, py::int_(1))))
        core::raise(PyExc_ValueError, setting + " must be at least 1: " + why + "; got " + core::repr(value));
}

}  // namespace

py::object generator(const Policy &fw, core::Call &c) {
    py::object config = c["config"], objectives = c["objectives"], transforms = c["transforms"], type = c["type"],
               base_classes = c["base_classes"], logger = c["logger"];

    // Arguments that cannot make a sound run are refused before a logger
    // exists or the model is called.
    const MaskRows mask_rows = check_run(config, c["target_mask"], type, base_classes, logger);
    // Every later step, the logger included, reads the mask as this one array.
    py::object target_mask = mask_rows.array;
    const std::vector<long> input_shape = shape_of(c["input"]);
    const long batch = input_shape.empty() ? 0 : input_shape[0];
    if (static_cast<long>(mask_rows.marked.size()) != batch)
        core::raise(PyExc_ValueError, "target_mask has " + std::to_string(mask_rows.marked.size()) +
                                          " rows but the input batch holds " + std::to_string(batch) +
                                          " images; it needs one row per image");
    const std::optional<long> classes = class_count(config);
    // Without a step there are no images or logits to log or return.
    check_count(config, "max_steps", "a run needs one step to make its images");
    check_count(config, "log_freq", "it is the number of steps from one logged image to the next");
    // The first transform is also applied on its own, to the logged images.
    const Py_ssize_t transform_count = PyObject_Length(transforms.ptr());
    if (transform_count < 0) PyErr_Clear();
    if (transform_count == 0)
        core::raise(PyExc_ValueError, "transforms is empty: a run needs at least one transform, and its first is also "
                                      "applied on its own to the logged images; pass [lambda x: x] to change nothing");
    fw.check_model(c["model"]);

    // The logger receives the caller's own values, before any composition;
    // the mask as the array read above (a NumPy mask is the caller's own).
    const bool made_here = logger.is_none();
    if (made_here)
        logger = c.global("Logger")(config, target_mask, objectives, transforms, base_classes, type);
    else
        logger.attr("update")(config, target_mask, objectives, transforms, base_classes, type);

    py::tuple result;
    closing_on_failure(logger, made_here, [&] { result = optimise(fw, c, logger, target_mask, batch, classes); });
    return py::make_tuple(result[0], result[1], logger);
}

}  // namespace twins
