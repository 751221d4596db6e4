"""The sixteen objectives against hand-written whole-tensor code, on both frameworks.

For every objective this times a forward and backward pass of tavrin's function and of the same
value written directly as framework calls, in the same process, interleaved so that both see the
same machine load, and prints the ratio (tavrin / hand-written) at batch 8 with 64x64 and 224x224
images, and how that ratio grows from batch 8 to batch 32 (ratio at 32 / ratio at 8; above 1 means
tavrin's time grows faster with the batch than the hand-written code's).

The hand-written minimise_var is the frameworks' own population variance.  The hand-written diversity is PyTorch's L1 distance matrix and, on TensorFlow, the sorted-batch sum
(sum over i < j of |x_i - x_j| is the sum over k of x_(k) * (2k - B + 1)).

    PYTHONPATH=build/dev .venv/bin/python bench/objectives.py [--threads N (default 1)] [--quick] [--only F]
"""
import argparse
import os
import statistics
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np
import tensorflow as tf
import torch

from tavrin import objectives, tfobjectives
from verdict import against

NAMES = [
    "default_objective", "normalised_objective", "prob_objective", "log_prob_objective",
    "minimise_logit_variance", "minimise_prob_variance", "minimise_prob_range", "minimise_logit_range",
    "minimise_diff", "alpha_objective", "contrast_alpha_objective", "masked_alpha_objective",
    "maximise_diversity", "minimise_hf", "minimise_alpha_hf", "minimise_var",
]
CLASSES, CHANNELS = 1000, 4
SIZES = [(8, 64), (8, 224), (32, 64), (32, 224)]


# ------------------------------------------------------------ hand-written PyTorch

def pt_normalise_each(x):
    dims = tuple(range(1, x.dim()))
    lo, hi = x.amin(dim=dims, keepdim=True), x.amax(dim=dims, keepdim=True)
    span = hi - lo
    constant = span == 0
    return torch.where(constant, x, (x - lo) / torch.where(constant, torch.ones_like(span), span))


def pt_hf(x):
    n = x[0].numel()
    dims = (1, 2, 3)
    var_x = (x[:, :, 1:] - x[:, :, :-1]).abs().sum(dim=dims) / n
    var_y = (x[:, :, :, 1:] - x[:, :, :, :-1]).abs().sum(dim=dims) / n
    var_z = (x[:, :, 1:, 1:] - x[:, :, :-1, :-1]).abs().sum(dim=dims) / n
    return (var_x + var_y + var_z) / 3


