"""The run logger: construction, step and image records, the final tables and
chart, read-back, and what reaches W&B (offline), the dashboard and the files."""
import atexit
import gc
import json
import os
import re
import subprocess
import sys
import time
import types
import weakref
from pathlib import Path

import numpy as np
import pytest
import wandb
from PIL import Image

from conftest import protect_wandb_environment, start_dashboard, stop_dashboard
from tavrin import charts, dashclient, runlog, settings, utils

CLASSES = ["cat", "dog", "fox"]
LOUD_KEY = "key-" + runlog.ACCESS_WORD + "-1"
WANDB_KEY = "w" * 40


def my_objective(logits, **kwargs):
    return logits


def other_objective(logits, **kwargs):
    return logits


def make_config(targets=((0,), (2,)), classes=CLASSES, mode="pt", **user):
    """A settings object; the dashboard is off unless the test turns it on."""
    user = {"tavrin_api_key": "plain-key", "tavrin_logging": False, **user}
    groups = [list(g) for g in targets]
    return settings.Config("tavrin-tests", None, list(classes), groups, None, user_config=user, mode=mode)


def mask_for(groups, n=len(CLASSES)):
    mask = np.zeros((len(groups), n), dtype=np.float32)
    for row, group in enumerate(groups):
        mask[row, list(group)] = 1
    return mask


class Recorder:
    """A logging function that keeps every triple it is given."""

    def __init__(self):
        self.calls = []

    def __call__(self, step, data_log, file_log):
        self.calls.append((step, data_log, file_log))


class RecordedRun:
    def __init__(self, owner):
        self.owner = owner

    def log(self, *args, **kwargs):
        self.owner.calls.append(("run.log", args, kwargs))

    def finish(self, *args, **kwargs):
        self.owner.calls.append(("run.finish",) + ((args, kwargs) if args or kwargs else ()))


class RecordingWandb:
    """Stands in for the wandb module where a test asserts on the exact calls;
    the images and tables it hands out are real W&B objects."""

    Image = wandb.Image
    Table = wandb.Table

    def __init__(self):
        self.calls = []

    def init(self, *args, **kwargs):
        self.calls.append(("init", args, kwargs))
        return RecordedRun(self)

    def log(self, *args, **kwargs):
        self.calls.append(("log", args, kwargs))

    def finish(self, *args, **kwargs):
        self.calls.append(("finish", args, kwargs))

    def named(self, name):
        return [call for call in self.calls if call[0] == name]


@pytest.fixture
def fake_wandb(monkeypatch):
    protect_wandb_environment(monkeypatch)
    recording = RecordingWandb()
    monkeypatch.setattr(runlog, "wandb", recording)
    return recording


@pytest.fixture
def build(workdir):
    """Builds loggers; afterwards drops their dashboard exit hooks (the service
    is gone by then) and finishes the W&B runs they started."""
    made = []

    def build(config, mask, objectives=(), transforms=(), base_classes=None, type="prototype"):
        logger = runlog.Logger(config, mask, list(objectives), list(transforms), base_classes, type)
        made.append(logger)
        return logger

    yield build
    for logger in made:
        if hasattr(logger, "tavrin_run"):
            atexit.unregister(logger.tavrin_run.finish)
        if hasattr(logger, "wandb_run"):
            logger.wandb_run.finish()


def quiet_logger(build, groups=((0,), (2,)), type="prototype", verbose=1, **user):
    """A logger without services whose logging calls are recorded."""
    key = LOUD_KEY if verbose != 1 else "plain-key"
    logger = build(make_config(groups, tavrin_api_key=key, verbose=verbose, **user), mask_for(groups), type=type)
    logger.logging_fn = Recorder()
    return logger


def outputs(batch=2, n=len(CLASSES), seed=0):
    rng = np.random.default_rng(seed)
    logits = rng.normal(size=(batch, n)).astype(np.float32)
    probs = np.exp(logits) / np.exp(logits).sum(axis=1, keepdims=True)
    return logits, probs, (logits * 0.5).astype(np.float32)


def images(batch=2, channels=4, seed=1, mode="pt", width=6):
    rng = np.random.default_rng(seed)
    shape = (batch, channels, 5, width) if mode == "pt" else (batch, 5, width, channels)
    return rng.normal(size=shape).astype(np.float32)


def log_final(logger, step=300, batch=2, losses=None, orig=True, seed=0):
    logits, probs, orig_logits = outputs(batch, seed=seed)
    post = images(batch, mode=logger.config.mode)
    logger.verbose_log(step, logits, probs, losses, post, post, post, orig_logits if orig else None, final=True)
    return logits, probs, orig_logits


