"""The main job of tavrin, end to end, on classifiers that this script trains itself.

It draws a small image set of coloured shapes on noisy backgrounds, trains a small PyTorch CNN and a
small Keras model on it for a few seconds, and then plays a whole run on each framework: prototypes
for every class, isolation runs on the prototype run's logger, saliency maps by hierarchical
perturbation for a few test images, the results table and the run's close.  Every figure it prints
is measured in this run.

Logging goes to the results dashboard named by TAVRIN_DASHBOARD_URL (with the access key in
TAVRIN_DASHBOARD_KEY), to a W&B run in offline mode and to PNG/JSON files under .tavrin_files/ of the
working folder.  `make demo` starts a local dashboard service for it (scripts/demo.sh); without
one, pass --no-dashboard.

The end-to-end tests import this file and call `run` with fewer steps and isolation runs.
"""
import argparse
import contextlib
import importlib
import importlib.util
import os
import time
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np

# The classes of the synthetic task: a shape and its colour (RGB in 0..1).
CLASSES = [
    ("disc", (0.9, 0.15, 0.1)),
    ("square", (0.1, 0.75, 0.15)),
    ("triangle", (0.15, 0.25, 0.95)),
    ("cross", (0.95, 0.85, 0.1)),
    ("ring", (0.85, 0.2, 0.85)),
]
LABELS = [f"{colour} {shape}" for (shape, _), colour in zip(CLASSES, ["red", "green", "blue", "yellow", "magenta"])]
SIZE = 32


# ---------------------------------------------------------------------------
# Synthetic images


def _shape_mask(kind, size, cy, cx, r):
    """Boolean mask of one shape of radius `r` centred at (cy, cx)."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) + 0.5
    dy, dx = y - cy, x - cx
    if kind == "disc":
        return dy * dy + dx * dx <= r * r
    if kind == "square":
        return (np.abs(dy) <= 0.8 * r) & (np.abs(dx) <= 0.8 * r)
    if kind == "triangle":
        # Apex up, base at cy + r/2: inside when below both slanted edges and above the base.
        return (dy <= 0.6 * r) & (dy >= -r + 1.7 * np.abs(dx))
    if kind == "cross":
        arm = 0.3 * r
        return ((np.abs(dy) <= arm) & (np.abs(dx) <= r)) | ((np.abs(dx) <= arm) & (np.abs(dy) <= r))
    if kind == "ring":
        d2 = dy * dy + dx * dx
        return (d2 <= r * r) & (d2 >= (0.55 * r) ** 2)
    raise ValueError(kind)


def draw_shapes(count, seed, size=SIZE):
    """`count` images (count x 3 x size x size, float32 in 0..1, channels first), their class
    indices and the boolean masks of their shapes.  Classes take turns so every class is present."""
    rng = np.random.default_rng(seed)
    images = np.empty((count, 3, size, size), np.float32)
    labels = np.arange(count) % len(CLASSES)
    masks = np.empty((count, size, size), bool)
    for i, label in enumerate(labels):
        kind, colour = CLASSES[label]
        grey = rng.uniform(0.15, 0.85, (1, size, size))
        image = grey + rng.normal(0, 0.08, (3, size, size))
        r = rng.uniform(0.22, 0.32) * size
        cy, cx = rng.uniform(r, size - r, 2)
        mask = _shape_mask(kind, size, cy, cx, r)
        tint = np.clip(np.array(colour) + rng.normal(0, 0.05, 3), 0, 1)[:, None]
        image[:, mask] = tint + rng.normal(0, 0.04, (3, int(mask.sum())))
        images[i] = np.clip(image, 0, 1)
        masks[i] = mask
    return images, labels, masks


# ---------------------------------------------------------------------------
# Classifiers


def _threads():
    """Two compute threads at most: these models are too small to gain from more, and on a busy
    machine more threads than free cores slow PyTorch's small steps down a hundredfold."""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    return max(1, min(2, cores))


# Both classifiers end in global max pooling and a last layer with non-negative weights: a class's
# score is then made only of evidence for it (its features, wherever they are strongest), never of
# the absence of other classes' features, so hiding a region lowers a class's score only where its
# own evidence is.  They classify as well as unconstrained ones on these images.


