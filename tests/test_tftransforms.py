"""tavrin.tftransforms: composition, scaling, augmentation, alpha compositing, masks."""
import numpy as np
import pytest
import tensorflow as tf

from tavrin import tftransforms as T


def close(a, b, **kw):
    np.testing.assert_allclose(np.asarray(a), np.asarray(b), **kw)


# ------------------------------------------------ composition and scaling


def test_compose_applies_in_order_and_empty_list_is_identity():
    x = tf.constant([1.0, 2.0])
    assert T.compose([])(x) is x
    close(T.compose([lambda v: v + 1, lambda v: v * 10])(x), [20.0, 30.0])


def test_compose_keeps_the_callers_list():
    transforms = []
    composed = T.compose(transforms)
    x = tf.constant([1.0])
    assert composed(x) is x
    transforms.append(lambda v: v * 3)
    close(composed(x), [3.0])
    transforms.clear()
    assert composed(x) is x


def test_compose_stops_at_a_failing_transform():
    ran = []

    def boom(v):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        T.compose([boom, ran.append])(tf.constant(1.0))
    assert ran == []


def test_gradients_flow_through_composed_transforms():
    x = tf.Variable([[1.0, 2.0], [3.0, 5.0]])
    composed = T.compose([lambda v: v * 3.0, lambda v: v * v])
    with tf.GradientTape() as tape:
        loss = tf.reduce_sum(composed(x))
    close(tape.gradient(loss, x), 18.0 * x.numpy())


@pytest.mark.parametrize(
    "x, expected",
    [
        ([2, 4, 6], [0.0, 0.5, 1.0]),
        (np.array([[1.0, 3.0], [5.0, 9.0]], np.float32), [[0.0, 0.25], [0.5, 1.0]]),
        (tf.fill([2, 2], 7.0), [[np.nan, np.nan], [np.nan, np.nan]]),
    ],
    ids=["list", "array", "constant-nan"],
)
def test_normalise_scales_over_all_values(x, expected):
    close(T.normalise(x), expected)


def test_normalise_each_scales_items_on_their_own():
    out = T.normalise_each(tf.constant([[1.0, 3.0], [5.0, 5.0]]))
    assert out.dtype == tf.float32
    close(out, [[0.0, 1.0], [5.0, 5.0]])

    images = tf.constant(np.random.default_rng(0).uniform(-3, 9, (3, 4, 4, 2)), tf.float64)
    out = T.normalise_each(images).numpy()
    assert out.shape == (3, 4, 4, 2) and out.dtype == np.float64
    for item in out:
        assert item.min() == 0.0 and item.max() == pytest.approx(1.0)


def test_normalise_each_maps_a_lambda_and_reads_globals_at_call_time(monkeypatch):
    seen = []
    real_map_fn = tf.map_fn

    def recording_map_fn(fn, elems, *args, **kwargs):
        seen.append((fn.__qualname__, args, kwargs))
        return real_map_fn(fn, elems, *args, **kwargs)

    monkeypatch.setattr(tf, "map_fn", recording_map_fn)
    monkeypatch.setattr(T, "normalise", lambda n: n * 0 - 1)
    close(T.normalise_each(tf.constant([[1.0, 3.0], [5.0, 5.0]])), [[-1.0, -1.0], [5.0, 5.0]])
    assert seen == [("normalise_each.<locals>.<lambda>", (), {})]


@pytest.mark.parametrize(
    "make, qualname",
    [
        (lambda: T.compose([]), "compose.<locals>.inner"),
        (lambda: T.random_transform(), "random_transform.<locals>.inner"),
        (lambda: T.add_alpha(), "add_alpha.<locals>.inner"),
        (lambda: T.img_normalise(), "img_normalise.<locals>.inner"),
    ],
    ids=["compose", "random_transform", "add_alpha", "img_normalise"],
)
def test_closures_carry_their_factory_in_the_qualname(make, qualname):
    inner = make()
    assert inner.__qualname__ == qualname
    assert repr(inner).startswith(f"<function {qualname} at ")