def written_files(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*") if p.is_file())


# ------------------------------------------------------------------ module


def test_loading_sets_the_print_threshold_and_binds_the_shared_names():
    assert np.get_printoptions()["threshold"] == np.inf
    assert "..." not in str(np.arange(2000))
    assert runlog.json is json and runlog.entanglement_chart is charts.entanglement_chart
    assert runlog.TavrinLogger is dashclient.TavrinLogger and runlog.get_labels is utils.get_labels
    assert runlog.Image.__name__ == "PIL.Image" and runlog.makedirs is os.makedirs
    assert re.fullmatch("[A-Z]{8}", runlog.ACCESS_WORD)


FRESH_LOAD = """
import sys, numpy as np
assert "PIL.Image" not in sys.modules
import tavrin.runlog
assert np.get_printoptions()["threshold"] == np.inf
np.set_printoptions(threshold=5)
import tavrin.runlog
print(np.get_printoptions()["threshold"])
"""


def test_loads_in_a_fresh_interpreter_and_sets_the_threshold_once():
    done = subprocess.run([sys.executable, "-c", FRESH_LOAD], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["5"]


def test_classes_are_plain_with_their_methods_and_defaults(workdir):
    methods = {
        runlog.Logger: ["update", "__init__", "step_log", "verbose_log", "get_table", "finish"],
        runlog.TavrinFile: ["__init__", "to_wandb_image"],
        runlog.TavrinData: ["__init__", "to_wandb", "to_st"],
    }
    for cls, names in methods.items():
        assert type(cls) is type and cls.__bases__ == (object,) and cls.__module__ == "tavrin.runlog"
        assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == names
    assert runlog.Logger.step_log.__defaults__ == (False,)
    assert runlog.Logger.verbose_log.__defaults__ == (False,)
    assert runlog.Logger.__init__.__defaults__ is None
    assert runlog.TavrinFile.__init__.__defaults__ == (None, None, "", 1, "pt")
    assert runlog.TavrinData.__init__.__defaults__ == (None, None, None, None, 3)
    with pytest.raises(TypeError):
        runlog.Logger(1, 2, 3, 4, 5)
    assert not (workdir / ".tavrin_files").exists()
    assert runlog.TavrinData.to_st(None, "entity", "project") is None


def test_globals_are_read_when_a_method_runs(build, monkeypatch):
    monkeypatch.setattr(runlog, "get_labels", lambda indices, class_list, probs=None: ["L"] * len(indices))
    logger = build(make_config(), mask_for([[0], [2]]))
    assert logger.target_class_labels == ["L", "L"]
    monkeypatch.delattr(runlog, "normalise")
    with pytest.raises(NameError, match="'normalise'"):
        runlog.TavrinFile("IMAGE", ".tavrin_files/x.png", np.zeros((3, 2, 2)))


# ------------------------------------------------------------ construction


@pytest.mark.parametrize(
    "key, verbose, kind, expected",
    [
        (LOUD_KEY, 3, "prototype", 3),
        (LOUD_KEY, 2, "saliency", 2),
        (LOUD_KEY, 1, "baseline", 0),
        (LOUD_KEY, 2, "baseline", 2),
        (LOUD_KEY, 0, "isolation", 0),
        ("plain-key", 3, "prototype", 1),
        ("plain-key", 3, "baseline", 0),
        (runlog.ACCESS_WORD.lower(), 3, "prototype", 1),
        (runlog.ACCESS_WORD, 2, "prototype", 2),
    ],
    ids=["word-3", "word-2-saliency", "word-1-baseline", "word-2-baseline", "word-0", "no-word-3",
         "no-word-baseline", "lower-case-word", "word-alone"],
)
def test_verbosity_rule(build, key, verbose, kind, expected):
    logger = build(make_config(tavrin_api_key=key, verbose=verbose), mask_for([[0], [2]]), type=kind)
    assert logger.verbose == expected
    assert logger.log_extra == (runlog.ACCESS_WORD in key)


@pytest.mark.parametrize(
    "base_classes, labels, labels_str",
    [(None, "", ""), ([], "", "base__target_"), ([1, 2], "dog_fox", "base_dog_fox_target_")],
    ids=["none", "empty", "two"],
)
def test_update_derives_labels_targets_and_names(build, workdir, base_classes, labels, labels_str):
    mask = np.array([[0, 1, 1], [0, 0, 0], [1, 0, 0]], dtype=np.float32)
    config = make_config(targets=[[1], [0], [0]])
    logger = build(config, mask, [my_objective, other_objective], [abs], base_classes, "isolation")
    assert logger.config is config and logger.target_mask is mask and logger.base_classes is base_classes
    assert (logger.base_class_labels, logger.base_class_labels_str) == (labels, labels_str)
    assert logger.target_classes == [[1, 2], [], [0]]
    assert logger.target_class_labels == utils.get_labels([[1, 2], [], [0]], CLASSES)
    assert logger.objective_names == ["my_objective", "other_objective"]
    assert logger.transform_names == [str(abs)]
    assert logger.file_path == ".tavrin_files/isolation_" and (workdir / ".tavrin_files").is_dir()


def test_update_rebinds_without_new_services(build, fake_wandb):
    logger = build(make_config(wandb_api_key=WANDB_KEY, wandb_entity="team"), mask_for([[0], [2]]))
    fn = logger.logging_fn
    log_final(logger)
    table = logger.table
    config = make_config(targets=[[1]], verbose=2)
    for kind in ("baseline", None):
        assert logger.update(config, mask_for([[1]]), [], [], None, kind) is None
    assert logger.config is config and logger.target_classes == [[1]] and logger.verbose == 1
    assert logger.file_path == ".tavrin_files/None_"
    assert logger.logging_fn is fn and logger.table is table
    assert len(fake_wandb.named("init")) == 1


def test_construction_starts_wandb_with_the_config_record(build, fake_wandb):
    config = make_config(wandb_api_key=WANDB_KEY, wandb_entity="team")
    settings_before = dict(vars(config))
    logger = build(config, mask_for([[0], [2]]), [my_objective], [abs], [1], "prototype")

    [(_, args, kwargs)] = fake_wandb.named("init")
    assert args == () and list(kwargs) == ["entity", "project", "reinit", "config"]
    assert (kwargs["entity"], kwargs["project"], kwargs["reinit"]) == ("team", "tavrin-tests", "create_new")
    record = kwargs["config"]
    own = [k for k in vars(config) if k not in ("tavrin_api_key", "wandb_api_key")]
    assert list(record) == own + ["objectives", "transforms", "base class labels", "target class labels", "type"]
    assert all(record[k] is getattr(config, k) for k in own)
    assert record["objectives"] == ["my_objective"] and record["transforms"] == [str(abs)]
    assert record["base class labels"] == "dog" and record["target class labels"] == ["cat", "fox"]
    assert record["type"] == "prototype"
    assert vars(config) == settings_before
    assert os.environ["WANDB_API_KEY"] == WANDB_KEY and os.environ["WANDB_SILENT"] == "true"
    assert logger.logging_fn.__qualname__ == "Logger.__init__.<locals>.dual_log"
    assert not hasattr(logger, "tavrin_run")


@pytest.mark.parametrize("wandb_key", [None, ""], ids=["no-key", "empty-key"])
def test_construction_without_dashboard(build, fake_wandb, wandb_key):
    user = {} if wandb_key is None else {"wandb_api_key": wandb_key, "wandb_entity": None}
    logger = build(make_config(**user), mask_for([[0], [2]]))
    started = wandb_key is not None
    assert len(fake_wandb.named("init")) == started
    assert ("WANDB_API_KEY" in os.environ) == started
    name = "dual_log" if started else "<lambda>"
    assert logger.logging_fn.__qualname__ == "Logger.__init__.<locals>." + name
    if not started:
        assert logger.logging_fn(s=1, d={}, f={}) is None


def test_a_logger_with_a_wandb_run_can_be_collected(workdir, fake_wandb):
    logger = runlog.Logger(make_config(wandb_api_key=WANDB_KEY, wandb_entity=None), mask_for([[0], [2]]), [], [],
                           None, "prototype")
    ref, dual_log = weakref.ref(logger), logger.logging_fn
    del logger
    gc.collect()
    assert ref() is None
    with pytest.raises(ReferenceError):
        dual_log(0, {}, {})


# ------------------------------------------------------------ step records


def test_step_records_at_verbosity_two(build):
    logger = build(make_config(tavrin_api_key=LOUD_KEY, verbose=2), mask_for([[0], [2]]),
                   [my_objective, other_objective])
    logger.logging_fn = Recorder()
    logits, probs, _ = outputs()
    losses = np.array([[1.0, 2.0], [3.0, 5.0]], dtype=np.float32)
    assert logger.step_log(7, logits, probs, losses) is None
    [(step, data_log, file_log)] = logger.logging_fn.calls
    assert (step, file_log) == (7, {})
    assert data_log == {
        "_prototype_loss": {"cat": 2.0, "fox": 3.5},
        "_prototype_logits": {"target_cat_output_cat": float(logits[0, 0]),
                              "target_fox_output_fox": float(logits[1, 2])},
        "_prototype_probs": {"target_cat_output_cat": float(probs[0, 0]),
                             "target_fox_output_fox": float(probs[1, 2])},
        "my_objective": {"cat": 1.0, "fox": 2.0},
        "other_objective": {"cat": 3.0, "fox": 5.0},
    }
    assert list(data_log) == ["_prototype_loss", "_prototype_logits", "_prototype_probs", "my_objective",
                              "other_objective"]
    assert all(type(v) is float for record in data_log.values() for v in record.values())
    assert logger.step_log(7, logits, probs, losses, return_log=True) == data_log
    assert len(logger.logging_fn.calls) == 1


def test_step_records_at_verbosity_three_name_every_class(build):
    logger = build(make_config(targets=[[0, 2]], tavrin_api_key=LOUD_KEY, verbose=3), mask_for([[0, 2]]))
    logits, probs, _ = outputs(batch=1)
    data_log = logger.step_log(0, logits, probs, None, return_log=True)
    assert list(data_log["_prototype_logits"]) == ["target_cat_fox_output_cat_fox", "target_cat_fox_output_cat",
                                                  "target_cat_fox_output_dog", "target_cat_fox_output_fox"]
    assert data_log["_prototype_logits"]["target_cat_fox_output_cat_fox"] == pytest.approx(
        float(logits[0, [0, 2]].mean()))
    assert data_log["_prototype_probs"]["target_cat_fox_output_dog"] == float(probs[0, 1])
    assert data_log["_prototype_loss"] == {}


@pytest.mark.parametrize(
    "verbose, kind, expected",
    [(1, "prototype", {}), (2, "baseline", {"_baseline_loss": {}, "_baseline_logits": {}, "_baseline_probs": {}})],
    ids=["verbosity-1", "baseline"],
)
def test_step_records_that_stay_empty(build, verbose, kind, expected):
    logger = quiet_logger(build, type=kind, verbose=verbose)
    logits, probs, _ = outputs()
    assert logger.step_log(1, logits, probs, None, return_log=True) == expected
    assert logger.step_log(1, logits, probs, None) == (None if verbose >= 2 else {})
    assert len(logger.logging_fn.calls) == (1 if verbose >= 2 else 0)


# ------------------------------------------------------------ image records


ALPHA_KINDS = ["", "_transformed", "_alpha", "_a", "_collapsed"]


@pytest.mark.parametrize(
    "verbose, use_alpha, mode, kinds, alpha_shape",
    [
        (1, True, "pt", [""], None),
        (2, False, "pt", ["", "_transformed"], None),
        (2, True, "pt", ALPHA_KINDS, (5, 6)),
        (2, True, "tf", ALPHA_KINDS, (5, 6)),
        (2, True, "pt", ALPHA_KINDS, (5, 4)),
        (2, True, "tf", ALPHA_KINDS, (5, 4)),
    ],
    ids=["verbosity-1", "no-alpha", "alpha-pt", "alpha-tf", "alpha-pt-four-wide", "alpha-tf-four-wide"],
)
def test_image_records_of_a_step(build, workdir, verbose, use_alpha, mode, kinds, alpha_shape):
    logger = quiet_logger(build, verbose=verbose, use_alpha=use_alpha, mode=mode)
    logits, probs, _ = outputs()
    post = images(mode=mode, width=alpha_shape[1] if alpha_shape else 6)
    before = post.copy()
    logger.verbose_log(300, logits, probs, None, post, post, post, None)
    [(step, data_log, file_log)] = logger.logging_fn.calls
    assert step == 300 and list(file_log) == ["_prototype" + k for k in kinds]
    captions = utils.get_labels([[0], [2]], CLASSES, probs)
    for kind, records in file_log.items():
        ending = kind[len("_prototype"):]
        assert [r.path for r in records] == [f".tavrin_files/prototype_300_{p}_{label}{ending}.png"
                                             for p, label in enumerate(["cat", "fox"])]
        assert [r.caption for r in records] == captions
        assert all(Path(r.path).is_file() for r in records)
    if alpha_shape:
        assert all(r.pixels.shape == alpha_shape for r in file_log["_prototype_alpha"])
    np.testing.assert_array_equal(post, before)
    assert len(written_files(workdir)) == 2 * len(kinds)


def test_verbosity_zero_logs_nothing(build, workdir):
    logger = quiet_logger(build, type="baseline")
    assert logger.verbose == 0
    logits, probs, _ = outputs()
    post = images()
    assert logger.verbose_log(1, logits, probs, None, post, post, post, None, final=True) is None
    assert logger.logging_fn.calls == [] and written_files(workdir) == []


def test_final_baseline_call_adds_no_table(build):
    logger = quiet_logger(build, type="baseline", verbose=2)
    log_final(logger)
    [(_, data_log, file_log)] = logger.logging_fn.calls
    assert "wandb_table" not in data_log and list(file_log)[0] == "_baseline"
    assert not hasattr(logger, "table")


@pytest.mark.parametrize(
    "label",
    ["T-shirt/top", "..", "../../escape", "a\\..\\b", "nul\0byte", "/abs"],
    ids=["slash", "dots", "parent", "backslash", "nul", "absolute"],
)
def test_labels_unsafe_for_file_names_stay_inside_the_files_folder(build, workdir, label):
    classes = [label, "dog", "fox"]
    logger = build(make_config(classes=classes, tavrin_api_key=LOUD_KEY, verbose=2), mask_for([[0], [2]]),
                   base_classes=[0])
    logger.logging_fn = Recorder()
    log_final(logger)
    files = written_files(workdir)
    assert files and all(re.fullmatch(r"\.tavrin_files/[^/]+", f) for f in files)
    names = [f[len(".tavrin_files/"):] for f in files]
    assert not any(set(n) & {"\\", "\0"} or ".." in n for n in names)
    [(_, data_log, file_log)] = logger.logging_fn.calls
    assert list(file_log)[0] == label + "_prototype"
    assert file_log[label + "_prototype"][0].caption.startswith(label)
    assert logger.table[0, 0] == label and logger.table[0, 1] == label
    assert data_log["prototype_entanglement"].vega_values[0]["output_class"] == label


def test_long_labels_get_file_names_the_file_system_takes(build, workdir):
    classes = ["a" * 300 + "1", "a" * 300 + "2", "fox"]
    logger = quiet_logger(build, groups=[[0], [1]], classes=classes)
    log_final(logger)
    names = [p.name for p in (workdir / ".tavrin_files").glob("*.png")]
    assert len(names) == 2 and all(len(n.encode()) <= 255 and n.startswith("prototype_300_") for n in names)
    assert logger.table[0, 1] == classes[0] and logger.table[3, 1] == classes[1]


# ------------------------------------------------------------ final tables


def test_final_prototype_call_builds_the_results_table_and_chart(build, workdir):
    logger = quiet_logger(build, verbose=2, use_alpha=False)
    logits, probs, orig = log_final(logger)
    [(step, data_log, file_log)] = logger.logging_fn.calls
    table = logger.table
    assert table.shape == (6, 10) and table.dtype == object
    assert logger.columns == ["output_class", "target_class", "logits", "probs", "entanglement", "orig_logits",
                              "output_ix", "target_ix", "input", "input"]
    assert list(table[:, 0]) == CLASSES * 2 and list(table[:, 1]) == ["cat"] * 3 + ["fox"] * 3
    np.testing.assert_array_equal(table[:, 2].astype(float), logits.flatten())
    np.testing.assert_array_equal(table[:, 3].astype(float), probs.flatten())
    np.testing.assert_allclose(table[:, 4].astype(float), utils.calc_entanglement(orig, logits).flatten())
    np.testing.assert_array_equal(table[:, 5].astype(float), orig.flatten())
    assert list(table[:, 6]) == [0, 1, 2] * 2 and list(table[:, 7]) == [0, 0, 0, 2, 2, 2]
    records = file_log["_prototype"]
    assert [table[r, 9] for r in range(6)] == [records[0], None, None, None, None, records[1]]
    assert isinstance(table[0, 8], wandb.Image) and table[0, 8]._caption == records[0].caption
    assert [table[r, 8] for r in (1, 2, 3, 4)] == [None] * 4

    assert list(data_log)[-2:] == ["wandb_table", "prototype_entanglement"]
    results, chart = data_log["wandb_table"], data_log["prototype_entanglement"]
    assert (results.content_type, results.path, results.priority) == ("WANDB_TABLE", ".tavrin_files/prototype_", 3)
    assert results.columns == logger.columns[:-1] and results.rows == table[:, :-1].tolist()
    assert chart.content_type == "VEGA" and chart.columns == logger.columns[:-2]
    stored = json.loads((workdir / ".tavrin_files/prototype_prototype_entanglement.json").read_text())
    assert stored == chart.vega_values and list(stored[0]) == logger.columns[:-2]
    assert chart.data == charts.entanglement_chart(chart.vega_values)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "minus-inf"])
