"""tavrin.generation and tavrin.tfgeneration: the prototype generator on both frameworks."""
import json
import os
import warnings
from types import SimpleNamespace

import keras
import numpy as np
import pytest
import tensorflow as tf
import torch
from PIL import Image

from conftest import wandb_exit_codes
from tavrin import generation, objectives, tfgeneration, tfobjectives, tftransforms, transforms

B, C, S, K = 2, 3, 4, 5  # batch rows, colour channels, image side, classes
TARGETS = [1, 3]  # each row's target class


class Recorder:
    """A stand-in run logger that records the calls the generator makes."""

    def __init__(self):
        self.calls = []

    def update(self, *args):
        self.calls.append(("update", args))

    def step_log(self, step, logits, probs, losses):
        self.calls.append(("step_log", step, logits, probs, losses))

    def verbose_log(self, step, logits, probs, losses, transformed_input, post_proc, collapsed, orig_logits,
                    final=False):
        self.calls.append(("verbose_log", step, logits, probs, losses, transformed_input, post_proc, collapsed,
                           orig_logits, final))

    def schedule(self):
        """(method, step[, final]) of every logging call, in order."""
        return [c[:2] + ((c[-1],) if c[0] == "verbose_log" else ()) for c in self.calls if c[0] != "update"]

    def final(self):
        (call,) = [c for c in self.calls if c[0] == "verbose_log" and c[-1]]
        names = "step logits probs losses transformed post_proc collapsed orig_logits".split()
        return SimpleNamespace(**dict(zip(names, call[1:-1])))


class Twin:
    """One framework's generator, fed from NumPy batches laid out channels first."""

    def __init__(self, key, module, objectives_module, channels_last):
        self.key, self.gen, self.obj, self.channels_last = key, module, objectives_module, channels_last

    def layout(self, a):
        a = np.asarray(a, dtype=np.float32)
        return a.transpose(0, 2, 3, 1) if self.channels_last else a

    def channels_first(self, a):
        return np.asarray(a).transpose(0, 3, 1, 2) if self.channels_last else np.asarray(a)

    def model(self, channels=C, seed=0, classes=K):
        """A linear classifier over `channels` x S x S images."""
        if self.channels_last:
            keras.utils.set_random_seed(seed)
            return keras.Sequential([keras.Input((S, S, channels)), keras.layers.Flatten(), keras.layers.Dense(classes)])
        torch.manual_seed(seed)
        return torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(channels * S * S, classes))

    def counted(self, change=None, classes=K):
        """A classifier that counts its calls and passes its outputs through `change`."""
        inner, change = self.model(classes=classes), change or (lambda out: out)
        if self.channels_last:
            class Counted:
                trainable, calls = True, 0

                def __call__(self, x):
                    self.calls += 1
                    return change(inner(x))
            return Counted()

        class CountedModule(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.inner, self.calls = inner, 0

            def forward(self, x):
                self.calls += 1
                return change(self.inner(x))
        return CountedModule()

    def light_model(self):
        """A classifier of 1 x 1 x 1 images with little per-call overhead (no Keras layers)."""
        if self.channels_last:
            class Light:
                trainable = True
                w = tf.constant(np.linspace(-1, 1, K, dtype=np.float32)[None])

                def __call__(self, x):
                    return tf.reshape(x, (-1, 1)) * self.w
            return Light()
        torch.manual_seed(0)
        return torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(1, K))

    def light_optimiser(self):
        """Plain gradient descent with little per-step overhead."""
        if self.channels_last:
            class Plain:
                def __init__(self, learning_rate):
                    self.rate = learning_rate

                def apply_gradients(self, pairs):
                    for grad, variable in pairs:
                        variable.assign_sub(grad * self.rate)
            return Plain
        return torch.optim.SGD

    def forward(self, model, batch_first):
        """The model's logits on a channels-first NumPy batch."""
        x = self.layout(batch_first)
        with torch.no_grad():
            out = model(tf.constant(x) if self.channels_last else torch.tensor(x))
        return np.asarray(out)

    def weights(self, model):
        if self.channels_last:
            return [w.numpy().copy() for w in model.weights]
        return [p.detach().clone().numpy() for p in model.parameters()]

    def colour(self):
        """A transform keeping the colour planes and scaling them by the alpha plane."""
        if self.channels_last:
            return lambda x: x[:, :, :, :-1] * x[:, :, :, -1:]
        return lambda x: x[:, :-1] * x[:, -1:]

    def spy_optimiser(self, seen):
        """An Adam class that records its arguments and the shape of what it optimises."""
        if self.channels_last:
            class Spy(tf.optimizers.Adam):
                def __init__(self, **kwargs):
                    seen.append(((), kwargs))
                    super().__init__(**kwargs)

                def apply_gradients(self, pairs):
                    pairs = list(pairs)
                    seen.append(("shape", tuple(pairs[0][1].shape)))
                    return super().apply_gradients(pairs)
        else:
            class Spy(torch.optim.Adam):
                def __init__(self, params, **kwargs):
                    seen.append(((len(params),), kwargs))
                    seen.append(("shape", tuple(params[0].shape)))
                    super().__init__(params, **kwargs)
        return Spy


PT = Twin("torch", generation, objectives, False)
TF = Twin("tf", tfgeneration, tfobjectives, True)
TWINS = pytest.mark.parametrize("twin", [PT, TF], ids=lambda t: t.key)


