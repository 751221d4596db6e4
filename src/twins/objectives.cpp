// The sixteen objectives over a framework Policy.  Lower is better: the
// generators minimise every one of them.
#include "twins/objectives.hpp"

namespace twins {

namespace {

// The last axis of logits and target masks.
py::int_ class_axis() { return py::int_(-1); }

// The batch size of a framework tensor from its static shape, which costs
// no framework operation; what batch_size reports for anything else, or
// when the static size is unknown.
py::object batch_rows(const Policy &fw, py::handle input) {
    if (fw.is_framework_tensor(input)) {
        py::object shape = input.attr("shape");
        if (py::len(shape) > 0) {
            py::object rows = shape[py::int_(0)];
            if (!rows.is_none()) return rows;
        }
    }
    return fw.batch_size(input);
}

// The first `rows` rows of x as one tensor, when x is a non-empty tensor of
// the framework with at least that many rows and a second axis; otherwise
// none, and the caller reads rows one at a time, which gives any other
// object, and a tensor too short for `rows`, their own indexing and errors.
std::optional<py::object> leading_rows(const Policy &fw, py::handle x, long rows) {
    if (rows < 1 || !fw.is_framework_tensor(x)) return std::nullopt;
    py::object shape = x.attr("shape");
    const size_t rank = py::len(shape);
    if (rank < 2) return std::nullopt;
    long have = 0;
    for (size_t i = 0; i < rank; ++i) {
        py::object d = shape[py::int_(i)];
        if (d.is_none() || d.cast<long>() == 0) return std::nullopt;
        if (i == 0) have = d.cast<long>();
    }
    if (have < rows) return std::nullopt;
    if (have == rows) return py::reinterpret_borrow<py::object>(x);
    return x[core::sl(core::none(), py::int_(rows))];
}

// One statistic per batch row of `source`, the row count taken from the
// image batch: `whole` reduces the leading rows at once; `statistic(i)`
// reads row i alone, for what has no whole-tensor form.
template <class Whole, class Statistic>
py::object per_row(const Policy &fw, py::handle input, py::handle source, Whole whole, Statistic statistic) {
    const long rows = Policy::count(batch_rows(fw, input));
    if (auto head = leading_rows(fw, source, rows)) return whole(*head);
    py::list stats;
    for (long i = 0; i < rows; ++i) stats.append(statistic(py::int_(i)));
    return fw.stack(stats);
}

}  // namespace

// ------------------------------------------------------------ class scores

// The mean runs over all K classes, so a row scores the sum of its target
// logits divided by K.
py::object default_objective(const Policy &fw, core::Call &c) {
    py::object masked_logits = c["logits"] * c["target_mask"];
    return -fw.mean(masked_logits, class_axis(), false);
}

// Each row is scaled into 0..1 and then divided by its own sum, so the
// loss does not change when a row is shifted or scaled.  A row of zeros
// (whose sum is zero) is divided by 1 instead, which keeps its loss and
// gradient finite.
py::object normalised_objective(const Policy &fw, core::Call &c) {
    py::object normed = c.global("normalise_each")(c["logits"]);
    py::object sums = fw.sum(normed, class_axis(), true);
    sums = fw.fill(sums, core::eq(sums, py::int_(0)), py::int_(1));
    py::object masked = normed / sums * c["target_mask"];
    return -fw.mean(masked, class_axis(), false);
}

py::object prob_objective(const Policy &fw, core::Call &c) {
    py::object masked_probs = fw.softmax(c["logits"], -1) * c["target_mask"];
    return -fw.sum(masked_probs, class_axis(), false);
}

// The mask weights the log-probabilities rather than entering the
// logarithm, so classes outside the target (mask 0) contribute nothing
// instead of an infinite log 0.
py::object log_prob_objective(const Policy &fw, core::Call &c) {
    py::object masked_log_probs = fw.log_softmax(c["logits"], -1) * c["target_mask"];
    return -fw.sum(masked_log_probs, class_axis(), false);
}

// ------------------------------------------------------ output spread

py::object minimise_logit_variance(const Policy &fw, core::Call &c) {
    py::object logits = c["logits"];
    return per_row(
        fw, c["input"], logits, [&](py::handle rows) { return fw.row_var(rows); },
        [&](py::handle i) { return fw.var_all(logits[i]); });
}

py::object minimise_prob_variance(const Policy &fw, core::Call &c) {
    py::object probs = fw.softmax(c["logits"], -1);
    return per_row(
        fw, c["input"], probs, [&](py::handle rows) { return fw.row_var(rows); },
        [&](py::handle i) { return fw.var_all(probs[i]); });
}

namespace {
// Each row's maximum minus its minimum.  Read a row at a time, the row is
// indexed for each, maximum first.
py::object spread(const Policy &fw, py::handle input, py::handle source) {
    return per_row(
        fw, input, source,
        [&](py::handle rows) {
            py::object hi = fw.row_max(rows);
            return hi - fw.row_min(rows);
        },
        [&](py::handle i) {
            py::object hi = fw.max_all(source[i]);
            py::object lo = fw.min_all(source[i]);
            return hi - lo;
        });
}
}  // namespace

py::object minimise_prob_range(const Policy &fw, core::Call &c) {
    return spread(fw, c["input"], fw.softmax(c["logits"], -1));
}

py::object minimise_logit_range(const Policy &fw, core::Call &c) {
    return spread(fw, c["input"], c["logits"]);
}

// ------------------------------------------------------------ closeness

py::object minimise_diff(const Policy &fw, core::Call &c) {
    py::object input = c["input"];
    return fw.mean(fw.abs(input - c["orig_input"]), fw.image_axes(input), false);
}

// ------------------------------------------------------------ alpha plane

// Each reads the raw alpha plane through a sigmoid, so the opacity it
// works on lies in 0..1.
py::object alpha_objective(const Policy &fw, core::Call &c) {
    py::object input = c["input"];
    py::object alpha = fw.sigmoid(fw.alpha_plane(input));
    return fw.mean(alpha, fw.image_axes(input), false);
}

py::object contrast_alpha_objective(const Policy &fw, core::Call &c) {
    py::object input = c["input"];
    py::object alpha = fw.sigmoid(fw.alpha_plane(input));
    py::object contrast = fw.std(alpha, fw.image_axes(input));
    return -contrast;
}

// alpha_mask is 1 where opacity is allowed; the mean still runs over every
// position, allowed or not.
py::object masked_alpha_objective(const Policy &fw, core::Call &c) {
    py::object input = c["input"];
    // Separate statements: C++ does not order the operands of one expression,
    // and the sigmoid must run (and fail) before the mask is read.
    py::object alpha = fw.sigmoid(fw.alpha_plane(input));
    alpha = alpha * (py::int_(1) - c["alpha_mask"]);
    return fw.mean(alpha, fw.image_axes(input), false);
}

// ------------------------------------------------------------ the batch itself

// How far apart the samples are: the mean absolute difference of every pair
// of normalised samples, summed, over the squared pair count, negated, the
// same value for every sample.  The magnitude makes the pair order
// irrelevant, so reversing the batch leaves the loss alone and only samples
// that move apart lower it.  Fewer than two samples have no pair and get
// zeros, still tied to `input` so they stack with the other losses.  The
// pairs are summed at once where the framework can; otherwise pair by pair.
py::object maximise_diversity(const Policy &fw, core::Call &c) {
    py::object input = c["input"];
    py::object num_tensors = batch_rows(fw, input);
    py::object nt = c.global("normalise_each")(input);
    const long n = Policy::count(num_tensors);
    if (n < 2) return fw.mean(nt - nt, fw.image_axes(input), false);
    const long pairs = n * (n - 1) / 2;
    std::optional<py::object> diff_sum;
    if (auto rows = leading_rows(fw, nt, n)) diff_sum = fw.pair_spread(*rows);
    if (!diff_sum) {
        diff_sum = py::int_(0);
        for (long i = 0; i < n; ++i) {
            for (long j = i + 1; j < n; ++j) {
                py::object first = nt[py::int_(i)];
                py::object second = nt[py::int_(j)];
                diff_sum = *diff_sum + fw.mean_all(core::absolute(first - second));
            }
        }
    }
    return -(fw.repeat(*diff_sum, num_tensors) / py::int_(pairs * pairs));
}

// The mean absolute difference between each pixel and its neighbours in
// the next row, the next column and diagonally, averaged over the three.
py::object minimise_hf(const Policy &fw, core::Call &c) {
    py::object input = c["input"];
    py::object var_x = fw.neighbour_gap(input, 1, 0);
    py::object var_y = fw.neighbour_gap(input, 0, 1);
    py::object var_diag = fw.neighbour_gap(input, 1, 1);
    return (var_x + var_y + var_diag) / py::int_(3);
}

// The module's current minimise_hf, on the raw alpha plane alone.
py::object minimise_alpha_hf(const Policy &fw, core::Call &c) {
    py::object plane = fw.alpha_plane(c["input"]);
    return c.global("minimise_hf")(plane);
}

// The population variance of each sample's values, by the framework's own
// variance: one call, and on PyTorch one backward step, where centring,
// squaring and averaging by hand took four.
py::object minimise_var(const Policy &fw, core::Call &c) {
    py::object input = c["input"];
    return fw.population_var(input, fw.image_axes(input));
}

}  // namespace twins
