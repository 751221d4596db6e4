"""Prototype generation against a hand-written loop doing the same work.

For each framework and model, runs the generator and a minimal loop of the
same steps (same model, batch, start image, objective, optimiser and number of
steps; one forward pass for the starting logits) interleaved in this process,
and prints the median ratio of their CPU times, generator / hand loop (and of
their wall-clock times), the difference of their peak memory (resident set
growth during one more run of each) and the model calls each made.  The
generator runs with the dashboard and W&B off and `log_freq` equal to
`max_steps`, so its only logging call is the final one.

    .venv/bin/python bench/generation.py [name filter ...]

Both frameworks run on BENCH_THREADS threads (default 1): on a shared
machine, thread scheduling noise would otherwise swamp the difference
being measured.
"""
import contextlib
import io
import os
import statistics
import sys
import tempfile
import threading
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import keras  # noqa: E402
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import torch  # noqa: E402
import torchvision  # noqa: E402

THREADS = int(os.environ.get("BENCH_THREADS", "1"))
torch.set_num_threads(THREADS)
tf.config.threading.set_intra_op_parallelism_threads(THREADS)
tf.config.threading.set_inter_op_parallelism_threads(THREADS)

from tavrin import generation, objectives, settings, tfgeneration, tfobjectives  # noqa: E402
from verdict import against  # noqa: E402


# ------------------------------------------------------------ measuring

class PeakRSS:
    """Peak growth of the resident set over the block, sampled every millisecond."""

    PAGE = os.sysconf("SC_PAGE_SIZE")

    def _rss(self):
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * self.PAGE

    def _sample(self):
        while not self._stop.wait(0.001):
            self.high = max(self.high, self._rss())

    def __enter__(self):
        self.base = self.high = self._rss()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.high = max(self.high, self._rss())
        self.peak = self.high - self.base


class _Mark(torch.autograd.Function):
    """Identity that counts the backward passes through it."""

    @staticmethod
    def forward(ctx, y, counter):
        ctx.counter = counter
        return y.view_as(y)

    @staticmethod
    def backward(ctx, grad):
        ctx.counter.backwards += 1
        return grad, None


class CountingTorch(torch.nn.Module):
    def __init__(self, model):
        super().__init__()
        self.model, self.forwards, self.backwards = model, 0, 0

    def forward(self, x):
        self.forwards += 1
        return _Mark.apply(self.model(x), self)


class CountingKeras:
    """A Keras model's calls and the backward passes through its output."""

    def __init__(self, model):
        self.model, self.forwards, self.backwards = model, 0, 0

    @property
    def trainable(self):
        return self.model.trainable

    @trainable.setter
    def trainable(self, value):
        self.model.trainable = value

    def __call__(self, x):
        self.forwards += 1

        @tf.custom_gradient
        def mark(y):
            def grad(dy):
                self.backwards += 1
                return dy
            return tf.identity(y), grad

        return mark(self.model(x))


# ------------------------------------------------------------ models

def torch_small_cnn(classes):
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(16, 32, 3, padding=1), torch.nn.ReLU(), torch.nn.AdaptiveAvgPool2d(1),
        torch.nn.Flatten(), torch.nn.Linear(32, classes))


def keras_small_cnn(side, classes):
    L = keras.layers
    return keras.Sequential([
        keras.Input((side, side, 3)), L.Conv2D(16, 3, padding="same", activation="relu"), L.MaxPooling2D(2),
        L.Conv2D(32, 3, padding="same", activation="relu"), L.GlobalAveragePooling2D(), L.Dense(classes)])


def keras_resnet18(side, classes):
    """ResNet-18 (two basic blocks per stage) in Keras, random weights."""
    L = keras.layers

    def block(x, filters, stride):
        y = L.Conv2D(filters, 3, stride, padding="same", use_bias=False)(x)
        y = L.ReLU()(L.BatchNormalization()(y))
        y = L.BatchNormalization()(L.Conv2D(filters, 3, 1, padding="same", use_bias=False)(y))
        if stride != 1 or x.shape[-1] != filters:
            x = L.BatchNormalization()(L.Conv2D(filters, 1, stride, use_bias=False)(x))
        return L.ReLU()(L.Add()([y, x]))

    inp = keras.Input((side, side, 3))
    x = L.ReLU()(L.BatchNormalization()(L.Conv2D(64, 7, 2, padding="same", use_bias=False)(inp)))
    x = L.MaxPooling2D(3, 2, padding="same")(x)
    for filters, stride in [(64, 1), (64, 1), (128, 2), (128, 1), (256, 2), (256, 1), (512, 2), (512, 1)]:
        x = block(x, filters, stride)
    return keras.Model(inp, L.Dense(classes)(L.GlobalAveragePooling2D()(x)))


# ------------------------------------------------------------ the two loops

def hand_torch(model, batch, mask, steps, lr):
    x = torch.tensor(batch)
    target = torch.tensor(mask, dtype=torch.float32)
    model.eval()
    with torch.no_grad():
        orig_logits = model(x)
    image = torch.nn.Parameter(x)
    optimiser = torch.optim.Adam([image], lr=lr)
    for _ in range(steps):
        logits = model(image)
        loss = objectives.default_objective(logits=logits, target_mask=target).mean()
        optimiser.zero_grad()
        (image.grad,) = torch.autograd.grad(loss, [image])
        optimiser.step()
    return image.detach().numpy(), logits.detach().numpy(), orig_logits


