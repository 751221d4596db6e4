// Hierarchical perturbation over a framework Policy.
//
// A call sets up a coarse grid over the image and then runs passes, each on a
// grid twice as fine as the last.  A pass looks at every window of two by two
// cells, keeps those under which some target's saliency so far reaches that
// target's threshold, and scores each kept window with one model call on the
// image whose window pixels come from the substrate.  After each pass the
// per-pass maps are folded into one map per target, the image is composited
// over the substrate through it, and the result is logged.
#include "twins/saliency.hpp"
#include "twins/checks.hpp"
#include "twins/producer.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace twins {

using core::is_text;

namespace {

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

[[noreturn]] void refuse(const std::string &why) { core::raise(PyExc_ValueError, why); }

// What every step reads: the call's prepared arguments and the image sizes.
struct Run {
    Run(const Policy &fw_, core::Call &c_) : fw(fw_), c(c_) {}
    const Policy &fw;
    core::Call &c;
    py::object config, model, logger, device, input, substrate, interp_mode;
    FiniteLogits finite;
    // Each target row's class, as a one-item list: [[c0], [c1], ...].
    py::list class_ix;
    // The input's axis sizes, the cells per side of the grid before pass 1
    // and the number of passes, all settled before the run starts.
    std::vector<long> shape;
    long k = 0, h = 0, w = 0, num_cells = 0, max_depth = 0;
    bool var = false, mean = false;
};

// The last completed pass, as it is logged and returned.
struct Pass {
    py::object step, logits, probs, input_c, input_a, n_input;
};

// A window the pass kept is known by its place in the pass's (n + 1) x
// (n + 1) grid of window positions, row-major: (y + 1) * (n + 1) + x + 1 for
// the window whose cells start at row y and column x (-1 for the first cell
// alone).  Its perturbed image is made only when it is scored, so a pass
// never holds more than one.
//
// One pass's window test: the kept windows in visiting order, which targets
// passed under each window position, and the window weights along each axis.
struct Test {
    std::vector<long> kept;
    py::object passed;     // (K, n + 1, n + 1) of 0 and 1, or (n + 1, n + 1) in "var"
    py::object rows, cols;  // (n + 1, H) and (n + 1, W)
};

// Host arrays of an image batch in the layout the settings name: channels
// first for "pt", channels last otherwise, as the logger's image files read
// them.
py::object image_for_logger(const Run &r, py::handle x) {
    py::object host = r.fw.host(x);
    if (core::equals(r.config.attr("mode"), "pt")) return host;
    return host.attr("transpose")(0, 2, 3, 1);
}

void log_pass(Run &r, const Pass &p, bool final) {
    py::object verbose_log = r.logger.attr("verbose_log");
    py::object logits = r.fw.host(p.logits);
    r.finite.check(logits, p.step);
    py::object probs = r.fw.host(p.probs);
    py::object composite = image_for_logger(r, p.input_c);
    py::object with_alpha = image_for_logger(r, p.input_a);
    py::object normalised = image_for_logger(r, p.n_input);
    verbose_log(p.step, logits, probs, py::none(), composite, with_alpha, normalised, py::none(), "final"_a = final);
}

// The products of a pass's window test are cut into chunks of window rows
// of about this many elements, so that its memory stays bounded whatever the
// image and grid sizes.
constexpr long chunk_elements = 1L << 23;

// The cells of the window at position p (-1 to n - 1) along one axis.
long first_cell(long p) { return std::max(0L, p); }
long end_cell(long p, long n) { return std::min(p + 2, n); }

// Row p of the result is the weight over `side` pixels of the window at
// position p - 1 along one axis: the enlargement of that window's cells to
// the image.  Enlarging a window's cell mask is separable, so the weight of
// window (x, y) at pixel (i, j) is rows[y + 1][i] * cols[x + 1][j].
py::object profiles(const Run &r, long n, long side, bool along_rows) {
    const Policy &fw = r.fw;
    // A batch of one-pixel-wide masks, resized along their one long axis.
    py::array_t<float> cells(along_rows ? std::vector<py::ssize_t>{n + 1, 1, n, 1} : std::vector<py::ssize_t>{n + 1, 1, 1, n});
    float *m = cells.mutable_data();
    for (long p = 0; p <= n; ++p)
        for (long cell = 0; cell < n; ++cell) m[p * n + cell] = cell >= first_cell(p - 1) && cell < end_cell(p - 1, n);
    py::object masks = fw.as_image(cells, r.device);
    py::object big = along_rows ? fw.enlarge(masks, side, 1, r.interp_mode) : fw.enlarge(masks, 1, side, r.interp_mode);
    return fw.reshape(big, py::make_tuple(n + 1, side));
}

// The windows of an n x n grid worth scoring, in visiting order (column
// position by column position, rows within each), all tested together: for
// every window and target the peak of the window's weight times `saliency`,
// compared with the target's threshold.  The peak over a window's pixels
// is taken one axis at a time, rows first; where a weight can be negative
// (cubic enlargements overshoot) the least value of the rows' products
// counts as well as the greatest.
Test windows(const Run &r, long n, py::handle saliency, py::handle threshold) {
    const Policy &fw = r.fw;
    Test t;
    t.rows = profiles(r, n, r.h, true);
    // The grid has as many cells across as down, so a square image has the
    // same weights along both axes.
    t.cols = r.h == r.w ? t.rows : profiles(r, n, r.w, false);
    bool signed_weights = core::truth(core::lt(fw.min_all(t.rows), py::int_(0)));
    if (r.h != r.w) signed_weights = signed_weights || core::truth(core::lt(fw.min_all(t.cols), py::int_(0)));
    py::object cols = fw.reshape(t.cols, py::make_tuple(1, 1, n + 1, r.w));
    const long widest = std::max(r.h, n + 1);
    const long step = std::max(1L, chunk_elements / (r.k * r.w * widest));
    py::object all_rows = fw.reshape(t.rows, py::make_tuple(1, n + 1, r.h, 1));
    py::list peaks;
    for (long a = 0; a <= n; a += step) {
        const long b = std::min(a + step, n + 1);
        py::object rows = b - a == n + 1 ? all_rows : all_rows[core::idx(core::all(), core::sl(py::int_(a), py::int_(b)))];
        py::object products = rows * saliency;  // (K, rows, H, W)
        py::object hi = fw.reshape(fw.amax(products, py::int_(2)), py::make_tuple(r.k, b - a, 1, r.w));
        py::object peak = fw.amax(hi * cols, py::int_(-1));  // (K, rows, n + 1)
        if (signed_weights) {
            py::object lo = fw.reshape(fw.amin(products, py::int_(2)), py::make_tuple(r.k, b - a, 1, r.w));
            peak = fw.maximum(peak, fw.amax(lo * cols, py::int_(-1)));
        }
        peaks.append(peak);
    }
    py::object local = py::len(peaks) == 1 ? py::object(peaks[0]) : fw.concat(peaks, 1);
    py::object keep;
    // "var" compares the spread of the targets' peaks with one shared
    // threshold; the other modes compare each target's peak with its own.
    if (r.var) {
        t.passed = fw.as_int32(core::ge(-fw.var_along(local, 0), threshold));
        keep = core::ge(t.passed, py::int_(1));
    } else {
        py::object thresholds = fw.reshape(threshold, py::make_tuple(r.k, 1, 1));
        t.passed = fw.as_int32(core::ge(fw.relu(local), thresholds));
        keep = core::ge(fw.sum(t.passed, py::int_(0), false), py::int_(1));
    }
    // One copy to the host per pass, to enumerate the kept windows.
    auto kept = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(fw.host(keep));
    if (!kept) throw py::error_already_set();
    auto at = kept.unchecked<2>();
    py::object positions = r.c.global("tqdm")(builtin("range")(-1, n));
    for (auto position : positions) {
        const long x = Policy::count(position);
        for (long y = -1; y < n; ++y)
            if (at(y + 1, x + 1)) t.kept.push_back((y + 1) * (n + 1) + x + 1);
    }
    return t;
}

// Model outputs are narrowed to the target columns this many windows at a
// time, so that a pass holds no more than this many full output rows.
constexpr long outputs_at_once = 256;

// For each window position along one axis (item p for position p - 1), the
// pixels of its block, as a mask over `side` pixels laid out as `shape`.
py::list blocks(const Run &r, long n, long side, py::tuple shape) {
    py::array_t<bool> in({n + 1, side});
    auto m = in.mutable_unchecked<2>();
    for (long p = 0; p <= n; ++p)
        for (long i = 0; i < side; ++i) m(p, i) = i >= first_cell(p - 1) * side / n && i < end_cell(p - 1, n) * side / n;
    return r.fw.split_host(in.attr("reshape")(*shape), r.device);
}

// Scores the kept windows, the last kept first, one model call each, and
// returns the pass's map: the sum over the windows of each target's output
// drop, where the target passed, times the window's weight.  The drops are
// gathered onto the grid of window positions and spread over the image in
// one product with the weights.  Pixel blocks tile the image: cell i spans
// [floor(i * H / n), floor((i + 1) * H / n)), so no margin is left
// unperturbed when n does not divide a side.
py::object score(const Run &r, long n, Test &t, py::handle output) {
    const Policy &fw = r.fw;
    py::list row_blocks = blocks(r, n, r.h, py::make_tuple(n + 1, r.h, 1));
    py::list col_blocks = blocks(r, n, r.w, py::make_tuple(n + 1, 1, r.w));
    py::list taken;  // (windows, K, 1) blocks of target outputs
    taken.append(fw.zeros(py::make_tuple(1, r.k, 1), r.device));  // what unscored positions gather
    py::list pending;
    auto narrow = [&] {
        if (py::len(pending) == 0) return;
        taken.append(fw.take_classes(fw.concat(pending, 0), r.class_ix));
        pending = py::list();
    };
    py::array_t<int64_t> row_of(py::ssize_t((n + 1) * (n + 1)));
    std::fill(row_of.mutable_data(), row_of.mutable_data() + row_of.size(), 0);
    long scored = 0, band_x = -1;
    py::object band;
    py::object steps = r.c.global("tqdm")(builtin("range")(static_cast<long>(t.kept.size())));
    for (auto step : steps) {
        (void)step;
        if (t.kept.empty()) break;  // a progress bar that yields more than it was given
        const long at = t.kept.back();
        t.kept.pop_back();
        const long y = at / (n + 1), x = at % (n + 1);
        if (x != band_x) {  // the windows come column by column
            band = fw.column_band(r.input, r.substrate, col_blocks[x]);
            band_x = x;
        }
        py::object subs_in = fw.paste(r.input, band, row_blocks[y], col_blocks[x]);
        row_of.mutable_data()[at] = ++scored;
        pending.append(r.model(subs_in));
        if (py::len(pending) == outputs_at_once) narrow();
    }
    narrow();
    py::object drops = fw.relu(py::reinterpret_borrow<py::object>(output) - fw.concat(taken, 0));  // (1 + scored, K, 1)
    py::object grid = fw.reshape(fw.take(drops, row_of, 0), py::make_tuple(n + 1, n + 1, r.k));
    py::object passed = fw.as_float(t.passed);
    passed = r.var ? fw.reshape(passed, py::make_tuple(n + 1, n + 1, 1)) : fw.einsum("kyx->yxk", py::make_tuple(passed));
    grid = grid * passed;
    py::object rows = fw.abs(t.rows);
    py::object cols = t.cols.is(t.rows) ? rows : fw.abs(t.cols);
    py::object map = fw.einsum("yh,yxk,xw->khw", py::make_tuple(rows, grid, cols));
    return fw.reshape(map, py::make_tuple(r.k, 1, r.h, r.w));
}

// The composite of a pass and the model's outputs on it.
// `n_input` is the normalised input, one copy per target, the same in every
// pass.
Pass composite(const Run &r, py::handle n_input, py::handle depth_saliency, long depth, long max_depth) {
    const Policy &fw = r.fw;
    Pass p;
    py::object n_saliency = r.c.global("normalise_each")(fw.one_plus_prod(depth_saliency));
    p.n_input = py::reinterpret_borrow<py::object>(n_input);
    py::list parts;
    parts.append(p.n_input);
    parts.append(n_saliency);
    p.input_a = fw.concat(parts, 1);
    p.input_c = p.n_input * n_saliency + r.substrate * (py::int_(1) - n_saliency);
    p.logits = r.model(p.input_c);
    p.probs = fw.softmax(p.logits, -1);
    // Divided first, in double precision, then scaled and truncated.
    py::object share = py::float_(static_cast<double>(depth) / static_cast<double>(max_depth));
    p.step = py::int_(share * r.config.attr("max_steps"));
    return p;
}

// The grid and the number of passes the image allows, refusing, before a
// logger exists or the model is called, every call in which no pass could
// complete.
void plan(Run &r, py::object max_depth_arg) {
    py::tuple sizes(r.shape.size());
    for (size_t i = 0; i < r.shape.size(); ++i) sizes[i] = py::int_(r.shape[i]);
    core::unpack(sizes, 4);
    if (r.shape[0] != 1)
        refuse("hierarchical_perturbation takes one image, an input of shape (1, channels, height, width); got " +
               std::to_string(r.shape[0]) + " images in an input of shape " + core::repr(sizes) +
               ": call it once per image");
    // A camera or Keras image is channels last; read as channels first, its
    // channel count would be taken for the width.
    const long last = r.shape[3];
    if ((last == 1 || last == 3 || last == 4) && r.shape[1] > last && r.shape[2] > last)
        refuse("input of shape " + core::repr(sizes) + " looks channels last: hierarchical_perturbation takes "
               "channels first, (batch, channels, height, width); transpose it with axes (0, 3, 1, 2)");
    r.h = r.shape[2];
    r.w = r.shape[3];
    const long dim = std::min(r.w, r.h);
    r.num_cells = static_cast<long>(std::max(1.0, std::ceil(std::log2(static_cast<double>(dim)))) / 2);
    // Sides below 3 leave no cell to start from, so they allow no pass.
    const long base_max_depth =
        r.num_cells == 0 ? 0 : static_cast<long>(std::log2(static_cast<double>(dim) / r.num_cells)) - 1;
    if (core::truth(core::eq(max_depth_arg, py::int_(-1))) || core::truth(core::gt(max_depth_arg, py::int_(base_max_depth))))
        max_depth_arg = py::int_(base_max_depth);
    r.max_depth = Policy::count(max_depth_arg);
    if (r.max_depth < -1)
        refuse("max_depth must be -1 (the deepest the image allows) or at least 1, got " + std::to_string(r.max_depth));
    if (r.max_depth < 1)
        refuse("no refinement pass can run: max_depth is " + std::to_string(r.max_depth) +
               ", and an image whose shorter side is " + std::to_string(dim) + (dim == 1 ? " pixel" : " pixels") +
               " allows at most " +
               std::to_string(base_max_depth));
}

// One target class per mask row, a substrate the passes know, a mode the
// map can be enlarged in, and a threshold mode under which a window can be
// kept.
void check(Run &r, const MaskRows &mask, py::handle threshold_mode) {
    r.k = static_cast<long>(mask.marked.size());
    if (r.k == 0) refuse("target_mask has no rows: there is no target class to explain");
    for (long i = 0; i < r.k; ++i) {
        const std::vector<long> &columns = mask.marked[i];
        if (columns.size() != 1) {
            py::list shown;
            for (long column : columns) shown.append(py::int_(column));
            refuse("target_mask row " + std::to_string(i) + " marks " + std::to_string(columns.size()) +
                   " classes (columns " + core::str(shown) + "); each row must mark exactly one class");
        }
        r.class_ix.append(py::list(py::make_tuple(columns.front())));
    }
    const char *substrates = "'blur', 'noise', 'fade' or an image batch shaped like the input";
    if (r.substrate.is_none()) core::raise(PyExc_TypeError, std::string("substrate must be ") + substrates + "; got None");
    if (py::isinstance<py::str>(r.substrate) && !is_text(r.substrate, "blur") && !is_text(r.substrate, "noise") &&
        !is_text(r.substrate, "fade"))
        refuse(std::string("substrate must be ") + substrates + "; got " + core::repr(r.substrate));
    // "mean" and "var" are the named modes; every other value, None included,
    // selects the mid-range.
    r.var = is_text(threshold_mode, "var");
    r.mean = is_text(threshold_mode, "mean");
    r.fw.check_enlarge_mode(r.interp_mode);
    if (r.var && r.k < 2 && r.fw.sample_variance())
        refuse("threshold_mode 'var' needs at least two target rows here: the sample variance of a single "
               "target's threshold is NaN, so no window would ever be kept");
}

// Everything after the set-up, run with gradient recording off where the
// framework has it: passes, logging.
Pass refine(Run &r) {
    const Policy &fw = r.fw;
    long num_cells = r.num_cells;
    const long max_depth = r.max_depth;

    // The first model call: an output the passes could not use is refused
    // before any window is scored.
    py::object start = r.model(r.input);
    check_logits(fw, start, r.shape[0], class_count(r.config));
    py::object output = fw.take_classes(start, r.class_ix);
    py::object saliency = fw.zeros(py::make_tuple(r.k, 1, r.h, r.w), r.device);
    py::object depth_saliency = fw.zeros(py::make_tuple(max_depth + 1, r.k, 1, r.h, r.w), r.device);

    long longest = 0;
    for (long side : r.shape) longest = std::max(longest, side);
    long k_size = static_cast<long>(std::sqrt(static_cast<double>(longest)));
    if (k_size % 2 == 0) ++k_size;

    if (is_text(r.substrate, "blur"))
        r.substrate = fw.blur(r.input, k_size, r.device);
    else if (is_text(r.substrate, "noise"))
        r.substrate = fw.noise(r.input, r.device);
    else if (is_text(r.substrate, "fade"))
        r.substrate = fw.fade(r.input, r.device);

    py::tuple plane_axes = py::make_tuple(-1, -2);
    Pass last;
    py::object n_input;
    long depth = 0;
    while (depth < max_depth) {
        num_cells *= 2;
        depth += 1;
        py::object threshold;
        if (r.mean) {
            threshold = fw.mean(saliency, plane_axes, false);
        } else {
            py::object lo = fw.amin(saliency, plane_axes);
            py::object hi = fw.amax(saliency, plane_axes);
            threshold = lo + (hi - lo) / py::int_(2);
        }
        if (r.var) threshold = -fw.var_all(threshold);

        Test test = windows(r, num_cells, saliency, threshold);
        if (test.kept.empty()) break;
        // Layer `depth` has not been written yet, so setting it to the pass's
        // map gives what adding into the stack window by window gave.
        py::object layer = score(r, num_cells, test, output);
        fw.accumulate(saliency, layer);
        depth_saliency = fw.set_item(depth_saliency, depth, layer);

        if (!n_input) n_input = fw.tile_items(r.c.global("normalise_each")(r.input), r.k);
        last = composite(r, n_input, depth_saliency, depth, max_depth);
        if (depth != max_depth) log_pass(r, last, false);
    }
    // Pass 1 keeps every window whenever the checks above passed.
    if (!last.logits) refuse("no refinement pass kept a window");
    log_pass(r, last, true);
    return last;
}

}  // namespace

