"""Config: defaults, user settings, derived attributes and failures."""
import copy
import json
import pathlib
import warnings

import numpy as np
import pytest

from tavrin.settings import Config

ATTRIBUTES = [
    "tavrin_api_key", "wandb_api_key", "wandb_entity", "alpha_mask", "alpha_only", "auto_balance_loss",
    "baseline_init", "class_list", "device", "diversity_weight", "isolate_classes", "hf_weight",
    "isolation_hf_weight", "input_dim", "isolation", "tavrin_logging", "log_freq", "logit_scale", "lr",
    "isolation_lr", "max_isolate_classes", "max_steps", "mode", "steps_per_it", "project_name", "seed",
    "use_baseline", "target_classes", "target_class_ix", "transform", "use_hipe", "use_alpha", "verbose",
]

TEN = [f"c{i}" for i in range(10)]


def make(user=None, class_list=TEN, target_classes=None, samples=None, mode="pt", **extra):
    user = {"tavrin_api_key": "key", **(user or {})}
    return Config("proj", object(), class_list, target_classes, samples, user, mode=mode, **extra), user


def test_defaults_and_effects_on_the_callers_dictionary():
    cfg, user = make(device="cpu")
    assert list(vars(copy.copy(cfg))) == ATTRIBUTES
    expected = {
        "input_dim": [3, 224, 224], "max_isolate_classes": 3, "steps_per_it": 333, "target_classes": [[0]],
        "target_class_ix": [0], "isolation": True, "lr": 0.005, "isolation_lr": 0.05, "transform": "xl",
        "wandb_api_key": None, "wandb_entity": None, "tavrin_api_key": "key", "mode": "pt", "device": "cpu",
        "project_name": "proj", "max_steps": 1000, "log_freq": 100, "verbose": 1, "use_alpha": True,
        "tavrin_logging": True, "baseline_init": 0, "isolate_classes": None,
    }
    assert {k: getattr(cfg, k) for k in expected} == expected
    assert cfg.class_list is TEN
    assert user == {"class_list": TEN, "project_name": "proj", "device": "cpu"}
    assert type(cfg.lr) is float and type(cfg.max_steps) is int
    json.dumps(vars(cfg))  # the run-config record must stay JSON


CASES = {
    # id: (user settings, Config kwargs, expected attributes)
    "tf mode": ({}, {"mode": "tf"}, {"input_dim": [224, 224, 3], "mode": "tf"}),
    "user input_dim": ({"input_dim": [1, 8, 8]}, {"mode": "tf"}, {"input_dim": [1, 8, 8]}),
    "user mode ignored": ({"mode": "tf"}, {}, {"mode": "pt", "input_dim": [3, 224, 224]}),
    "two labels": ({}, {"class_list": ["a", "b"]}, {"max_isolate_classes": 2}),
    "user max 10 of ten": ({"max_isolate_classes": 10}, {}, {"max_isolate_classes": 10}),
    "user max 10 of four": ({"max_isolate_classes": 10}, {"class_list": list("abcd")}, {"max_isolate_classes": 4}),
    "empty labels use isolate_classes": ({"isolate_classes": [1, 2]}, {"class_list": []}, {"max_isolate_classes": 2}),
    "alpha_only forces baseline_init": ({"alpha_only": True, "baseline_init": 5}, {}, {"baseline_init": 0}),
    "samples 0 forces isolation": ({"isolation": False}, {"samples": 0}, {"isolation": True}),
    "no samples keeps isolation": ({"isolation": False}, {}, {"isolation": False}),
    "flat targets become groups": ({}, {"target_classes": [3, 7]}, {"target_classes": [[3], [7]], "target_class_ix": [3, 7]}),
    "groups stay": ({}, {"target_classes": [[3, 4], [7, 8]]}, {"target_classes": [[3, 4], [7, 8]], "target_class_ix": [3, 7]}),
    "user targets": ({"target_classes": [5]}, {}, {"target_classes": [[5]], "target_class_ix": [5]}),
    "empty targets": ({}, {"target_classes": []}, {"target_classes": [], "target_class_ix": []}),
    "max_steps 10": ({"max_steps": 10}, {}, {"steps_per_it": 3}),
    "float max_steps": ({"max_steps": 10.0}, {}, {"steps_per_it": 3.0}),
    "wandb pair": ({"wandb_api_key": "w", "wandb_entity": "e"}, {}, {"wandb_api_key": "w", "wandb_entity": "e"}),
    "lone wandb key": ({"wandb_api_key": "w"}, {}, {"wandb_api_key": None, "wandb_entity": None}),
        "unknown key merged, never an attribute": ({"colour": "red"}, {}, {}),
}


@pytest.mark.parametrize("user,kwargs,expected", list(CASES.values()), ids=list(CASES))
@pytest.mark.filterwarnings("ignore:W&B logging is off")
def test_settings_cases(user, kwargs, expected):
    cfg, _ = make(user, **kwargs)
    assert {k: getattr(cfg, k) for k in expected} == expected
    assert list(vars(cfg)) == ATTRIBUTES


def test_flat_targets_are_written_back_but_groups_are_kept_as_given():
    groups = [[3, 4]]
    cfg, _ = make(target_classes=groups)
    assert cfg.target_classes is groups
    flat = [3, 7]
    cfg, _ = make(target_classes=flat)
    assert flat == [3, 7] and cfg.target_classes == [[3], [7]]


