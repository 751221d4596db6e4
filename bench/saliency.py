"""Hierarchical perturbation against plain occlusion at the same finest resolution.

Both methods use the finest grid of the hierarchical run, windows of two by two cells moved one
cell at a time (the (n + 1)^2 windows of the last pass, edge windows of one cell included), the same
substrate and one image per model call.  Printed: model calls, the share of windows each pass of the
hierarchical run kept, and the ratios hierarchical / occlusion of calls and of time.  The occlusion
method of captum runs too, with the integer window and stride nearest to the grid's.

Then, per framework twin and side (128 and 256), the work around the model calls: a tiny CNN (one
conv layer, so that the saliency machinery rather than the model is measured) on one random image,
one compute thread, process CPU time; printed are the model calls, the CPU time inside them and
outside them.  Targets: at most 35% of the PyTorch run outside model calls, and TensorFlow's time
outside the model per model call at most twice PyTorch's.

On ResNet-18 at 224 x 224 plain occlusion takes minutes on one core, so by default its time is the
mean time of a random sample of its windows times their number (said so in the output); pass --full
to run every window, and captum there too.

    .venv/bin/python bench/saliency.py [--full]
"""
import argparse
import math
import os
import tempfile
import time
import types

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np
import torch
import torchvision
from torchvision.transforms.functional import gaussian_blur

from tavrin import saliency
from verdict import against

try:
    from captum.attr import Occlusion
except ImportError:  # the benchmark still runs without the peer
    Occlusion = None


class Counting(torch.nn.Module):
    """The model, counting its calls."""

    def __init__(self, model):
        super().__init__()
        self.model, self.calls = model, 0

    def forward(self, x):
        self.calls += 1
        return self.model(x)


class Silent:
    """A run logger that records nothing, so only the saliency work is timed."""

    def update(self, *args):
        pass

    def verbose_log(self, *args, final=False):
        pass


def settings():
    return types.SimpleNamespace(device=None, max_steps=1000, mode="pt")


def plan(side):
    """Starting cells per side and passes for a square image of `side` pixels."""
    cells = int(max(math.ceil(math.log2(side)), 1) / 2)
    return cells, int(math.log2(side / cells)) - 1


def hierarchical(model, image, target, classes):
    totals = []

    def bars(iterable):  # the per-pass progress bars: window columns, then kept windows
        totals.append(len(iterable))
        return iterable

    saliency.tqdm = bars
    mask = np.zeros((1, classes))
    mask[0, target] = 1
    counted = Counting(model)
    start = time.perf_counter()
    saliency.hierarchical_perturbation(settings(), counted, mask, image, substrate="blur", logger=Silent())
    seconds = time.perf_counter() - start
    kept = [k / c ** 2 for c, k in zip(totals[0::2], totals[1::2])]
    return counted.calls, seconds, kept


def occlusion(model, image, substrate, target, cells, sample=None):
    """Plain occlusion on a cells x cells grid: every window of up to 2 x 2 cells at one-cell stride,
    one model call each; the score of a window is spread evenly over its pixels.  With `sample`,
    only that many windows (chosen at random) are run and the time is scaled to all of them."""
    _, _, h, w = image.shape
    windows = [(x, y) for x in range(-1, cells) for y in range(-1, cells)]
    chosen = windows
    if sample is not None and sample < len(windows):
        rng = np.random.default_rng(0)
        chosen = [windows[i] for i in rng.choice(len(windows), sample, replace=False)]
    counted = Counting(model)
    result = torch.zeros(h, w)
    start = time.perf_counter()
    with torch.no_grad():
        base = counted(image)[0, target]
        for x, y in chosen:
            r0, r1 = h * max(0, y) // cells, h * min(y + 2, cells) // cells
            c0, c1 = w * max(0, x) // cells, w * min(x + 2, cells) // cells
            perturbed = image.clone()
            perturbed[:, :, r0:r1, c0:c1] = substrate[:, :, r0:r1, c0:c1]
            drop = torch.relu(base - counted(perturbed)[0, target])
            result[r0:r1, c0:c1] += drop
    seconds = time.perf_counter() - start
    calls = 1 + len(windows)
    if chosen is not windows:
        per_window = seconds / (len(chosen) + 1)
        seconds = per_window * calls
    return calls, seconds, len(chosen) < len(windows)