def test_rows_with_non_finite_logits_read_nan_and_the_chart_json_stays_strict(build, workdir, bad):
    logger = quiet_logger(build)
    logits, probs, orig = outputs()
    logits[1, 1] = bad
    post = images()
    logger.verbose_log(300, logits, probs, None, post, post, post, orig, final=True)
    entanglement = logger.table[:, 4].astype(float)
    assert np.isfinite(entanglement[:3]).all() and np.isnan(entanglement[3:]).all()

    def refuse(token):
        raise ValueError(f"{token} is not JSON")

    chart = logger.logging_fn.calls[0][1]["prototype_entanglement"]
    stored = json.loads((workdir / ".tavrin_files/prototype_prototype_entanglement.json").read_text(),
                        parse_constant=refuse)
    assert [row["entanglement"] for row in stored[3:]] == [None] * 3
    assert stored[3]["logits"] == float(logits[1, 0]) and stored[4]["logits"] is None
    sent = json.loads(chart.data, parse_constant=refuse)
    assert sent["data"]["values"] == stored


@pytest.mark.parametrize(
    "groups, image_rows",
    [([[0], [2]], {0: 0, 5: 1}), ([[1], [1]], {1: 0, 4: 1}), ([[2, 0], [1, 0]], {2: 0, 4: 1})],
    ids=["distinct", "same-target", "unsorted-group"],
)
def test_each_batch_row_image_goes_to_its_own_target_group(build, groups, image_rows):
    logger = quiet_logger(build, groups=groups)
    log_final(logger)
    [(_, _, file_log)] = logger.logging_fn.calls
    records = file_log["_prototype"]
    assert {r: records.index(logger.table[r, 9]) for r in range(6) if logger.table[r, 9] is not None} == image_rows