# user settings -> whether the W&B keys leave the caller's dictionary, whether W&B being off is warned of
WANDB_KEYS = {
    "pair": ({"wandb_api_key": "w", "wandb_entity": "e"}, True, False),
    "pair with entity None": ({"wandb_api_key": "w", "wandb_entity": None}, True, False),
    "lone key": ({"wandb_api_key": "w"}, False, True),
    "lone key None": ({"wandb_api_key": None}, False, False),
    "lone entity": ({"wandb_entity": "e"}, False, False),
    "neither": ({}, False, False),
}


@pytest.mark.parametrize("given,removed,warned", list(WANDB_KEYS.values()), ids=list(WANDB_KEYS))
def test_wandb_keys_leave_the_dictionary_only_as_a_pair_and_a_lone_key_is_warned_of(given, removed, warned):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        _, user = make(dict(given))
    assert all((k in user) != removed for k in given)
    assert [str(w.message) for w in seen if w.category is UserWarning] == (
        ['W&B logging is off: the settings hold "wandb_api_key" but no "wandb_entity", and a W&B run starts only '
         'when both are given'] if warned else [])


def test_user_class_list_is_overwritten_by_the_argument():
    cfg, user = make({"class_list": ["other"], "project_name": "x", "device": "gpu"})
    assert cfg.class_list is TEN and user["class_list"] is TEN
    assert user["project_name"] == "proj" and user["device"] is None


def test_second_construction_from_the_same_dictionary_fails():
    _, user = make()
    with pytest.raises(KeyError, match="tavrin_api_key"):
        Config("proj", None, TEN, None, None, user)


def test_settings_file_by_str_but_not_by_path(tmp_path):
    path = tmp_path / "settings.json"
    path.write_text(json.dumps({"tavrin_api_key": "k", "max_steps": 9}))
    cfg = Config("proj", None, TEN, None, None, str(path))
    assert (cfg.tavrin_api_key, cfg.max_steps, cfg.steps_per_it) == ("k", 9, 3)
    assert json.loads(path.read_text()) == {"tavrin_api_key": "k", "max_steps": 9}  # file untouched
    with pytest.raises(TypeError):
        Config("proj", None, TEN, None, None, pathlib.Path(path))


class LabelSubclass(str):
    pass


FAILURES = {
    # id: (args, kwargs, exception, match)
    "missing argument": (("proj", None, TEN, None), {}, TypeError, r"missing 1 required positional argument: 'samples'"),
    "surplus argument": (("proj", None, TEN, None, None, {}, None, "pt", 1), {}, TypeError, "takes from 6 to 9"),
    "unexpected keyword": (("proj", None, TEN, None, None), {"colour": 1}, TypeError, "unexpected keyword argument 'colour'"),
    "class_list without length": (("proj", None, 5, None, None, {"tavrin_api_key": "k"}), {}, TypeError, "has no len"),
    "no user settings": (("proj", None, TEN, None, None), {}, TypeError, "tavrin_api_key"),
    "missing key": (("proj", None, TEN, None, None, {}), {}, KeyError,
                    r'settings must hold "tavrin_api_key".*with the dashboard off .* it may be any text'),
    "list as settings": (("proj", None, TEN, None, None, ["tavrin_api_key"]), {}, TypeError, "indices"),
    "str subclass is not a file name": (("proj", None, TEN, None, None, LabelSubclass("x.json")), {}, TypeError, None),
    "missing file": (("proj", None, TEN, None, None, "/nonexistent/settings.json"), {}, FileNotFoundError, None),
    "incomparable max_isolate_classes": (("proj", None, TEN, None, None, {"tavrin_api_key": "k", "max_isolate_classes": "x"}), {}, TypeError, None),
    "empty labels, no isolate_classes": (("proj", None, [], None, None, {"tavrin_api_key": "k"}), {}, TypeError, "NoneType"),
    "max_steps without //": (("proj", None, TEN, None, None, {"tavrin_api_key": "k", "max_steps": "x"}), {}, TypeError, None),
    "single target number": (("proj", None, TEN, 3, None, {"tavrin_api_key": "k"}), {}, TypeError, "not iterable"),
    # An empty group is both a lookup and a value error, so either handler catches it.
    "empty group": (("proj", None, TEN, [[], []], None, {"tavrin_api_key": "k"}), {}, IndexError,
                    r"target_classes group 0 \(\[\]\) is empty"),
    "only group empty": (("proj", None, TEN, [[]], None, {"tavrin_api_key": "k"}), {}, ValueError,
                         r"target_classes group 0 \(\[\]\) is empty"),
    "later group empty": (("proj", None, TEN, [[0], []], None, {"tavrin_api_key": "k"}), {}, ValueError,
                          r"target_classes group 1 \(\[\]\) is empty"),
    "ragged groups": (("proj", None, TEN, [[1, 2], [3]], None, {"tavrin_api_key": "k"}), {}, ValueError,
                      r"target_classes group 1 \(\[3\]\) holds 1 classes but group 0 holds 2"),
    "a single class among groups": (("proj", None, TEN, [[1], 3], None, {"tavrin_api_key": "k"}), {}, ValueError,
                                    r"target_classes group 1 \(3\) is a single class among groups"),
}


@pytest.mark.parametrize("args,kwargs,exc,match", list(FAILURES.values()), ids=list(FAILURES))
def test_failures(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        Config(*args, **kwargs)


def test_invalid_json_file(tmp_path):
    path = tmp_path / "bad.json"
    path.write_text("{not json")
    with pytest.raises(ValueError):
        Config("proj", None, TEN, None, None, str(path))


def test_numpy_is_read_at_call_time(monkeypatch):
    import tavrin.settings as settings

    monkeypatch.delattr(settings, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        make()
    assert np.__name__ == "numpy"