def hand_tf(model, batch, mask, steps, lr):
    x = tf.convert_to_tensor(batch, dtype=tf.float32)
    target = tf.convert_to_tensor(mask, dtype=tf.float32)
    model.trainable = False
    orig_logits = model(x)
    image = tf.Variable(x, trainable=True)
    optimizer = tf.optimizers.Adam(learning_rate=lr)
    for _ in range(steps):
        with tf.GradientTape() as tape:
            tape.watch(image)
            logits = model(image)
            loss = tf.reduce_mean(tfobjectives.default_objective(logits=logits, target_mask=target))
        optimizer.apply_gradients(zip(tape.gradient(loss, [image]), [image]))
    return image.numpy(), logits.numpy(), orig_logits


def generated(module, mode):
    def run(model, batch, mask, steps, lr):
        classes = mask.shape[1]
        user = {"tavrin_api_key": "bench", "tavrin_logging": False, "use_alpha": False, "max_steps": steps,
                "log_freq": steps, "lr": lr}
        config = settings.Config("bench", None, [f"class{i}" for i in range(classes)],
                                 [int(i) for i in mask.argmax(1)], None, user_config=user, mode=mode)
        with contextlib.redirect_stderr(io.StringIO()):  # the progress bar
            return module.generator(config, model, mask, batch)
    return run


# ------------------------------------------------------------ comparison

def compare(name, framework, build, side, batch_size, classes, steps, repeats, lr=0.005):
    rng = np.random.default_rng(0)
    first = rng.random((batch_size, 3, side, side), dtype=np.float32)
    batch = first.transpose(0, 2, 3, 1).copy() if framework == "tf" else first
    mask = np.zeros((batch_size, classes))
    mask[np.arange(batch_size), np.arange(batch_size) % classes] = 1
    model = build()
    if framework == "tf":
        counting, ours, hand = CountingKeras(model), generated(tfgeneration, "tf"), hand_tf
    else:
        counting, ours, hand = CountingTorch(model), generated(generation, "pt"), hand_torch
    ours(counting, batch, mask, 2, lr)  # warm up both (thread pools, kernels, optimiser code)
    hand(counting, batch, mask, 2, lr)

    # Times are the process's CPU time: on a shared machine the wall clock also
    # counts the time other processes hold the core, which swamps a few percent.
    cpu = {"generator": [], "hand": []}
    wall = {"generator": [], "hand": []}
    for r in range(repeats):
        order = [("generator", ours), ("hand", hand)]
        for label, fn in order if r % 2 == 0 else order[::-1]:
            start_cpu, start_wall = time.process_time(), time.perf_counter()
            fn(counting, batch, mask, steps, lr)
            cpu[label].append(time.process_time() - start_cpu)
            wall[label].append(time.perf_counter() - start_wall)
    # Memory and model calls from one more run of each, untimed.
    peaks, calls = {}, {}
    for label, fn in [("generator", ours), ("hand", hand)]:
        counting.forwards = counting.backwards = 0
        with PeakRSS() as mem:
            fn(counting, batch, mask, steps, lr)
        peaks[label], calls[label] = mem.peak, (counting.forwards, counting.backwards)

    def ratio(times):
        return statistics.median(g / h for g, h in zip(times["generator"], times["hand"]))

    memory = (peaks["generator"] - peaks["hand"]) / 2**20
    fwd, bwd = calls["generator"]
    check = "ok" if (fwd, bwd) == (steps + 1, steps) and calls["hand"] == calls["generator"] else "MISMATCH"
    RATIOS[name] = ratio(cpu)
    print(f"{name:34s} {statistics.median(cpu['generator']) / steps * 1e3:7.1f} vs "
          f"{statistics.median(cpu['hand']) / steps * 1e3:7.1f} ms/step  ratio {ratio(cpu):5.3f} "
          f"(wall {ratio(wall):5.3f})  peak memory {memory:+6.1f} MB  calls {fwd} fwd {bwd} bwd ({check})",
          flush=True)


# The target applies where the model's own work dominates, as in use.
TARGET = 1.03
RATIOS = {}


def main():
    cases = [
        ("torch  small CNN 32x32, batch 8", "pt", lambda: torch_small_cnn(10), 32, 8, 10, 100, 7),
        ("tf     small CNN 32x32, batch 8", "tf", lambda: keras_small_cnn(32, 10), 32, 8, 10, 50, 5),
        ("torch  ResNet-18 224x224, batch 1", "pt", lambda: torchvision.models.resnet18(weights=None), 224, 1,
         1000, 10, 9),
        ("tf     ResNet-18 224x224, batch 1", "tf", lambda: keras_resnet18(224, 1000), 224, 1, 1000, 10, 5),
    ]
    only = sys.argv[1:]
    print(f"torch {torch.__version__}, tensorflow {tf.__version__}, keras {keras.__version__}; "
          f"{THREADS} thread(s); medians over interleaved runs")
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)  # the run logger's files
        for name, framework, build, side, batch_size, classes, steps, repeats in cases:
            if only and not any(o in name for o in only):
                continue
            torch.manual_seed(0)
            keras.utils.set_random_seed(0)
            compare(name, framework, build, side, batch_size, classes, steps, repeats)
    resnet = {name.split()[0]: r for name, r in RATIOS.items() if "ResNet" in name}
    if resnet:
        print("summary: CPU time of the generator / of the hand-written loop on ResNet-18: "
              + ", ".join(f"{fw} {r:.3f}" for fw, r in resnet.items())
              + f"; largest {against(max(resnet.values()), TARGET)}")


if __name__ == "__main__":
    main()