def host(t):
    return np.asarray(t.detach() if hasattr(t, "detach") else t)


def config(**overrides):
    """The settings the generator reads, with the defaults of a run."""
    values = dict(device=None, use_alpha=False, alpha_only=False, lr=0.005, isolation_lr=0.05, max_steps=3,
                  logit_scale=1, log_freq=100, verbose=1)
    values.update(overrides)
    return SimpleNamespace(**values)


def start_batch(channels=C, seed=0):
    return np.random.default_rng(seed).random((B, channels, S, S)).astype(np.float32)


def target_mask():
    mask = np.zeros((B, K))
    mask[range(B), TARGETS] = 1
    return mask


def run(twin, cfg, model=None, batch=None, **kwargs):
    """One generator call with a Recorder; returns (images channels first, logits, recorder)."""
    logger = kwargs.pop("logger", None) or Recorder()
    batch = start_batch() if batch is None else batch
    model = model or twin.model(batch.shape[1])
    images, logits, returned = twin.gen.generator(cfg, model, target_mask(), twin.layout(batch), logger=logger,
                                                  **kwargs)
    assert returned is logger
    return twin.channels_first(images), logits, logger


# ------------------------------------------------------------ logging schedule

# (max_steps, log_freq, verbose) -> the logging calls: ("verbose_log", step, final) or ("step_log", step)
SCHEDULES = [
    ((1, 100, 1), [("verbose_log", 0, True)]),
    ((1, 100, 2), [("step_log", 0), ("verbose_log", 0, True)]),
    ((5, 1, 2), [("verbose_log", i, False) for i in range(4)] + [("step_log", 4), ("verbose_log", 4, True)]),
    ((10, 3, 1), [("verbose_log", i, False) for i in (0, 3, 6)] + [("verbose_log", 9, True)]),
    ((7, 3, 2), [("verbose_log", 0, False), ("step_log", 1), ("step_log", 2), ("verbose_log", 3, False),
                 ("step_log", 4), ("step_log", 5), ("step_log", 6), ("verbose_log", 6, True)]),
    ((1000, 100, 1), [("verbose_log", i, False) for i in range(0, 1000, 100)] + [("verbose_log", 999, True)]),
]


@TWINS
@pytest.mark.parametrize("settings,expected", SCHEDULES, ids=["-".join(map(str, s)) for s, _ in SCHEDULES])
def test_logging_schedule(twin, settings, expected):
    max_steps, log_freq, verbose = settings
    batch = start_batch(channels=1)[:, :, :1, :1]
    _, _, rec = run(twin, config(max_steps=max_steps, log_freq=log_freq, verbose=verbose),
                    model=twin.light_model(), batch=batch, optim=twin.light_optimiser())
    assert rec.calls[0][0] == "update"
    assert rec.schedule() == expected
    # Steps are plain integers, every array a host array of the right shape.
    for call in rec.calls[1:]:
        assert type(call[1]) is int
        arrays = call[2:-1] if call[0] == "verbose_log" else call[2:]
        assert all(type(a) is np.ndarray for a in arrays)
        assert arrays[0].shape == arrays[1].shape == (B, K) and arrays[2].shape == (1, B)




# ------------------------------------------------------------ optimisation


@TWINS
def test_default_objective_raises_every_rows_target_logit(twin):
    batch = start_batch()
    _, logits, rec = run(twin, config(max_steps=30, lr=0.05), batch=batch)
    start = rec.final().orig_logits
    np.testing.assert_allclose(start, twin.forward(twin.model(), batch), rtol=1e-5, atol=1e-6)
    rows = np.arange(B)
    assert (logits[rows, TARGETS] > start[rows, TARGETS] + 0.5).all()


# (use_alpha, alpha_only) -> the model's first (starting-logits) input has the colour planes only
@TWINS
@pytest.mark.parametrize("use_alpha,alpha_only,colour_only", [
    (False, False, False), (True, False, True), (False, True, True), (True, True, True)])
def test_starting_logits_come_from_the_colour_planes_with_an_alpha_plane(twin, use_alpha, alpha_only, colour_only):
    batch = start_batch(channels=C + 1)
    model = twin.model(C if colour_only else C + 1)
    shown = [twin.colour()] if colour_only else [lambda x: x]
    _, _, rec = run(twin, config(max_steps=1, use_alpha=use_alpha, alpha_only=alpha_only), model=model,
                    batch=batch, transforms=shown)
    expected = twin.forward(model, batch[:, :C] if colour_only else batch)
    np.testing.assert_allclose(rec.final().orig_logits, expected, rtol=1e-5, atol=1e-6)


@TWINS
def test_alpha_only_optimises_the_alpha_plane_alone(twin):
    batch = start_batch(channels=C + 1)
    seen = []
    images, _, rec = run(twin, config(max_steps=5, lr=0.1, alpha_only=True, use_alpha=True), model=twin.model(C),
                         batch=batch, transforms=[twin.colour()], optim=twin.spy_optimiser(seen))
    assert ("shape", (B, 1, S, S) if not twin.channels_last else (B, S, S, 1)) in seen
    assert images.shape == batch.shape
    np.testing.assert_array_equal(images[:, :C], batch[:, :C])
    assert np.abs(images[:, C:] - batch[:, C:]).max() > 0.05
    for call in rec.calls[1:]:  # every logged input keeps the starting colour planes
        np.testing.assert_array_equal(twin.channels_first(call[6])[:, :C], batch[:, :C])