def test_star_import_binds_exactly_the_functions_tf_and_np():
    ns = {}
    exec("from tavrin.tftransforms import *", ns)
    del ns["__builtins__"]
    assert set(ns) == {
        "get_transforms", "random_transform", "add_alpha", "add_alpha_np", "get_mask", "img_normalise",
        "compose", "normalise", "normalise_each", "sigmoid", "p_sigmoid", "tf", "np",
    }
    assert ns["tf"] is tf and ns["np"] is np


def test_defaults():
    assert T.get_transforms.__defaults__ == (True,)
    assert T.random_transform.__defaults__ == (30, (0.2, 0.2), (0.7, 1.3))
    assert T.add_alpha.__defaults__ == (False,)
    assert T.img_normalise.__defaults__ == ((0.485, 0.456, 0.406), (0.229, 0.224, 0.225))
    assert T.p_sigmoid.__defaults__ == (4,)


# ------------------------------------------------------- transform lists


def pre_a(x):
    return x


def pre_b(x):
    return x


class ListKind(list):
    pass


class EqualsEverything:
    """A level name that every comparison matches, so each test shows."""

    def __init__(self):
        self.compared = []

    def __eq__(self, other):
        self.compared.append(other)
        return True


ALPHA = ("alpha", (), {})


def aug(degrees, translate, scale):
    return ("aug", (), {"degrees": degrees, "translate": translate, "scale": scale})


S = aug(5, (0.05, 0.05), (0.95, 1.05))
M = aug(10, (0.05, 0.05), (0.9, 1.1))
L = aug(20, (0.1, 0.1), (0.8, 1.2))
XL = aug(30, (0.2, 0.2), (0.7, 1.3))
BEST = aug(30, (0.5, 0.5), (0.8, 1.2))
SUBLIST = ListKind([pre_a])
TUPLE = (pre_a, pre_b)

GET_TRANSFORMS = {
    # id: (args, kwargs, expected list)
    "xl-default-alpha": (("xl", None), {}, [ALPHA, XL]),
    "xl-no-alpha": (("xl", None), {"alpha": False}, [XL]),
    "s-list": (("s", [pre_a, pre_b]), {}, [ALPHA, pre_a, pre_b, S]),
    "m-tuple-one-element": (("m", TUPLE), {}, [ALPHA, TUPLE, M]),
    "l-list-subclass-one-element": (("l", SUBLIST), {"alpha": 1}, [ALPHA, SUBLIST, L]),
    "best-keywords": ((), {"transf": "best", "preprocessing": pre_a, "alpha": []}, [pre_a, BEST]),
    "capitals-match-nothing": (("XL", pre_a), {}, [ALPHA, pre_a]),
    "unknown-level": (("huge", None), {"alpha": False}, []),
    "level-none": ((None, [pre_b]), {"alpha": False}, [pre_b]),
    "level-not-a-string": ((3, None), {"alpha": "yes"}, [ALPHA]),
    "every-level-tested-on-its-own": ((EqualsEverything(), None), {"alpha": False}, [S, M, L, XL, BEST]),
}


@pytest.mark.parametrize("args, kwargs, expected", GET_TRANSFORMS.values(), ids=GET_TRANSFORMS.keys())
def test_get_transforms_builds_the_list(monkeypatch, args, kwargs, expected):
    # The factories are module globals read at call time: recorders show
    # exactly what each was called with.
    monkeypatch.setattr(T, "add_alpha", lambda *a, **k: ("alpha", a, k))
    monkeypatch.setattr(T, "random_transform", lambda *a, **k: ("aug", a, k))
    snapshot = [list(a) if type(a) is list else a for a in args]
    result = T.get_transforms(*args, **kwargs)
    assert type(result) is list and result == expected
    assert list(args) == snapshot
    for arg in args:
        assert result is not arg
    if args and isinstance(args[0], EqualsEverything):
        assert args[0].compared == ["s", "m", "l", "xl", "best"]


