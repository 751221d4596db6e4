"""tavrin on your own PyTorch classifier: prototypes, an isolation run, the results table, the full
entanglement chart and a saliency map.  Nothing is downloaded and no dashboard is needed:

    .venv/bin/python examples/own_model_pt.py

The small untrained CNN below stands in for your trained classifier.  The files go to
.tavrin_files/ and entanglement.vl.json in the current folder.
"""
import json

import numpy as np
import torch
from PIL import Image

from tavrin import charts, generation, objectives, saliency
from tavrin.settings import Config

LABELS = ["cat", "dog", "bird", "fish"]


def my_classifier():
    """Stands in for your model: any torch.nn.Module mapping (batch, 3, H, W) images to logits."""
    torch.manual_seed(0)
    nn = torch.nn
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(),
        nn.AdaptiveMaxPool2d(1), nn.Flatten(), nn.Linear(16, len(LABELS)),
    )


def settings(steps):
    # A new dictionary for every Config: Config takes the access keys out of the one it is given.
    return {
        "tavrin_api_key": "any text while the dashboard is off",
        # No dashboard: to log to one, start a dashboard service, set TAVRIN_DASHBOARD_URL to its
        # address, put its access key above and drop this line (the default is True).
        "tavrin_logging": False,
        "max_steps": steps,
        "log_freq": steps,
        "lr": 0.05,
    }


def alpha_over_noise(x):
    # The start batch carries an alpha plane last: the colour planes are blended over fresh
    # noise through it, so only opaque pixels can carry a class.
    alpha = torch.sigmoid(x[:, -1:])
    return x[:, :-1] * alpha + torch.rand_like(x[:, :-1]) * (1 - alpha)


def run(steps=100, size=32):
    model = my_classifier().eval()
    config = Config("my-project", model, LABELS, list(range(len(LABELS))), None, settings(steps),
                    device="cpu")

    # Prototypes: one image per class, optimised so that its class's output rises.
    mask = np.eye(len(LABELS), dtype=np.float32)  # row i marks class i
    start = np.random.rand(len(LABELS), 4, size, size).astype(np.float32)  # colour planes, alpha
    prototypes, logits, logger = generation.generator(
        config, model, mask, start,
        objectives=[objectives.log_prob_objective, objectives.alpha_objective], objective_weights=[1, 0.5],
        transforms=[alpha_over_noise])

    # Isolation: from the "cat" prototype towards "dog" and "bird", staying close to the prototype.
    # On the prototype run's logger, the images fill the table rows (target cat, output dog/bird).
    others = [1, 2]
    generation.generator(
        config, model, mask[others], np.repeat(prototypes[:1], len(others), 0),
        objectives=[objectives.log_prob_objective, objectives.minimise_diff], objective_weights=[1, 1],
        transforms=[alpha_over_noise], type="isolation", base_classes=[0], logger=logger)

    # The results table: one row per (target, output class), read before a saliency run replaces it.
    columns, table = logger.get_table()
    print(columns)  # output_class, target_class, logits, probs, entanglement, input (the PNG)
    for output_class, target, logit, prob, entanglement, image in table:
        print(f"{target:>5} -> {output_class:<5} p={prob:.3f} entanglement={entanglement:+.2f} {image or ''}")

    # The full chart: the chart rows the prototype run wrote, as the tick chart and the matrix side
    # by side (a Vega-Lite v5 chart: open it in any Vega-Lite viewer).
    with open(".tavrin_files/prototype_prototype_entanglement.json") as f:
        rows = json.load(f)
    with open("entanglement.vl.json", "w") as f:
        f.write(charts.entanglement_chart_and_matrix(rows))

    # Saliency: which pixels of one image (channels first) the "dog" output depends on.
    image = np.random.rand(1, 3, size, size).astype(np.float32)
    composite, logits, logger = saliency.hierarchical_perturbation(
        config, model, mask[1:2], image, type="saliency", logger=logger)
    columns, saliency_table = logger.get_table()  # one row per target; the last column is a PNG
    # The PNG holds the image in its colour planes and the saliency map (scaled into 0..255) in
    # its alpha plane.
    saliency_map = np.asarray(Image.open(saliency_table[0][-1]))[..., 3] / 255
    row, column = np.unravel_index(saliency_map.argmax(), saliency_map.shape)
    print("most salient pixel (row, column):", (int(row), int(column)))

    logger.finish()
    return table, rows, saliency_map


if __name__ == "__main__":
    run()