def test_isolation_fills_the_prototype_table_and_get_table_reads_it_back(build):
    logger = quiet_logger(build)
    log_final(logger)
    logger.update(make_config(), mask_for([[1]]), [], [], [0], "isolation")
    logger.logging_fn = isolation_calls = Recorder()
    log_final(logger, step=50, batch=1)
    first = isolation_calls.calls[0][2]["cat_isolation"][0]
    assert logger.table[1, 9] is first and isinstance(logger.table[1, 8], wandb.Image)
    data_log = isolation_calls.calls[0][1]
    assert "prototype_entanglement" not in data_log and data_log["wandb_table"].rows == logger.table[:, :-1].tolist()
    log_final(logger, step=60, batch=1, seed=5)
    assert logger.table[1, 9] is first

    col, tab = logger.get_table()
    assert col == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    assert tab.shape == (6, 6) and tab.dtype == object
    assert list(tab[:, 5]) == [".tavrin_files/prototype_300_0_cat.png", ".tavrin_files/isolation_50_0_base_cat_target_dog.png",
                               None, None, None, ".tavrin_files/prototype_300_1_fox.png"]
    np.testing.assert_array_equal(tab[:, :5], logger.table[:, :5])
    again = logger.get_table()
    assert again[0] == col and (again[1] == tab).all()
    assert isinstance(logger.table[0, 9], runlog.TavrinFile)