def test_get_transforms_with_the_real_factories():
    x = tf.random.uniform([2, 8, 8, 4])
    transforms = T.get_transforms("xl", None)
    assert [t.__qualname__ for t in transforms] == ["add_alpha.<locals>.inner", "random_transform.<locals>.inner"]
    assert T.compose(transforms)(x).shape == (2, 8, 8, 3)

    empty = T.get_transforms("none", None, alpha=False)
    assert empty == [] and T.compose(empty)(x) is x

    with pytest.raises(TypeError, match="'tuple' object is not callable"):
        T.compose(T.get_transforms("m", (pre_a, pre_b)))(x)


# --------------------------------------------------- random augmentation


def test_random_transform_draws_from_numpy_and_builds_three_layers(monkeypatch):
    built = []

    def recording(name):
        layer_class = getattr(tf.keras.layers, name)

        def build(*args, **kwargs):
            layer = layer_class(*args, **kwargs)

            def call(*a, **k):
                built.append((name, args, kwargs, len(a), k))
                return layer(*a, **k)

            return call

        monkeypatch.setattr(tf.keras.layers, name, build)

    for name in ("Rescaling", "RandomTranslation", "RandomRotation"):
        recording(name)

    reference = np.random.RandomState(3)
    expected = []
    for _ in range(2):
        angle = reference.randint(-20, 20)
        scaling = 0.5 + reference.rand() * (1.5 - 0.5)
        expected += [
            ("Rescaling", (), {"scale": scaling}, 1, {}),
            ("RandomTranslation", (), {"height_factor": 0.1, "width_factor": 0.3}, 1, {}),
            ("RandomRotation", (), {"factor": abs(angle / 360)}, 1, {}),
        ]

    np.random.seed(3)
    transform = T.random_transform(20, (0.1, 0.3), (0.5, 1.5))
    x = tf.random.uniform([2, 6, 6, 3])
    for _ in range(2):
        assert transform(x).shape == x.shape
    assert built == expected
    # Nothing else drew from NumPy's global generator.
    assert np.random.rand() == reference.rand()


def first_seed_drawing(angle, degrees):
    return next(s for s in range(100) if np.random.RandomState(s).randint(-degrees, degrees) == angle)


def test_random_transform_with_neutral_settings_leaves_the_batch_unchanged():
    # degrees must be at least 1, so the neutral rotation is a drawn angle of 0.
    x = tf.random.uniform([3, 6, 6, 3])
    np.random.seed(first_seed_drawing(0, degrees=1))
    out = T.random_transform(1, (0, 0), (1, 1))(x)
    np.testing.assert_array_equal(out.numpy(), x.numpy())


def test_random_transform_scales_the_whole_batch_by_one_factor():
    x = tf.random.uniform([3, 6, 6, 3], 0.5, 1.0)
    seed = first_seed_drawing(0, degrees=1)
    reference = np.random.RandomState(seed)
    reference.randint(-1, 1)
    scaling = 0.5 + reference.rand() * 2.0
    np.random.seed(seed)
    out = T.random_transform(1, (0, 0), (0.5, 2.5))(x)
    close(out, x.numpy() * scaling, rtol=1e-6)


def test_random_transform_is_reproducible_under_seeds():
    # Keras 3 layers seed themselves from Python's random module, which
    # set_random_seed seeds along with NumPy and TensorFlow.
    import keras

    x = tf.random.uniform([2, 8, 8, 3])
    transform = T.random_transform()
    runs = []
    for _ in range(2):
        keras.utils.set_random_seed(11)
        runs.append([transform(x).numpy() for _ in range(2)])
    np.testing.assert_array_equal(runs[0], runs[1])
    assert not np.array_equal(runs[0][0], runs[0][1])


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"degrees": 0}, ValueError),
        ({"degrees": -5}, ValueError),
        ({"translate": (0.1,)}, IndexError),
        ({"scale": (1.0,)}, IndexError),
    ],
    ids=["degrees-zero", "degrees-negative", "short-translate", "short-scale"],
)
def test_random_transform_fails_at_call_not_at_construction(kwargs, error):
    transform = T.random_transform(**kwargs)
    with pytest.raises(error):
        transform(tf.zeros([1, 4, 4, 3]))


