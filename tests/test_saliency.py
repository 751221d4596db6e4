"""tavrin.saliency and tavrin.tfsaliency: hierarchical perturbation on both frameworks."""
import types

import keras
import numpy as np
import pytest
import tensorflow as tf
import torch
from torchvision.transforms.functional import gaussian_blur

from conftest import wandb_exit_codes
from tavrin import saliency, tfsaliency


# ------------------------------------------------------------------ helpers

@pytest.fixture(autouse=True, scope="module")
def one_torch_thread():
    """The run is thousands of small tensor operations; on a busy machine
    PyTorch's thread pool costs far more on those than it saves."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


class Recorder:
    """A run logger that keeps what it is given."""

    def __init__(self, *args):
        self.made, self.updates, self.logs = args, [], []

    def update(self, *args):
        self.updates.append(args)

    def verbose_log(self, step, logits, probs, losses, transformed_input, post_proc, post_proc_alpha_collapsed,
                    orig_logits, final=False):
        self.logs.append(types.SimpleNamespace(
            step=step, final=final, logits=logits, probs=probs, losses=losses, input_c=transformed_input,
            input_a=post_proc, n_input=post_proc_alpha_collapsed, orig_logits=orig_logits))

    @property
    def last(self):
        return self.logs[-1]


def settings(mode="pt", max_steps=1000):
    return types.SimpleNamespace(device=None, max_steps=max_steps, mode=mode)


class Twin:
    """One framework's module and how to build a classifier for it.

    `score(x)` maps a channels-first batch (framework tensor) to logits; the
    TensorFlow classifier is a Keras model whose first layer permutes the
    channels-first input to channels last, and `score` then reads it back."""

    def __init__(self, key, mod):
        self.key, self.mod = key, mod

    def model(self, score, record=None):
        calls = []

        if self.key == "torch":
            class Model(torch.nn.Module):
                def forward(self, x):
                    calls.append(x.detach().numpy().copy() if record else torch.is_grad_enabled())
                    return score(x)

            m = Model()
        else:
            def body(x):
                if tf.executing_eagerly():  # not while Keras traces the layer for its shape
                    calls.append(np.transpose(x.numpy(), (0, 3, 1, 2)).copy() if record else True)
                return score(tf.transpose(x, (0, 3, 1, 2)))

            m = keras.Sequential([keras.layers.Permute((2, 3, 1)), keras.layers.Lambda(body)])
        object.__setattr__(m, "calls", calls)  # past Keras's tracking, which would copy the list
        return m

    def sum(self, x, axes):
        return x.sum(dim=axes) if self.key == "torch" else tf.reduce_sum(x, axis=axes)

    def stack(self, xs):
        return torch.stack(xs, 1) if self.key == "torch" else tf.stack(xs, 1)

    def values(self, t):
        return np.asarray(t.detach() if hasattr(t, "detach") else t)

    def run(self, model, mask, image, config=None, **kw):
        kw.setdefault("logger", Recorder())
        return self.mod.hierarchical_perturbation(config or settings(), model, np.asarray(mask), image, **kw)


PT, TF = Twin("torch", saliency), Twin("tf", tfsaliency)
TWINS = pytest.mark.parametrize("twin", [PT, TF], ids=lambda t: t.key)


def box_model(twin, boxes, record=False):
    """Class k's logit is the sum of every channel over its box (rows, columns)."""
    return twin.model(lambda x: twin.stack([twin.sum(x[:, :, a:b, c:d], (1, 2, 3)) for (a, b), (c, d) in boxes]),
                      record)


def image(h, w, c=3, seed=0):
    return np.random.default_rng(seed).uniform(0.5, 1.5, (1, c, h, w)).astype(np.float32)


@pytest.fixture
def bars(monkeypatch):
    """Totals of the progress bars of a call, in order: per pass, the window
    columns, then the kept windows."""
    totals = []

    def tqdm(iterable):
        totals.append(len(iterable))
        return iterable

    monkeypatch.setattr(saliency, "tqdm", tqdm)
    monkeypatch.setattr(tfsaliency, "tqdm", tqdm)
    return totals


# ------------------------------------------------------------------ the plan

# (height, width) -> passes with max_depth -1, cells per side in pass 1
PLANS = {(4, 4): (1, 2), (8, 8): (2, 2), (9, 9): (1, 4), (16, 16): (2, 4), (32, 32): (3, 4), (24, 40): (2, 4),
         (224, 224): (4, 8)}
PLAN_CASES = [(size, depth) for size in PLANS for depth in (-1, 1, 9) if not (size == (224, 224) and depth == 9)]