def with_captum(model, image, substrate, target, cells):
    _, c, h, _ = image.shape
    window, stride = max(1, round(2 * h / cells)), max(1, h // cells)
    counted = Counting(model)
    start = time.perf_counter()
    with torch.no_grad():
        Occlusion(counted).attribute(image, sliding_window_shapes=(c, window, window), strides=(c, stride, stride),
                                     baselines=substrate, target=target, perturbations_per_eval=1)
    return counted.calls, time.perf_counter() - start, (window, stride)


def report(name, model, image, target, classes, sample=None, peer=True):
    side = image.shape[-1]
    cells, passes = plan(side)
    finest = cells * 2 ** passes
    k = int(math.sqrt(side))
    substrate = gaussian_blur(image.clone(), k + 1 - k % 2)
    hp_calls, hp_time, kept = hierarchical(model, image, target, classes)
    oc_calls, oc_time, estimated = occlusion(model, image, substrate, target, finest, sample)
    print(f"\n{name}: {side}x{side}, passes on grids of {[cells * 2 ** d for d in range(1, passes + 1)]} cells per side")
    print(f"  kept per pass                 {', '.join(f'{f:.1%}' for f in kept)}")
    print(f"  hierarchical perturbation     {hp_calls:6d} calls  {hp_time:8.2f} s")
    note = f"  (time from {sample} sampled windows)" if estimated else ""
    print(f"  occlusion, {finest}x{finest} grid        {oc_calls:6d} calls  {oc_time:8.2f} s{note}")
    print(f"  ratio HP / occlusion          calls {hp_calls / oc_calls:.3f}   time {hp_time / oc_time:.3f}")
    if peer and Occlusion is not None:
        calls, seconds, (window, stride) = with_captum(model, image, substrate, target, finest)
        print(f"  captum Occlusion {window}x{window}/{stride}     {calls:6d} calls  {seconds:8.2f} s"
              f"   ratio HP / captum: calls {hp_calls / calls:.3f}   time {hp_time / seconds:.3f}")


# ------------------------------------------------------------------ the small CNN

def shapes_in_noise(n, side, rng):
    """Uniform noise; half the images carry a bright 10 x 10 square somewhere."""
    x = rng.uniform(0, 1, (n, 3, side, side)).astype(np.float32) * 0.8
    y = rng.integers(0, 2, n)
    for i in np.nonzero(y)[0]:
        r, c = rng.integers(0, side - 10, 2)
        x[i, :, r:r + 10, c:c + 10] = 1.0
    return torch.tensor(x), torch.tensor(y)


def small_cnn(side, steps, rng):
    torch.manual_seed(0)
    model = torch.nn.Sequential(
        torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(16, 32, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(32, 32, 3, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveMaxPool2d(1), torch.nn.Flatten(), torch.nn.Linear(32, 2))
    optimiser = torch.optim.Adam(model.parameters(), lr=3e-3)
    start = time.perf_counter()
    for _ in range(steps):
        x, y = shapes_in_noise(32, side, rng)
        loss = torch.nn.functional.cross_entropy(model(x), y)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    seconds = time.perf_counter() - start
    model.eval()
    x, y = shapes_in_noise(256, side, rng)
    with torch.no_grad():
        accuracy = (model(x).argmax(1) == y).float().mean().item()
    print(f"small CNN: {steps} training steps in {seconds:.1f} s, held-out accuracy {accuracy:.1%}")
    return model


def compact_object(side, rng):
    """A plain grey image with one textured square of a sixth of the side."""
    image = torch.full((1, 3, side, side), 0.5)
    s = side // 6
    r, c = int(side * 0.3), int(side * 0.55)
    texture = torch.tensor(rng.uniform(0, 1, (3, s, s)), dtype=torch.float32)
    image[0, :, r:r + s, c:c + s] = texture
    return image


# ------------------------------------------------------------------ time outside the model calls

SHARE_TARGET, PER_CALL_TARGET = 0.35, 2.0


def overhead_torch(side):
    """Model calls, CPU seconds of the whole run and CPU seconds inside the model calls."""
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.ReLU(), torch.nn.AdaptiveMaxPool2d(4),
                              torch.nn.Flatten(), torch.nn.Linear(128, 5)).eval()
    stats = [0, 0.0]

    class Timed(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.net = net

        def forward(self, x):
            start = time.process_time()
            y = self.net(x)
            stats[0] += 1
            stats[1] += time.process_time() - start
            return y

    mask = torch.zeros(1, 5)
    mask[0, 1] = 1
    image = torch.rand(1, 3, side, side, generator=torch.Generator().manual_seed(0))
    saliency.tqdm = lambda iterable: iterable
    start = time.process_time()
    saliency.hierarchical_perturbation(quiet_settings("cpu", "pt"), Timed().eval(), mask, image)
    return stats[0], time.process_time() - start, stats[1]


def overhead_tf(side):
    import keras
    import tensorflow as tf
    from tavrin import tfsaliency
    tf.config.threading.set_intra_op_parallelism_threads(1)
    tf.config.threading.set_inter_op_parallelism_threads(1)
    keras.utils.set_random_seed(0)
    inner = keras.Sequential([keras.Input((3, side, side)), keras.layers.Permute((2, 3, 1)),
                              keras.layers.Conv2D(8, 3, padding="same", activation="relu"),
                              keras.layers.MaxPooling2D(side // 4), keras.layers.Flatten(), keras.layers.Dense(5)])
    forward = tf.function(lambda x: inner(x, training=False))
    stats = [0, 0.0]

    def model(x):
        start = time.process_time()
        y = forward(x)
        stats[0] += 1
        stats[1] += time.process_time() - start
        return y

    mask = np.zeros((1, 5), np.float32)
    mask[0, 1] = 1
    image = np.random.default_rng(0).random((1, 3, side, side)).astype(np.float32)
    forward(image)  # traced once, outside the measured run
    tfsaliency.tqdm = lambda iterable: iterable
    start = time.process_time()
    tfsaliency.hierarchical_perturbation(quiet_settings("/CPU:0", "tf"), model, mask, image)
    return stats[0], time.process_time() - start, stats[1]


def quiet_settings(device, mode):
    """Real settings with the dashboard and W&B off: the run logger still runs."""
    from tavrin.settings import Config
    return Config("bench", None, [str(i) for i in range(5)], [1], None,
                  {"tavrin_api_key": "k", "tavrin_logging": False, "use_alpha": False}, device, mode)


def overheads(sides=(128, 256)):
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)  # the run logger's image files
        try:
            per_call, shares = {}, {}
            print("\ntime outside the model calls: tiny CNN (one conv layer), one thread, process CPU time")
            for twin, run in (("torch", overhead_torch), ("tf", overhead_tf)):
                for side in sides:
                    calls, total, inside = run(side)
                    outside = total - inside
                    shares[twin, side], per_call[twin, side] = outside / total, outside / calls
                    print(f"  {twin:5s} {side}x{side}   {calls:5d} calls   in model calls {inside:6.2f} s   "
                          f"outside {outside:6.2f} s   share outside {outside / total:.3f}   "
                          f"{outside / calls * 1e3:5.2f} ms outside per call")
        finally:
            os.chdir(here)
    worst_share = max(shares["torch", side] for side in sides)
    worst_ratio = max(per_call["tf", side] / per_call["torch", side] for side in sides)
    print(f"summary: share of the PyTorch run outside model calls (CPU time), worst of {list(sides)}: "
          f"{against(worst_share, SHARE_TARGET)}")
    print(f"summary: time outside the model per model call, TensorFlow / PyTorch, worst of {list(sides)}: "
          f"{against(worst_ratio, PER_CALL_TARGET)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="run every occlusion window on ResNet-18, and captum")
    args = parser.parse_args()
    # Thousands of single-image calls: one thread gives both methods the same steady cost per call,
    # where a thread pool on a shared machine mostly waits.
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)

    side = 64
    cnn = small_cnn(side, 60, rng)
    x, _ = shapes_in_noise(1, side, rng)
    x = x * 0.8
    x[0, :, 20:30, 36:46] = 1.0
    with torch.no_grad():
        print(f"  test image: P(square) = {torch.softmax(cnn(x), -1)[0, 1].item():.3f}")
    report("small CNN, a square in noise", cnn, x, 1, 2)

    torch.manual_seed(0)
    resnet = torchvision.models.resnet18(weights=None).eval()  # no download here: random weights
    image = compact_object(224, np.random.default_rng(1))
    with torch.no_grad():
        # The class the object drives most: the one whose output falls most when the object is blurred away.
        drop = resnet(image)[0] - resnet(gaussian_blur(image, 15))[0]
    target = int(drop.argmax())
    report("ResNet-18, one compact object", resnet, image, target, 1000,
           sample=None if args.full else 256, peer=args.full)

    overheads()


if __name__ == "__main__":
    main()
