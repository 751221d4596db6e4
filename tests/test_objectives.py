"""tavrin.objectives and tavrin.tfobjectives: the sixteen losses on both frameworks."""
import math

import numpy as np
import pytest
import tensorflow as tf
import torch

import tavrin.utils
from tavrin import objectives, tfobjectives

NAMES = [
    "default_objective",
    "normalised_objective",
    "prob_objective",
    "log_prob_objective",
    "minimise_logit_variance",
    "minimise_prob_variance",
    "minimise_prob_range",
    "minimise_logit_range",
    "minimise_diff",
    "alpha_objective",
    "contrast_alpha_objective",
    "masked_alpha_objective",
    "maximise_diversity",
    "minimise_hf",
    "minimise_alpha_hf",
    "minimise_var",
]
PARAMS = {
    "default_objective": ("logits", "target_mask"),
    "normalised_objective": ("logits", "target_mask"),
    "prob_objective": ("logits", "target_mask"),
    "log_prob_objective": ("logits", "target_mask"),
    "minimise_logit_variance": ("input", "logits"),
    "minimise_prob_variance": ("input", "logits"),
    "minimise_prob_range": ("input", "logits"),
    "minimise_logit_range": ("input", "logits"),
    "minimise_diff": ("input", "orig_input"),
    "alpha_objective": ("input",),
    "contrast_alpha_objective": ("input",),
    "masked_alpha_objective": ("input", "alpha_mask"),
    "maximise_diversity": ("input",),
    "minimise_hf": ("input",),
    "minimise_alpha_hf": ("input",),
    "minimise_var": ("input",),
}


class Twin:
    """One framework's module, fed from NumPy arrays: class scores as they
    are, image batches given channels first and laid out as the twin wants."""

    def __init__(self, key, mod, channels_last):
        self.key, self.mod, self.channels_last = key, mod, channels_last

    def layout(self, kind, a):
        a = np.asarray(a, dtype=np.float32)
        return a.transpose(0, 2, 3, 1) if kind == "image" and self.channels_last else a

    def tensor(self, kind, a):
        a = self.layout(kind, a)
        return tf.constant(a) if self.channels_last else torch.tensor(a)

    def variable(self, kind, a):
        a = self.layout(kind, a)
        return tf.Variable(a) if self.channels_last else torch.tensor(a, requires_grad=True)

    def convert(self, kwargs):
        return {k: self.tensor(*v) if isinstance(v, tuple) else v for k, v in kwargs.items()}

    def call(self, name, kwargs):
        return getattr(self.mod, name)(**self.convert(kwargs))


PT, TF = Twin("torch", objectives, False), Twin("tf", tfobjectives, True)
TWINS = pytest.mark.parametrize("twin", [PT, TF], ids=lambda t: t.key)


def scores(a):
    return ("scores", a)


def image(a):
    return ("image", a)


def values(t):
    return np.asarray(t.detach() if hasattr(t, "detach") else t)


def close(a, b, **kw):
    np.testing.assert_allclose(values(a), np.asarray(b, dtype=np.float64), rtol=1e-5, atol=1e-6, **kw)


LN3, LN4 = math.log(3), math.log(4)
ALPHA = [[[[-LN4, -LN4], [LN4, LN4]]]]  # opacities 0.2, 0.2, 0.8, 0.8
SQUARE = [[[[0, 1], [2, 3]]]]
ONE_ROW = [[[[0, 1, 2]]]]
ANY = np.zeros((1, 1, 1, 1))  # an image batch of one, read only for its size


def both(v):
    return {"torch": v, "tf": v}


VAR_BATCH = np.random.default_rng(3).uniform(-2, 5, (8, 4, 6, 6))