def test_final_saliency_call_builds_its_own_table(build):
    logger = quiet_logger(build, groups=[[1], [0], [2]], type="saliency")
    logits, probs, _ = log_final(logger, batch=3, orig=False)
    [(_, data_log, file_log)] = logger.logging_fn.calls
    records = file_log["_saliency"]
    assert logger.columns == ["output_class", "logits", "probs", "input", "input"]
    assert logger.table.shape == (3, 5)
    assert list(logger.table[:, 0]) == ["dog", "cat", "fox"]
    assert list(logger.table[:, 1]) == [logits[0, 1], logits[1, 0], logits[2, 2]]
    assert list(logger.table[:, 2]) == [probs[0, 1], probs[1, 0], probs[2, 2]]
    assert all(isinstance(im, wandb.Image) for im in logger.table[:, 3]) and list(logger.table[:, 4]) == records
    assert data_log["wandb_table"].columns == logger.columns[:-1] and "prototype_entanglement" not in data_log
    col, tab = logger.get_table()
    assert col == ["output_class", "logits", "probs", "input"] and tab.shape == (3, 4)
    assert list(tab[:, 3]) == [r.path for r in records]


@pytest.mark.parametrize("kind", ["feature_isolation", "isolation", None, "my own kind"])
def test_final_call_without_a_table_still_sends_images_and_numbers(build, kind):
    logger = quiet_logger(build, type=kind, verbose=2)
    log_final(logger)
    [(_, data_log, file_log)] = logger.logging_fn.calls
    assert "wandb_table" not in data_log and f"_{kind}_logits" in data_log
    assert len(file_log[f"_{kind}"]) == 2 and not hasattr(logger, "table")
    assert logger.get_table() == (None, None)


@pytest.mark.parametrize("kind, earlier", [("prototype", None), ("saliency", None), ("isolation", None),
                                           ("isolation", "saliency"), ("saliency", "prototype")],
                         ids=["prototype", "saliency", "isolation", "isolation-after-saliency",
                              "saliency-after-prototype"])
def test_get_table_of_a_kind_whose_table_was_never_built_is_none(build, kind, earlier):
    """Before its final call a kind has no table of its own, also where the
    logger holds another kind's table from an earlier run part."""
    logger = quiet_logger(build, type=earlier or kind)
    if earlier:
        log_final(logger)
        logger.update(logger.config, logger.target_mask, [], [], [0], kind)
        if kind == "isolation":
            log_final(logger)
    assert logger.get_table() == (None, None)


@pytest.mark.parametrize("first_kind", ["saliency", "prototype"])
@pytest.mark.parametrize("kind", ["feature_isolation", None, "my own kind"])
def test_final_call_of_a_kind_without_its_own_table_resends_the_held_table(build, first_kind, kind):
    logger = quiet_logger(build, type=first_kind)
    log_final(logger, orig=first_kind == "prototype")
    logger.update(logger.config, logger.target_mask, [], [], None, kind)
    log_final(logger, orig=first_kind == "prototype")
    first, second = logger.logging_fn.calls
    assert second[1]["wandb_table"].rows == first[1]["wandb_table"].rows
    assert "prototype_entanglement" not in second[1]
    assert logger.get_table() == (None, None)


# ------------------------------------------------------------ TavrinFile


