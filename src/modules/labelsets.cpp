// tavrin.labelsets: the predefined label lists, position i naming output i of
// the classifier.  Pure data, built once at import from the texts that the
// build embeds from data/; readers share these very objects.
#include "core/core.hpp"
#include "labelsets_data.hpp"

#include <cstddef>

namespace {

template <std::size_t N>
py::list to_list(const char *const (&labels)[N]) {
    py::list out;
    for (const char *label : labels) out.append(py::str(label));
    return out;
}

// ImageNet class index to its full text, keys inserted in ascending order.
py::dict imagenet_dict() {
    py::dict d;
    std::size_t index = 0;
    for (const char *text : labelsets_data::imagenet_texts) d[py::int_(index++)] = py::str(text);
    return d;
}

// The short name of each class: its text up to the first comma, unstripped.
py::list short_names(py::handle texts) {
    py::list out;
    for (auto text : texts.attr("values")()) out.append(text.attr("split")(",")[py::int_(0)]);
    return out;
}

}  // namespace

PYBIND11_MODULE(labelsets, m) {
    m.doc() = "The predefined label lists: position i names output i of the classifier.";
    m.attr("imagenet_dict") = imagenet_dict();
    m.attr("imagenet") = short_names(m.attr("imagenet_dict"));
    m.attr("mnist") = py::list(py::module_::import("builtins").attr("range")(10));
    m.attr("beans") = to_list(labelsets_data::beans);
    m.attr("cats_v_dogs") = to_list(labelsets_data::cats_v_dogs);
    m.attr("hotdog") = to_list(labelsets_data::hotdog);
    m.attr("memes") = to_list(labelsets_data::memes);
    m.attr("food") = to_list(labelsets_data::food);
    m.attr("cifar10") = to_list(labelsets_data::cifar10);
    m.attr("imagenette") = to_list(labelsets_data::imagenette);
    m.attr("chestx") = to_list(labelsets_data::chestx);
    m.attr("lung_colon") = to_list(labelsets_data::lung_colon);
    m.attr("human_action") = to_list(labelsets_data::human_action);
    m.attr("age") = to_list(labelsets_data::age);
    m.attr("seedlings") = to_list(labelsets_data::seedlings);
}