# (id, objective, arguments, expected per twin)
VALUES = [
    ("default", "default_objective",
     {"logits": scores([[2, 4, 6, 8]]), "target_mask": scores([[0, 1, 0, 0]])}, both([-1])),
    ("default-empty-mask", "default_objective",
     {"logits": scores([[2, 4, 6, 8]]), "target_mask": scores([[0, 0, 0, 0]])}, both([0])),
    ("normalised", "normalised_objective",
     {"logits": scores([[2, 4, 6, 8]]), "target_mask": scores([[0, 0, 0, 1]])}, both([-0.125])),
    ("normalised-shift-scale", "normalised_objective",
     {"logits": scores([[2, 4, 6, 8], [-7, -3, 1, 5]]), "target_mask": scores([[0, 0, 0, 1]] * 2)},
     both([-0.125, -0.125])),
    ("normalised-constant-row", "normalised_objective",
     {"logits": scores([[5, 5, 5, 5]]), "target_mask": scores([[1, 1, 0, 0]])}, both([-2 / 16])),
    ("normalised-zero-row", "normalised_objective",
     {"logits": scores([[0, 0, 0]]), "target_mask": scores([[1, 0, 0]])}, both([0])),
    ("prob", "prob_objective",
     {"logits": scores([[0, LN3]]), "target_mask": scores([[0, 1]])}, both([-0.75])),
    ("prob-all-targets", "prob_objective",
     {"logits": scores([[3, -1, 7]]), "target_mask": scores([[1, 1, 1]])}, both([-1])),
    ("log-prob-all-ones", "log_prob_objective",
     {"logits": scores([[0, 0, 0]]), "target_mask": scores([[1, 1, 1]])}, both([3 * LN3])),
    ("log-prob-ordinary-mask", "log_prob_objective",
     {"logits": scores([[0, LN3]]), "target_mask": scores([[0, 1]])}, both([-math.log(0.75)])),
    ("logit-variance", "minimise_logit_variance",
     {"input": image(ANY), "logits": scores([[0, 1, 2]])}, {"torch": [1], "tf": [2 / 3]}),
    ("logit-variance-first-rows", "minimise_logit_variance",
     {"input": image(ANY), "logits": scores([[0, 1, 2], [9, 0, 0]])}, {"torch": [1], "tf": [2 / 3]}),
    ("logit-variance-one-class", "minimise_logit_variance",
     {"input": image(ANY), "logits": scores([[4]])}, {"torch": [math.nan], "tf": [0]}),
    ("prob-variance-equal", "minimise_prob_variance",
     {"input": image(ANY), "logits": scores([[4, 4, 4]])}, both([0])),
    ("prob-range", "minimise_prob_range",
     {"input": image(ANY), "logits": scores([[0, LN3]])}, both([0.5])),
    ("logit-range", "minimise_logit_range",
     {"input": image(ANY), "logits": scores([[0, 1, 2]])}, both([2])),
    ("diff", "minimise_diff",
     {"input": image(np.full((2, 2, 2, 2), 0.5)), "orig_input": image(np.full((2, 2, 2, 2), 0.2))},
     both([0.3, 0.3])),
    ("alpha", "alpha_objective", {"input": image(ALPHA)}, both([0.5])),
    ("alpha-zero-plane", "alpha_objective", {"input": image(np.zeros((1, 2, 3, 3)))}, both([0.5])),
    ("contrast", "contrast_alpha_objective", {"input": image(ALPHA)},
     {"torch": [-math.sqrt(0.12)], "tf": [-0.3]}),
    ("contrast-equal-plane", "contrast_alpha_objective", {"input": image(np.ones((1, 1, 2, 2)))}, both([0])),
    ("contrast-one-pixel", "contrast_alpha_objective", {"input": image(ANY)}, {"torch": [math.nan], "tf": [0]}),
    ("masked-alpha-number", "masked_alpha_objective", {"input": image(ALPHA), "alpha_mask": 0.25}, both([0.375])),
    ("masked-alpha-all-allowed", "masked_alpha_objective",
     {"input": image(ALPHA), "alpha_mask": image(np.ones((1, 1, 2, 2)))}, both([0])),
    ("diversity-constant-samples", "maximise_diversity",
     {"input": image(np.stack([np.full((1, 2, 2), 0.2), np.full((1, 2, 2), 0.7)]))}, both([-0.5, -0.5])),
    ("diversity-middle-sample-counts", "maximise_diversity",
     {"input": image(np.stack([np.full((1, 2, 2), v) for v in (0, 0.5, 1)]))}, both([-2 / 9] * 3)),
    ("diversity-one-sample", "maximise_diversity", {"input": image(np.arange(8).reshape(1, 2, 2, 2))}, both([0])),
    ("hf-square", "minimise_hf", {"input": image(SQUARE)}, {"torch": [0.75], "tf": [5 / 3]}),
    ("hf-one-row", "minimise_hf", {"input": image(ONE_ROW)}, {"torch": [2 / 9], "tf": [8 / 9]}),
    ("hf-constant-channels", "minimise_hf",
     {"input": image(np.array([1.0, -4.0]).reshape(1, 2, 1, 1) * np.ones((1, 2, 3, 3)))}, both([0])),
    ("alpha-hf-square", "minimise_alpha_hf",
     {"input": image(np.concatenate([np.full((1, 1, 2, 2), 9.0), np.array(SQUARE) * -2], axis=1))},
     {"torch": [1.5], "tf": [10 / 3]}),
    ("var-half-and-half", "minimise_var", {"input": image(np.array([0, 1] * 8).reshape(1, 4, 2, 2))}, both([0.25])),
    ("var-three-axes", "minimise_var", {"input": scores(np.array([0, 1] * 4).reshape(1, 2, 4))}, both([0.25])),
    ("var-shifted", "minimise_var",
     {"input": image(np.array([0, 1] * 8).reshape(1, 4, 2, 2) + 100)}, both([0.25])),
    ("var-random", "minimise_var", {"input": image(VAR_BATCH)}, both(list(VAR_BATCH.var(axis=(1, 2, 3))))),
]