# type -> which learning rate the optimiser is given
@TWINS
@pytest.mark.parametrize("kind,rate", [("prototype", "lr"), ("baseline", "lr"), ("isolation", "isolation_lr"),
                                       ("saliency", "isolation_lr"), ("feature_isolation", "isolation_lr"),
                                       (None, "isolation_lr"), ("my own kind", "isolation_lr")])
def test_learning_rate_follows_the_run_kind(twin, kind, rate):
    seen = []
    cfg = config(max_steps=1, lr=0.125, isolation_lr=0.25)
    run(twin, cfg, type=kind, optim=twin.spy_optimiser(seen))
    key = "learning_rate" if twin.channels_last else "lr"
    args, kwargs = seen[0]
    assert kwargs == {key: getattr(cfg, rate)} and args == (() if twin.channels_last else (1,))


def constant_loss(value):
    """An objective whose every row loses `value`, still tied to the logits."""
    return lambda logits, **kwargs: logits[:, 0] * 0 + value


# loss -> the step the run ends on (a baseline stops before the update when the loss is below 0.01)
@TWINS
@pytest.mark.parametrize("loss,last", [(0.005, 0), (0.01, 3)], ids=["below", "equal"])
def test_baseline_stops_early_below_the_threshold(twin, loss, last):
    batch = start_batch()
    images, _, rec = run(twin, config(max_steps=4, log_freq=100), batch=batch, type="baseline",
                         objectives=[constant_loss(loss)])
    assert rec.schedule() == [("verbose_log", 0, False), ("verbose_log", last, True)]
    if last == 0:
        np.testing.assert_array_equal(images, batch)


