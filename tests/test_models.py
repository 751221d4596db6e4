import os

# Nothing here may reach a hub: every model comes from a local folder or cache.
os.environ["HF_HUB_OFFLINE"] = "1"

import pickle
from pathlib import Path

import huggingface_hub.constants
import pytest
import torch
import torchvision
from transformers import ConvNextImageProcessor, ResNetConfig, ResNetForImageClassification, ViTImageProcessor

import tavrin.labelsets as labelsets
import tavrin.models as models

BEANS_MEAN, BEANS_STD = [0.1, 0.2, 0.3], [0.4, 0.5, 0.6]


class Payload:
    """Pickled by reference: weights-only loading must refuse it."""


def tiny_classifier(num_labels):
    torch.manual_seed(num_labels)
    config = ResNetConfig(num_channels=3, embedding_size=8, hidden_sizes=[8, 8], depths=[1, 1],
                          layer_type="basic", num_labels=num_labels)
    return ResNetForImageClassification(config)


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    """A folder laid out like hub repositories: owner/<repository>."""
    owner = tmp_path_factory.mktemp("hub") / "owner"
    beans = owner / "resnet-tiny-beans"
    tiny_classifier(3).save_pretrained(beans)
    ConvNextImageProcessor(do_normalize=True, image_mean=BEANS_MEAN, image_std=BEANS_STD).save_pretrained(beans)
    cifar10 = owner / "convnext-tiny-finetuned-cifar10"
    tiny_classifier(10).save_pretrained(cifar10)
    ViTImageProcessor(do_normalize=False).save_pretrained(cifar10)
    return owner


@pytest.fixture
def owners(hub, monkeypatch):
    """Every predefined hub key's owner pointed at the local folder, offline."""
    monkeypatch.setattr(huggingface_hub.constants, "HF_HUB_OFFLINE", True)
    for key in models.HUB_OWNERS:
        monkeypatch.setitem(models.HUB_OWNERS, key, str(hub))
    return hub


@pytest.fixture
def torch_home(tmp_path, monkeypatch):
    home = tmp_path / "torch_home"
    (home / "hub" / "checkpoints").mkdir(parents=True)
    monkeypatch.setenv("TORCH_HOME", str(home))
    return home / "hub" / "checkpoints"


@pytest.fixture(scope="module")
def resnet18_weights(tmp_path_factory):
    """A random resnet18 state dict and the file name its default weights download to."""
    weights = torchvision.models.get_model_weights("resnet18").DEFAULT
    state = torchvision.models.resnet18(num_classes=1000).state_dict()
    path = tmp_path_factory.mktemp("weights") / Path(weights.url).name
    torch.save(state, path)
    return path, state


def batch():
    torch.manual_seed(0)
    return torch.rand(4, 3, 32, 32)


# ------------------------------------------------------------------ module


def test_module_binds_its_names_in_load_order():
    names = [k for k in vars(models) if not k.startswith("__")]
    assert names == ["torch", "nn", "models", "transforms", "AutoFeatureExtractor",
                     "AutoModelForImageClassification", "labelsets", "HUB_BASE_URL", "HUB_OWNERS",
                     "get_model", "hf_model_wrapper", "hf_wrapper", "output_class_wrapper"]
    assert models.models is torchvision.models and models.nn is torch.nn
    assert models.labelsets is labelsets


def test_owner_settings_cover_imagenette_and_every_hub_key():
    assert list(models.HUB_OWNERS) == ["imagenette", "cifar10", "lcc", "chestx", "human_action", "food",
                                       "cats_v_dogs", "beans", "age", "seedlings"]
    assert models.HUB_OWNERS["beans"] == "fxmarty"
    assert models.HUB_BASE_URL == "https://huggingface.co"


@pytest.mark.parametrize("cls", ["hf_model_wrapper", "output_class_wrapper"])
def test_wrappers_are_torch_modules_of_this_module(cls):
    wrapper = getattr(models, cls)
    assert wrapper.__bases__ == (torch.nn.Module,)
    assert str(wrapper) == f"<class 'tavrin.models.{cls}'>"


# ---------------------------------------------------------------- wrappers


def test_output_class_wrapper_keeps_listed_columns_in_order():
    inner = torch.nn.Linear(5, 10)
    x = torch.rand(4, 5)
    for chosen in ([2, 0], [1, 1], []):
        wrapper = models.output_class_wrapper(inner, chosen)
        assert wrapper.output_classes is chosen
        assert torch.equal(wrapper(x), inner(x)[:, chosen])
        assert wrapper(x).shape == (4, len(chosen))
    assert wrapper.training and not inner.training
    assert dict(wrapper.named_children()) == {"model": inner}
    assert wrapper.eval() is wrapper and not wrapper.training


def test_output_class_wrapper_fails_at_call_for_an_index_past_the_outputs():
    wrapper = models.output_class_wrapper(model=torch.nn.Linear(5, 3), output_classes=[3])
    with pytest.raises(IndexError):
        wrapper(torch.rand(2, 5))