# PyTorch warns when its sample statistic divides by N - 1 = 0.
@pytest.mark.filterwarnings("ignore:.*degrees of freedom:UserWarning")
@TWINS
@pytest.mark.parametrize("name,kwargs,expected", [c[1:] for c in VALUES], ids=[c[0] for c in VALUES])
def test_values(twin, name, kwargs, expected):
    close(twin.call(name, kwargs), expected[twin.key])


@TWINS
def test_diversity_rewards_samples_for_differing(twin):
    rng = np.random.default_rng(0)
    batch = rng.random((3, 2, 4, 4))
    loss = values(twin.call("maximise_diversity", {"input": image(batch)}))
    assert np.ptp(loss) == 0 and loss[0] < 0
    close(twin.call("maximise_diversity", {"input": image(batch[::-1])}), loss)
    close(twin.call("maximise_diversity", {"input": image(np.stack([batch[0]] * 3))}), [0, 0, 0])
    # Pushing one sample further from the others lowers everyone's loss.
    apart = batch.copy()
    apart[2] = 1 - batch[0]
    assert values(twin.call("maximise_diversity", {"input": image(apart)}))[0] < loss[0]


# ------------------------------------------------ differentiability

B, C, H, W, K = 2, 2, 3, 3, 4
RNG = np.random.default_rng(7)
BATCH = {
    "input": RNG.normal(size=(B, C, H, W)),
    "orig_input": RNG.normal(size=(B, C, H, W)),
    "logits": RNG.normal(size=(B, K)) * 3,
    "target_mask": np.eye(K)[[1, 3]],
    "orig_logits": RNG.normal(size=(B, K)),
    "alpha_mask": (RNG.random((1, 1, H, W)) > 0.5).astype(float),
}
KINDS = {"input": "image", "orig_input": "image", "alpha_mask": "image"}


def protocol_kwargs(twin, data=BATCH):
    return {k: twin.tensor(KINDS.get(k, "scores"), v) for k, v in data.items()}


def gradient(twin, name, wrt):
    kwargs = protocol_kwargs(twin)
    kwargs[wrt] = leaf = twin.variable(KINDS.get(wrt, "scores"), BATCH[wrt])
    fn = getattr(twin.mod, name)
    if twin.channels_last:
        with tf.GradientTape() as tape:
            loss = fn(**kwargs)
        grad = tape.gradient(loss, leaf)
    else:
        loss = fn(**kwargs)
        (grad,) = torch.autograd.grad(loss.sum(), leaf)
    return loss, grad


@TWINS
@pytest.mark.parametrize("name", NAMES)
def test_loss_per_sample_with_finite_gradient(twin, name):
    wrt = "logits" if "logits" in PARAMS[name] else "input"
    loss, grad = gradient(twin, name, wrt)
    assert tuple(loss.shape) == (B,)
    assert grad is not None and np.isfinite(values(grad)).all()
    assert np.isfinite(values(loss)).all()


@TWINS
def test_normalised_zero_row_has_finite_gradient(twin):
    logits = twin.variable("scores", [[0, 0, 0], [1, 2, 3]])
    mask = twin.tensor("scores", [[1, 0, 0], [1, 0, 0]])
    if twin.channels_last:
        with tf.GradientTape() as tape:
            loss = twin.mod.normalised_objective(logits, mask)
        grad = tape.gradient(loss, logits)
    else:
        loss = twin.mod.normalised_objective(logits, mask)
        (grad,) = torch.autograd.grad(loss.sum(), logits)
    close(loss, [0, 0])
    assert np.isfinite(values(grad)).all()


