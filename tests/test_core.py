"""The Python-semantics layer, checked against def-made twins."""
import copy
import inspect
import pickle

import pytest

from tavrin import _testing

SIGNATURES = {
    # params as the layer spells them, the same def, defaults
    "plain": ("a, b", "def f(a, b): pass", ()),
    "defaults": ("a, b=, c=", "def f(a, b=1, c=2): pass", (1, 2)),
    "kwargs": ("logits, target_mask, **kwargs", "def f(logits, target_mask, **kwargs): pass", ()),
    "kwonly": ("a, *, k, j=", "def f(a, *, k, j=5): pass", (5,)),
    "varargs": ("a, *args", "def f(a, *args): pass", ()),
    "none": ("", "def f(): pass", ()),
}

CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4), {}),
    ((1,), {"a": 1}),
    ((), {"b": 2}),
    ((), {"z": 1}),
    ((1, 2, 3), {"z": 1}),
    ((1, 2, 3), {"k": 1}),
    ((1, 2), {"k": 1, "j": 2}),
    ((), {"a": 1, "b": 2, "target_mask": 3, "logits": 4}),
]


def _twins(kind):
    params, source, defaults = SIGNATURES[kind]
    ns = {}
    exec(source, ns)
    ref = ns["f"]
    names = list(ref.__code__.co_varnames[: ref.__code__.co_argcount + ref.__code__.co_kwonlyargcount])
    ours = _testing.make_function("f", params, defaults, names)
    return ours, ref


def _outcome(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as exc:
        return str(exc)
    return "ok"


@pytest.mark.parametrize("kind", list(SIGNATURES))
@pytest.mark.parametrize("args,kwargs", CALLS, ids=[f"{a}-{sorted(k)}" for a, k in CALLS])
def test_binding_errors_match_the_interpreter(kind, args, kwargs):
    ours, ref = _twins(kind)
    assert _outcome(ours, args, kwargs) == _outcome(ref, args, kwargs)


def test_binds_by_position_keyword_and_default():
    f = _testing.make_function("f", "a, b=, **kw", (7,), ["a", "b"])
    assert f(1) == {"a": 1, "b": 7, "**": {}}
    assert f(b=2, a=1, extra=3) == {"a": 1, "b": 2, "**": {"extra": 3}}
    g = _testing.make_function("g", "a, *rest", (), ["a"])
    assert g(1, 2, 3) == {"a": 1, "*": (2, 3)}


def test_looks_like_a_function_from_outside():
    f = _testing.make_function("f", "a, b=, *, k=", (1, 2), ["a", "b", "k"])
    text = str(f)
    assert text.startswith("<function f at 0x") and text.endswith(">")
    assert repr(f) == text and text.split(" ")[1] == "f"
    assert (f.__name__, f.__qualname__, f.__module__) == ("f", "f", "tavrin._testing")
    assert f.__defaults__ == (1,) and f.__kwdefaults__ == {"k": 2}
    assert f.__doc__ is None
    assert str([f, f]) == f"[{text}, {text}]"


@pytest.mark.parametrize("kind", list(SIGNATURES))
def test_signature_matches_the_def(kind):
    ours, ref = _twins(kind)
    assert str(inspect.signature(ours)) == str(inspect.signature(ref))


def test_closure_and_method_qualnames():
    inner = _testing.closure_factory(3)
    assert inner.__qualname__ == "closure_factory.<locals>.inner"
    assert str(inner).split(" ")[1] == "closure_factory.<locals>.inner"
    assert inner(4) == 7
    assert _testing.Point.norm1.__qualname__ == "Point.norm1"


def test_defaults_are_created_once_and_shared():
    first = _testing.append_default(1)
    second = _testing.append_default(2)
    assert first is second and first == [1, 2]
    assert _testing.append_default.__defaults__[0] is first


def test_rebinding_defaults_takes_effect():
    f = _testing.make_function("f", "a=", (1,), ["a"])
    f.__defaults__ = (5,)
    assert f() == {"a": 5}


def test_methods_bind_and_classes_are_plain():
    p = _testing.Point(2, y=3)
    assert p.norm1() == 5
    assert type(p).__mro__ == (_testing.Point, object) and type(_testing.Point) is type
    assert list(vars(p)) == ["x", "y"]
    q = copy.copy(p)
    assert q is not p and vars(q) == {"x": 2, "y": 3} and list(vars(q)) == ["x", "y"]
    with pytest.raises(TypeError, match=r"^Point.__init__\(\) missing 1 required positional argument: 'x'$"):
        _testing.Point()
    bound = p.norm1
    assert str(bound).startswith("<bound method Point.norm1 of")


def test_globals_are_looked_up_at_each_call(monkeypatch):
    with pytest.raises(NameError, match=r"^name 'late' is not defined$"):
        _testing.read_global("late")
    assert _testing.read_global("len") is len  # falls back to builtins
    monkeypatch.setattr(_testing, "late", 1, raising=False)
    assert _testing.read_global("late") == 1
    monkeypatch.setattr(_testing, "late", 2)
    assert _testing.read_global("late") == 2


def test_module_functions_copy_and_pickle_as_themselves():
    f = _testing.closure_factory
    assert copy.copy(f) is f and copy.deepcopy(f) is f
    assert pickle.loads(pickle.dumps(f)) is f


def test_print_goes_through_sys_stdout(capsys):
    _testing.say("a", 1)
    assert capsys.readouterr().out == "a 1\n"


def test_classes_carry_their_doc_and_constructor_signature():
    import pydoc

    assert _testing.Point.__doc__ == "A point (x, y)."
    assert str(inspect.signature(_testing.Point)) == "(x, y=0)"
    assert str(inspect.signature(_testing.Point(1).norm1)) == "()"
    text = pydoc.render_doc(_testing.Point, renderer=pydoc.plaintext)
    assert "A point (x, y)." in text and "__init__(self, x, y=0)" in text
