"""The main job end to end: a shorter run of examples/demo.py through the public API.

One run for the whole file (it trains two classifiers and runs both frameworks), against the local
dashboard service and an offline W&B client in temporary folders; the tests then read what the run
returned and what the services kept.
"""
import importlib.util
import json
from pathlib import Path

import pytest

from conftest import DASHBOARD_KEY, LocalDashboard, start_dashboard, stop_dashboard

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"
FRAMEWORKS = {"pt": "PyTorch", "tf": "TensorFlow"}
STEPS, TEST_IMAGES, BASES = 100, 10, 2


def load_demo():
    spec = importlib.util.spec_from_file_location("tavrin_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def demo():
    return load_demo()


@pytest.fixture(scope="module")
def job(demo, tmp_path_factory):
    """The shortened demo run: (results by framework, the dashboard, the working folder)."""
    for module in ("tavrin.runlog", "tavrin.generation", "tavrin.tfgeneration"):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not built")
    from tavrin.runlog import ACCESS_WORD

    data = tmp_path_factory.mktemp("dashboard")
    workdir = tmp_path_factory.mktemp("demo")
    # As in scripts/demo.sh, the key carries the access word so that verbosity 2 sends numbers.
    key = f"{DASHBOARD_KEY}-{ACCESS_WORD}"
    process, url = start_dashboard(data, key=key)
    try:
        with pytest.MonkeyPatch.context() as mp:
            mp.setenv("TAVRIN_DASHBOARD_URL", url)
            mp.setenv("TAVRIN_DASHBOARD_KEY", key)
            mp.setenv("WANDB_DIR", str(workdir))
            mp.setenv("WANDB_MODE", "offline")
            # The run logger sets these for the W&B client; restore them afterwards.
            mp.delenv("WANDB_API_KEY", raising=False)
            mp.delenv("WANDB_SILENT", raising=False)
            mp.chdir(workdir)
            results = demo.run(workdir, steps=STEPS, n_test=TEST_IMAGES, bases=BASES, verbose=2, progress=False)
    finally:
        stop_dashboard(process)
        # W&B keeps the settings of its first run for the whole process; later tests need their own.
        import wandb

        wandb.teardown()
    return {r["framework"]: r for r in results}, LocalDashboard(process, url, data, key), workdir


@pytest.mark.parametrize("framework", FRAMEWORKS.values(), ids=FRAMEWORKS.keys())
def test_prototypes_raise_each_target_above_0_9(demo, job, framework):
    result = job[0][framework]
    assert result["accuracy"] > 0.95
    assert set(result["target_probs"]) == set(demo.LABELS)
    assert min(result["target_probs"].values()) > 0.9, result["target_probs"]


@pytest.mark.parametrize("framework", FRAMEWORKS.values(), ids=FRAMEWORKS.keys())
def test_isolation_runs_fill_the_table(job, framework):
    result = job[0][framework]
    columns, table = result["columns"], result["table"]
    assert columns == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    n = round(len(table) ** 0.5)
    images = {(t, o): table[t * n + o][5] for t in range(n) for o in range(n)}
    # Every prototype sits on its diagonal cell and every isolation image on its (base, isolated) cell.
    filled = {pair for pair, path in images.items() if path is not None}
    assert filled == {(t, t) for t in range(n)} | set(result["isolated"])
    assert len(result["isolated"]) == 2 * BASES and len({base for base, _ in result["isolated"]}) == BASES
    for (t, o), path in images.items():
        if path is not None:
            assert Path(result["folder"], path).is_file()
            assert ("isolation" if t != o else "prototype") in Path(path).name


@pytest.mark.parametrize("framework", FRAMEWORKS.values(), ids=FRAMEWORKS.keys())
def test_saliency_maxima_fall_inside_the_shape(job, framework):
    module = {"PyTorch": "tavrin.saliency", "TensorFlow": "tavrin.tfsaliency"}[framework]
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not built")
    hits = job[0][framework]["saliency_hits"]
    assert len(hits) == TEST_IMAGES
    assert sum(hits) >= 0.8 * TEST_IMAGES, hits


def test_the_dashboard_holds_each_run(demo, job):
    results, dashboard, _ = job
    assert sorted(dashboard.jobs()) == sorted(r["job_id"] for r in results.values())
    for result in results.values():
        folder = dashboard.job(result["job_id"])
        config = json.loads((folder / "config.json").read_text())
        assert config["type"] == "prototype"
        assert config["class_list"] == demo.LABELS
        assert config["max_steps"] == STEPS
        assert "tavrin_api_key" not in config and "wandb_api_key" not in config
        records = dashboard.lines(folder / "records.jsonl")
        kinds = {item["type"] for record in records for item in record["payload"]["data"]}
        assert {"IMAGE", "NUMBER", "VEGA"} <= kinds, kinds
        uploads = list((folder / "files").iterdir())
        assert uploads and all(f.read_bytes().startswith(b"\x89PNG") for f in uploads)
        assert (folder / "end.json").is_file()


def test_the_wandb_offline_runs_hold_their_media(job):
    results, _, workdir = job
    for result in results.values():
        run = Path(result["wandb_run"])
        assert run.is_dir() and run.is_relative_to(workdir)
        assert list(run.glob("run-*.wandb"))
        assert list(run.glob("files/media/images/*.png"))