def train_torch(images, labels, epochs, seed=0, progress=True):
    """A small CNN (logits out) trained on channels-first images."""
    import torch
    from tqdm import tqdm

    torch.manual_seed(seed)
    torch.set_num_threads(_threads())
    nn = torch.nn
    model = nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(32, 32, 3, padding=1), nn.ReLU(),
        nn.AdaptiveMaxPool2d(1), nn.Flatten(), nn.Linear(32, len(CLASSES)),
    )
    x, y = torch.tensor(images), torch.tensor(labels)
    optimiser = torch.optim.Adam(model.parameters(), lr=3e-3)
    order = torch.Generator().manual_seed(seed)
    model.train()
    for _ in tqdm(range(epochs), desc="training the PyTorch CNN", unit="epoch", disable=not progress):
        for batch in torch.randperm(len(x), generator=order).split(64):
            loss = torch.nn.functional.cross_entropy(model(x[batch]), y[batch])
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            with torch.no_grad():
                model[-1].weight.clamp_(min=0)
    return model.eval()


def train_keras(images, labels, epochs, seed=0, progress=True):
    """The same small CNN in Keras, on channels-last images."""
    import keras
    import tensorflow as tf

    with contextlib.suppress(RuntimeError):  # refused once TensorFlow has started its thread pools
        tf.config.threading.set_intra_op_parallelism_threads(_threads())
        tf.config.threading.set_inter_op_parallelism_threads(_threads())
    keras.utils.set_random_seed(seed)
    layers = keras.layers
    model = keras.Sequential([
        keras.Input((SIZE, SIZE, 3)),
        layers.Conv2D(16, 3, padding="same", activation="relu"), layers.MaxPooling2D(2),
        layers.Conv2D(32, 3, padding="same", activation="relu"), layers.MaxPooling2D(2),
        layers.Conv2D(32, 3, padding="same", activation="relu"),
        layers.GlobalMaxPooling2D(), layers.Dense(len(CLASSES), kernel_constraint=keras.constraints.NonNeg()),
    ])
    if progress:
        _say("training the Keras CNN")
    model.compile(optimizer=keras.optimizers.Adam(3e-3),
                  loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True))
    model.fit(images.transpose(0, 2, 3, 1), labels, batch_size=64, epochs=epochs, shuffle=True,
              verbose=2 if progress else 0)
    return model


def accuracy(predict, images, labels):
    return float((np.argmax(predict(images), -1) == labels).mean())


# ---------------------------------------------------------------------------
# Settings