@TWINS
@pytest.mark.parametrize("size, max_depth", PLAN_CASES, ids=lambda v: "x".join(map(str, v)) if isinstance(v, tuple) else str(v))
def test_plan(twin, size, max_depth, bars):
    h, w = size
    deepest, first = PLANS[size]
    passes = deepest if max_depth in (-1, 9) else 1
    # One pixel near the middle drives the only target, so later passes keep
    # only some windows.
    model = box_model(twin, [((h // 2, h // 2 + 1), (w // 3, w // 3 + 1))])
    logger = Recorder()
    twin.run(model, [[1]], image(h, w, c=1), max_depth=max_depth, substrate="fade", logger=logger)

    columns, kept = bars[0::2], bars[1::2]
    assert len(columns) == len(kept) == passes
    assert columns[0] == first + 1 and kept[0] == (first + 1) ** 2  # pass 1 looks at and keeps every window
    assert [c - 1 for c in columns] == [first * 2 ** d for d in range(passes)]
    assert len(model.calls) == 1 + sum(kept) + passes
    steps = [(int(d / passes * 1000), False) for d in range(1, passes)] + [(1000, True)]
    assert [(log.step, log.final) for log in logger.logs] == steps


@TWINS
def test_max_steps_scales_the_logged_steps(twin):
    logger = Recorder()
    twin.run(box_model(twin, [((7, 9), (7, 9))]), [[1]], image(32, 32, c=1), config=settings(max_steps=2),
             substrate="fade", logger=logger)
    assert [(log.step, log.final) for log in logger.logs] == [(0, False), (1, False), (2, True)]


# ------------------------------------------------------------------ what it finds

BOXES = [((2, 6), (3, 7)), ((9, 14), (8, 13))]


@TWINS
@pytest.mark.parametrize("mode", ["mid-range", "mean"])
def test_each_class_peaks_inside_its_own_box(twin, mode):
    logger = Recorder()
    _, logits, returned = twin.run(box_model(twin, BOXES), np.eye(2), image(16, 16), substrate="fade",
                                   threshold_mode=mode, logger=logger)
    assert returned is logger
    maps = logger.last.input_a[:, -1]
    for k, ((a, b), (c, d)) in enumerate(BOXES):
        y, x = np.unravel_index(np.argmax(maps[k]), maps[k].shape)
        assert a <= y < b and c <= x < d, (k, y, x)
    assert np.asarray(logits).shape == (2, 2)


# threshold_mode values that are neither "mean" nor "var": each selects the mid-range
@TWINS
@pytest.mark.parametrize("mode", [None, "Mean", "anything", "", 0.5], ids=repr)
def test_any_other_threshold_mode_selects_the_mid_range(twin, mode, bars):
    """Same windows and maps as "mid-range" itself."""
    def one(given):
        logger, start = Recorder(), len(bars)
        twin.run(box_model(twin, BOXES), np.eye(2), image(16, 16), substrate="fade", threshold_mode=given,
                 logger=logger)
        return bars[start:], [log.input_a for log in logger.logs]

    windows, maps = one("mid-range")
    other_windows, other_maps = one(mode)
    assert other_windows == windows
    for a, b in zip(maps, other_maps, strict=True):
        np.testing.assert_array_equal(a, b)


@TWINS
def test_composite_and_logits(twin):
    """input_c = n_input * s + substrate * (1 - s), and the logits are the model's on it."""
    substrate = np.random.default_rng(1).uniform(0, 1, (1, 3, 16, 16)).astype(np.float32)
    given = torch.tensor(substrate) if twin.key == "torch" else tf.constant(substrate)
    model = box_model(twin, BOXES)
    logger = Recorder()
    input_c, logits, _ = twin.run(model, np.eye(2), image(16, 16), substrate=given, logger=logger)
    final = logger.last
    s = final.input_a[:, -1:]
    np.testing.assert_allclose(final.input_a[:, :-1], final.n_input)
    np.testing.assert_allclose(twin.values(input_c), final.n_input * s + substrate * (1 - s), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(final.input_c, twin.values(input_c))
    expected = model(input_c if twin.key == "torch" else tf.constant(twin.values(input_c)))
    np.testing.assert_allclose(twin.values(logits), twin.values(expected), rtol=1e-5)
    np.testing.assert_allclose(final.logits, twin.values(logits))
    np.testing.assert_allclose(final.probs, twin.values(torch.softmax(torch.tensor(final.logits), -1)), rtol=1e-5)
    # every item's normalised input runs from 0 to 1, and so does its map
    assert np.allclose(final.n_input.min(axis=(1, 2, 3)), 0) and np.allclose(final.n_input.max(axis=(1, 2, 3)), 1)
    assert np.allclose(s.min(axis=(1, 2, 3)), 0) and np.allclose(s.max(axis=(1, 2, 3)), 1)


def seeded_noise(twin, shape):
    """What the framework's global generator gives first after seeding it with 7."""
    if twin.key == "torch":
        torch.manual_seed(7)
        return torch.rand(shape).numpy()
    tf.random.set_seed(7)
    return tf.random.uniform(shape, dtype=tf.float32).numpy()


SUBSTRATES = {
    "blur": lambda twin, img: gaussian_blur(torch.tensor(img), 5).numpy(),  # sqrt(16) = 4, made odd
    "noise": lambda twin, img: seeded_noise(twin, img.shape),
    "fade": lambda twin, img: np.zeros_like(img),
}


@TWINS
@pytest.mark.parametrize("substrate", list(SUBSTRATES))
def test_substrates(twin, substrate):
    """Where the map is below 1 the composite shows the substrate: torchvision's
    Gaussian blur on both twins, one draw of the global generator, or zeros."""
    img = image(16, 16)
    logger = Recorder()
    model = box_model(twin, BOXES)
    expected = SUBSTRATES[substrate](twin, img)
    if twin.key == "torch":
        torch.manual_seed(7)
    else:
        tf.random.set_seed(7)
    twin.run(model, np.eye(2), img, substrate=substrate, logger=logger)
    final = logger.last
    s = final.input_a[:, -1:]
    weight = np.broadcast_to(1 - s, final.input_c.shape)
    shown = (final.input_c - final.n_input * s)
    where = weight > 0.2
    assert where.sum() > 100
    np.testing.assert_allclose((shown / np.where(where, weight, 1))[where],
                               np.broadcast_to(expected, shown.shape)[where], rtol=1e-4, atol=1e-4)


@TWINS
@pytest.mark.parametrize("size", [(16, 16), (10, 10), (10, 14)], ids=["divides", "margin", "margin-non-square"])
def test_pixel_blocks_tile_the_image(twin, size):
    """The pass's perturbed blocks are rows floor(i*H/n) .. floor(j*H/n) (and
    the same for columns): together they cover every pixel, the margin that
    whole cells of H // n would leave included."""
    h, w = size
    img = image(h, w)
    model = box_model(twin, [((0, 1), (0, 1))], record=True)
    twin.run(model, [[1]], img, max_depth=1, substrate="fade")
    n = 4  # one pass on a grid of 4 by 4 cells for these sizes
    blocks = set()
    for x in model.calls[1:-1]:
        rows, cols = np.nonzero((x[0] == 0).all(axis=0))
        blocks.add((rows.min(), rows.max() + 1, cols.min(), cols.max() + 1))
        assert (x[0] == 0).sum() == 3 * (rows.max() + 1 - rows.min()) * (cols.max() + 1 - cols.min())
    edges = lambda side: {(side * max(0, p) // n, side * min(p + 2, n) // n) for p in range(-1, n)}
    assert blocks == {(r0, r1, c0, c1) for r0, r1 in edges(h) for c0, c1 in edges(w)}
    np.testing.assert_array_equal(model.calls[0], img)


def test_perturbed_copies_are_made_one_at_a_time():
    """While a window is scored, no other window's perturbed image exists: a
    pass does not hold all its copies at once."""
    import gc

    img = image(16, 16)
    alive = []

    def score(x):
        if len(model.calls) % 10 == 5:
            alive.append(sum(1 for o in gc.get_objects() if type(o) is torch.Tensor and o.shape == img.shape))
        return PT.stack([x[:, :, a:b, c:d].sum(dim=(1, 2, 3)) for (a, b), (c, d) in BOXES])

    model = PT.model(score)
    PT.run(model, np.eye(2), img)  # two targets, so the composites have another shape
    # the input, the substrate and the image being scored
    assert alive and max(alive) <= 3


# ------------------------------------------------------------------ the same results as window by window

# tests/data/saliency_reference.npz holds what `reference_run` gave when every window of a pass was
# tested on its own (commit 7ef09c5): the model calls of each case in order (the sum of each
# perturbed input, so a different window or order shows), the progress-bar totals (window columns
# and kept windows per pass), the last pass's maps and the logits on its composite.  Rewrite it with
# `PYTHONPATH=build/dev .venv/bin/python tests/test_saliency.py` only when the results are meant to
# change.
REFERENCE = __import__("pathlib").Path(__file__).parent / "data" / "saliency_reference.npz"

# id: (height, width), substrate ("given": a fixed image passed in), threshold mode, target classes
# (one per mask row, of 3 outputs), interpolation mode
REFERENCE_CASES = {
    "16x16-blur-mid-range": ((16, 16), "blur", "mid-range", [0, 2], "bilinear"),
    "10x14-fade-mean": ((10, 14), "fade", "mean", [1], "bilinear"),
    "24x20-noise-var": ((24, 20), "noise", "var", [0, 1, 2], "bilinear"),
    "33x21-given-mid-range": ((33, 21), "given", "mid-range", [2, 0], "bilinear"),
    "48x64-fade-mid-range": ((48, 64), "fade", "mid-range", [0, 1], "bilinear"),
    "40x36-blur-mean": ((40, 36), "blur", "mean", [2, 1], "bilinear"),
    "17x30-blur-var": ((17, 30), "blur", "var", [1, 2], "bilinear"),
    "20x20-fade-mean-bicubic": ((20, 20), "fade", "mean", [0, 1], "bicubic"),
}


def blob_model(twin, h, w, outputs=None):
    """Three classes, each the sum of relu(weights * x - 0.3) over a fixed map of weights: a
    Gaussian blob (its own place and width per class) over fixed noise.  `outputs` (a list of
    classes) repeats the classes' logits in that order."""
    rng = np.random.default_rng(5)
    rows, cols = np.mgrid[0:h, 0:w]
    maps = []
    for cy, cx, s in [(0.3, 0.6, 0.15), (0.7, 0.25, 0.2), (0.45, 0.45, 0.3)]:
        blob = np.exp(-((rows / h - cy) ** 2 + (cols / w - cx) ** 2) / (2 * s * s))
        maps.append(blob + rng.uniform(0, 0.3, (h, w)))
    weights = np.stack(maps)[:, None].astype(np.float32)  # (3, 1, H, W)
    if twin.key == "torch":
        t = torch.tensor(weights)
        score = lambda x: torch.relu(x * t[:, None] - 0.3).sum(dim=(2, 3, 4)).T  # noqa: E731
        pick = (lambda y: y[:, outputs]) if outputs else (lambda y: y)  # noqa: E731
    else:
        t = tf.constant(weights)
        score = lambda x: tf.transpose(tf.reduce_sum(tf.nn.relu(x * t[:, None] - 0.3), axis=(2, 3, 4)))  # noqa: E731
        pick = (lambda y: tf.gather(y, outputs, axis=1)) if outputs else (lambda y: y)  # noqa: E731
    return twin.model(lambda x: pick(score(x)), record=True)


def reference_run(twin, case):
    (h, w), substrate, mode, targets, interp = REFERENCE_CASES[case]
    img = image(h, w, seed=3)
    if substrate == "given":
        substrate = np.random.default_rng(4).uniform(0, 1, (1, 3, h, w)).astype(np.float32)
        substrate = torch.tensor(substrate) if twin.key == "torch" else tf.constant(substrate)
    torch.manual_seed(11)
    tf.random.set_seed(11)
    totals = []

    def tqdm(iterable):
        totals.append(len(iterable))
        return iterable

    old, twin.mod.tqdm = twin.mod.tqdm, tqdm
    try:
        model = blob_model(twin, h, w)
        logger = Recorder()
        _, logits, _ = twin.run(model, np.eye(3)[targets], img, substrate=substrate, threshold_mode=mode,
                                interp_mode=interp, logger=logger)
    finally:
        twin.mod.tqdm = old
    return {"calls": np.array([c.astype(np.float64).sum() for c in model.calls]), "bars": np.array(totals),
            "maps": logger.last.input_a[:, -1], "logits": twin.values(logits)}


@TWINS
@pytest.mark.parametrize("case", list(REFERENCE_CASES))
def test_same_windows_calls_and_maps_as_window_by_window(twin, case):
    stored = np.load(REFERENCE)
    got = reference_run(twin, case)
    key = f"{twin.key}/{case}"
    np.testing.assert_array_equal(got["bars"], stored[f"{key}/bars"])
    # the reference call, then per pass the perturbed inputs (copied exactly) and the composite
    composites = np.cumsum(1 + got["bars"][1::2])
    window_calls = np.setdiff1d(np.arange(len(stored[f"{key}/calls"])), composites)
    assert len(got["calls"]) == len(stored[f"{key}/calls"])
    np.testing.assert_array_equal(got["calls"][window_calls], stored[f"{key}/calls"][window_calls])
    np.testing.assert_allclose(got["calls"][composites], stored[f"{key}/calls"][composites], rtol=1e-6)
    np.testing.assert_allclose(got["maps"], stored[f"{key}/maps"], rtol=1e-5, atol=2e-6)
    np.testing.assert_allclose(got["logits"], stored[f"{key}/logits"], rtol=1e-5, atol=1e-5)


@TWINS
def test_many_targets_test_their_windows_in_chunks_with_the_same_maps(twin):
    """With 128 target rows a 64 x 64 image's last window test no longer fits one chunk of memory.
    A target's map depends only on its own thresholds, so each row's map is the one its class
    gets alone, where the test is one chunk."""
    rows = 128
    model = blob_model(twin, 64, 64, outputs=[i % 2 for i in range(rows)])
    img = image(64, 64, seed=3)
    together = Recorder()
    twin.run(model, np.eye(rows), img, substrate="fade", logger=together)
    for k in (0, 1):
        alone = Recorder()
        twin.run(model, np.eye(rows)[[k]], img, substrate="fade", logger=alone)
        np.testing.assert_allclose(together.last.input_a[k::2, -1],
                                   np.broadcast_to(alone.last.input_a[0, -1], (rows // 2, 64, 64)), atol=1e-6)


# ------------------------------------------------------------------ the call around the run

@TWINS
def test_input_and_logger_are_kept_and_logs_follow_the_mode(twin):
    img = image(8, 8)
    before = img.copy()
    given = torch.tensor(img) if twin.key == "torch" else img
    logger = Recorder()
    _, _, returned = twin.run(box_model(twin, BOXES), np.eye(2), given, config=settings(mode="tf"),
                              type="saliency", base_classes=[3], logger=logger)
    assert returned is logger
    np.testing.assert_array_equal(twin.values(given), before)
    (config, mask, objectives, transforms, base_classes, type_), = logger.updates
    assert (objectives, base_classes, type_) == ([], [3], "saliency") and len(transforms) == 1
    assert transforms[0] is tf.identity if twin.key == "tf" else isinstance(transforms[0], torch.nn.Identity)
    if twin.key == "torch":  # an identity of its own, not the post_processing default
        assert transforms[0] is not twin.mod.hierarchical_perturbation.__defaults__[0][0]
    final = logger.last
    assert final.input_c.shape == final.n_input.shape == (2, 8, 8, 3) and final.input_a.shape == (2, 8, 8, 4)
    assert final.losses is None and final.orig_logits is None


@TWINS
def test_a_new_logger_is_made_from_the_module_at_call_time(twin, monkeypatch):
    monkeypatch.setattr(twin.mod, "Logger", Recorder)
    _, _, logger = twin.mod.hierarchical_perturbation(settings(), box_model(twin, BOXES), np.eye(2), image(8, 8))
    assert isinstance(logger, Recorder) and logger.made[2] == [] and logger.made[4:] == (None, "feature_isolation")
    assert [log.final for log in logger.logs] == [False, True]


@TWINS
def test_helpers_are_looked_up_in_the_module_at_call_time(twin, monkeypatch):
    used = []

    def spy(name, f):
        def inner(*args, **kwargs):
            used.append(name)
            return f(*args, **kwargs)
        return inner

    names = ["normalise_each"] + (["gaussian_blur"] if twin.key == "torch" else [])
    for name in names:
        monkeypatch.setattr(twin.mod, name, spy(name, getattr(twin.mod, name)))
    if twin.key == "torch":
        monkeypatch.setattr(twin.mod, "F", types.SimpleNamespace(interpolate=spy("F", torch.nn.functional.interpolate)))
    twin.run(box_model(twin, BOXES), np.eye(2), image(8, 8), substrate="blur")
    assert set(used) == set(names) | ({"F"} if twin.key == "torch" else set())


def test_gradient_recording_is_off_during_the_run_and_restored_after():
    model = box_model(PT, BOXES)
    PT.run(model, np.eye(2), image(8, 8))
    assert model.calls and not any(model.calls) and torch.is_grad_enabled()

    def failing(x):
        if len(model.calls) == 3:
            raise KeyError("model failed")
        return x.sum(dim=(2, 3))

    model = PT.model(failing)
    logger = Recorder()
    with pytest.raises(KeyError, match="model failed"):
        PT.run(model, np.eye(3), image(8, 8), logger=logger)
    assert torch.is_grad_enabled() and len(logger.updates) == 1 and not logger.logs


def test_results_are_tensors_on_torch_and_host_arrays_on_tf():
    input_c, logits, _ = PT.run(box_model(PT, BOXES), np.eye(2), image(8, 8))
    assert isinstance(input_c, torch.Tensor) and isinstance(logits, torch.Tensor) and not input_c.requires_grad
    input_c, logits, _ = TF.run(box_model(TF, BOXES), np.eye(2), image(8, 8))
    assert isinstance(input_c, np.ndarray) and isinstance(logits, np.ndarray)


def test_var_with_one_target_on_tf_keeps_every_window(bars):
    """Its population variance of one value is 0 (refused on PyTorch, see test_failures)."""
    TF.run(box_model(TF, BOXES[:1]), [[1, 0]], image(16, 16), threshold_mode="var")
    assert bars == [5, 25, 9, 81]


# ------------------------------------------------------------------ failures

NO_DEVICE = types.SimpleNamespace(max_steps=1000, mode="pt")


def labelled(n=2, targets=((0,), (1,))):
    """Settings that hold a class list of n labels and the run's target groups."""
    return types.SimpleNamespace(device=None, max_steps=1000, mode="pt", class_list=[f"c{i}" for i in range(n)],
                                 target_classes=[list(t) for t in targets])


def channels_last(c):
    return np.transpose(image(8, 8, c=c), (0, 2, 3, 1))


def first_column(logits):
    return logits[:, 0]


LOGGER = "any logger or model call"
MODEL = "any model call"
FIRST_CALL = "anything but the first model call"


FAILURES = [
    # id, image (height, width) or array, mask, keywords, exception, message, twins it applies to,
    # what it comes before (None: not checked).  The keyword "output" reshapes what
    # the model returns, "model" wraps the model.
    ("side-3", (3, 3), np.eye(2), {}, ValueError, "no refinement pass can run: max_depth is 0", "both", LOGGER),
    ("max-depth-0", (8, 8), np.eye(2), {"max_depth": 0}, ValueError, "max_depth is 0", "both", LOGGER),
    ("max-depth-below-minus-1", (8, 8), np.eye(2), {"max_depth": -2}, ValueError, "max_depth must be -1", "both", LOGGER),
    ("two-classes-in-a-row", (8, 8), [[1, 0], [1, 1]], {}, ValueError, r"row 1 marks 2 classes \(columns \[0, 1\]\)",
     "both", LOGGER),
    ("no-class-in-a-row", (8, 8), [[0, 0], [0, 1]], {}, ValueError, "row 0 marks 0 classes", "both", LOGGER),
    ("no-rows", (8, 8), np.zeros((0, 2)), {}, ValueError, "target_mask has no rows", "both", LOGGER),
    ("var-one-target", (8, 8), [[1, 0]], {"threshold_mode": "var"}, ValueError, "at least two target rows", "torch",
     LOGGER),
    ("three-axes", image(8, 8)[0], np.eye(2), {}, ValueError, r"not enough values to unpack \(expected 4, got 3\)",
     "both", LOGGER),
    ("five-axes", image(8, 8)[None], np.eye(2), {}, ValueError, r"too many values to unpack \(expected 4\)", "both",
     LOGGER),
    ("settings-without-device", (8, 8), np.eye(2), {"config": NO_DEVICE}, AttributeError, "device", "both", MODEL),
    ("unknown-keyword", (8, 8), np.eye(2), {"colour": 1}, TypeError, "unexpected keyword argument 'colour'", "both",
     LOGGER),
    # what PyTorch cannot take: a model that is no torch module, a mode interpolate cannot align
    ("model-a-plain-function", (8, 8), np.eye(2), {"model": lambda m: lambda x: m(x)}, TypeError,
     "model must be a torch module .*got a function", "torch", LOGGER),
    ("interp-mode-nearest", (8, 8), np.eye(2), {"interp_mode": "nearest"}, ValueError,
     "interp_mode 'nearest' cannot enlarge the saliency map: .* only in 'bilinear' and 'bicubic' modes", "torch",
     LOGGER),
    ("interp-mode-linear", (8, 8), np.eye(2), {"interp_mode": "linear"}, ValueError, "interp_mode 'linear'", "torch",
     LOGGER),
    ("interp-mode-none", (8, 8), np.eye(2), {"interp_mode": None}, ValueError, "interp_mode None", "torch", LOGGER),
    # the prototype kind, whose table saliency cannot fill, whatever the settings' targets
    ("prototype-kind", (8, 8), np.eye(2), {"type": "prototype", "config": labelled()}, ValueError,
     "type 'prototype' is a generator run kind: saliency makes no prototypes", "both", LOGGER),
    ("prototype-target-past-the-labels", (8, 8), np.eye(2), {"type": "prototype", "config": labelled(targets=[[0], [5]])},
     ValueError, "type 'prototype' is a generator run kind", "both", LOGGER),
    ("prototype-no-targets", (8, 8), np.eye(2), {"type": "prototype", "config": labelled(targets=[])},
     ValueError, "type 'prototype' is a generator run kind", "both", LOGGER),
    ("prototype-mask-disagrees-with-targets", (8, 8), np.eye(2)[::-1],
     {"type": "prototype", "config": labelled()}, ValueError, "type 'prototype' is a generator run kind", "both", LOGGER),
    # what a saliency table files: one nonzero entry per row
    ("saliency-row-with-a-fraction", (8, 8), [[1, 0], [0.5, 1]], {"type": "saliency"}, ValueError,
     "target_mask row 1 has 2 nonzero entries", "both", LOGGER),
    # the mask against the class list
    ("mask-narrower-than-the-labels", (8, 8), np.eye(2), {"config": labelled(3)}, ValueError,
     "target_mask has 2 columns but config.class_list has 3 labels", "both", LOGGER),
    # base classes
    ("base-class-past-the-labels", (8, 8), np.eye(2), {"base_classes": [2], "config": labelled()}, ValueError,
     "base_classes holds class index 2, outside 0 to 1", "both", LOGGER),
    ("base-class-not-an-index", (8, 8), np.eye(2), {"base_classes": ["c0"]}, TypeError,
     "base_classes must hold integer class indices", "both", LOGGER),
    # image sides and layout, substrate and threshold mode
    ("side-1", (1, 8), np.eye(2), {}, ValueError, "shorter side is 1 pixel allows at most 0", "both", LOGGER),
    ("side-2", (2, 8), np.eye(2), {}, ValueError, "shorter side is 2 pixels allows at most 0", "both", LOGGER),
    ("channels-last-3", channels_last(3), np.eye(2), {}, ValueError, r"\(1, 8, 8, 3\) looks channels last.*channels first",
     "both", LOGGER),
    ("channels-last-4", channels_last(4), np.eye(2), {}, ValueError, "channels first", "both", LOGGER),
    ("channels-last-1", channels_last(1), np.eye(2), {}, ValueError, "channels first", "both", LOGGER),
    ("unknown-substrate", (8, 8), np.eye(2), {"substrate": "Blur"}, ValueError,
     "substrate must be 'blur', 'noise', 'fade' or an image batch shaped like the input; got 'Blur'", "both", LOGGER),
    ("substrate-none", (8, 8), np.eye(2), {"substrate": None}, TypeError, "substrate must be", "both", LOGGER),
    # more than one image
    ("batch-of-two", np.concatenate([image(8, 8), image(8, 8, seed=1)]), np.eye(2), {}, ValueError,
     r"takes one image, an input of shape \(1, channels, height, width\); got 2 images in an input of shape "
     r"\(2, 3, 8, 8\)", "both", LOGGER),
    ("batch-of-none", image(8, 8)[:0], np.eye(2), {}, ValueError, "takes one image.*got 0 images", "both", LOGGER),
    # the model's output at the first call
    ("model-returns-a-tuple", (8, 8), np.eye(2), {"output": lambda logits: (logits, logits)}, TypeError,
     r"must return a logits tensor of shape \(batch, classes\); it returned a tuple", "both", FIRST_CALL),
    ("model-returns-a-dict", (8, 8), np.eye(2), {"output": lambda logits: {"logits": logits}}, TypeError,
     "it returned a dict", "both", FIRST_CALL),
    ("model-returns-one-axis", (8, 8), np.eye(2), {"output": first_column}, TypeError,
     r"it returned one of shape \(1,\)", "both", FIRST_CALL),
    ("model-returns-fewer-classes-than-labels", (8, 8), [[1, 0, 0], [0, 1, 0]], {"config": labelled(3)}, ValueError,
     "scores for 2 classes but config.class_list has 3 labels", "both", FIRST_CALL),
]


class Reshaped:
    """A classifier whose outputs pass through `change`; the calls are the wrapped model's."""

    def __init__(self, inner, change):
        self.inner, self.change, self.calls, self.trainable = inner, change, inner.calls, True

    def to(self, device):
        return self

    def eval(self):
        return self

    def __call__(self, x):
        return self.change(self.inner(x))


@pytest.mark.parametrize("twin, given, mask, kw, exc, match, before",
                         [(t, *f[1:6], f[7]) for f in FAILURES for t in (PT, TF) if f[6] in ("both", t.key)],
                         ids=[f"{f[0]}-{t.key}" for f in FAILURES for t in (PT, TF) if f[6] in ("both", t.key)])
def test_failures(twin, monkeypatch, given, mask, kw, exc, match, before):
    """Bad input is refused before any logger is built or, for the model's own
    output, at the first model call, before any window is scored."""
    made = []
    monkeypatch.setattr(twin.mod, "Logger", lambda *args: made.append(Recorder(*args)) or made[-1])
    kw = dict(kw)
    model = box_model(twin, BOXES)
    change, wrap = kw.pop("output", None), kw.pop("model", lambda m: m)
    with pytest.raises(exc, match=match):
        twin.run(wrap(model if change is None else Reshaped(model, change)), mask,
                 image(*given) if isinstance(given, tuple) else given, logger=None, **kw)
    if before is not None:
        assert len(model.calls) == (1 if before == FIRST_CALL else 0)
        assert made == [] if before == LOGGER else [log.logs for log in made] == [[]]


@pytest.mark.parametrize("interp_mode", ["nearest", "area", "bicubic"])
def test_tensorflow_takes_any_callable_and_any_of_its_resize_methods(interp_mode):
    """What PyTorch refuses up front (a plain function, a mode it cannot align) runs on TensorFlow."""
    model = box_model(TF, BOXES)
    composite, logits, _ = TF.run(lambda x: model(x), np.eye(2), image(8, 8), interp_mode=interp_mode)
    assert composite.shape == (2, 3, 8, 8) and logits.shape == (2, 2) and len(model.calls) > 1


@TWINS
def test_too_many_positional_arguments(twin):
    with pytest.raises(TypeError, match="takes from 4 to 12 positional arguments but 13 were given"):
        twin.mod.hierarchical_perturbation(*range(13))


# ------------------------------------------------------------------ normalise

@TWINS
@pytest.mark.parametrize("values, expected", [
    ([3.0, 3.0, 3.0], [0, 0, 0]),
    ([2.0, 3.0, 4.0], [0, 0.5, 1]),
    ([0.0, 0.000025, 0.00005], [0, 0.25, 0.5]),
], ids=["constant", "range-2", "range-below-floor"])
def test_normalise(twin, values, expected):
    x = torch.tensor(values) if twin.key == "torch" else tf.constant(values)
    np.testing.assert_allclose(twin.values(twin.mod.normalise(x)), expected, rtol=1e-4, atol=1e-7)


# ------------------------------------------------------------------ through the real run logger

@TWINS
def test_a_real_run_through_the_run_logger(twin, dashboard, wandb_offline, workdir):
    """Local files, the local dashboard and W&B offline: one image per target
    row per logged pass, and the five-column saliency table."""
    import json
    import pathlib

    import wandb
    from PIL import Image

    from tavrin import settings

    mode = "pt" if twin.key == "torch" else "tf"
    user = {"tavrin_api_key": dashboard.key, "wandb_api_key": "w" * 40, "wandb_entity": None}
    config = settings.Config("tavrin-tests", None, ["cat", "dog"], [[0], [1]], None, user_config=user, mode=mode)
    _, _, logger = twin.mod.hierarchical_perturbation(config, box_model(twin, BOXES), np.eye(2), image(16, 16),
                                                      type="saliency", substrate="fade")
    # W&B may keep the folder of an earlier run in the process, so ask the run for its own.
    run_dir = pathlib.Path(logger.wandb_run.dir).parent
    try:
        assert len(logger.columns) == 5 and logger.table.shape == (2, 5)
        assert list(logger.table[:, 0]) == ["cat", "dog"]
        columns, table = logger.get_table()
        assert columns == logger.columns[:-1] and table.shape == (2, 4)
    finally:
        logger.finish()
        # W&B keeps its first settings (the run folder among them) for the whole
        # process; tear it down so the next test's WANDB_DIR counts.
        wandb.teardown()
    files = sorted((workdir / ".tavrin_files").glob("*.png"))
    # two passes on a 16 x 16 image: pass 1 at step 500, the last one at step 1000
    assert [f.name for f in files] == [f"saliency_{step}_{i}_{label}.png" for step in (1000, 500)
                                       for i, label in enumerate(["cat", "dog"])]
    assert all(Image.open(f).size == (16, 16) and Image.open(f).mode == "RGBA" for f in files)
    [job] = dashboard.jobs()
    assert len(list(dashboard.job(job).joinpath("files").iterdir())) == 4
    assert dashboard.job(job).joinpath("end.json").exists()
    assert run_dir.name.startswith("offline-run-")
    [table_file] = (run_dir / "files" / "media" / "table").glob("wandb_table_*.table.json")
    saved = json.loads(table_file.read_text())
    assert saved["columns"] == logger.columns[:-1] and [row[0] for row in saved["data"]] == ["cat", "dog"]


@TWINS
@pytest.mark.parametrize("kind", [None, "my own kind"])
def test_any_run_kind_is_logged_under_its_own_name(twin, workdir, kind):
    from tavrin import settings

    user = {"tavrin_api_key": "key", "tavrin_logging": False}
    config = settings.Config("tavrin-tests", None, ["cat", "dog"], [[0], [1]], None, user_config=user,
                             mode="pt" if twin.key == "torch" else "tf")
    _, _, logger = twin.mod.hierarchical_perturbation(config, box_model(twin, BOXES), np.eye(2), image(16, 16),
                                                      type=kind, substrate="fade")
    files = sorted(f.name for f in (workdir / ".tavrin_files").glob("*.png"))
    assert files == sorted(f"{kind}_{step}_{i}_{label}.png" for step in (500, 1000)
                           for i, label in enumerate(["cat", "dog"]))
    assert logger.type is kind and logger.get_table() == (None, None)


def test_a_failed_run_ends_the_job_and_run_of_its_own_logger(dashboard, wandb_offline, workdir):
    import json

    from tavrin import settings

    calls = []

    def score(x):
        calls.append(1)
        if len(calls) == 3:  # a window of the first pass
            raise RuntimeError("the model broke")
        return x.sum(dim=(2, 3))[:, :2]

    user = {"tavrin_api_key": dashboard.key, "wandb_api_key": "w" * 40, "wandb_entity": None}
    config = settings.Config("tavrin-tests", None, ["cat", "dog"], [[0], [1]], None, user_config=user)
    with pytest.raises(RuntimeError, match="the model broke"):
        PT.mod.hierarchical_perturbation(config, PT.model(score), np.eye(2), image(16, 16), type="saliency")
    [job] = dashboard.jobs()
    end = json.loads((dashboard.job(job) / "end.json").read_text())
    assert (end["error"], end["error_message"]) == (True, "RuntimeError: the model broke")
    assert wandb_exit_codes(wandb_offline) == [1]


def cat_and_dog(twin):
    from tavrin import settings

    user = {"tavrin_api_key": "key", "tavrin_logging": False, "use_alpha": False}
    return settings.Config("tavrin-tests", None, ["cat", "dog"], [[0], [1]], None, user_config=user,
                           mode="pt" if twin.key == "torch" else "tf")


@pytest.fixture
def prototype_logger(workdir):
    """A run logger holding the prototype table of a real generator run, made in a folder of its own."""
    import os

    from tavrin import generation

    (workdir / "prototypes").mkdir()
    os.chdir(workdir / "prototypes")
    try:
        torch.manual_seed(0)
        model = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(3 * 4 * 4, 2))
        _, _, logger = generation.generator(cat_and_dog(PT), model, np.eye(2), image(4, 4).repeat(2, axis=0))
    finally:
        os.chdir(workdir)
    return logger


FILING = [
    # id, what differs from an isolation run from class 0 into the logger's prototype table, exception, message
    ("isolation-without-base-classes", {"base_classes": None}, TypeError,
     "base_classes must be a non-empty list of class indices; an isolation run files its images"),
    ("isolation-with-no-base-class", {"base_classes": ()}, ValueError, "base_classes is empty"),
    ("saliency-row-with-a-fraction", {"type": "saliency", "mask": [[1, 0], [0.5, 1]]}, ValueError,
     "target_mask row 1 has 2 nonzero entries"),
    ("prototype-kind", {"type": "prototype"}, ValueError, "type 'prototype' is a generator run kind"),
    ("control", {}, None, None),
]


@TWINS
@pytest.mark.parametrize("change,exc,match", [f[1:] for f in FILING], ids=[f[0] for f in FILING])
def test_what_the_final_call_files_is_checked_before_the_first_pass(twin, workdir, prototype_logger, change, exc,
                                                                    match):
    """Refused before the logger is rebound, any file is written or the model
    is called; the logger's table stays as it was.  The control row runs and
    files its images under base class 0."""
    table, kind = prototype_logger.table.copy(), prototype_logger.type
    change = dict(change)
    mask = np.asarray(change.pop("mask", np.eye(2)))
    args = {"type": "isolation", "base_classes": [0], "logger": prototype_logger, **change}
    model = box_model(twin, BOXES)
    if exc is None:
        twin.mod.hierarchical_perturbation(cat_and_dog(twin), model, mask, image(8, 8), **args)
        filled = [r for r in range(len(table)) if table[r, -1] is None and prototype_logger.table[r, -1] is not None]
        assert filled == [1] and len(model.calls) > 1  # target group 0, output class 1
        return
    with pytest.raises(exc, match=match):
        twin.mod.hierarchical_perturbation(cat_and_dog(twin), model, mask, image(8, 8), **args)
    assert model.calls == [] and not (workdir / ".tavrin_files").exists()
    assert prototype_logger.type == kind and all(a is b for a, b in zip(prototype_logger.table.flat, table.flat))


@TWINS
@pytest.mark.parametrize("given", [torch.tensor, tf.constant, np.ndarray.tolist], ids=["torch", "tf", "list"])
def test_a_mask_of_any_kind_is_read_once_as_one_numpy_array(twin, workdir, given):
    _, logits, logger = twin.mod.hierarchical_perturbation(cat_and_dog(twin), box_model(twin, BOXES),
                                                           given(np.eye(2)), image(8, 8), type="saliency")
    assert type(logger.target_mask) is np.ndarray
    _, table = logger.get_table()
    logits = twin.values(logits)
    assert list(table[:, 0]) == ["cat", "dog"] and list(table[:, 1]) == [logits[0, 0], logits[1, 1]]


@TWINS
def test_rows_whose_logits_are_not_finite_are_warned_of_once(twin):
    nan = np.array([0.0, np.nan], dtype=np.float32)
    shift = torch.from_numpy(nan) if twin.key == "torch" else tf.constant(nan)
    model = twin.model(lambda x: twin.stack([twin.sum(x, (1, 2, 3)), twin.sum(x, (1, 2, 3))]) + shift)
    with pytest.warns(RuntimeWarning) as warned:
        twin.run(model, np.eye(2), image(16, 16), substrate="fade")
    [warning] = [w for w in warned if "finite" in str(w.message)]
    assert "rows [0, 1] at step 500" in str(warning.message)


if __name__ == "__main__":
    torch.set_num_threads(1)
    np.savez_compressed(REFERENCE, **{f"{t.key}/{case}/{name}": value for t in (PT, TF) for case in REFERENCE_CASES
                                      for name, value in reference_run(t, case).items()})