@TWINS
def test_objective_protocol_weights_and_clamp(twin):
    received = []

    def spy(**kwargs):
        received.append(kwargs)
        return kwargs["logits"][:, 0] * 0 + 1

    batch = start_batch()
    model = twin.model()
    objs = [twin.obj.default_objective, spy, twin.obj.prob_objective]
    _, _, rec = run(twin, config(max_steps=1, logit_scale=2), model=model, batch=batch, objectives=objs,
                    objective_weights=[2, 0, 3], logit_clamp=True, alpha_mask="mask")
    (kw,) = received
    assert list(kw) == ["input", "orig_input", "orig_logits", "logits", "target_mask", "alpha_mask"]
    assert kw["orig_input"] is None and kw["alpha_mask"] == "mask"
    start = twin.forward(model, batch)
    np.testing.assert_allclose(host(kw["target_mask"]), target_mask())
    # Scaled logits clamped at the unscaled starting ones; the probabilities come from before the clamp.
    final = rec.final()
    np.testing.assert_allclose(final.logits, np.minimum(2 * start, start), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(host(kw["logits"]), final.logits, rtol=1e-6)
    softmax = np.exp(2 * start) / np.exp(2 * start).sum(-1, keepdims=True)
    np.testing.assert_allclose(final.probs, softmax, rtol=1e-5, atol=1e-6)
    clamped = final.logits
    default = -(clamped * target_mask()).mean(-1)
    prob = -(np.exp(clamped) / np.exp(clamped).sum(-1, keepdims=True) * target_mask()).sum(-1)
    np.testing.assert_allclose(final.losses, [2 * default, [0, 0], 3 * prob], rtol=1e-5, atol=1e-6)


@TWINS
def test_start_batch_reaches_objectives_only_with_minimise_diff(twin):
    received = []

    def spy(**kwargs):
        received.append(kwargs["orig_input"])
        return kwargs["logits"][:, 0] * 0

    batch = start_batch()
    run(twin, config(max_steps=2), batch=batch, objectives=[spy, twin.obj.minimise_diff])
    assert len(received) == 2
    for orig in received:
        np.testing.assert_array_equal(twin.channels_first(host(orig)), batch)


@TWINS
@pytest.mark.parametrize("verbose,final_is_start", [(1, False), (2, True)])
def test_saliency_runs_log_the_starting_logits(twin, verbose, final_is_start):
    _, logits, rec = run(twin, config(max_steps=3, log_freq=2, verbose=verbose, lr=0.5), type="saliency")
    start = rec.final().orig_logits
    logged = [c for c in rec.calls if c[0] == "verbose_log" and not c[-1]]
    assert [c[1] for c in logged] == [0] and np.array_equal(logged[0][2], start)
    assert np.array_equal(logits, start) == final_is_start == np.array_equal(rec.final().logits, start)


# ------------------------------------------------------------ the caller's objects


@TWINS
@pytest.mark.parametrize("kind", ["array", "tensor"])
def test_callers_batch_and_model_are_left_unchanged(twin, kind):
    batch = start_batch()
    given = twin.layout(batch)
    if kind == "tensor":
        given = tf.Variable(given) if twin.channels_last else torch.tensor(given)
    model = twin.model()
    before = twin.weights(model)
    twin.gen.generator(config(max_steps=3, lr=0.5), model, target_mask(), given, logger=Recorder())
    np.testing.assert_array_equal(np.asarray(given), twin.layout(batch))
    for w, w0 in zip(twin.weights(model), before):
        np.testing.assert_array_equal(w, w0)
    if twin.channels_last:
        assert model.trainable is False
    else:
        assert all(p.grad is None for p in model.parameters())


def test_torch_starting_forward_records_no_graph():
    recording = []

    class Watched(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.inner = PT.model()

        def forward(self, x):
            recording.append(torch.is_grad_enabled())
            return self.inner(x)

    run(PT, config(max_steps=2), model=Watched())
    assert recording == [False, True, True]


def test_keras_model_stays_frozen_after_a_failed_run():
    model = TF.model()

    def broken(logits):  # lacks the other keywords
        return logits

    with pytest.raises(TypeError):
        TF.gen.generator(config(), model, target_mask(), TF.layout(start_batch()), objectives=[broken],
                         logger=Recorder())
    assert model.trainable is False


# ------------------------------------------------------------ module set-up and binding


def test_default_objects():
    pt, tfd = generation.generator.__defaults__, tfgeneration.generator.__defaults__
    for d, obj in ((pt, objectives), (tfd, tfobjectives)):
        assert len(d) == 10 and d[1] is d[5] is d[7] is d[9] is None and d[6] == "prototype" and d[8] is False
        assert d[0] == [obj.default_objective] and d[0][0] is obj.default_objective
        assert d[2] is not d[3] and len(d[2]) == len(d[3]) == 1
    assert all(type(t[0]) is torch.nn.Identity for t in pt[2:4]) and pt[2][0] is not pt[3][0]
    assert pt[4] is torch.optim.Adam
    assert tfd[2][0] is tfd[3][0] is tf.identity and tfd[4] is tf.optimizers.Adam
    assert generation.generator.__kwdefaults__ is None is tfgeneration.generator.__kwdefaults__
    assert generation.compose is transforms.compose and tfgeneration.compose is tftransforms.compose
    assert generation.torch is torch and tfgeneration.tf is tf and tfgeneration.np is np


@TWINS
def test_default_lists_are_shared_by_later_calls(twin, monkeypatch):
    called = []

    def extra(logits, **kwargs):
        called.append(True)
        return logits[:, 0] * 0

    defaults = twin.gen.generator.__defaults__
    defaults[0].append(extra)
    try:
        _, _, rec = run(twin, config(max_steps=1))
    finally:
        defaults[0].pop()
    assert called == [True]
    update = rec.calls[0][1]
    assert update[2] is defaults[0] and update[3] is defaults[2]
    # A rebinding of default_objective leaves the built default list alone.
    monkeypatch.setattr(twin.gen, "default_objective", extra, raising=True)
    assert defaults[0] == [twin.obj.default_objective]


@TWINS
def test_module_names_are_looked_up_at_each_call(twin, monkeypatch):
    seen = []

    class Built(Recorder):
        def __init__(self, *args):
            super().__init__()
            seen.append(("Logger", args))

    real_compose = twin.gen.compose
    monkeypatch.setattr(twin.gen, "Logger", Built)
    monkeypatch.setattr(twin.gen, "tqdm", lambda steps: seen.append(("tqdm", steps)) or steps)
    monkeypatch.setattr(twin.gen, "compose", lambda fs: seen.append(("compose", fs)) or real_compose(fs))
    cfg, mask, shown = config(max_steps=2), target_mask(), [lambda x: x]
    _, _, logger = twin.gen.generator(cfg, twin.model(), mask, twin.layout(start_batch()), transforms=shown)
    assert type(logger) is Built
    kind, args = seen[0]
    assert kind == "Logger" and args[0] is cfg and args[1] is mask and args[3] is shown
    assert args[2] is twin.gen.generator.__defaults__[0] and args[4:] == (None, "prototype")
    assert ("tqdm", range(2)) in seen
    assert [s[1] for s in seen if s[0] == "compose"] == [twin.gen.generator.__defaults__[3], shown]


ARGS = (1, 2, 3, 4)
BINDING = [
    ("three", ARGS[:3], {}, "generator() takes at least 4 positional arguments (3 given)"),
    ("fifteen", tuple(range(15)), {}, "generator() takes at most 14 positional arguments (15 given)"),
    ("missing-by-keyword", (1, 2), {"input": 4}, "generator() takes at least 4 positional arguments (2 given)"),
    ("missing-first-required", (), {"model": 2}, "generator() takes at least 4 positional arguments (0 given)"),
    ("missing-before-unknown", (1, 2, 3), {"bogus": 1},
     "generator() takes at least 4 positional arguments (3 given)"),
    ("unknown", ARGS, {"bogus": 1}, "generator() got an unexpected keyword argument 'bogus'"),
    ("twice", ARGS, {"model": 2}, "generator() got multiple values for keyword argument 'model'"),
    ("not-text", ARGS, {1: 2}, "generator() keywords must be strings"),
]


@TWINS
@pytest.mark.parametrize("args,kwargs,message", [b[1:] for b in BINDING], ids=[b[0] for b in BINDING])
def test_binding_errors_build_no_logger(twin, monkeypatch, args, kwargs, message):
    built = []
    monkeypatch.setattr(twin.gen, "Logger", lambda *a: built.append(a))
    with pytest.raises(TypeError) as info:
        twin.gen.generator(*args, **kwargs)
    assert str(info.value) == message and built == []


# ------------------------------------------------------------ with the run logger


@TWINS
def test_prototype_then_isolation_fill_the_results_table(twin, workdir):
    from tavrin.runlog import Logger
    from tavrin.settings import Config

    labels = [f"class{i}" for i in range(K)]
    user = {"tavrin_api_key": "key", "tavrin_logging": False, "use_alpha": False, "max_steps": 3, "log_freq": 2}
    cfg = Config("generation", None, labels, TARGETS, None, user_config=user,
                 mode="tf" if twin.channels_last else "pt")
    model = twin.model()
    _, _, logger = twin.gen.generator(cfg, model, target_mask(), twin.layout(start_batch()))
    assert type(logger) is Logger and logger.transforms is twin.gen.generator.__defaults__[2]
    assert logger.objective_names == ["default_objective"]

    isolated = np.zeros((1, K))
    isolated[0, 2] = 1
    _, _, again = twin.gen.generator(cfg, model, isolated, twin.layout(start_batch(seed=1)[:1]),
                                     type="isolation", base_classes=[TARGETS[0]], logger=logger)
    assert again is logger
    columns, table = logger.get_table()
    assert columns == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    assert table.shape == (K * B, 6)
    # Rows run target by target, every class within each: the prototypes sit at
    # their own classes, the isolation image at class 2 of the first target.
    filled = {r: cell for r, cell in enumerate(table[:, -1]) if cell is not None}
    assert sorted(filled) == [TARGETS[0], 2, K + TARGETS[1]]
    assert all(os.path.isfile(path) for path in filled.values())
    assert len(set(filled.values())) == 3 and "isolation" in filled[2]


# ------------------------------------------------------------ refused before the run

LABELS = [f"class{i}" for i in range(K)]
LOGGER = "any logger or model call"
FIRST_CALL = "anything but the starting forward pass"


def settings_for(twin, targets, **user):
    """Settings holding the class list and the targets, without dashboard or W&B."""
    from tavrin.settings import Config

    user = {"tavrin_api_key": "key", "tavrin_logging": False, "use_alpha": False, "max_steps": 2, **user}
    return Config("refusals", None, LABELS, targets, None, user_config=user, mode="tf" if twin.channels_last else "pt")


def marks(*rows, columns=K):
    """A target mask whose row r holds 1 at the classes rows[r]."""
    mask = np.zeros((len(rows), columns))
    for r, classes in enumerate(rows):
        mask[r, list(classes)] = 1
    return mask


REFUSALS = [
    # id, what differs from a sound prototype run, exception, message, what it comes before.  Keys
    # besides the generator's own: targets (the settings'), mask, batch (rows), classes (the
    # model's), output (reshapes what the model returns).
    ("target-past-the-labels", {"targets": [1, K + 2]}, ValueError, "class index 7, outside 0 to 4", LOGGER),
    ("negative-target", {"targets": [-1, 3]}, ValueError, "class index -1, outside 0 to 4", LOGGER),
    ("no-targets", {"targets": []}, ValueError, "target_classes is empty", LOGGER),
    ("mask-rows-not-the-batch", {"type": "baseline", "mask": marks([1], [3], [2])}, ValueError,
     "target_mask has 3 rows but the input batch holds 2 images", LOGGER),
    ("mask-rows-not-the-targets", {"batch": 3, "mask": marks([1], [3], [2])}, ValueError,
     "target_mask has 3 rows but config.target_classes has 2 target groups", LOGGER),
    ("mask-columns-not-the-labels", {"mask": marks([1], [3], columns=K + 1)}, ValueError,
     "target_mask has 6 columns but config.class_list has 5 labels", LOGGER),
    ("mask-rows-swapped", {"mask": marks([3], [1])}, ValueError,
     r"target_mask row 0 marks classes \[3\] but config.target_class_ix\[0\] is 1", LOGGER),
    ("mask-row-starts-below-its-group", {"mask": marks([0, 1], [3])}, ValueError,
     r"row 0 marks classes \[0, 1\] but config.target_class_ix\[0\] is 1", LOGGER),
    ("group-listed-from-its-higher-class", {"targets": [[3, 1], [4, 0]], "mask": marks([1, 3], [0, 4])}, ValueError,
     r"row 0 marks classes \[1, 3\] but config.target_class_ix\[0\] is 3", LOGGER),
    ("mask-row-marks-nothing", {"mask": marks([1], [])}, ValueError, r"row 1 marks no class", LOGGER),
    ("mask-of-one-axis", {"mask": np.ones(K)}, ValueError, r"target_mask must be a 2-D array .* shape \(5,\)", LOGGER),
    ("base-class-past-the-labels", {"type": "isolation", "base_classes": [K]}, ValueError,
     "base_classes holds class index 5, outside 0 to 4", LOGGER),
    ("base-class-negative", {"type": "isolation", "base_classes": [-2]}, ValueError, "base_classes holds class index -2",
     LOGGER),
    ("base-class-not-an-index", {"type": "isolation", "base_classes": [1.0]}, TypeError,
     "base_classes must hold integer class indices; got 1.0", LOGGER),
    ("no-steps", {"max_steps": 0}, ValueError, "config.max_steps must be at least 1.*got 0", LOGGER),
    ("negative-steps", {"max_steps": -3}, ValueError, "config.max_steps must be at least 1.*got -3", LOGGER),
    ("model-returns-a-tuple", {"output": lambda out: (out, out)}, TypeError,
     r"must return a logits tensor of shape \(batch, classes\); it returned a tuple", FIRST_CALL),
    ("model-returns-a-dict", {"output": lambda out: {"logits": out}}, TypeError, "it returned a dict", FIRST_CALL),
    ("model-returns-one-axis", {"output": lambda out: out[:, 0]}, TypeError, r"it returned one of shape \(2,\)",
     FIRST_CALL),
    ("model-returns-one-row", {"output": lambda out: out[:1]}, ValueError, "1 rows of logits for a batch of 2",
     FIRST_CALL),
    ("model-scores-more-classes-than-labels", {"classes": K + 2}, ValueError,
     "scores for 7 classes but config.class_list has 5 labels", FIRST_CALL),
]


@TWINS
@pytest.mark.parametrize("change,exc,match,before", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_bad_input_is_refused_before_the_run(twin, workdir, change, exc, match, before):
    """Refused before a logger is built or the model is called; the model's own
    output at the starting forward pass, before any optimiser or step exists.
    Nothing is written either way."""
    change = dict(change)
    cfg = settings_for(twin, change.pop("targets", TARGETS), **({"max_steps": change.pop("max_steps")}
                                                                 if "max_steps" in change else {}))
    mask = change.pop("mask", target_mask())
    batch = np.random.default_rng(0).random((change.pop("batch", B), C, S, S)).astype(np.float32)
    model = twin.counted(change.pop("output", None), classes=change.pop("classes", K))
    optimisers = []
    with pytest.raises(exc, match=match):
        twin.gen.generator(cfg, model, mask, twin.layout(batch), optim=twin.spy_optimiser(optimisers), **change)
    assert [p for p in workdir.rglob("*") if p.is_file()] == [] and optimisers == []
    if before == LOGGER:
        assert model.calls == 0 and not (workdir / ".tavrin_files").exists()
    else:
        assert model.calls == 1


# settings' target groups, mask rows: each row starts with its group's first class
VALID_TARGETS = [
    ("groups-marked-whole", [[1, 3], [0, 4]], ([1, 3], [0, 4])),
    ("row-marks-more-than-its-group", [[1], [3]], ([1, 3], [3])),
    ("row-marks-less-than-its-group", [[1, 2], [3, 4]], ([1], [3])),
]


@TWINS
@pytest.mark.parametrize("targets,rows", [v[1:] for v in VALID_TARGETS], ids=[v[0] for v in VALID_TARGETS])
def test_a_mask_row_starting_with_its_groups_first_class_runs_and_its_image_lands_in_its_row(twin, workdir,
                                                                                              targets, rows):
    cfg = settings_for(twin, targets)
    _, logits, logger = twin.gen.generator(cfg, twin.model(), marks(*rows), twin.layout(start_batch()))
    assert logits.shape == (B, K) and logger.target_classes == [sorted(r) for r in rows]
    _, table = logger.get_table()
    filled = {r: cell for r, cell in enumerate(table[:, -1]) if cell is not None}
    # Row g * K + c holds target group g's image at its first class c.
    assert sorted(filled) == [g * K + group[0] for g, group in enumerate(targets)]
    assert all(f"prototype_1_{g}_" in filled[g * K + group[0]] for g, group in enumerate(targets))


@TWINS
@pytest.mark.parametrize("kind", [None, "my own kind"])
def test_any_other_run_kind_runs_as_an_isolation_under_its_own_name(twin, workdir, kind):
    """Every step runs (no early stop, even below the baseline's threshold) at
    config.isolation_lr, and the files and records carry the kind's text form."""
    cfg = settings_for(twin, TARGETS, lr=0.125, isolation_lr=0.25, max_steps=3, log_freq=100)
    seen = []
    _, logits, logger = twin.gen.generator(cfg, twin.model(), target_mask(), twin.layout(start_batch()),
                                           type=kind, objectives=[constant_loss(0.005)],
                                           optim=twin.spy_optimiser(seen))
    key = "learning_rate" if twin.channels_last else "lr"
    assert seen[0][1] == {key: 0.25}
    # The final call comes at the last step: a baseline would have stopped at step 0.
    names = sorted(p.name for p in (workdir / ".tavrin_files").iterdir())
    assert names == sorted(f"{kind}_{step}_{row}_class{t}.png" for step in (0, 2) for row, t in enumerate(TARGETS))
    assert logger.type is kind and logger.get_table() == (None, None)


@TWINS
def test_a_plain_function_as_the_model_is_refused_on_pytorch_and_runs_on_tensorflow(twin, workdir):
    """PyTorch moves the model to the device and sets it to eval(), which a
    function cannot take; TensorFlow takes any callable."""
    model = twin.counted()
    cfg = settings_for(twin, TARGETS)
    args = (cfg, lambda x: model(x), target_mask(), twin.layout(start_batch()))
    if twin is PT:
        with pytest.raises(TypeError, match=r"model must be a torch module \(torch.nn.Module\).*got a function"):
            twin.gen.generator(*args)
        assert model.calls == 0 and not (workdir / ".tavrin_files").exists()
    else:
        _, logits, _ = twin.gen.generator(*args)
        assert logits.shape == (B, K) and model.calls == cfg.max_steps + 1


# ------------------------------------------------------------ faults


class TfModel:
    """A callable the TensorFlow generator takes as its model."""

    trainable = True

    def __init__(self, forward):
        self.forward = forward

    def __call__(self, x):
        return self.forward(x)


class TorchModel(torch.nn.Module):
    def __init__(self, inner, forward):
        super().__init__()
        self.inner, self.call = inner, forward

    def forward(self, x):
        return self.call(x)


def faulty_model(twin, at_call, fault):
    """The twin's model, whose output from call `at_call` on goes through `fault`."""
    inner, calls = twin.model(), []

    def forward(x):
        calls.append(1)
        out = inner(x)
        return fault(twin, out) if len(calls) >= at_call else out

    return TfModel(forward) if twin.channels_last else TorchModel(inner, forward)


def broken(twin, out):
    raise RuntimeError("the model broke")


def nan_in_row_one(twin, out):
    shift = np.array([[0.0], [np.nan]], dtype=np.float32)
    return out + (tf.constant(shift) if twin.channels_last else torch.from_numpy(shift))


@TWINS
def test_rows_whose_logits_stop_being_finite_are_warned_of_once_per_call(twin):
    for _ in range(2):
        # Call 1 is the starting forward pass, call 3 the forward pass of step 1.
        with pytest.warns(RuntimeWarning) as warned:
            run(twin, config(max_steps=5, log_freq=1, verbose=2), model=faulty_model(twin, 3, nan_in_row_one))
        [warning] = [w for w in warned if "finite" in str(w.message)]
        assert "rows [1] at step 1" in str(warning.message)


def nan_everywhere(twin, out):
    return out * float("nan")


@TWINS
def test_images_gone_nan_are_written_with_the_one_warning_of_the_call(twin, workdir):
    """Logits gone NaN make NaN gradients and so NaN images; writing those
    images adds no NumPy warning of its own to the run's one warning."""
    cfg = settings_for(twin, TARGETS, max_steps=3, log_freq=1)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        images, _, _ = twin.gen.generator(cfg, faulty_model(twin, 2, nan_everywhere), target_mask(),
                                          twin.layout(start_batch()))
    assert np.isnan(images).all()
    assert [(w.category, "not finite" in str(w.message)) for w in warned] == [(RuntimeWarning, True)]
    pngs = sorted((workdir / ".tavrin_files").glob("prototype_2_*.png"))
    assert len(pngs) == B and all(np.asarray(Image.open(p)).max() == 0 for p in pngs)


def real_config(twin, project="generation", **user):
    from tavrin.settings import Config

    labels = [f"class{i}" for i in range(K)]
    user = {"tavrin_logging": True, "wandb_api_key": "w" * 40, "wandb_entity": None, "use_alpha": False,
            "max_steps": 3, "log_freq": 1, **user}
    return Config(project, None, labels, TARGETS, None, user_config=user, mode="tf" if twin.channels_last else "pt")


FAILED_CALLS = [
    ("model-raises-torch", PT, "generation", None, "RuntimeError: the model broke", [1]),
    ("model-raises-tf", TF, "generation", None, "RuntimeError: the model broke", [1]),
    ("files-unwritable", PT, "generation", ".tavrin_files/prototype_0_0_class1.png",
     "IsADirectoryError: [Errno 21] Is a directory: '.tavrin_files/prototype_0_0_class1.png'", [1]),
    ("wandb-refuses-the-project", PT, "bad/project", None, "wandb.errors.errors.UsageError: Invalid project name", []),
]


@pytest.mark.parametrize("twin, project, blocked, message, exit_codes", [f[1:] for f in FAILED_CALLS],
                         ids=[f[0] for f in FAILED_CALLS])
def test_a_failed_call_ends_the_job_and_run_of_its_own_logger(dashboard, wandb_offline, workdir, twin, project,
                                                              blocked, message, exit_codes):
    if blocked:
        os.makedirs(blocked)
    model = faulty_model(twin, 3 if blocked is None else 99, broken)
    with pytest.raises(Exception) as failure:
        twin.gen.generator(real_config(twin, project, tavrin_api_key=dashboard.key), model, target_mask(),
                           twin.layout(start_batch()))
    [job] = dashboard.jobs()
    end = json.loads((dashboard.job(job) / "end.json").read_text())
    assert end["error"] is True and end["error_message"].startswith(message)
    assert str(failure.value) in end["error_message"]
    assert wandb_exit_codes(wandb_offline) == exit_codes


def test_a_failed_call_leaves_the_callers_logger_to_the_caller(dashboard, wandb_offline, workdir):
    from tavrin.runlog import Logger

    cfg = real_config(PT, tavrin_api_key=dashboard.key)
    logger = Logger(cfg, target_mask(), [], [], None, "prototype")
    with pytest.raises(RuntimeError, match="the model broke"):
        generation.generator(cfg, faulty_model(PT, 3, broken), target_mask(), start_batch(), logger=logger)
    [job] = dashboard.jobs()
    assert not (dashboard.job(job) / "end.json").exists() and wandb_exit_codes(wandb_offline) == [None]
    logger.finish()
    assert json.loads((dashboard.job(job) / "end.json").read_text())["error"] is False


# ------------------------------------------------------------ what the final call files, checked first


@pytest.fixture
def prototype_logger(workdir):
    """A run logger holding the prototype table of a real run, made in a folder of its own."""
    def make(twin):
        (workdir / "prototypes").mkdir()
        os.chdir(workdir / "prototypes")
        try:
            _, _, logger = twin.gen.generator(settings_for(twin, TARGETS), twin.model(), target_mask(),
                                              twin.layout(start_batch()))
        finally:
            os.chdir(workdir)
        return logger
    return make


def fractions(*rows):
    return np.array(rows, dtype=float)


FILING = [
    # id, what differs from an isolation run from class 1 into the logger's prototype table, exception, message
    ("isolation-without-base-classes", {"base_classes": None}, TypeError,
     "base_classes must be a non-empty list of class indices; an isolation run files its images into the "
     "logger's prototype table"),
    ("isolation-with-no-base-class", {"base_classes": []}, ValueError, "base_classes is empty"),
    ("isolation-row-of-zeros", {"mask": marks([2], [])}, ValueError, "target_mask row 1 marks no class with a 1"),
    ("isolation-row-of-fractions", {"mask": fractions([0, 0, 1, 0, 0], [0, 0.5, 0, 0.5, 0])}, ValueError,
     "target_mask row 1 marks no class with a 1"),
    ("saliency-row-of-zeros", {"type": "saliency", "mask": marks([1], [])}, ValueError,
     "target_mask row 1 has 0 nonzero entries"),
    ("saliency-row-of-fractions", {"type": "saliency", "mask": fractions([0, 0.5, 0.5, 0, 0], [0, 0, 0, 1, 0])},
     ValueError, "target_mask row 0 has 2 nonzero entries"),
    ("saliency-two-classes-in-a-row", {"type": "saliency", "mask": marks([1], [2, 3])}, ValueError,
     "target_mask row 1 has 2 nonzero entries"),
    ("saliency-one-entry-for-two-rows", {"type": "saliency", "mask": marks([], [3])}, ValueError,
     "target_mask row 0 has 0 nonzero entries"),
    ("max-steps-a-float", {"max_steps": 10.0}, TypeError, "config.max_steps must be an integer of at least 1; got 10.0"),
    ("max-steps-a-numpy-float", {"max_steps": np.float64(2.0)}, TypeError, "config.max_steps must be an integer"),
    ("log-freq-zero", {"log_freq": 0}, ValueError, "config.log_freq must be at least 1.*got 0"),
    ("log-freq-a-float", {"log_freq": 2.0}, TypeError, "config.log_freq must be an integer of at least 1; got 2.0"),
    ("no-transforms", {"transforms": []}, ValueError, "transforms is empty"),
    ("control", {}, None, None),
]


@TWINS
@pytest.mark.parametrize("change,exc,match", [f[1:] for f in FILING], ids=[f[0] for f in FILING])
def test_what_the_final_call_files_is_checked_before_the_first_step(twin, workdir, prototype_logger, change, exc,
                                                                     match):
    """A run whose last logging call could not file its results is refused
    before the logger is rebound, any file is written or the model is called;
    the logger's table stays as it was.  The control row runs and fills it."""
    logger = prototype_logger(twin)
    table, kind = logger.table.copy(), logger.type
    change = dict(change)
    settings = {k: change.pop(k) for k in ("max_steps", "log_freq") if k in change}
    cfg = settings_for(twin, TARGETS, **settings)
    mask = change.pop("mask", marks([2], [4]))
    args = {"type": "isolation", "base_classes": [1], "logger": logger, **change}
    model = twin.counted()
    if exc is None:
        twin.gen.generator(cfg, model, mask, twin.layout(start_batch()), **args)
        filled = [r for r in range(len(table)) if table[r, -1] is None and logger.table[r, -1] is not None]
        assert filled == [2, 4] and model.calls == cfg.max_steps + 1  # base class 1 is target group 0
        return
    with pytest.raises(exc, match=match):
        twin.gen.generator(cfg, model, mask, twin.layout(start_batch()), **args)
    assert model.calls == 0 and not (workdir / ".tavrin_files").exists()
    assert logger.type == kind and all(a is b for a, b in zip(logger.table.flat, table.flat))


def torch_mask(mask):
    return torch.tensor(mask)


def tf_mask(mask):
    return tf.constant(mask)


def list_mask(mask):
    return mask.tolist()


@TWINS
@pytest.mark.parametrize("given", [torch_mask, tf_mask, list_mask], ids=["torch", "tf", "list"])
def test_a_mask_of_any_kind_is_read_once_as_one_numpy_array(twin, workdir, given):
    """Each row's classes reach the table's labels, and a saliency table its
    logits, whatever the mask's framework."""
    cfg = settings_for(twin, [[1, 2], [3, 4]])
    _, _, logger = twin.gen.generator(cfg, twin.model(), given(marks([1, 2], [3, 4])), twin.layout(start_batch()))
    assert type(logger.target_mask) is np.ndarray
    assert logger.target_class_labels == ["class1_class2", "class3_class4"]
    assert list(logger.get_table()[1][::K, 1]) == ["class1_class2", "class3_class4"]
    _, logits, logger = twin.gen.generator(cfg, twin.model(), given(marks([1], [3])), twin.layout(start_batch()),
                                           type="saliency", logger=logger)
    _, table = logger.get_table()
    assert list(table[:, 0]) == ["class1", "class3"] and list(table[:, 1]) == [logits[0, 1], logits[1, 3]]
