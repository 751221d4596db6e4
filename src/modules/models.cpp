// tavrin.models: predefined, torchvision and hub classifiers with their input
// preprocessing and label lists, and the wrappers that make every classifier a
// module from an image batch to logits, batch by classes.
//
// Settings of the module (plain globals, read at every call, so a driver may
// point them at a mirror or a local folder):
//   HUB_BASE_URL  the hub address the Imagenette checkpoint is downloaded from;
//   HUB_OWNERS    the hub owner account of each predefined key's repository.
//                 The identifier is "<owner>/<repository>", so an owner may
//                 also be a local folder that holds the repository folders.
#include "core/core.hpp"

#include <memory>
#include <string>
#include <utility>

namespace {

// The key, hub repository and label list of each predefined hub model, in the
// order get_model tests the keys.
struct HubModel {
    const char *key;
    const char *repository;
    const char *labels;
};
const HubModel hub_models[] = {
    {"cifar10", "convnext-tiny-finetuned-cifar10", "cifar10"},
    {"lcc", "vit-base-patch16-224-in21k_lung_and_colon_cancer", "lung_colon"},
    {"chestx", "vit-finetuned-chest-xray-pneumonia", "chestx"},
    {"human_action", "vit-base-patch16-224-in21k_Human_Activity_Recognition", "human_action"},
    {"food", "swin-finetuned-food101", "food"},
    {"cats_v_dogs", "vit-base-cats-vs-dogs", "cats_v_dogs"},
    {"beans", "resnet-tiny-beans", "beans"},
    {"age", "vit-age-classifier", "age"},
    {"seedlings", "plant-seedlings-model-ResNet18-freeze-0-12-20ep", "seedlings"},
};

const int IMAGENETTE_CLASSES = 10;
const char *const CHECKPOINT_PATH = "mobilenet_v2_imagenette/resolve/main/pytorch_model.bin";
// The checkpoint's own name in the torch hub cache: the URL's base name,
// pytorch_model.bin, would be shared with any other checkpoint cached there.
const char *const CHECKPOINT_FILE = "mobilenet_v2_imagenette.bin";

py::dict default_owners() {
    py::dict owners;
    owners["imagenette"] = "";  // no public copy of the checkpoint is known
    owners["cifar10"] = "ahsanjavid";
    owners["lcc"] = "DunnBC22";
    owners["chestx"] = "nickmuchi";
    owners["human_action"] = "DunnBC22";
    owners["food"] = "skylord";
    owners["cats_v_dogs"] = "akahana";
    owners["beans"] = "fxmarty";
    owners["age"] = "nateraw";
    owners["seedlings"] = "";  // the repository's owner is not known
    return owners;
}

// An empty owner setting would make an address that the hub rejects with a
// misleading "not found", so it is refused with what to set instead.
[[noreturn]] void no_owner(const char *key, const std::string &or_else) {
    core::raise(PyExc_ValueError, std::string("no hub owner is set for the model '") + key +
                                      "': set tavrin.models.HUB_OWNERS['" + key + "'] to " + or_else);
}

py::object owner_of(const core::Call &c, const char *key) {
    py::object owner = c.global("HUB_OWNERS")[py::str(key)];
    if (!core::truth(owner))
        no_owner(key, "the owner account of its hub repository, or to a local folder that holds the repository");
    return owner;
}

// Whether the Imagenette checkpoint is in the torch hub cache, where the
// download would put it.
bool checkpoint_cached(const core::Call &c) {
    py::object path = c.global("torch").attr("hub").attr("get_dir")();
    py::object os_path = py::module_::import("os").attr("path");
    return core::truth(os_path.attr("exists")(os_path.attr("join")(path, "checkpoints", CHECKPOINT_FILE)));
}

// The parts' text forms joined by "/", so an owner may also be a path object.
py::str join(std::initializer_list<py::object> parts) {
    py::list items;
    for (const py::object &p : parts) items.append(py::str(p));
    return py::str("/").attr("join")(items);
}

// ------------------------------------------------------------------ get_model

py::object get_model(core::Call &c) {
    py::object model_name = c["model_name"], output_classes = c["output_classes"];
    py::object preprocessing = c.global("torch").attr("nn").attr("Identity")();
    py::object model = py::none(), class_list = py::none();
    py::object labelsets = c.global("labelsets");
    auto is = [&](const char *key) { return core::equals(model_name, key); };

    const int has_torchvision = PySequence_Contains(model_name.ptr(), py::str("torchvision").ptr());
    if (has_torchvision < 0) throw py::error_already_set();

    if (has_torchvision) {
        model_name = model_name.attr("split")(".")[py::int_(-1)];
        core::print(model_name);
        model = py::getattr(c.global("models"), model_name)("weights"_a = "DEFAULT");
        class_list = labelsets.attr("imagenet");
        py::tuple mean = py::make_tuple(0.485, 0.456, 0.406), std = py::make_tuple(0.229, 0.224, 0.225);
        py::list normalise;
        normalise.append(c.global("transforms").attr("Normalize")("mean"_a = mean, "std"_a = std));
        preprocessing = normalise;
    } else if (is("imagenette")) {
        model = c.global("models").attr("mobilenet_v2")("num_classes"_a = IMAGENETTE_CLASSES);
        py::object owner = c.global("HUB_OWNERS")[py::str("imagenette")];
        // Without an owner the checkpoint can still come from the cache.
        if (!core::truth(owner) && !checkpoint_cached(c))
            no_owner("imagenette", std::string("the owner account of the checkpoint's hub repository, or put the "
                                               "checkpoint in the torch hub cache as ") + CHECKPOINT_FILE);
        py::str url = join({c.global("HUB_BASE_URL"), owner, py::str(CHECKPOINT_PATH)});
        // A downloaded pickle may hold code; weights-only loading runs none.
        py::object checkpoint = c.global("torch").attr("hub").attr("load_state_dict_from_url")(
            url, "progress"_a = false, "weights_only"_a = true, "file_name"_a = CHECKPOINT_FILE);
        model.attr("load_state_dict")(checkpoint["state_dict"]);
        class_list = labelsets.attr("imagenette");
    } else {
        const HubModel *hub = nullptr;
        for (const HubModel &h : hub_models)
            if (is(h.key)) {
                hub = &h;
                break;
            }
        if (hub) {
            py::str url = join({owner_of(c, hub->key), py::str(hub->repository)});
            std::vector<py::object> pair = core::unpack(c.global("hf_wrapper")(url), 2);
            preprocessing = pair[0], model = pair[1];
            class_list = labelsets.attr(hub->labels);
        } else {
            try {
                std::vector<py::object> pair = core::unpack(c.global("hf_wrapper")(model_name), 2);
                preprocessing = pair[0], model = pair[1];
            } catch (py::error_already_set &e) {
                // Interrupts and exits are no hub failure and must reach the driver.
                if (!e.matches(PyExc_Exception)) throw;
                core::raise_in_context(PyExc_ModuleNotFoundError, py::tuple(), e);
            }
        }
    }

    if (!output_classes.is_none()) {
        // A hub model loaded by identifier has no label list to cut down.
        if (!class_list.is_none()) {
            py::list chosen;
            for (auto o : output_classes) chosen.append(class_list[o]);
            class_list = chosen;
        }
        model = c.global("output_class_wrapper")(model, output_classes);
    }
    return py::make_tuple(preprocessing, model.attr("eval")(), class_list);
}

// ------------------------------------------------------------------- wrappers

// `super().__init__()` inside a method of the class held by `cls`.
void init_base(const py::object &cls, py::handle self) {
    py::module_::import("builtins").attr("super")(cls, self).attr("__init__")();
}

py::object hf_wrapper(core::Call &c) {
    py::object url = c["url"];
    // Repository code is never run: only the library's own classes load.
    py::object model = c.global("hf_model_wrapper")(
        c.global("AutoModelForImageClassification").attr("from_pretrained")(url, "trust_remote_code"_a = false));
    py::object ext = c.global("AutoFeatureExtractor").attr("from_pretrained")(url, "trust_remote_code"_a = false);
    py::object ops = c.global("vars")(ext);
    if (core::truth(ops["do_normalize"])) {
        py::object normalise =
            c.global("transforms").attr("Normalize")("mean"_a = ops["image_mean"], "std"_a = ops["image_std"]);
        return py::make_tuple(normalise, model);
    }
    return py::make_tuple(py::none(), model);
}

}  // namespace

