"""Prototypes for two classes of a predefined classifier from tavrin.models.

    .venv/bin/python examples/predefined_model.py

get_model("imagenette") loads the Imagenette MobileNet-V2 checkpoint: place it at
$TORCH_HOME/hub/checkpoints/mobilenet_v2_imagenette.bin, or set tavrin.models.HUB_OWNERS
(see the README's table of predefined models).  No dashboard is needed.
"""
import numpy as np
import torch

from tavrin import generation, objectives
from tavrin.models import get_model
from tavrin.settings import Config


def alpha_over_noise(x):
    alpha = torch.sigmoid(x[:, -1:])
    return x[:, :-1] * alpha + torch.rand_like(x[:, :-1]) * (1 - alpha)


def run(name="imagenette", targets=(0, 1), steps=200, size=224):
    preprocessing, model, labels = get_model(name)
    # preprocessing is a list of transforms (torchvision models), one transform, or None.
    if preprocessing is None:
        preprocessing = []
    elif not isinstance(preprocessing, list):
        preprocessing = [preprocessing]

    config = Config("my-project", model, labels, list(targets), None,
                    {"tavrin_api_key": "-", "tavrin_logging": False, "max_steps": steps, "log_freq": steps},
                    device="cpu")
    mask = np.eye(len(labels), dtype=np.float32)[list(targets)]
    start = np.random.rand(len(targets), 4, size, size).astype(np.float32)
    prototypes, logits, logger = generation.generator(
        config, model, mask, start, objectives=[objectives.log_prob_objective],
        transforms=[alpha_over_noise, *preprocessing])
    columns, table = logger.get_table()
    logger.finish()
    return labels, table


if __name__ == "__main__":
    for row in run()[1]:
        print(row)