# ------------------------------------------------ the twins agree

# pt / tf on the same data: 1 where the steps are the same, else the ratio of
# the sample to the population statistic.
N_ALPHA = (H + 2) * (W + 2)
RATIO = dict.fromkeys(NAMES, 1.0)
RATIO.update(
    minimise_logit_variance=K / (K - 1),
    minimise_prob_variance=K / (K - 1),
    contrast_alpha_objective=math.sqrt(N_ALPHA / (N_ALPHA - 1)),
)


@pytest.mark.parametrize("name", NAMES)
def test_twins_agree(name):
    # A constant frame around each image makes the two border rules of the
    # high-frequency measures pair the same pixels.
    data = dict(BATCH)
    for key in ("input", "orig_input"):
        data[key] = np.pad(BATCH[key], ((0, 0), (0, 0), (1, 1), (1, 1)), constant_values=0.5)
    data["alpha_mask"] = np.pad(BATCH["alpha_mask"], ((0, 0), (0, 0), (1, 1), (1, 1)))
    pt = getattr(objectives, name)(**protocol_kwargs(PT, data))
    tf_ = getattr(tfobjectives, name)(**protocol_kwargs(TF, data))
    close(pt, values(tf_) * RATIO[name])


# ------------------------------------------------ calling protocol


def named_only(name, kwargs):
    return {k: kwargs[k] for k in PARAMS[name]}


@TWINS
@pytest.mark.parametrize("name", NAMES)
def test_protocol_keywords_and_extras_change_nothing(twin, name):
    kwargs = protocol_kwargs(twin)
    fn = getattr(twin.mod, name)
    alone = values(fn(**named_only(name, kwargs)))
    close(fn(**kwargs, step=3, target_mask_extra=None), alone)
    close(fn(*named_only(name, kwargs).values()), alone)


@TWINS
def test_positional_and_keyword_mixes(twin):
    logits, mask = twin.tensor("scores", [[2, 4, 6, 8]]), twin.tensor("scores", [[0, 1, 0, 0]])
    f = twin.mod.default_objective
    for loss in (f(logits, mask), f(logits, target_mask=mask), f(logits=logits, target_mask=mask)):
        close(loss, [-1])


