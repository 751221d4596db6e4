"""tavrin on your own Keras classifier: prototypes, an isolation run, the results table and a
saliency map.  Nothing is downloaded and no dashboard is needed:

    .venv/bin/python examples/own_model_tf.py

The small untrained CNN below stands in for your trained classifier.  The files go to
.tavrin_files/ in the current folder.
"""
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import keras
import numpy as np
import tensorflow as tf
from PIL import Image

from tavrin import tfgeneration, tfobjectives, tfsaliency, tftransforms
from tavrin.settings import Config

LABELS = ["cat", "dog", "bird", "fish"]


def my_classifier():
    """Stands in for your model: a Keras model mapping (batch, H, W, 3) images to logits."""
    keras.utils.set_random_seed(0)
    layers = keras.layers
    return keras.Sequential([
        keras.Input((None, None, 3)),
        layers.Conv2D(16, 3, padding="same", activation="relu"), layers.MaxPooling2D(2),
        layers.Conv2D(16, 3, padding="same", activation="relu"),
        layers.GlobalMaxPooling2D(), layers.Dense(len(LABELS)),
    ])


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


def run(steps=100, size=32):
    keras_model = my_classifier()
    # Hand tavrin the model through tf.function: one traced graph call per step is several times
    # faster than Keras' eager, layer-by-layer call.
    model = tf.function(keras_model, reduce_retracing=True)
    config = Config("my-project", model, LABELS, list(range(len(LABELS))), None, settings(steps),
                    device="/CPU:0", mode="tf")

    # Prototypes: one image per class (channels last, alpha plane last), blended over noise by
    # tftransforms' compositor before the model sees them.
    mask = np.eye(len(LABELS), dtype=np.float32)  # row i marks class i
    start = np.random.rand(len(LABELS), size, size, 4).astype(np.float32)
    transforms = [tftransforms.add_alpha(sigmoid=True)]
    prototypes, logits, logger = tfgeneration.generator(
        config, model, mask, start,
        objectives=[tfobjectives.log_prob_objective, tfobjectives.alpha_objective], objective_weights=[1, 0.5],
        transforms=transforms)

    # Isolation: from the "cat" prototype towards "dog" and "bird", staying close to the prototype.
    others = [1, 2]
    tfgeneration.generator(
        config, model, mask[others], np.repeat(prototypes[:1], len(others), 0),
        objectives=[tfobjectives.log_prob_objective, tfobjectives.minimise_diff], objective_weights=[1, 1],
        transforms=transforms, type="isolation", base_classes=[0], logger=logger)

    columns, table = logger.get_table()
    for output_class, target, logit, prob, entanglement, image in table:
        print(f"{target:>5} -> {output_class:<5} p={prob:.3f} entanglement={entanglement:+.2f} {image or ''}")

    # Saliency takes its image channels first on both frameworks: give it the model behind a
    # Permute layer.
    channels_first = tf.function(
        keras.Sequential([keras.Input((3, None, None)), keras.layers.Permute((2, 3, 1)), keras_model]),
        reduce_retracing=True)
    image = np.random.rand(1, 3, size, size).astype(np.float32)
    composite, logits, logger = tfsaliency.hierarchical_perturbation(
        config, channels_first, mask[1:2], image, type="saliency", logger=logger)
    columns, saliency_table = logger.get_table()
    saliency_map = np.asarray(Image.open(saliency_table[0][-1]))[..., 3] / 255  # the alpha plane
    row, column = np.unravel_index(saliency_map.argmax(), saliency_map.shape)
    print("most salient pixel (row, column):", (int(row), int(column)))

    logger.finish()
    return table, saliency_map


if __name__ == "__main__":
    run()