py::object normalise(const Policy &fw, core::Call &c) {
    py::object x = c["x"];
    py::object shifted = x - fw.min_all(x);
    py::object range = fw.max_all(x) - fw.min_all(x);
    return shifted / fw.at_least(range, py::float_(1e-4));
}

py::object hierarchical_perturbation(const Policy &fw, core::Call &c) {
    Run r(fw, c);
    r.config = c["config"];
    r.model = c["model"];
    py::object target_mask = c["target_mask"];
    py::object type = c["type"], base_classes = c["base_classes"];
    r.substrate = c["substrate"];
    r.interp_mode = c["interp_mode"];

    // Arguments that cannot make a sound run are refused before a logger
    // exists or the model is called.
    r.shape = shape_of(c["input"]);
    plan(r, c["max_depth"]);
    // A prototype table reads the prototype logits of every output class,
    // which saliency does not make.
    if (core::equals(type, "prototype"))
        refuse("type " + core::repr(type) + " is a generator run kind: saliency makes no prototypes for a "
               "prototype results table; use \"saliency\" for a saliency table");
    const MaskRows mask = check_run(r.config, target_mask, type, base_classes, c["logger"]);
    check(r, mask, c["threshold_mode"]);
    fw.check_model(r.model);
    // Every later step, the logger included, reads the mask as this one array.
    target_mask = mask.array;

    // The run logger, the input, the model and the target columns.
    py::object logger = c["logger"];
    py::list transforms;
    transforms.append(fw.identity_transform());
    const bool made_here = logger.is_none();
    if (made_here)
        logger = c.global("Logger")(r.config, target_mask, py::list(), transforms, base_classes, type);
    else
        logger.attr("update")(r.config, target_mask, py::list(), transforms, base_classes, type);
    r.logger = logger;
    py::object input_c, logits;
    closing_on_failure(logger, made_here, [&] {
        r.device = r.config.attr("device");
        r.input = fw.as_image(c["input"], r.device);
        fw.prepare_model(r.model, r.device);

        Pass last;
        core::with(fw.no_grad(), [&](py::handle) { last = refine(r); });
        input_c = fw.result(last.input_c);
        logits = fw.result(last.logits);
    });
    return py::make_tuple(input_c, logits, logger);
}

}  // namespace twins
