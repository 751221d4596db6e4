// tavrin.charts: entanglement rows as Vega-Lite v5 chart texts.
//
// Each chart is built as ordinary dictionaries and lists and written by the
// json module, so the text is exactly what json.dumps gives for it.  The
// caller's rows list is embedded as it is: the rows travel with every key.
#include "core/core.hpp"

namespace {

const char *const SCHEMA = "https://vega.github.io/schema/vega-lite/v5.json";

// `$schema`, `title` and the inline data open every chart.
py::dict head(py::handle values) {
    py::dict chart, data;
    chart["$schema"] = SCHEMA;
    chart["title"] = "Prototype Entanglement";
    data["values"] = values;
    chart["data"] = data;
    return chart;
}

py::dict channel(const char *field, const char *type) {
    py::dict d;
    d["field"] = field;
    d["type"] = type;
    return d;
}
py::dict target_class() { return channel("target_class", "nominal"); }
py::dict output_class() { return channel("output_class", "nominal"); }
py::dict entanglement() { return channel("entanglement", "quantitative"); }

py::list tooltip() {
    py::list l;
    l.append(target_class());
    l.append(output_class());
    l.append(entanglement());
    return l;
}

py::dict tick_encoding() {
    py::dict d;
    d["x"] = target_class();
    d["y"] = entanglement();
    d["color"] = output_class();
    d["tooltip"] = tooltip();
    return d;
}

py::dict colour_scale() {
    py::dict scale, legend, d;
    scale["domainMid"] = 0;
    scale["scheme"] = "viridis";
    legend["direction"] = "vertical";
    d["scale"] = scale;
    d["field"] = "entanglement";
    d["type"] = "quantitative";
    d["title"] = "Entanglement";
    d["legend"] = legend;
    return d;
}

// Cell values in black on the bright (positive) end of the scale, white elsewhere.
py::dict text_layer() {
    py::dict text, condition, color, encoding, layer;
    text["field"] = "entanglement";
    text["type"] = "quantitative";
    text["format"] = ".1f";
    condition["test"] = "datum['entanglement'] > 0";
    condition["value"] = "black";
    color["condition"] = condition;
    color["value"] = "white";
    encoding["text"] = text;
    encoding["color"] = color;
    layer["mark"] = "text";
    layer["encoding"] = encoding;
    return layer;
}

py::dict matrix_axes() {
    py::dict d;
    d["y"] = output_class();
    d["x"] = target_class();
    return d;
}

// The rect layer of the matrix; the side-by-side view adds the tooltip.
py::dict rect_layer(bool with_tooltip) {
    py::dict encoding, layer;
    if (with_tooltip) encoding["tooltip"] = tooltip();
    encoding["color"] = colour_scale();
    layer["mark"] = "rect";
    layer["encoding"] = encoding;
    return layer;
}

py::list matrix_layers(bool with_tooltip) {
    py::list l;
    l.append(rect_layer(with_tooltip));
    l.append(text_layer());
    return l;
}

py::dict tick_config() {
    py::dict d;
    d["thickness"] = 2;
    return d;
}
py::dict axis_config() {
    py::dict d;
    d["grid"] = true;
    d["tickBand"] = "extent";
    return d;
}
py::dict text_config() {
    py::dict d;
    d["fontSize"] = 8;
    return d;
}

py::object dumps(const core::Call &c, py::handle obj) { return c.global("json").attr("dumps")(obj); }

py::object entanglement_chart(core::Call &c) {
    py::dict chart = head(c["values"]), config;
    config["tick"] = tick_config();
    chart["config"] = config;
    chart["mark"] = "tick";
    chart["encoding"] = tick_encoding();
    return dumps(c, chart);
}

py::object entanglement_matrix(core::Call &c) {
    py::dict chart = head(c["values"]), config;
    chart["encoding"] = matrix_axes();
    chart["layer"] = matrix_layers(false);
    config["axis"] = axis_config();
    config["text"] = text_config();
    chart["config"] = config;
    return dumps(c, chart);
}

py::object entanglement_chart_and_matrix(core::Call &c) {
    py::dict chart = head(c["values"]), config, ticks, matrix;
    config["tick"] = tick_config();
    config["axis"] = axis_config();
    config["text"] = text_config();
    chart["config"] = config;
    ticks["mark"] = "tick";
    ticks["encoding"] = tick_encoding();
    matrix["encoding"] = matrix_axes();
    matrix["layer"] = matrix_layers(true);
    py::list concat;
    concat.append(ticks);
    concat.append(matrix);
    chart["concat"] = concat;
    return dumps(c, chart);
}

// The rows for the graph view: a row whose target is its own output class
// loses its target (it is drawn as a root's child), and an all-null root row
// with the first row's keys closes the list.  The caller's list is changed.
py::object entanglement_graph(core::Call &c) {
    py::object rows = c["vega_json"];
    py::str target("target_class"), output("output_class");
    for (auto row : rows) {
        py::object t = row[target];
        py::object o = row[output];
        if (core::truth(core::eq(t, o))) row[target] = py::str("");
    }
    py::dict root;
    for (auto key : rows[py::int_(0)]) root[key] = py::none();
    rows.attr("append")(root);
    return dumps(c, rows);
}

}  // namespace

PYBIND11_MODULE(charts, m) {
    core::import_as(m, "json", "json");
    m.doc() = "Vega-Lite v5 entanglement charts, as JSON text.";
    core::def(m, "entanglement_chart", "values", entanglement_chart, {}, R"(A tick chart of entanglement rows.

Args:
    values: a list of rows, dictionaries with the keys target_class, output_class and
        entanglement (other keys travel along); embedded as the chart's inline data, unchanged.

Returns:
    the JSON text of a Vega-Lite v5 chart: one tick per row, x the target class, y the
    entanglement, colour the output class.)");
    core::def(m, "entanglement_matrix", "values", entanglement_matrix, {}, R"(A matrix chart of entanglement rows.

Args:
    values: a list of rows with the keys target_class, output_class and entanglement; embedded
        unchanged.

Returns:
    the JSON text of a Vega-Lite v5 chart: target classes across, output classes down,
    each cell coloured by its entanglement and labelled with it.)");
    core::def(m, "entanglement_chart_and_matrix", "values", entanglement_chart_and_matrix, {},
              R"(The tick chart and the matrix side by side, in one chart.

Args:
    values: a list of rows with the keys target_class, output_class and entanglement; embedded
        unchanged.

Returns:
    the JSON text of a Vega-Lite v5 chart with both views.)");
    core::def(m, "entanglement_graph", "vega_json", entanglement_graph, {}, R"(Entanglement rows prepared for a graph view.

Args:
    vega_json: a non-empty list of rows; changed in place: a row whose target_class equals its
        output_class gets target_class "", and a root row (the first row's keys, all None) is
        appended.

Returns:
    the JSON text of the changed list.)");
}
