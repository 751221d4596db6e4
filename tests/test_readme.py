"""The README's code examples are the files under examples/, and those files run."""
import importlib.util
import json
import re
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
EXAMPLES = ROOT / "examples"


def python_blocks(text):
    return re.findall(r"```python\n(.*?)```", text, re.S)


def source_of(block):
    """The example file that holds the block verbatim (at any one indentation), or None."""
    for path in sorted(EXAMPLES.glob("*.py")):
        text = path.read_text()
        for indent in ("", "    ", "        "):
            shifted = "".join(indent + line if line.strip() else line for line in block.splitlines(True))
            if shifted in text:
                return path.name
    return None


def load(name):
    spec = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_every_python_block_of_the_readme_is_an_example_file():
    blocks = python_blocks(README)
    assert blocks
    assert [b.splitlines()[0] for b in blocks if source_of(b) is None] == []


def test_readme_shows_the_own_model_examples():
    sources = [source_of(b) for b in python_blocks(README)]
    assert {"own_model_pt.py", "own_model_tf.py", "predefined_model.py"} <= set(sources)
    shown = "".join(python_blocks(README))
    # No dashboard needed, a line on turning it on, and tf.function for Keras models.
    assert '"tavrin_logging": False' in shown and "TAVRIN_DASHBOARD_URL" in shown
    assert "tf.function(keras_model" in shown


def test_readme_unpacks_get_model_in_its_return_order():
    calls = re.findall(r"(\w+), (\w+), (\w+) = get_model\(", README)
    assert calls and all(call == ("preprocessing", "model", "labels") for call in calls)
    assert "returns the model (in eval mode), its preprocessing list" not in README


def _isolation_cells(table, labels, base, others):
    rows = {(row[1], row[0]): row[5] for row in table}
    return [rows[labels[base], labels[o]] for o in others]


def test_own_model_pt_runs(workdir, wandb_offline):
    example = load("own_model_pt")
    table, rows, saliency_map = example.run(steps=3, size=16)
    labels = example.LABELS
    assert table.shape == (len(labels) ** 2, 6)
    assert all(cell is not None for cell in _isolation_cells(table, labels, 0, [1, 2]))
    # The full chart holds the chart rows as its data, and both views.
    chart = json.loads((workdir / "entanglement.vl.json").read_text())
    assert chart["data"]["values"] == rows and len(chart["concat"]) == 2
    assert [(r["target_class"], r["output_class"]) for r in rows] == [(t[1], t[0]) for t in table]
    assert saliency_map.shape == (16, 16) and 0 <= saliency_map.min() <= saliency_map.max() <= 1


def test_own_model_tf_runs(workdir, wandb_offline):
    example = load("own_model_tf")
    table, saliency_map = example.run(steps=3, size=16)
    labels = example.LABELS
    assert table.shape == (len(labels) ** 2, 6)
    assert all(cell is not None for cell in _isolation_cells(table, labels, 0, [1, 2]))
    assert saliency_map.shape == (16, 16) and 0 <= saliency_map.min() <= saliency_map.max() <= 1


@pytest.fixture
def imagenette_checkpoint(tmp_path, monkeypatch):
    """A random Imagenette MobileNet-V2 where get_model looks for the downloaded checkpoint."""
    import torch
    import torchvision

    home = tmp_path / "torch_home"
    (home / "hub" / "checkpoints").mkdir(parents=True)
    monkeypatch.setenv("TORCH_HOME", str(home))
    torch.manual_seed(0)
    state = torchvision.models.mobilenet_v2(num_classes=10).state_dict()
    torch.save({"state_dict": state}, home / "hub" / "checkpoints" / "mobilenet_v2_imagenette.bin")


def test_predefined_model_example_runs(workdir, imagenette_checkpoint):
    from tavrin import labelsets

    labels, table = load("predefined_model").run(steps=2, size=32)
    assert labels is labelsets.imagenette
    assert table.shape == (2 * len(labels), 6)


def test_the_saliency_png_alpha_plane_is_the_map(workdir):
    # The saliency image of a model that only looks at the top-left quarter: its alpha plane
    # (the map) is brightest there.
    import torch
    from PIL import Image

    from tavrin import saliency
    from tavrin.settings import Config

    class TopLeft(torch.nn.Module):
        def forward(self, x):
            score = x[:, :, :8, :8].mean((1, 2, 3))
            return torch.stack([score, -score], 1)

    model = TopLeft()
    config = Config("p", model, ["a", "b"], [0], None, {"tavrin_api_key": "-", "tavrin_logging": False})
    image = np.ones((1, 3, 16, 16), np.float32)
    _, _, logger = saliency.hierarchical_perturbation(config, model, np.eye(2, dtype=np.float32)[:1], image,
                                                      type="saliency", substrate="fade")
    _, table = logger.get_table()
    logger.finish()
    png = np.asarray(Image.open(table[0][-1]))
    alpha = png[..., 3].astype(float)
    assert png.shape == (16, 16, 4)
    assert alpha[:8, :8].mean() > alpha[8:, 8:].mean() + 100


def test_extra_settings_keys_do_not_reach_the_run_configuration(workdir, dashboard):
    from tavrin.runlog import Logger
    from tavrin.settings import Config

    config = Config("p", None, ["a", "b"], [0], None, {"tavrin_api_key": dashboard.key, "my_note": "kept?"})
    assert not hasattr(config, "my_note")
    logger = Logger(config, np.eye(2, dtype=np.float32)[:1], [], [], None, "prototype")
    logger.finish()
    (job,) = dashboard.jobs()
    sent = json.loads((dashboard.job(job) / "config.json").read_text())
    assert "my_note" not in sent and sent["project_name"] == "p"
    # The README says so instead of promising that such keys are kept.
    assert "other keys are kept in the run configuration" not in README
    assert "does not reach the run configuration" in README