@pytest.mark.parametrize(
    "shape, mode, stored, png_mode",
    [
        ((1, 4, 5), "pt", (4, 5), "L"),
        ((4, 5, 1), "tf", (4, 5), "L"),
        ((3, 4, 5), "pt", (4, 5, 3), "RGB"),
        ((4, 5, 3), "tf", (4, 5, 3), "RGB"),
        ((4, 4, 5), "pt", (4, 5, 4), "RGBA"),
        ((4, 5, 4), "tf", (4, 5, 4), "RGBA"),
        ((1, 5, 3), "tf", (5, 3), "L"),
        ((1, 3, 4, 3), "pt", (3, 4, 3), "RGB"),
        ((1, 5, 4), "pt", (5, 4), "L"),
        ((5, 4, 1), "tf", (5, 4), "L"),
        ((1, 5, 4, 4), "tf", (5, 4, 4), "RGBA"),
    ],
    ids=["pt-grey", "tf-grey", "pt-rgb", "tf-rgb", "pt-rgba", "tf-rgba", "tf-height-one", "pt-batch-of-one",
         "pt-grey-four-wide", "tf-grey-four-wide", "tf-batch-of-one-rgba-four-wide"],
)
def test_image_record_layouts(workdir, shape, mode, stored, png_mode):
    (workdir / ".tavrin_files").mkdir()
    pixels = np.random.default_rng(3).uniform(-5, 20, size=shape).astype(np.float32)
    before = pixels.copy()
    record = runlog.TavrinFile("IMAGE", ".tavrin_files/a_1.5.png", pixels, caption="c", mode=mode)
    assert (record.name, record.caption, record.priority, record.mode) == ("a_1", "c", 1, mode)
    assert record.pixels.shape == stored
    assert record.pixels.min() == 0 and record.pixels.max() == 1
    if png_mode == "RGBA":
        for part in (record.pixels[..., :3], record.pixels[..., 3]):
            assert part.min() == 0 and part.max() == 1
    np.testing.assert_array_equal(pixels, before)
    with Image.open(".tavrin_files/a_1.5.png") as png:
        assert png.mode == png_mode
        np.testing.assert_array_equal(np.asarray(png), (record.pixels * 255).astype("uint8"))
    assert isinstance(record.to_wandb_image(), wandb.Image)


def test_image_record_bytes_truncate(workdir):
    (workdir / ".tavrin_files").mkdir()
    pixels = np.array([[[0.0, 0.999, 1.0], [0.5, 0.25, 0.0]]], dtype=np.float32)
    runlog.TavrinFile("IMAGE", ".tavrin_files/g.png", pixels)
    with Image.open(".tavrin_files/g.png") as png:
        assert np.asarray(png).tolist() == [[0, 254, 255], [127, 63, 0]]


def test_record_of_another_kind_writes_nothing(workdir):
    pixels = [1, 2]
    record = runlog.TavrinFile("TEXT", pixels=pixels)
    assert record.pixels is pixels and (record.path, record.name) == ("", "")
    assert record.to_wandb_image() is None and written_files(workdir) == []


# ------------------------------------------------------------ TavrinData

ROWS = np.array([["cat", "cat", 0.5], ["dog", "cat", -0.25]], dtype=object)
COLUMNS = ["output_class", "target_class", "entanglement"]


def test_chart_file_is_written_before_the_chart_text(workdir, monkeypatch):
    (workdir / ".tavrin_files").mkdir()
    seen = []
    monkeypatch.setattr(runlog, "entanglement_chart",
                        lambda values: seen.append(Path(".tavrin_files/run_prototype_entanglement.json").read_text())
                        or "chart")
    record = runlog.TavrinData("VEGA", path=".tavrin_files/run_", columns=COLUMNS, rows=ROWS,
                               vega_preset="prototype_entanglement")
    assert record.data == "chart" and seen == [json.dumps(record.vega_values)]
    assert record.vega_values[1] == {"output_class": "dog", "target_class": "cat", "entanglement": -0.25}
    assert record.rows == ROWS.tolist() and record.to_wandb() is None and record.priority == 3


def test_graph_preset_changes_the_rows_after_the_file(workdir):
    (workdir / ".tavrin_files").mkdir()
    record = runlog.TavrinData("VEGA", path=".tavrin_files/x_", columns=COLUMNS, rows=ROWS,
                               vega_preset="entanglement_graph")
    stored = json.loads(Path(".tavrin_files/x_entanglement_graph.json").read_text())
    assert len(stored) == 2 and stored[0]["target_class"] == "cat"
    assert len(record.vega_values) == 3 and record.vega_values[0]["target_class"] == ""
    assert record.vega_values[2] == dict.fromkeys(COLUMNS) and json.loads(record.data) == record.vega_values


@pytest.mark.parametrize(
    "kwargs, file, has_data",
    [
        ({"vega_preset": "entanglement_matrix"}, "m_entanglement_matrix.json", True),
        ({"vega_preset": "mine"}, "m_mine.json", False),
        ({"vega_preset": "x", "rows": ROWS[:0]}, "m_x.json", False),
    ],
    ids=["matrix", "other-preset", "no-rows"],
)
def test_chart_record_presets(workdir, kwargs, file, has_data):
    (workdir / ".tavrin_files").mkdir()
    record = runlog.TavrinData("VEGA", **{"path": ".tavrin_files/m_", "columns": COLUMNS, "rows": ROWS, **kwargs})
    text = (workdir / ".tavrin_files" / file).read_text()
    assert json.loads(text) == record.vega_values and hasattr(record, "data") == has_data
    if "rows" in kwargs:
        assert text == "[]"


def test_table_record(workdir):
    record = runlog.TavrinData("WANDB_TABLE", columns=COLUMNS, rows=ROWS)
    assert written_files(workdir) == [] and not hasattr(record, "vega_values") and not hasattr(record, "data")
    table = record.to_wandb()
    assert isinstance(table, wandb.Table) and table.columns == COLUMNS and table.data == ROWS.tolist()
    assert runlog.TavrinData("WANDB_TABLE", columns=COLUMNS).to_wandb() is None
    assert runlog.TavrinData("WANDB_TABLE", rows=ROWS).to_wandb() is None