# ----------------------------------------------------- alpha compositing


def with_alpha(colour, alpha):
    """A batch of the colour planes with a constant alpha plane appended."""
    colour = np.asarray(colour)
    plane = np.full(colour.shape[:-1] + (1,), alpha, colour.dtype)
    return np.concatenate([colour, plane], axis=-1)


COLOUR = np.random.default_rng(1).uniform(0.1, 0.9, (3, 5, 5, 2)).astype(np.float32)


@pytest.mark.parametrize(
    "flag, alpha, weight",
    [
        (False, 1.0, 1.0),
        (False, 2.0, 1.0),
        (False, 0.0, 0.0),
        (False, -1.0, 0.0),
        (False, 0.25, 0.25),
        (True, 0.0, 0.5),
        (True, 1.0, 1 / (1 + np.exp(-1.0))),
    ],
    ids=["clip-1", "clip-2", "clip-0", "clip-neg", "clip-quarter", "sigmoid-0", "sigmoid-1"],
)
def test_add_alpha_blends_colour_over_one_shared_noise_background(flag, alpha, weight):
    x = tf.constant(with_alpha(COLOUR, alpha))
    out = T.add_alpha(flag)(x).numpy()
    assert out.shape == COLOUR.shape and out.dtype == np.float32
    if weight == 1.0:
        np.testing.assert_array_equal(out, COLOUR)
        return
    bgd = (out - COLOUR * weight) / (1 - weight)
    close(bgd, np.broadcast_to(bgd[:1], bgd.shape), atol=1e-5)
    assert bgd.min() >= -1e-5 and bgd.max() <= max(alpha, COLOUR.max()) + 1e-5
    assert bgd.std() > 0.05


def test_add_alpha_background_reaches_the_batch_maximum_and_is_drawn_per_call():
    x = np.stack([with_alpha(COLOUR[0], 10.0), with_alpha(COLOUR[1], 0.0)])
    compositor = T.add_alpha()
    first, second = compositor(tf.constant(x)).numpy(), compositor(tf.constant(x)).numpy()
    np.testing.assert_array_equal(first[0], COLOUR[0])
    assert 1.0 < first[1].max() < 10.0
    assert not np.array_equal(first[1], second[1])


def test_add_alpha_edge_inputs():
    assert T.add_alpha()(tf.ones([2, 3, 3, 1])).shape == (2, 3, 3, 0)
    assert T.add_alpha()(tf.ones([1, 3, 3, 2], tf.float64)).dtype == tf.float64
    with pytest.raises(IndexError):
        T.add_alpha()(tf.ones([2, 3, 3]))


@pytest.mark.parametrize(
    "alpha, weight", [(1.0, 1.0), (3.0, 1.0), (0.0, 0.0), (-2.0, 0.0), (0.5, 0.5)],
    ids=["opaque", "above-1", "clear", "below-0", "half"],
)
def test_add_alpha_np_clips_and_uses_numpys_generator(alpha, weight):
    x = with_alpha(COLOUR, alpha)
    np.random.seed(5)
    out = T.add_alpha_np(x)
    assert isinstance(out, np.ndarray) and out.dtype == np.float32 and out.shape == COLOUR.shape
    np.random.seed(5)
    bgd = np.random.uniform(0, x.max(), (1, 5, 5, 2)).astype(np.float32)
    close(out, COLOUR * weight + bgd * (1 - weight), rtol=1e-6)


