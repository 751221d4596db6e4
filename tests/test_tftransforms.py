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


def test_closures_carry_their_factory_in_the_qualname():
    assert T.compose([]).__qualname__ == "compose.<locals>.inner"
    assert repr(T.compose([])).startswith("<function compose.<locals>.inner at ")