# ------------------------------------------------------------ logging and finish


def test_dual_log_converts_records_for_wandb(build, fake_wandb, workdir):
    logger = build(make_config(wandb_api_key=WANDB_KEY, wandb_entity=None), mask_for([[0], [2]]))
    image = runlog.TavrinFile("IMAGE", ".tavrin_files/i.png", np.eye(3)[None])
    other = runlog.TavrinFile("TEXT")
    table = runlog.TavrinData("WANDB_TABLE", columns=COLUMNS, rows=ROWS)
    chart = runlog.TavrinData("VEGA", path=".tavrin_files/c_", columns=COLUMNS, rows=ROWS, vega_preset="x")
    file_log = {"images": [image, other], "single": image, "mixed": [image, 5], "empty": [], "clash": [image]}
    data_log = {"numbers": {"cat": 1.5}, "wandb_table": table, "prototype_entanglement": chart, "clash": {"a": 1}}
    assert logger.logging_fn(3, data_log, file_log) is None
    assert fake_wandb.named("log") == []
    [(_, args, kwargs)] = fake_wandb.named("run.log")
    assert kwargs == {} and len(args) == 1
    sent = args[0]
    assert list(sent) == ["images", "single", "mixed", "empty", "clash", "numbers", "wandb_table",
                          "prototype_entanglement"]
    assert isinstance(sent["images"][0], wandb.Image) and sent["images"][1] is None
    assert isinstance(sent["single"], wandb.Image) and sent["mixed"] is file_log["mixed"]
    assert sent["empty"] == [] and sent["clash"] == {"a": 1} and sent["numbers"] is data_log["numbers"]
    assert isinstance(sent["wandb_table"], wandb.Table) and sent["prototype_entanglement"] is None
    logger.logging_fn(4, {}, {})
    assert fake_wandb.named("run.log")[-1] == ("run.log", ({},), {})


@pytest.fixture
def dashboard_loggers(dashboard, build, fake_wandb):
    def make(tavrin_logging, wandb_key):
        user = {"tavrin_api_key": dashboard.key, "tavrin_logging": tavrin_logging}
        if wandb_key:
            user.update(wandb_api_key=WANDB_KEY, wandb_entity=None)
        return build(make_config(**user), mask_for([[0], [2]]))

    return make


@pytest.mark.parametrize(
    "dash, run, later, job_ended, run_finished",
    [
        (False, False, {}, False, False),
        (False, True, {"wandb": False}, False, True),
        (False, False, {"wandb": True}, False, False),
        (True, True, {"dash": False}, True, True),
        (True, False, {"dash": False, "wandb": True}, True, False),
    ],
    ids=["nothing", "run-then-key-dropped", "key-added-later", "job-then-dashboard-off", "job-then-key-added"],
)
def test_finish_closes_what_construction_opened(dashboard, dashboard_loggers, fake_wandb, dash, run, later,
                                                job_ended, run_finished):
    logger = dashboard_loggers(dash, run)
    user = {"tavrin_api_key": dashboard.key, "tavrin_logging": later.get("dash", dash)}
    if later.get("wandb", run):
        user.update(wandb_api_key=WANDB_KEY, wandb_entity=None)
    logger.update(make_config(**user), logger.target_mask, [], [], None, "prototype")
    assert logger.finish() is None
    jobs = dashboard.jobs()
    assert len(jobs) == dash
    assert [(dashboard.job(j) / "end.json").exists() for j in jobs] == [job_ended] * len(jobs)
    assert fake_wandb.named("run.finish") == [("run.finish",)] * run_finished
    assert fake_wandb.named("finish") == []


def test_finish_ends_the_wandb_run_when_ending_the_job_fails(dashboard, dashboard_loggers, fake_wandb):
    logger = dashboard_loggers(True, True)
    dashboard.refuse("end", 503, times=1)
    with pytest.raises(Exception, match="^Failed to end job: "):
        logger.finish()
    assert fake_wandb.named("run.finish") == [("run.finish",)]


def test_a_construction_that_fails_after_the_job_started_ends_the_job_as_failed(dashboard, build,
                                                                                wandb_offline):
    config = make_config(tavrin_api_key=dashboard.key, tavrin_logging=True, wandb_api_key=WANDB_KEY,
                         wandb_entity=None)
    config.project_name = "tavrin/tests"  # a name W&B refuses
    with pytest.raises(wandb.errors.UsageError, match="Invalid project name"):
        build(config, mask_for([[0], [2]]))
    [job] = dashboard.jobs()
    end = json.loads((dashboard.job(job) / "end.json").read_text())
    assert end["error"] is True
    assert end["error_message"].startswith("wandb.errors.errors.UsageError: Invalid project name 'tavrin/tests'")


# ------------------------------------------------------------ real services


def wandb_run_folder(logger):
    return Path(logger.wandb_run.dir).parent


def wandb_media(run_dir, kind):
    folder = run_dir / "files" / "media" / kind
    return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


def test_each_logger_keeps_its_own_wandb_run(build, wandb_offline, workdir):
    user = dict(wandb_api_key=WANDB_KEY, wandb_entity=None, use_alpha=False)
    first = build(make_config(**user), mask_for([[0], [2]]), type="prototype")
    second = build(make_config(targets=[[1]], **user), mask_for([[1]]), type="saliency")
    for logger, step in ((first, 100), (second, 100), (first, 200), (second, 200)):
        batch = len(logger.target_classes)
        logits, probs, orig = outputs(batch)
        post = images(batch, channels=3)
        logger.verbose_log(step, logits, probs, None, post, post, post, orig, final=step == 200)
    folders = [wandb_run_folder(first), wandb_run_folder(second)]
    first.finish()
    second.finish()
    assert folders[0] != folders[1]
    # Two steps each: the prototype run has two image rows, the saliency run one.
    for run_dir, kind, images_sent, rows in zip(folders, ("prototype", "saliency"), (4, 2), (6, 1)):
        media = wandb_media(run_dir, "images")
        assert len(media) == images_sent and all(name.startswith(f"_{kind}_") for name in media), media
        [table_file] = wandb_media(run_dir, "table")
        table = json.loads((run_dir / "files" / "media" / "table" / table_file).read_text())
        assert table_file.startswith("wandb_table_") and len(table["data"]) == rows