@pytest.mark.parametrize("args", [(), (torch.nn.Linear(1, 1), [0], 1)])
def test_wrapper_constructors_take_exactly_their_arguments(args):
    with pytest.raises(TypeError):
        models.output_class_wrapper(*args)


def test_hf_wrapper_with_normalising_extractor(hub):
    preprocessing, model = models.hf_wrapper(url=str(hub / "resnet-tiny-beans"))
    assert isinstance(preprocessing, torchvision.transforms.Normalize)
    assert list(preprocessing.mean) == BEANS_MEAN and list(preprocessing.std) == BEANS_STD
    assert type(model) is models.hf_model_wrapper
    assert model.training and not model.model.training
    x = batch()
    logits = model(x)
    assert torch.equal(logits, model.model(x).logits)
    assert logits.shape == (4, 3)


def test_hf_wrapper_without_normalisation_gives_none(hub):
    preprocessing, model = models.hf_wrapper(str(hub / "convnext-tiny-finetuned-cifar10"))
    assert preprocessing is None
    assert not model.model.training and model(batch()).shape == (4, 10)


def test_hf_wrapper_propagates_the_loaders_error(tmp_path):
    with pytest.raises(OSError):
        models.hf_wrapper(str(tmp_path / "nothing-here"))


# --------------------------------------------------------------- torchvision


def test_torchvision_name_gives_builder_with_default_weights(torch_home, resnet18_weights, capsys):
    path, state = resnet18_weights
    (torch_home / path.name).symlink_to(path)
    preprocessing, model, class_list = models.get_model("torchvision.resnet18")
    assert capsys.readouterr().out == "resnet18\n"
    assert type(model) is torchvision.models.ResNet and not model.training
    assert all(torch.equal(v, state[k]) for k, v in model.state_dict().items())
    assert type(preprocessing) is list and len(preprocessing) == 1
    (normalise,) = preprocessing
    assert isinstance(normalise, torchvision.transforms.Normalize)
    assert tuple(normalise.mean) == (0.485, 0.456, 0.406) and tuple(normalise.std) == (0.229, 0.224, 0.225)
    assert class_list is labelsets.imagenet


def test_torchvision_may_stand_anywhere_and_only_the_last_part_counts(torch_home, resnet18_weights, capsys):
    path, _ = resnet18_weights
    (torch_home / path.name).symlink_to(path)
    _, model, class_list = models.get_model("my.torchvision.zoo.resnet18", output_classes=[0, 999])
    assert capsys.readouterr().out == "resnet18\n"
    assert class_list == ["tench", "toilet tissue"] and len(labelsets.imagenet) == 1000
    assert not model.training and not model.model.training
    assert model(batch()).shape == (4, 2)


@pytest.mark.parametrize("name, printed", [("torchvision", "torchvision"), ("torchvision.imagenette", "imagenette")])
def test_torchvision_name_that_is_no_builder_fails_with_the_lookup_error(name, printed, capsys):
    with pytest.raises(AttributeError):
        models.get_model(name)
    assert capsys.readouterr().out == printed + "\n"


# ---------------------------------------------------------------- imagenette


@pytest.fixture(scope="module")
def imagenette_state():
    torch.manual_seed(1)
    return torchvision.models.mobilenet_v2(num_classes=10).state_dict()


def test_imagenette_loads_the_cached_checkpoint(torch_home, imagenette_state):
    torch.save({"state_dict": imagenette_state}, torch_home / "mobilenet_v2_imagenette.bin")
    preprocessing, model, class_list = models.get_model("imagenette")
    assert type(preprocessing) is torch.nn.Identity
    assert type(model) is torchvision.models.MobileNetV2 and not model.training
    assert all(torch.equal(v, imagenette_state[k]) for k, v in model.state_dict().items())
    assert class_list is labelsets.imagenette


def test_imagenette_downloads_from_the_configured_address(torch_home, tmp_path, imagenette_state, monkeypatch):
    # A file:// base address is a local mirror of the hub.
    source = tmp_path / "mirror" / "someone" / "mobilenet_v2_imagenette" / "resolve" / "main"
    source.mkdir(parents=True)
    torch.save({"state_dict": imagenette_state}, source / "pytorch_model.bin")
    monkeypatch.setattr(models, "HUB_BASE_URL", (tmp_path / "mirror").as_uri())
    monkeypatch.setitem(models.HUB_OWNERS, "imagenette", "someone")
    _, model, _ = models.get_model("imagenette")
    assert [p.name for p in torch_home.iterdir()] == ["mobilenet_v2_imagenette.bin"]
    assert torch.equal(model.classifier[1].weight, imagenette_state["classifier.1.weight"])