def pt_diversity(x):
    b = x.shape[0]
    nt = pt_normalise_each(x).reshape(b, -1)
    diff_sum = torch.cdist(nt, nt, p=1).sum() / (2 * nt.shape[1])
    return -(diff_sum.repeat(b) / (b * (b - 1) // 2) ** 2)


def pt_normalised(logits, target_mask):
    normed = pt_normalise_each(logits)
    sums = normed.sum(dim=-1, keepdim=True)
    sums = sums.masked_fill(sums == 0, 1)
    return -(normed / sums * target_mask).mean(dim=-1)


DIMS = (1, 2, 3)
PT_HAND = {
    "default_objective": lambda logits, target_mask, **k: -(logits * target_mask).mean(dim=-1),
    "normalised_objective": lambda logits, target_mask, **k: pt_normalised(logits, target_mask),
    "prob_objective": lambda logits, target_mask, **k: -(torch.softmax(logits, dim=-1) * target_mask).sum(dim=-1),
    "log_prob_objective": lambda logits, target_mask, **k: -(torch.log_softmax(logits, dim=-1) * target_mask).sum(dim=-1),
    "minimise_logit_variance": lambda input, logits, **k: logits.var(dim=-1),
    "minimise_prob_variance": lambda input, logits, **k: torch.softmax(logits, dim=-1).var(dim=-1),
    "minimise_prob_range": lambda input, logits, **k: (lambda p: p.amax(dim=-1) - p.amin(dim=-1))(torch.softmax(logits, dim=-1)),
    "minimise_logit_range": lambda input, logits, **k: logits.amax(dim=-1) - logits.amin(dim=-1),
    "minimise_diff": lambda input, orig_input, **k: (input - orig_input).abs().mean(dim=DIMS),
    "alpha_objective": lambda input, **k: torch.sigmoid(input[:, -1:]).mean(dim=DIMS),
    "contrast_alpha_objective": lambda input, **k: -torch.std(torch.sigmoid(input[:, -1:]), dim=DIMS),
    "masked_alpha_objective": lambda input, alpha_mask, **k: (torch.sigmoid(input[:, -1:]) * (1 - alpha_mask)).mean(dim=DIMS),
    "maximise_diversity": lambda input, **k: pt_diversity(input),
    "minimise_hf": lambda input, **k: pt_hf(input),
    "minimise_alpha_hf": lambda input, **k: pt_hf(input[:, -1:]),
    "minimise_var": lambda input, **k: input.var(dim=DIMS, correction=0),
}


# ------------------------------------------------------------ hand-written TensorFlow

def tf_normalise_each(x):
    axes = list(range(1, len(x.shape)))
    lo = tf.reduce_min(x, axis=axes, keepdims=True)
    hi = tf.reduce_max(x, axis=axes, keepdims=True)
    span = hi - lo
    varies = span != 0
    return tf.where(varies, (x - lo) / tf.where(varies, span, tf.ones_like(span)), x)


def tf_hf(x):
    axes = [1, 2, 3]
    var_x = tf.reduce_mean(tf.abs(x - tf.roll(x, -1, axis=1)), axis=axes)
    var_y = tf.reduce_mean(tf.abs(x - tf.roll(x, -1, axis=2)), axis=axes)
    var_diag = tf.reduce_mean(tf.abs(x - tf.roll(x, [-1, -1], axis=[1, 2])), axis=axes)
    return (var_x + var_y + var_diag) / 3


def tf_diversity(x):
    # Sorted along the batch, sum over i < j of |x_i - x_j| is sum over k of x_(k) * (2k - B + 1).
    b = x.shape[0]
    nt = tf.reshape(tf_normalise_each(x), [b, -1])
    weights = tf.cast(2 * tf.range(b) - (b - 1), nt.dtype)[:, None]
    diff_sum = tf.reduce_mean(tf.reduce_sum(tf.sort(nt, axis=0) * weights, axis=0))
    return -(tf.repeat(diff_sum, b) / (b * (b - 1) // 2) ** 2)


def tf_normalised(logits, target_mask):
    normed = tf_normalise_each(logits)
    sums = tf.reduce_sum(normed, axis=-1, keepdims=True)
    sums = tf.where(sums == 0, tf.ones_like(sums), sums)
    return -tf.reduce_mean(normed / sums * target_mask, axis=-1)


AXES = [1, 2, 3]
TF_HAND = {
    "default_objective": lambda logits, target_mask, **k: -tf.reduce_mean(logits * target_mask, axis=-1),
    "normalised_objective": lambda logits, target_mask, **k: tf_normalised(logits, target_mask),
    "prob_objective": lambda logits, target_mask, **k: -tf.reduce_sum(tf.nn.softmax(logits, axis=-1) * target_mask, axis=-1),
    "log_prob_objective": lambda logits, target_mask, **k: -tf.reduce_sum(tf.nn.log_softmax(logits, axis=-1) * target_mask, axis=-1),
    "minimise_logit_variance": lambda input, logits, **k: tf.math.reduce_variance(logits, axis=-1),
    "minimise_prob_variance": lambda input, logits, **k: tf.math.reduce_variance(tf.nn.softmax(logits, axis=-1), axis=-1),
    "minimise_prob_range": lambda input, logits, **k: (lambda p: tf.reduce_max(p, axis=-1) - tf.reduce_min(p, axis=-1))(tf.nn.softmax(logits, axis=-1)),
    "minimise_logit_range": lambda input, logits, **k: tf.reduce_max(logits, axis=-1) - tf.reduce_min(logits, axis=-1),
    "minimise_diff": lambda input, orig_input, **k: tf.reduce_mean(tf.abs(input - orig_input), axis=AXES),
    "alpha_objective": lambda input, **k: tf.reduce_mean(tf.sigmoid(input[:, :, :, -1:]), axis=AXES),
    "contrast_alpha_objective": lambda input, **k: -tf.math.reduce_std(tf.sigmoid(input[:, :, :, -1:]), axis=AXES),
    "masked_alpha_objective": lambda input, alpha_mask, **k: tf.reduce_mean(tf.sigmoid(input[:, :, :, -1:]) * (1 - alpha_mask), axis=AXES),
    "maximise_diversity": lambda input, **k: tf_diversity(input),
    "minimise_hf": lambda input, **k: tf_hf(input),
    "minimise_alpha_hf": lambda input, **k: tf_hf(input[:, :, :, -1:]),
    "minimise_var": lambda input, **k: tf.math.reduce_variance(input, axis=AXES),
}


# ------------------------------------------------------------ the six keywords, and one step

def arrays(batch, size):
    rng = np.random.default_rng(batch * 1000 + size)
    mask = np.zeros((batch, CLASSES), np.float32)
    mask[np.arange(batch), rng.integers(0, CLASSES, batch)] = 1
    return {
        "input": rng.normal(size=(batch, CHANNELS, size, size)).astype(np.float32),
        "orig_input": rng.normal(size=(batch, CHANNELS, size, size)).astype(np.float32),
        "logits": (rng.normal(size=(batch, CLASSES)) * 3).astype(np.float32),
        "orig_logits": rng.normal(size=(batch, CLASSES)).astype(np.float32),
        "target_mask": mask,
        "alpha_mask": (rng.random((1, 1, size, size)) > 0.5).astype(np.float32),
    }


def pt_step(data):
    kw = {k: torch.from_numpy(v) for k, v in data.items()}
    leaves = [kw["input"].requires_grad_(), kw["logits"].requires_grad_()]

    def step(fn):
        def run():
            for leaf in leaves:
                leaf.grad = None
            fn(**kw).sum().backward()
        return run

    return step, lambda fn: fn(**kw).detach().numpy()


def tf_step(data):
    kw = {k: tf.constant(v.transpose(0, 2, 3, 1) if v.ndim == 4 else v) for k, v in data.items()}
    kw["input"], kw["logits"] = tf.Variable(kw["input"]), tf.Variable(kw["logits"])
    leaves = [kw["input"], kw["logits"]]

    def step(fn):
        def run():
            with tf.GradientTape() as tape:
                loss = fn(**kw)
            tape.gradient(loss, leaves, unconnected_gradients=tf.UnconnectedGradients.ZERO)
        return run

    return step, lambda fn: fn(**kw).numpy()


def time_pair(ours, hand, budget):
    """Fastest sample of ours over fastest sample of hand, the two alternating so that both meet
    the same machine load; the fastest sample is the one least disturbed by other work."""
    ours(), hand()  # warm up: thread pools, caches
    start = time.perf_counter()
    hand()
    once = max(time.perf_counter() - start, 1e-6)
    number = max(1, int(0.01 / once))  # ~10 ms per sample
    rounds = max(3, min(25, int(budget / (2 * number * once))))
    best = {ours: float("inf"), hand: float("inf")}
    for r in range(rounds):
        for fn in (ours, hand) if r % 2 else (hand, ours):
            start = time.perf_counter()
            for _ in range(number):
                fn()
            best[fn] = min(best[fn], time.perf_counter() - start)
    return best[ours] / best[hand]


def measure(framework, make_step, module, hand, sizes, budget, passes):
    """Each entry is the median over `passes` separate passes through the sixteen objectives, so
    that a burst of load on a shared machine spoils one pass of an entry, not the entry."""
    table = {}
    for batch, size in sizes:
        step, value = make_step(arrays(batch, size))
        runs = {}
        for name in NAMES:
            got, want = value(getattr(module, name)), value(hand[name])
            if not np.allclose(got, want, rtol=1e-4, atol=1e-5):
                raise AssertionError(f"{framework} {name} {batch}x{size}: {got[:3]} != {want[:3]}")
            runs[name] = step(getattr(module, name)), step(hand[name])
        ratios = {name: [] for name in NAMES}
        for _ in range(passes):
            for name in NAMES:
                ratios[name].append(time_pair(*runs[name], budget))
        for name in NAMES:
            table[name, batch, size] = statistics.median(ratios[name])
        print(f"  {framework} batch {batch}, {size}x{size}: done", flush=True)
    return table


TARGET = 1.10


def report(framework, table, sizes):
    small = [s for s in sizes if s[0] == 8]
    big = {size for batch, size in sizes if batch == 32}
    head = [f"8x{s}" for _, s in small] + [f"32x{s}" for _, s in small if s in big]
    head += [f"growth {s}" for _, s in small if s in big]
    print(f"\n{framework}: forward+backward time, tavrin / hand-written, at batch x image size "
          "(growth: ratio at batch 32 / at 8)")
    print(f"| {'objective':26s} | " + " | ".join(f"{h:>10s}" for h in head) + " |")
    print(f"|{'-' * 28}|" + "|".join("-" * 12 for _ in head) + "|")
    worst = 0.0
    for name in NAMES:
        cells = [table[name, 8, s] for _, s in small]
        cells += [table[name, 32, s] for _, s in small if s in big]
        cells += [table[name, 32, s] / table[name, 8, s] for _, s in small if s in big]
        worst = max(worst, *cells)
        print(f"| {name:26s} | " + " | ".join(f"{v:10.3f}" for v in cells) + " |")
    print(f"summary: {framework} forward+backward time, tavrin / hand-written, largest entry {against(worst, TARGET)}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    # One thread and five passes by default: the settings of the published table, since on a shared
    # machine the frameworks' thread pools make single entries swing far more than the code does.
    parser.add_argument("--threads", type=int, default=1, help="intra-op threads for both frameworks (0: their defaults)")
    parser.add_argument("--quick", action="store_true", help="batch 8 at 64x64 only")
    parser.add_argument("--only", choices=["PyTorch", "TensorFlow"], help="one framework only")
    parser.add_argument("--budget", type=float, default=0.15, help="seconds of timing per objective, size and pass")
    parser.add_argument("--passes", type=int, default=5, help="passes whose median each entry is")
    args = parser.parse_args(argv)
    if args.threads:
        torch.set_num_threads(args.threads)
        tf.config.threading.set_intra_op_parallelism_threads(args.threads)
        tf.config.threading.set_inter_op_parallelism_threads(args.threads)
    sizes = SIZES[:1] if args.quick else SIZES
    print(f"objectives: images {CHANNELS} channels, logits x{CLASSES}; torch {torch.__version__} "
          f"({torch.get_num_threads()} threads), tensorflow {tf.__version__}")
    frameworks = {
        "PyTorch": (pt_step, objectives, PT_HAND),
        "TensorFlow": (tf_step, tfobjectives, TF_HAND),
    }
    results = {name: measure(name, *parts, sizes, args.budget, args.passes)
               for name, parts in frameworks.items() if args.only in (None, name)}
    for framework, table in results.items():
        report(framework, table, sizes)


if __name__ == "__main__":
    main()