@pytest.mark.parametrize("label", ["T-shirt/top", "nul\0byte", "x" * 300], ids=["slash", "nul", "long"])
def test_unsafe_labels_reach_wandb_under_safe_keys(build, dashboard, wandb_offline, workdir, label):
    classes = [label, "dog", "fox"]
    config = make_config(targets=[[1], [2]], classes=classes, tavrin_api_key=dashboard.key, tavrin_logging=True,
                         wandb_api_key=WANDB_KEY, wandb_entity=None, use_alpha=False)
    logger = build(config, mask_for([[1], [2]]), base_classes=[0], type="isolation")
    logits, probs, orig = outputs()
    post = images(channels=3)
    logger.verbose_log(100, logits, probs, None, post, post, post, orig)
    run_dir = wandb_run_folder(logger)
    logger.finish()
    media = list((run_dir / "files" / "media" / "images").iterdir())
    assert len(media) == 2 and all(p.is_file() and len(p.name.encode()) <= 255 for p in media)
    assert all(p.name.startswith(label[:100].replace("/", "_").replace("\0", "_")) for p in media)
    # The dashboard and the captions keep the label as it is.
    [job] = dashboard.jobs()
    records = [r for line in (dashboard.job(job) / "records.jsonl").read_text().splitlines()
               for r in json.loads(line)["payload"]["data"]]
    assert [r["name"] for r in records] == [label + "_isolation"] * 2
    assert [r["value"]["caption"] for r in records] == utils.get_labels([[1], [2]], classes, probs)


def test_a_whole_run_reaches_wandb_offline(build, wandb_offline, workdir):
    config = make_config(tavrin_api_key="secret-" + runlog.ACCESS_WORD, verbose=2, wandb_api_key=WANDB_KEY,
                         wandb_entity=None)
    logger = build(config, mask_for([[0], [2]]), [my_objective])
    logits, probs, orig = outputs()
    post = images()
    logger.verbose_log(100, logits, probs, np.ones((1, 2)), post, post, post, orig)
    logger.verbose_log(200, logits, probs, np.ones((1, 2)), post, post, post, orig, final=True)
    logger.finish()
    [run_dir] = (wandb_offline / "wandb").glob("offline-run-*")
    media = sorted(p.name for p in (run_dir / "files" / "media" / "images").iterdir())
    assert sum(name.startswith("_prototype_alpha_") for name in media) == 4
    [table_file] = (run_dir / "files" / "media" / "table").glob("wandb_table_*.table.json")
    table = json.loads(table_file.read_text())
    assert table["columns"] == logger.columns[:-1] and len(table["data"]) == 6
    assert [row[1] for row in table["data"]] == ["cat"] * 3 + ["fox"] * 3
    # The W&B service may still be writing the run's record stream after finish.
    stream_file = next(run_dir.glob("run-*.wandb"))
    deadline = time.monotonic() + 30
    while b"_prototype_loss" not in stream_file.read_bytes() and time.monotonic() < deadline:
        time.sleep(0.05)
    stream = stream_file.read_bytes()
    assert b"target class labels" in stream and b"_prototype_loss" in stream
    for secret in (b"tavrin_api_key", b"wandb_api_key", config.tavrin_api_key.encode(), WANDB_KEY.encode()):
        assert secret not in stream


@pytest.fixture
def loud_dashboard(tmp_path_factory, monkeypatch):
    """The local dashboard started with an access key holding the access word,
    so a run at verbosity 2 sends its numbers."""
    data = tmp_path_factory.mktemp("dashboard")
    key = "dash-" + runlog.ACCESS_WORD
    process, url = start_dashboard(data, key=key)
    monkeypatch.setenv("TAVRIN_DASHBOARD_URL", url)
    try:
        yield types.SimpleNamespace(data=data, key=key)
    finally:
        stop_dashboard(process)


def test_a_whole_run_reaches_the_dashboard(build, loud_dashboard, workdir):
    config = make_config(tavrin_api_key=loud_dashboard.key, tavrin_logging=True, verbose=2, use_alpha=False)
    logger = build(config, mask_for([[0], [2]]), [my_objective])
    logits, probs, orig = outputs()
    post = images(channels=3)
    logger.verbose_log(200, logits, probs, np.ones((1, 2)), post, post, post, orig, final=True)
    logger.finish()
    [job] = [p for p in loud_dashboard.data.iterdir() if (p / "config.json").exists()]
    received = json.loads((job / "config.json").read_text())
    assert "tavrin_api_key" not in received and "wandb_api_key" not in received
    assert received["target class labels"] == ["cat", "fox"] and received["objectives"] == ["my_objective"]
    records = [r for line in (job / "records.jsonl").read_text().splitlines()
               for r in json.loads(line)["payload"]["data"]]
    by_name = {}
    for r in records:
        by_name.setdefault(r["name"], []).append(r)
    assert by_name["_prototype_loss"][0] == {"name": "_prototype_loss", "type": "NUMBER",
                                             "value": {"cat": 1.0, "fox": 1.0}, "priority": 3}
    assert json.loads(by_name["prototype_entanglement"][0]["value"])["title"] == "Prototype Entanglement"
    assert "wandb_table" not in by_name
    uploads = by_name["_prototype"] + by_name["_prototype_transformed"]
    assert len(uploads) == 4 and all(r["type"] == "IMAGE" for r in uploads)
    stored = sorted(p.name for p in (job / "files").iterdir())
    assert len(stored) == 4 and all(name.endswith(".png") for name in stored)
    assert (job / "end.json").exists()