@pytest.mark.parametrize("checkpoint, error", [
    ({"weights": {}}, KeyError),
    ({"state_dict": {}}, RuntimeError),
    ({"state_dict": {}, "extra": Payload()}, pickle.UnpicklingError),
], ids=["no state_dict", "weights that do not fit", "pickled code"])
def test_imagenette_bad_checkpoint(torch_home, checkpoint, error):
    torch.save(checkpoint, torch_home / "mobilenet_v2_imagenette.bin")
    with pytest.raises(error):
        models.get_model("imagenette")


# ---------------------------------------------------------------- hub keys


def test_hub_key_with_normalising_extractor(owners):
    preprocessing, model, class_list = models.get_model("beans")
    assert list(preprocessing.mean) == BEANS_MEAN and list(preprocessing.std) == BEANS_STD
    assert type(model) is models.hf_model_wrapper and not model.training and not model.model.training
    assert class_list is labelsets.beans
    assert model(batch()).shape == (4, 3)


def test_hub_key_without_normalisation(owners):
    preprocessing, model, class_list = models.get_model("cifar10")
    assert preprocessing is None
    assert class_list is labelsets.cifar10 and model(batch()).shape == (4, 10)


def test_output_selection_picks_labels_and_columns_in_order(owners):
    _, plain, _ = models.get_model("beans")
    _, model, class_list = models.get_model("beans", [2, 0])
    assert class_list == ["healthy", "angular_leaf_spot"]
    assert labelsets.beans == ["angular_leaf_spot", "bean_rust", "healthy"]
    assert type(model) is models.output_class_wrapper and not model.training and not model.model.training
    x = batch()
    with torch.no_grad():
        assert torch.equal(model(x), plain(x)[:, [2, 0]])


def test_empty_output_selection(owners):
    _, model, class_list = models.get_model("beans", output_classes=[])
    assert class_list == [] and class_list is not labelsets.beans
    assert model(batch()).shape == (4, 0)


def test_output_class_outside_the_label_list_fails_before_wrapping(owners):
    with pytest.raises(IndexError):
        models.get_model("beans", [3])


def test_hub_key_that_fails_to_load_propagates_the_loader_error(owners, tmp_path, monkeypatch):
    monkeypatch.setitem(models.HUB_OWNERS, "chestx", str(tmp_path))
    with pytest.raises(OSError) as info:
        models.get_model("chestx")
    assert not isinstance(info.value, ModuleNotFoundError)


@pytest.mark.parametrize("key", ["seedlings", "imagenette"])
def test_key_without_an_owner_setting_says_so(key, torch_home, monkeypatch):
    monkeypatch.setitem(models.HUB_OWNERS, key, "")
    with pytest.raises(ValueError, match=f"no hub owner is set for the model '{key}'"):
        models.get_model(key)


# ------------------------------------------------------------- hub fallback


def test_fallback_loads_any_identifier_without_a_label_list(owners):
    preprocessing, model, class_list = models.get_model(str(owners / "resnet-tiny-beans"))
    assert isinstance(preprocessing, torchvision.transforms.Normalize)
    assert class_list is None and not model.training


def test_fallback_with_output_selection_wraps_and_keeps_no_labels(owners):
    _, model, class_list = models.get_model(str(owners / "resnet-tiny-beans"), [1])
    assert class_list is None
    assert type(model) is models.output_class_wrapper and model(batch()).shape == (4, 1)


@pytest.mark.parametrize("name", ["nobody/no-such-model", "lung_colon", "imagenet", "CIFAR10", " beans"])
def test_fallback_failure_is_an_empty_module_not_found_error(owners, name):
    with pytest.raises(ModuleNotFoundError) as info:
        models.get_model(name)
    error = info.value
    assert type(error) is ModuleNotFoundError and error.args == () and str(error) == ""
    assert isinstance(error.__context__, OSError) and error.__cause__ is None
    assert not error.__suppress_context__


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_fallback_lets_interrupts_through(interrupt, monkeypatch):
    def hf_wrapper(url):
        raise interrupt()

    monkeypatch.setattr(models, "hf_wrapper", hf_wrapper)
    with pytest.raises(interrupt):
        models.get_model("nobody/anything")


@pytest.mark.parametrize("args, error", [
    ((None,), TypeError),
    ((5,), TypeError),
    ((), TypeError),
    (("beans", None, None), TypeError),
])
def test_get_model_argument_errors(args, error):
    with pytest.raises(error):
        models.get_model(*args)


def test_hub_loading_never_runs_repository_code(tmp_path):
    repo = tmp_path / "owner" / "custom-code"
    repo.mkdir(parents=True)
    marker = tmp_path / "code-ran"
    (repo / "config.json").write_text(
        '{"model_type": "custom-net", "auto_map": {"AutoConfig": "custom.Config", '
        '"AutoModelForImageClassification": "custom.Model"}}')
    (repo / "custom.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    with pytest.raises(ValueError, match="trust_remote_code"):
        models.hf_wrapper(str(repo))
    assert not marker.exists()