def test_logistics():
    x = tf.constant([-2.0, 0.0, 1.0, 3.0])
    close(T.sigmoid(x), 1 / (1 + np.exp(-x.numpy())), rtol=1e-6)
    close(T.p_sigmoid(x, 1), T.sigmoid(x), rtol=1e-6)
    close(T.p_sigmoid(x, c=2.5), 1 / (1 + np.exp(-2.5 * x.numpy())), rtol=1e-6)
    assert float(T.p_sigmoid(1.0)) == pytest.approx(1 / (1 + np.exp(-4)))
    assert float(T.p_sigmoid(0.0, 7)) == 0.5
    # Integer input is TensorFlow's to refuse.
    with pytest.raises(tf.errors.InvalidArgumentError):
        T.p_sigmoid(1)


# ------------------------------------------ masks and channel normalisation


@pytest.mark.parametrize(
    "dims, row, expected",
    [
        ((4, 4), slice(None), [[0, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
        ((5, 3), 2, [0, 0.5, 1, 0.5, 0]),
        ((5, 3), 1, [0, 0.25, 0.5, 0.25, 0]),
        ((6, 2), 2, [0, 0.5, 1, 1, 0.5, 0]),
        ([3, 6], 0, [0] * 6),
    ],
    ids=["4x4", "5x3-middle", "5x3-second", "6x2-third", "3x6-border"],
)
def test_get_mask_is_square_and_centre_weighted(dims, row, expected):
    mask = T.get_mask(dims)
    dim = max(dims)
    assert mask.dtype == tf.float32 and mask.shape == (dim, dim)
    close(mask.numpy()[row], expected, atol=1e-7)
    close(mask, tf.transpose(mask))


def test_get_mask_degenerate_sizes():
    assert T.get_mask(iter([3, 2])).shape == (3, 3)
    for dims in ([1], (2, 1)):
        assert np.isnan(T.get_mask(dims).numpy()).all()
    with pytest.raises(ValueError):
        T.get_mask([])


def test_img_normalise_per_channel():
    mean, std = np.array([0.485, 0.456, 0.406]), np.array([0.229, 0.224, 0.225])
    x = tf.constant(np.broadcast_to(mean, (2, 3, 3, 3)), tf.float32)
    close(T.img_normalise()(x), np.zeros((2, 3, 3, 3)), atol=1e-6)

    grey = tf.fill([1, 2, 2, 1], 0.5)
    out = T.img_normalise()(grey)
    assert out.shape == (1, 2, 2, 3)
    close(out[0, 0, 0], (0.5 - mean) / std, rtol=1e-6)

    close(T.img_normalise(mean=(1.0, 2.0), std=(2.0, 4.0))(tf.fill([1, 1, 1, 2], 3.0)), [[[[1.0, 0.25]]]])
    with pytest.raises(tf.errors.InvalidArgumentError):
        T.img_normalise()(tf.ones([1, 2, 2, 4]))


def test_normalise_each_whole_batch_matches_the_mapping(monkeypatch):
    # Items: varying, constant, one with a NaN, one with an infinity, one all
    # infinite; as a variable, so the gradients are compared too.
    rng = np.random.default_rng(2)
    items = rng.uniform(-2, 5, (5, 3, 4, 2))
    items[1] = 0.25
    items[2, 0, 0, 0] = np.nan
    items[3, 1, 1, 1] = np.inf
    items[4] = -np.inf
    weights = tf.constant(rng.normal(size=items.shape))

    def run(dtype):
        x = tf.Variable(items.astype(dtype))
        with tf.GradientTape() as tape:
            out = T.normalise_each(x)
            loss = tf.reduce_sum(tf.where(tf.math.is_finite(out), out, 0) * tf.cast(weights, dtype))
        return out.numpy(), tape.gradient(loss, x).numpy()

    for dtype in (np.float32, np.float64):
        whole, whole_grad = run(dtype)
        monkeypatch.setattr(tf, "map_fn", lambda fn, elems, real=tf.map_fn: real(fn, elems))
        mapped, mapped_grad = run(dtype)
        monkeypatch.undo()
        assert whole.dtype == dtype
        np.testing.assert_allclose(whole, mapped, rtol=1e-6)  # NaN positions agree as well
        np.testing.assert_allclose(whole_grad, mapped_grad, rtol=1e-5, atol=1e-6)
