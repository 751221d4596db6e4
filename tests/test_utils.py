"""tavrin.utils and tavrin.transforms: what the run logger and generators rely on."""
import json
import os
import warnings

import numpy as np
import pytest
import torch

import tavrin.transforms as transforms
import tavrin.utils as utils

LABELS = ["cat", "dog", "fox"]


def test_star_import_of_utils_binds_only_its_own_names():
    ns = {}
    exec("from tavrin.utils import *", ns)
    public = {k for k in ns if k != "__builtins__"}
    assert public == {"get_labels", "calc_entanglement", "normalise", "os", "torch"}
    assert ns["os"] is os and ns["torch"] is torch
    forbidden = {"copy", "makedirs", "Image", "wandb", "TavrinLogger", "Logger", "tqdm", "default_objective",
                 "tf", "compose"}
    assert not public & forbidden


@pytest.mark.parametrize(
    "indices,probs,expected",
    [
        ([2, 0], None, ["fox", "cat"]),
        ([], None, []),
        ([[0, 1], [2]], None, ["cat_dog", "fox"]),
        ([[0], [2]], np.array([[0.5, 0.25, 0.25], [0.1, 0.2, 0.7]]), ["cat: 0.500", "fox: 0.700"]),
        ([[0, 1]], np.array([[0.5, 0.25, 0.25]]), ["cat: 0.500, dog: 0.250"]),
    ],
    ids=["flat", "empty", "groups", "captions", "caption of a group"],
)
def test_get_labels(indices, probs, expected):
    args = (indices, LABELS) if probs is None else (indices, LABELS, probs)
    out = utils.get_labels(*args)
    assert out == expected
    json.dumps(out)


def test_calc_entanglement_is_row_major_and_finite():
    orig = np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]])
    now = np.array([[2.0, 1.0, -1.0], [1.0, 1.0, 1.0]])
    ent = utils.calc_entanglement(orig, now)
    assert ent.shape == (2, 3)
    assert ent.flatten().tolist() == [1.0, 0.5, -0.5, 0.0, 0.0, 0.0]
    extreme = utils.calc_entanglement(np.array([[-1e308, 1e308]]), np.array([[1e308, -1e308]]))
    assert np.isfinite(extreme).all() and extreme.tolist() == [[1.0, -1.0]]


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "minus-inf"])
@pytest.mark.parametrize("where", ["orig", "now"])
def test_calc_entanglement_of_a_row_with_non_finite_logits_is_nan(bad, where):
    orig = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]])
    now = np.array([[2.0, 1.0, -1.0], [1.0, 3.0, 2.0]])
    (orig if where == "orig" else now)[1, 1] = bad
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ent = utils.calc_entanglement(orig, now)
    assert ent[0].tolist() == [1.0, 0.5, -0.5] and np.isnan(ent[1]).all()


@pytest.mark.parametrize(
    "image,expected",
    [
        (np.array([2.0, 4.0, 6.0]), [0.0, 0.5, 1.0]),
        (np.ones((2, 2)), [[1.0, 1.0], [1.0, 1.0]]),  # an opaque alpha plane stays opaque
        (np.full((2,), 7.0), [1.0, 1.0]),
        (np.full((2,), -3.0), [0.0, 0.0]),
    ],
    ids=["range", "constant one", "constant high", "constant low"],
)
def test_normalise(image, expected):
    out = utils.normalise(image)
    assert out.shape == image.shape and out.tolist() == expected


def test_normalise_of_a_slice_view():
    image = np.arange(12, dtype=float).reshape(2, 2, 3)
    out = utils.normalise(image[:, :, :-1])
    assert out.shape == (2, 2, 2) and out.min() == 0 and out.max() == 1


def test_compose_keeps_the_list_and_applies_in_order():
    steps = [lambda x: x + 1]
    composed = transforms.compose(steps)
    assert composed.__qualname__ == "compose.<locals>.inner"
    steps.append(lambda x: x * 10)
    assert composed(1) == 20
    x = object()
    assert transforms.compose([])(x) is x


def test_compose_passes_gradients():
    x = torch.ones(2, requires_grad=True)
    transforms.compose([lambda t: t * 3, lambda t: t.sum()])(x).backward()
    assert x.grad.tolist() == [3.0, 3.0]


def test_normalise_each_scales_items_alone_and_keeps_constant_ones():
    x = torch.tensor([[1.0, 3.0], [5.0, 5.0]], requires_grad=True)
    out = transforms.normalise_each(x)
    assert out.tolist() == [[0.0, 1.0], [5.0, 5.0]]
    out.sum().backward()
    assert torch.isfinite(x.grad).all()
    images = torch.stack([torch.linspace(-2, 6, 48).reshape(3, 4, 4), torch.linspace(0, 1, 48).reshape(3, 4, 4) * 9])
    out = transforms.normalise_each(images.double())
    assert out.shape == images.shape and out.dtype == torch.float64
    assert out.flatten(1).amin(1).tolist() == [0.0, 0.0] and out.flatten(1).amax(1).tolist() == [1.0, 1.0]
