"""A short real run of tavrin on a small PyTorch classifier.

The classifier is a torchvision ResNet-18 with freshly initialised weights (nothing is downloaded),
so the numbers show the machinery working, not a trained model's classes.  The script builds the
run settings, optimises two prototype images against tavrin's objectives through tavrin's transforms,
and prints the losses and the entanglement of each prototype with every output class.
"""
import numpy as np
import torch
import torchvision

from tavrin import objectives
from tavrin.settings import Config
from tavrin.transforms import compose, normalise_each
from tavrin.utils import calc_entanglement, get_labels


def main():
    torch.manual_seed(0)
    labels = [f"class_{i}" for i in range(10)]
    model = torchvision.models.resnet18(num_classes=10).eval()
    config = Config(
        "demo", model, labels, [3, 7], None,
        {"tavrin_api_key": "demo", "tavrin_logging": False, "max_steps": 60, "lr": 0.05, "log_freq": 20},
        device="cpu",
    )
    target_mask = np.zeros((len(config.target_class_ix), len(labels)))
    for row, target in enumerate(config.target_class_ix):
        target_mask[row, target] = 1
    mask = torch.Tensor(target_mask)

    start = torch.rand(len(config.target_class_ix), 3, 96, 96)
    image = torch.nn.Parameter(start.clone())
    transform = compose([lambda x: torch.nn.functional.interpolate(x, size=(112, 112), mode="bilinear")])
    chosen = [objectives.default_objective, objectives.minimise_hf]
    weights = torch.tensor([[1.0], [0.1]])
    optimiser = torch.optim.Adam([image], lr=config.lr)
    with torch.no_grad():
        orig_logits = model(start)

    print(f"objectives: {[str(o).split(' ')[1] for o in chosen]}; targets: {get_labels(config.target_classes, labels)}")
    for step in range(config.max_steps):
        logits = model(transform(image)) * config.logit_scale
        losses = torch.stack([
            objective(input=image, orig_input=None, orig_logits=orig_logits, logits=logits,
                      target_mask=mask, alpha_mask=None)
            for objective in chosen
        ])
        loss = (losses * weights).mean()
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        if step % config.log_freq == 0 or step == config.max_steps - 1:
            print(f"step {step:3d}  loss {loss.item():+.4f}  per objective {losses.mean(1).tolist()}")

    with torch.no_grad():
        final_logits = model(transform(image))
        probs = torch.softmax(final_logits, -1).numpy()
    entanglement = calc_entanglement(orig_logits.numpy(), final_logits.numpy())
    captions = get_labels(config.target_classes, labels, probs)
    print()
    for row, target in enumerate(config.target_class_ix):
        print(f"prototype for {labels[target]} ({captions[row]}): logit {orig_logits[row, target]:+.3f} -> "
              f"{final_logits[row, target]:+.3f}")
        order = np.argsort(-entanglement[row])
        print("  entanglement: " + ", ".join(f"{labels[o]} {entanglement[row, o]:+.2f}" for o in order[:4]))
    spread = normalise_each(image.detach())
    print(f"\nprototype pixel range after per-image scaling: {spread.min().item():.1f}..{spread.max().item():.1f}")


if __name__ == "__main__":
    main()