PYBIND11_MODULE(models, m) {
    m.doc() = "Predefined PyTorch classifiers (torchvision, Imagenette, hub models) and the model wrappers.";
    core::import_as(m, "torch", "torch");
    core::import_from(m, "torch", "nn");
    core::import_from(m, "torchvision", "models");
    core::import_from(m, "torchvision", "transforms");
    // The installed Transformers loads vision preprocessing configs (old
    // feature-extractor ones included) only through its image-processor loader.
    core::import_from(m, "transformers", "AutoImageProcessor", "AutoFeatureExtractor");
    core::import_from(m, "transformers", "AutoModelForImageClassification");
    core::import_as(m, "tavrin.labelsets", "labelsets");

    m.attr("HUB_BASE_URL") = "https://huggingface.co";
    m.attr("HUB_OWNERS") = default_owners();

    core::def(m, "get_model", "model_name, output_classes=", get_model, {py::none()}, R"(A predefined PyTorch classifier with its preprocessing and label list.

Args:
    model_name: a name containing "torchvision" (e.g. "torchvision.resnet50"), "imagenette", a
        hub key ("cifar10", "lcc", "chestx", "human_action", "food", "cats_v_dogs", "beans",
        "age", "seedlings"), or any hub identifier.
    output_classes: output indices to keep, in that order (None keeps all).

Returns:
    (preprocessing, model, labels): the input preprocessing (a list of transforms, one
    transform, or None), the model in eval mode, and its label list (None for a hub identifier).)");

    py::tuple module_base = py::make_tuple(m.attr("nn").attr("Module"));

    auto hf_cls = std::make_shared<py::object>();
    *hf_cls = core::make_class(
        m, "hf_model_wrapper", "A hub image classifier as a module that returns its logits tensor.",
        {{"__init__", "self, model",
          [hf_cls](core::Call &c) {
              init_base(*hf_cls, c["self"]);
              c["self"].attr("model") = c["model"].attr("eval")();
              return py::none();
          },
          {},
          "Wrap a hub classifier.\n\nArgs:\n    model: a hub image classifier; it is set to eval mode."},
         {"forward", "self, x", [](core::Call &c) -> py::object { return c["self"].attr("model")(c["x"])[py::str("logits")]; },
          {},
          "The logits of a batch.\n\nArgs:\n    x: an image batch, channels first.\n\nReturns:\n    the model "
          "output's logits tensor (batch, classes)."}},
        module_base);

    core::def(m, "hf_wrapper", "url", hf_wrapper, {}, R"(Load a hub image classifier and its normalisation.

Args:
    url: a hub identifier (owner/repository) or a local folder saved with save_pretrained.

Returns:
    (normalise, model): a torchvision Normalize from the image processor's mean and std (None
    when it does not normalise), and the classifier wrapped in hf_model_wrapper.)");

    auto out_cls = std::make_shared<py::object>();
    *out_cls = core::make_class(
        m, "output_class_wrapper", "A classifier that returns only the chosen output columns.",
        {{"__init__", "self, model, output_classes",
          [out_cls](core::Call &c) {
              init_base(*out_cls, c["self"]);
              c["self"].attr("model") = c["model"].attr("eval")();
              c["self"].attr("output_classes") = c["output_classes"];
              return py::none();
          },
          {},
          "Wrap a classifier.\n\nArgs:\n    model: a PyTorch classifier; it is set to eval mode.\n"
          "    output_classes: the output indices to keep, in order."},
         {"forward", "self, x",
          [](core::Call &c) -> py::object {
              py::object self = c["self"];
              return self.attr("model")(c["x"])[core::idx(core::all(), self.attr("output_classes"))];
          },
          {},
          "The chosen logits of a batch.\n\nArgs:\n    x: an image batch.\n\nReturns:\n    the model's logits "
          "at the kept output indices, (batch, kept)."}},
        module_base);
}