def settings(steps, *, dashboard=True, wandb=True, verbose=2):
    """The user settings of a run.  A new dictionary each time: `Config` takes the access keys out
    of the one it is given."""
    user = {
        "tavrin_api_key": os.environ.get("TAVRIN_DASHBOARD_KEY", "no-dashboard"),
        "tavrin_logging": dashboard,
        "max_steps": steps,
        "log_freq": max(1, steps // 4),
        "lr": 0.05,
        "isolation_lr": 0.05,
        "verbose": verbose,
        "seed": 0,
    }
    if wandb:
        # Offline runs need no account; the placeholder only switches the W&B path on.
        user.update(wandb_api_key="offline-placeholder-key", wandb_entity="tavrin-demo")
    return user


def _available(module):
    try:
        return importlib.util.find_spec(module) is not None
    except ModuleNotFoundError:
        return False


def _say(*parts):
    print(*parts, flush=True)


# ---------------------------------------------------------------------------
# What differs between the frameworks: models, transforms, image layout, seeding.


class TorchKit:
    """PyTorch: channels-first images, transforms written here."""

    name, mode, device = "PyTorch", "pt", "cpu"
    generation, saliency, objectives = "tavrin.generation", "tavrin.saliency", "tavrin.objectives"

    def __init__(self, model):
        import torch

        self.torch, self.model = torch, model

    def predict(self, images):
        with self.torch.no_grad():
            return self.model(self.torch.tensor(images)).numpy()

    def start(self, count, rng):
        """Prototype start batch: mid-grey colour planes with a little noise, alpha 0 (half opaque
        after the sigmoid of the compositor)."""
        colour = 0.5 + 0.05 * rng.standard_normal((count, 3, SIZE, SIZE))
        return np.concatenate([colour, np.zeros((count, 1, SIZE, SIZE))], 1).astype(np.float32)

    def transforms(self):
        torch = self.torch

        def alpha_over_noise(x):
            # The alpha plane blends the colour planes over fresh noise, so only opaque pixels
            # can carry the class.
            alpha = torch.sigmoid(x[:, -1:])
            return x[:, :-1] * alpha + torch.rand_like(x[:, :-1]) * (1 - alpha)

        def jitter(x):
            # A random shift of up to 3 pixels keeps the prototype from hiding in single pixels.
            dy, dx = (int(v) for v in torch.randint(-3, 4, (2,)))
            return torch.roll(x, (dy, dx), (2, 3))

        return [alpha_over_noise, jitter]

    def saliency_model(self):
        return self.model

    def seed(self, seed):
        self.torch.manual_seed(seed)


class _Traced:
    """A Keras model called through a traced TensorFlow function.  Keras runs a model layer by layer
    in eager mode; one graph call gives the same logits about three times faster on this small
    model, which is most of the TensorFlow part's time."""

    def __init__(self, model):
        import tensorflow as tf

        self.model = model
        self.call = tf.function(model, reduce_retracing=True)

    @property
    def trainable(self):
        return self.model.trainable

    @trainable.setter
    def trainable(self, value):
        self.model.trainable = value

    def __call__(self, images):
        return self.call(images)


class KerasKit:
    """TensorFlow: channels-last images for the generator, tavrin.tftransforms' alpha compositor.
    The saliency function takes its image channels first (on both frameworks), so it gets the
    model behind a Permute layer."""

    name, mode, device = "TensorFlow", "tf", "/CPU:0"
    generation, saliency, objectives = "tavrin.tfgeneration", "tavrin.tfsaliency", "tavrin.tfobjectives"

    def __init__(self, model):
        import keras

        self.keras, self.keras_model, self.model = keras, model, _Traced(model)

    def predict(self, images):
        return self.model(images.transpose(0, 2, 3, 1)).numpy()

    def start(self, count, rng):
        return TorchKit.start(self, count, rng).transpose(0, 2, 3, 1).copy()

    def transforms(self):
        import tensorflow as tf
        from tavrin import tftransforms

        def jitter(x):
            # The same random shift as on PyTorch, on the height and width axes.
            shift = np.random.randint(-3, 4, 2)
            return tf.roll(x, (int(shift[0]), int(shift[1])), (1, 2))

        # The compositor blends over noise through the sigmoid of the alpha plane, as on PyTorch.
        return [tftransforms.add_alpha(sigmoid=True), jitter]

    def saliency_model(self):
        keras = self.keras
        return _Traced(keras.Sequential([keras.Input((3, SIZE, SIZE)), keras.layers.Permute((2, 3, 1)),
                                         self.keras_model]))

    def seed(self, seed):
        # Seeds Python's, NumPy's and TensorFlow's generators together.
        self.keras.utils.set_random_seed(seed)


# ---------------------------------------------------------------------------
# One run per framework


ISOLATE = 2  # classes isolated from each class's prototype: its most entangled ones
# Hidden windows are made black ("fade"): no class's evidence is black, so hiding a window can only
# take evidence away, where noise could add some for another class.
SUBSTRATE = "fade"


@contextlib.contextmanager
def _inside(folder):
    """Work inside `folder` (tavrin writes .tavrin_files/ and W&B its run folder there)."""
    here = os.getcwd()
    folder.mkdir(parents=True, exist_ok=True)
    os.chdir(folder)
    try:
        yield folder
    finally:
        os.chdir(here)


def saliency_peak_inside(png_path, shape_mask):
    """Whether the saliency maximum of a saliency image (its alpha plane) lies in the shape: the
    share of maximal pixels that fall inside the shape's mask is at least a half."""
    from PIL import Image

    alpha = np.asarray(Image.open(png_path))[..., 3]
    peak = alpha == alpha.max()
    return bool(shape_mask[peak].mean() >= 0.5)


def run_framework(kit, test, steps, n_test, *, bases=None, dashboard=True, wandb=True, verbose=2, seed=0):
    """Prototypes for every class, isolation runs from the prototypes of `bases` classes (all when
    None; those most entangled with another class first), saliency for `n_test` test images and
    the run's close, in the current folder.  Returns what it measured."""
    from tavrin.settings import Config

    result = {"framework": kit.name, "folder": os.getcwd()}
    if not _available(kit.generation):
        _say(f"[{kit.name}] {kit.generation} is not built: no prototypes, no table")
        return result
    generation = importlib.import_module(kit.generation)
    objectives = importlib.import_module(kit.objectives)
    n = len(LABELS)
    kit.seed(seed)
    rng = np.random.default_rng(seed)

    run_config = Config(f"tavrin-demo-{kit.mode}", kit.model, LABELS, list(range(n)), None,
                        settings(steps, dashboard=dashboard, wandb=wandb, verbose=verbose),
                        device=kit.device, mode=kit.mode)
    clock = time.perf_counter()
    _say(f"[{kit.name}] prototypes for {n} classes, {steps} steps")
    prototypes, _, logger = generation.generator(
        run_config, kit.model, np.eye(n, dtype=np.float32), kit.start(n, rng),
        objectives=[objectives.log_prob_objective, objectives.alpha_objective, objectives.minimise_hf],
        objective_weights=[1.0, 0.5, 0.5], transforms=kit.transforms(), type="prototype")
    columns, table = logger.get_table()
    entanglement = np.array(table[:, columns.index("entanglement")], float).reshape(n, n)

    off_diagonal = np.where(np.eye(n, dtype=bool), -np.inf, entanglement)
    order = np.argsort(-off_diagonal.max(1), kind="stable")[:n if bases is None else bases]
    _say(f"[{kit.name}] isolation: the {ISOLATE} classes most entangled with each of {len(order)} prototypes")
    isolated = []
    for base in (int(b) for b in order):
        others = [o for o in np.argsort(-entanglement[base]) if o != base][:ISOLATE]
        isolated += [(base, int(o)) for o in others]
        generation.generator(
            run_config, kit.model, np.eye(n, dtype=np.float32)[others],
            np.repeat(prototypes[base:base + 1], len(others), 0),
            objectives=[objectives.log_prob_objective, objectives.minimise_diff],
            objective_weights=[1.0, 1.0], transforms=kit.transforms(), type="isolation",
            base_classes=[base], logger=logger)
    columns, table = logger.get_table()
    result.update(columns=columns, table=table, isolated=isolated,
                  prototype_seconds=time.perf_counter() - clock)
    rows = {(t, o): table[t * n + o] for t in range(n) for o in range(n)}  # target-major order
    result["target_probs"] = {LABELS[t]: float(rows[t, t][3]) for t in range(n)}
    result["isolation_filled"] = sum(rows[pair][5] is not None for pair in isolated)

    if _available(kit.saliency):
        clock = time.perf_counter()
        saliency = importlib.import_module(kit.saliency)
        images, labels, masks = test
        model = kit.saliency_model()
        keep = Path("saliency")
        keep.mkdir(exist_ok=True)
        hits = []
        _say(f"[{kit.name}] saliency by hierarchical perturbation for {n_test} test images")
        for i in range(n_test):
            target = np.eye(n, dtype=np.float32)[labels[i]:labels[i] + 1]
            _, _, logger = saliency.hierarchical_perturbation(
                run_config, model, target, images[i:i + 1], type="saliency", substrate=SUBSTRATE,
                logger=logger)
            _, saliency_table = logger.get_table()
            png = Path(saliency_table[0][-1])
            # Every test image of a class logs to the same file name: keep a copy per image.
            copy = keep / f"{i:02d}_{png.name}"
            copy.write_bytes(png.read_bytes())
            hits.append(saliency_peak_inside(png, masks[i]))
        result.update(saliency_hits=hits, saliency_seconds=time.perf_counter() - clock,
                      saliency_images=str(keep.resolve()))
    else:
        _say(f"[{kit.name}] {kit.saliency} is not built: no saliency maps")

    result["files"] = str(Path(".tavrin_files").resolve())
    charts = sorted(Path(".tavrin_files").glob("*prototype_entanglement*.json"))
    result["chart"] = str(charts[0].resolve()) if charts else None
    client = getattr(logger, "tavrin_run", None)
    result["job_id"] = getattr(client, "job_id", None)
    if wandb:
        # The logger's own run: with several live runs W&B has no single current one.
        run = getattr(logger, "wandb_run", None)
        result["wandb_run"] = str(Path(run.dir).parent) if run else None
    logger.finish()
    return result


# ---------------------------------------------------------------------------
# The whole job


def print_table(result):
    columns, table = result["columns"], result["table"]
    _say(f"\n{result['framework']} results table ({len(table)} rows; image: the prototype or isolation PNG)")
    _say(f"  {'target':<16} {'output class':<16} {'probability':>11} {'entanglement':>12}  image")
    for row in table:
        image = Path(row[5]).name if row[5] is not None else ""
        _say(f"  {row[1]:<16} {row[0]:<16} {float(row[3]):>11.4f} {float(row[4]):>+12.3f}  {image}")


def run(workdir=".", steps=150, n_test=10, frameworks=("pt", "tf"), *, bases=None, train_images=1500,
        epochs=4, dashboard=True, wandb=True, verbose=2, seed=0, progress=True):
    """Draws the data, trains the classifiers and runs the job for each framework, each in a
    folder of its own under `workdir`.  Returns one result dictionary per framework."""
    workdir = Path(workdir).resolve()
    os.environ["WANDB_MODE"] = "offline"
    os.environ.setdefault("WANDB_DIR", str(workdir))
    clock = time.perf_counter()
    images, labels, _ = draw_shapes(train_images, seed)
    test = draw_shapes(n_test, seed + 1)
    held_out = draw_shapes(200, seed + 2)
    kits = []
    if "pt" in frameworks:
        kits.append(TorchKit(train_torch(images, labels, epochs, seed, progress)))
    if "tf" in frameworks:
        kits.append(KerasKit(train_keras(images, labels, epochs, seed, progress)))
    for kit in kits:
        kit.accuracy = accuracy(kit.predict, held_out[0], held_out[1])
        _say(f"{kit.name} classifier: {kit.accuracy:.1%} correct on 200 held-out images")
    _say(f"data and training: {time.perf_counter() - clock:.1f} s")
    if not _available("tavrin.runlog"):
        _say("tavrin.runlog is not built: nothing to generate")
        return []
    results = []
    for kit in kits:
        with _inside(workdir / kit.name.lower()):
            result = run_framework(kit, test, steps, n_test, bases=bases, dashboard=dashboard,
                                   wandb=wandb, verbose=verbose, seed=seed)
        result["accuracy"] = kit.accuracy
        results.append(result)
    return results


def summary(results, seconds):
    lines = []
    for r in results:
        lines.append(f"{r['framework']}: classifier {r['accuracy']:.1%} correct on held-out images")
        if "target_probs" in r:
            probs = r["target_probs"]
            lines.append(f"  prototypes: each target's probability {min(probs.values()):.4f} or more "
                         f"({', '.join(f'{k} {v:.4f}' for k, v in probs.items())})")
            lines.append(f"  isolation: {r['isolation_filled']} of {len(r['isolated'])} table cells filled "
                         f"(prototypes and isolation {r['prototype_seconds']:.0f} s)")
        if "saliency_hits" in r:
            hits = r["saliency_hits"]
            lines.append(f"  saliency maximum inside the shape: {sum(hits)} of {len(hits)} test images "
                         f"({sum(hits) / len(hits):.0%}; {r['saliency_seconds']:.0f} s)")
        if r.get("files"):
            lines.append(f"  images and chart data: {r['files']}")
        if r.get("chart"):
            lines.append(f"  chart JSON: {r['chart']}")
        if r.get("saliency_images"):
            lines.append(f"  saliency images, one per test image: {r['saliency_images']}")
        if r.get("job_id"):
            data = os.environ.get("TAVRIN_DASHBOARD_DATA")
            where = f"{Path(data).resolve() / r['job_id']}" if data else f"job {r['job_id']}"
            lines.append(f"  dashboard job: {where}")
        if r.get("wandb_run"):
            lines.append(f"  W&B offline run: {r['wandb_run']}")
    lines.append(f"wall time: {seconds:.0f} s")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workdir", default="demo_run", help="folder for the runs' files (default demo_run)")
    parser.add_argument("--steps", type=int, default=150, help="optimisation steps per generator run")
    parser.add_argument("--test-images", type=int, default=10, help="test images for saliency")
    parser.add_argument("--frameworks", default="pt,tf", help="pt, tf or both (default pt,tf)")
    parser.add_argument("--no-dashboard", action="store_true", help="do not log to the dashboard service")
    parser.add_argument("--verbose", type=int, default=1,
                        help="the settings key verbose (2 adds per-step numbers and images, at about twice "
                             "the time; it takes effect when the dashboard key holds tavrin.runlog.ACCESS_WORD, "
                             "as scripts/demo.sh makes it)")
    args = parser.parse_args(argv)
    if not args.no_dashboard and "TAVRIN_DASHBOARD_KEY" not in os.environ:
        parser.error("no dashboard: set TAVRIN_DASHBOARD_URL and TAVRIN_DASHBOARD_KEY (scripts/demo.sh "
                     "starts a local service and sets them), or pass --no-dashboard")
    clock = time.perf_counter()
    results = run(args.workdir, args.steps, args.test_images, tuple(args.frameworks.split(",")),
                  dashboard=not args.no_dashboard, verbose=args.verbose)
    for result in results:
        if "table" in result:
            print_table(result)
    _say("\nSummary\n" + summary(results, time.perf_counter() - clock))


if __name__ == "__main__":
    main()