@TWINS
@pytest.mark.parametrize(
    "name,args,kwargs,message",
    [
        ("default_objective", (1,), {"logits": 1, "target_mask": 1},
         r"default_objective\(\) got multiple values for argument 'logits'"),
        ("minimise_hf", (), {}, r"minimise_hf\(\) missing 1 required positional argument: 'input'"),
        ("minimise_diff", (1, 2, 3), {}, r"minimise_diff\(\) takes 2 positional arguments but 3 were given"),
        ("masked_alpha_objective", (), {"alpha_mask": 0},
         r"masked_alpha_objective\(\) missing 1 required positional argument: 'input'"),
    ],
    ids=["doubled", "missing", "surplus", "missing-first"],
)
def test_argument_errors(twin, name, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        getattr(twin.mod, name)(*args, **kwargs)


@TWINS
def test_masked_alpha_needs_a_mask(twin):
    with pytest.raises(TypeError, match="unsupported operand"):
        twin.call("masked_alpha_objective", {"input": image(ALPHA), "alpha_mask": None})


@TWINS
def test_module_order_and_text_form(twin):
    defined = [n for n in vars(twin.mod) if n in PARAMS]
    assert defined == NAMES
    for name in NAMES:
        text = str(getattr(twin.mod, name))
        assert text.startswith(f"<function {name} at 0x") and text.split(" ")[1] == name
        assert repr(getattr(twin.mod, name)) == text


def star(module):
    ns = {}
    exec(f"from {module} import *", ns)
    return {k: v for k, v in ns.items() if k != "__builtins__"}


def test_star_imports():
    tf_names = star("tavrin.tfobjectives")
    assert set(tf_names) == {"tf", "normalise_each", *NAMES}
    assert tf_names["tf"] is tf
    from tavrin import tftransforms, transforms

    assert tf_names["normalise_each"] is tftransforms.normalise_each
    pt_names = star("tavrin.objectives")
    utils_public = {k for k in vars(tavrin.utils) if not k.startswith("_")}
    assert set(pt_names) == {"normalise_each", *NAMES} | utils_public
    assert pt_names["torch"] is torch and pt_names["normalise_each"] is transforms.normalise_each


@TWINS
def test_rebinding_a_module_name_takes_effect_at_the_next_call(twin, monkeypatch):
    kwargs = protocol_kwargs(twin)
    monkeypatch.setattr(twin.mod, "minimise_hf", lambda x: ("hf of", tuple(x.shape)))
    plane = (B, H, W, 1) if twin.channels_last else (B, 1, H, W)
    assert twin.mod.minimise_alpha_hf(**kwargs) == ("hf of", plane)
    monkeypatch.setattr(twin.mod, "normalise_each", lambda x: x * 0 + 1)
    close(twin.mod.normalised_objective(**kwargs), -values(kwargs["target_mask"]).sum(-1) / K / K)


# Which objectives name the framework module; the others must run without it.
WITHOUT_FRAMEWORK = {
    "torch": {"default_objective", "normalised_objective", "maximise_diversity", "minimise_var"},
    "tf": set(),
}


@TWINS
@pytest.mark.parametrize("name", NAMES)
def test_missing_framework_module(twin, name, monkeypatch):
    kwargs = protocol_kwargs(twin)
    module = "tf" if twin.channels_last else "torch"
    monkeypatch.delattr(twin.mod, module)
    fn = getattr(twin.mod, name)
    if name in WITHOUT_FRAMEWORK[twin.key]:
        assert tuple(fn(**kwargs).shape) == (B,)
    else:
        with pytest.raises(NameError, match=f"name '{module}' is not defined"):
            fn(**kwargs)


class Recorder:
    """Logits that note every row read and reduction made on them."""

    def __init__(self, rows, log):
        self.rows, self.log = rows, log

    def __getitem__(self, i):
        self.log.append(("row", i))
        return RecordedRow(self.rows[i], i, self.log)


class RecordedRow:
    def __init__(self, values, i, log):
        self.values, self.i, self.log = values, i, log

    def max(self):
        self.log.append(("max", self.i))
        return torch.tensor(float(max(self.values)))

    def min(self):
        self.log.append(("min", self.i))
        return torch.tensor(float(min(self.values)))


def test_range_takes_the_maximum_before_the_minimum():
    log = []
    loss = objectives.minimise_logit_range(torch.zeros(2, 1), Recorder([[0, 1, 2], [5, 5, 9]], log))
    assert loss.tolist() == [2, 4]
    assert log == [("row", 0), ("max", 0), ("row", 0), ("min", 0), ("row", 1), ("max", 1), ("row", 1), ("min", 1)]


@pytest.mark.parametrize(
    "module,flat,error",
    [(objectives, torch.zeros(3), IndexError), (tfobjectives, tf.zeros([3]), (ValueError, tf.errors.InvalidArgumentError))],
    ids=["torch", "tf"],
)
def test_masked_alpha_slices_the_plane_before_it_reads_the_mask(module, flat, error):
    # The framework's indexing error, not the arithmetic on a missing mask.
    with pytest.raises(error):
        module.masked_alpha_objective(flat, None)


def test_tf_high_frequency_means_run_over_axes_one_to_three():
    x = tf.random.uniform([2, 3, 3, 2, 2])
    assert tuple(tfobjectives.minimise_hf(x).shape) == (2, 2)


# ------------------------------------------------ whole batches against the step-by-step definitions


def reference(twin, name, x, logits=None):
    """The objective as its steps read: row by row, pair by pair, with full-size shifted copies."""
    pt = not twin.channels_last
    mean_all = (lambda t: t.mean()) if pt else tf.reduce_mean
    stack = torch.stack if pt else tf.stack
    if name == "maximise_diversity":
        nt = twin.mod.normalise_each(x)
        b = int(x.shape[0])
        diff_sum = sum(mean_all(abs(nt[i] - nt[j])) for i in range(b) for j in range(i + 1, b))
        pairs = b * (b - 1) // 2
        return -(stack([diff_sum] * b) / pairs**2)
    if name == "minimise_hf":
        if pt:
            sx, sy, sz = (x.clone().detach() for _ in range(3))
            sx[:, :, :-1, :] = x[:, :, 1:, :]
            sy[:, :, :, :-1] = x[:, :, :, 1:]
            sz[:, :, :-1, :-1] = x[:, :, 1:, 1:]
            return sum((x - s).abs().mean(dim=(1, 2, 3)) for s in (sx, sy, sz)) / 3
        sx = tf.concat([x[:, 1:], x[:, :1]], axis=1)
        sy = tf.concat([x[:, :, 1:], x[:, :, :1]], axis=2)
        sd = tf.concat([sx[:, :, 1:], sx[:, :, :1]], axis=2)
        return sum(tf.reduce_mean(tf.abs(x - s), axis=[1, 2, 3]) for s in (sx, sy, sd)) / 3
    source = logits
    if "prob" in name:
        source = torch.softmax(logits, dim=-1) if pt else tf.nn.softmax(logits, axis=-1)
    rows = [source[i] for i in range(int(x.shape[0]))]
    if "variance" in name:
        return stack([r.var() if pt else tf.math.reduce_variance(r) for r in rows])
    return stack([r.max() - r.min() if pt else tf.reduce_max(r) - tf.reduce_min(r) for r in rows])


def loss_and_gradient(twin, fn, leaf):
    if twin.channels_last:
        with tf.GradientTape() as tape:
            loss = fn()
        return values(loss), values(tape.gradient(loss, leaf))
    loss = fn()
    (grad,) = torch.autograd.grad(loss.sum(), leaf)
    return values(loss), values(grad)


def with_ties(rng, shape):
    """Random values with repeats: a duplicated sample, a duplicated row and
    equal values within samples, where the gradient rules matter."""
    a = rng.normal(size=shape).round(1)
    a[1] = a[0]
    a[:, :, 0] = a[:, :, 1]
    return a


BIG = {"image": (7, 3, 6, 5), "scores": (9, 6)}  # more logit rows than samples


@TWINS
@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("name", ["minimise_logit_variance", "minimise_prob_variance", "minimise_prob_range",
                                  "minimise_logit_range", "maximise_diversity", "minimise_hf"])
def test_whole_batch_matches_the_steps(twin, name, dtype):
    rng = np.random.default_rng(3)
    reads_logits = "logits" in PARAMS[name]
    kind = "scores" if reads_logits else "image"
    data = with_ties(rng, BIG[kind]) if kind == "image" else rng.normal(size=BIG[kind]).round(1)
    if reads_logits:
        data[2] = data[3]  # a tied row; also ties in the maximum and minimum below
        data[4, :3] = data[4].max()
    leaf = twin.variable(kind, data)
    if not twin.channels_last:
        leaf = leaf.detach().to(getattr(torch, dtype)).requires_grad_()
    else:
        leaf = tf.Variable(tf.cast(leaf, dtype))
    x = leaf if not reads_logits else twin.tensor("image", np.zeros(BIG["image"]))
    fn = getattr(twin.mod, name)
    args = (x, leaf) if reads_logits else (leaf,)
    got, got_grad = loss_and_gradient(twin, lambda: fn(*args), leaf)
    want, want_grad = loss_and_gradient(twin, lambda: reference(twin, name, *args), leaf)
    assert got.dtype == np.dtype(dtype) and got.shape == (BIG["image"][0],)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(got_grad, want_grad, rtol=1e-5, atol=1e-6)


@TWINS
def test_identical_samples_get_no_diversity_gradient(twin):
    leaf = twin.variable("image", np.stack([np.random.default_rng(1).random((2, 4, 4))] * 4))
    loss, grad = loss_and_gradient(twin, lambda: twin.mod.maximise_diversity(leaf), leaf)
    close(loss, [0] * 4)
    assert not grad.any()


@TWINS
@pytest.mark.parametrize("name", ["minimise_logit_variance", "minimise_prob_variance", "minimise_prob_range",
                                  "minimise_logit_range"])
def test_scores_shorter_than_the_batch_fail_on_the_missing_row(twin, name):
    error = IndexError if not twin.channels_last else tf.errors.InvalidArgumentError
    with pytest.raises(error):
        twin.call(name, {"input": image(np.zeros((3, 1, 2, 2))), "logits": scores(np.ones((2, 4)))})


def test_half_precision_diversity_goes_pair_by_pair():
    # No half-precision distance matrix on the CPU: the pairs are summed one by one.
    x = torch.tensor(np.random.default_rng(4).random((3, 1, 2, 2)), dtype=torch.float16)
    loss = objectives.maximise_diversity(x)
    assert loss.dtype == torch.float16
    want = values(reference(PT, "maximise_diversity", x.float()))
    np.testing.assert_allclose(values(loss.float()), want, rtol=1e-2)
