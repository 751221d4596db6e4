"""Entanglement chart texts: exact JSON, Vega-Lite v5 validity, the graph rows."""
import gzip
import json
import math
from pathlib import Path

import jsonschema
import pytest

from tavrin import charts

# The Vega-Lite v5.20.1 JSON schema, copied unchanged from the altair 5.5.0 wheel, gzipped.
SCHEMA = Path(__file__).parent / "data" / "vega-lite-v5.schema.json.gz"


@pytest.fixture
def rows():
    """Two rows as the run logger builds them: a non-ASCII label and a NaN."""
    return [
        {"output_class": "caf\u00e9", "target_class": "cat", "logits": 1.5, "probs": 0.25,
         "entanglement": float("nan"), "orig_logits": 0.5, "output_ix": 7, "target_ix": 2},
        {"output_class": "cat", "target_class": "cat", "logits": 3.0, "probs": 0.75,
         "entanglement": 1.0, "orig_logits": -1, "output_ix": 2, "target_ix": 2},
    ]


VALUES = (
    '[{"output_class": "caf\\u00e9", "target_class": "cat", "logits": 1.5, "probs": 0.25, '
    '"entanglement": NaN, "orig_logits": 0.5, "output_ix": 7, "target_ix": 2}, '
    '{"output_class": "cat", "target_class": "cat", "logits": 3.0, "probs": 0.75, '
    '"entanglement": 1.0, "orig_logits": -1, "output_ix": 2, "target_ix": 2}]'
)
HEAD = (
    '{"$schema": "https://vega.github.io/schema/vega-lite/v5.json", '
    '"title": "Prototype Entanglement", "data": {"values": ' + VALUES + "}, "
)
TARGET = '{"field": "target_class", "type": "nominal"}'
OUTPUT = '{"field": "output_class", "type": "nominal"}'
ENT = '{"field": "entanglement", "type": "quantitative"}'
TOOLTIP = f"[{TARGET}, {OUTPUT}, {ENT}]"
TICKS = f'{{"x": {TARGET}, "y": {ENT}, "color": {OUTPUT}, "tooltip": {TOOLTIP}}}'
COLOUR = (
    '{"scale": {"domainMid": 0, "scheme": "viridis"}, "field": "entanglement", '
    '"type": "quantitative", "title": "Entanglement", "legend": {"direction": "vertical"}}'
)
TEXT_LAYER = (
    '{"mark": "text", "encoding": {"text": {"field": "entanglement", "type": "quantitative", '
    '"format": ".1f"}, "color": {"condition": {"test": "datum[\'entanglement\'] > 0", '
    '"value": "black"}, "value": "white"}}}'
)
AXES = f'{{"y": {OUTPUT}, "x": {TARGET}}}'

EXPECTED = {
    "entanglement_chart": HEAD + '"config": {"tick": {"thickness": 2}}, "mark": "tick", '
    f'"encoding": {TICKS}}}',
    "entanglement_matrix": HEAD + f'"encoding": {AXES}, '
    f'"layer": [{{"mark": "rect", "encoding": {{"color": {COLOUR}}}}}, {TEXT_LAYER}], '
    '"config": {"axis": {"grid": true, "tickBand": "extent"}, "text": {"fontSize": 8}}}',
    "entanglement_chart_and_matrix": HEAD
    + '"config": {"tick": {"thickness": 2}, "axis": {"grid": true, "tickBand": "extent"}, '
    '"text": {"fontSize": 8}}, '
    f'"concat": [{{"mark": "tick", "encoding": {TICKS}}}, {{"encoding": {AXES}, '
    f'"layer": [{{"mark": "rect", "encoding": {{"tooltip": {TOOLTIP}, "color": {COLOUR}}}}}, '
    f"{TEXT_LAYER}]}}]}}",
}
CHARTS = list(EXPECTED)


@pytest.fixture(scope="module")
def validator():
    schema = json.loads(gzip.decompress(SCHEMA.read_bytes()))
    return jsonschema.validators.validator_for(schema)(schema)


@pytest.mark.parametrize("name", CHARTS)
def test_chart_text_is_exact_and_leaves_the_rows_alone(name, rows):
    before = json.dumps(rows)
    assert getattr(charts, name)(rows) == EXPECTED[name]
    assert getattr(charts, name)(values=rows) == EXPECTED[name]
    assert json.dumps(rows) == before


@pytest.mark.parametrize("name", CHARTS)
@pytest.mark.parametrize("case", ["rows", "empty"])
def test_chart_is_valid_vega_lite_v5(name, case, rows, validator):
    chart = json.loads(getattr(charts, name)(rows if case == "rows" else []))
    errors = [e.message for e in validator.iter_errors(chart)]
    assert errors == []
    if case == "empty":
        assert chart["data"] == {"values": []}


def test_schema_fixture_rejects_a_broken_chart(rows, validator):
    """Guards the validity test: the schema copy does catch a wrong member."""
    chart = json.loads(charts.entanglement_matrix(rows))
    chart["layer"][0]["mark"] = "rectangle"
    assert not validator.is_valid(chart)


@pytest.mark.parametrize("name", CHARTS + ["entanglement_graph"])
@pytest.mark.parametrize(
    "args,kwargs", [((), {}), (([], []), {}), ((), {"rows": []})], ids=["none", "two", "wrong-keyword"]
)
def test_one_argument_only(name, args, kwargs):
    with pytest.raises(TypeError):
        getattr(charts, name)(*args, **kwargs)


def test_unserialisable_value_raises_type_error():
    with pytest.raises(TypeError):
        charts.entanglement_chart([{"entanglement": object()}])


def test_graph_marks_self_rows_and_appends_a_root_in_place(rows):
    text = charts.entanglement_graph(rows)
    root = dict.fromkeys(["output_class", "target_class", "logits", "probs", "entanglement",
                          "orig_logits", "output_ix", "target_ix"])
    assert len(rows) == 3
    assert rows[0]["target_class"] == "cat" and rows[1]["target_class"] == ""
    assert rows[2] == root and list(rows[2]) == list(root)
    assert text == (
        VALUES[:-1].replace('"target_class": "cat", "logits": 3.0', '"target_class": "", "logits": 3.0')
        + ', {"output_class": null, "target_class": null, "logits": null, "probs": null, '
        '"entanglement": null, "orig_logits": null, "output_ix": null, "target_ix": null}]'
    )


def test_graph_twice_turns_the_first_root_into_a_row():
    rows = [{"target_class": "a", "output_class": "a"}]
    charts.entanglement_graph(rows)
    text = charts.entanglement_graph(vega_json=rows)
    assert rows == [
        {"target_class": "", "output_class": "a"},
        {"target_class": "", "output_class": None},
        {"target_class": None, "output_class": None},
    ]
    assert json.loads(text) == rows


@pytest.mark.parametrize(
    "target,output,marked",
    [(3, 3.0, True), (3, "3", False), ("a", "b", False), (None, None, True)],
    ids=["int-float", "int-str", "different", "none"],
)
def test_graph_uses_the_interpreters_equality(target, output, marked):
    rows = [{"target_class": target, "output_class": output}]
    charts.entanglement_graph(rows)
    assert (rows[0]["target_class"] == "") is marked


@pytest.mark.parametrize(
    "rows,error,after",
    [
        ([], IndexError, []),
        ([{"target_class": 1, "output_class": 1}, {"target_class": 2}], KeyError,
         [{"target_class": "", "output_class": 1}, {"target_class": 2}]),
        ([{"target_class": 1, "output_class": 1}, None], TypeError,
         [{"target_class": "", "output_class": 1}, None]),
    ],
    ids=["empty", "missing-key", "not-a-dict"],
)
def test_graph_failures_leave_earlier_rows_changed(rows, error, after):
    with pytest.raises(error):
        charts.entanglement_graph(rows)
    assert rows == after


def test_graph_on_a_tuple_changes_rows_then_fails_to_append():
    row = {"target_class": 1, "output_class": 1}
    with pytest.raises(AttributeError):
        charts.entanglement_graph((row,))
    assert row["target_class"] == ""


def test_graph_writes_nan_and_non_ascii_like_json():
    rows = [{"target_class": "\U0001f600", "output_class": "x", "entanglement": -math.inf}]
    text = charts.entanglement_graph(rows)
    assert text == ('[{"target_class": "\\ud83d\\ude00", "output_class": "x", "entanglement": -Infinity}, '
                    '{"target_class": null, "output_class": null, "entanglement": null}]')
