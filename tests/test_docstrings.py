"""help() and inspect.signature on every public function and class of every tavrin module."""
import importlib
import inspect
import re
import types

import pytest

MODULES = ["settings", "utils", "transforms", "tftransforms", "objectives", "tfobjectives", "charts",
           "dashclient", "runlog", "generation", "tfgeneration", "labelsets", "models", "saliency",
           "tfsaliency"]


def public_callables():
    """(where, object) for every public function and class that a tavrin module defines, and the
    public methods (and __init__) that those classes define themselves."""
    found = []
    for name in MODULES:
        module = importlib.import_module(f"tavrin.{name}")
        for attr, value in vars(module).items():
            if attr.startswith("_") or isinstance(value, types.ModuleType) or not callable(value):
                continue
            if getattr(value, "__module__", None) != module.__name__:
                continue  # imported from elsewhere: checked where it is defined
            found.append((f"{name}.{attr}", value))
            if isinstance(value, type):
                for method, function in vars(value).items():
                    if callable(function) and (method == "__init__" or not method.startswith("_")):
                        found.append((f"{name}.{attr}.{method}", function))
    return found


CALLABLES = public_callables()


def test_every_module_is_walked():
    # labelsets holds data only.
    assert {where.split(".")[0] for where, _ in CALLABLES} == set(MODULES) - {"labelsets"}
    assert {"runlog.Logger.finish", "settings.Config.__init__", "models.hf_model_wrapper.forward"} <= {
        where for where, _ in CALLABLES}


@pytest.mark.parametrize("where, obj", CALLABLES, ids=[w for w, _ in CALLABLES])
def test_has_a_docstring_with_summary_arguments_and_result(where, obj):
    doc = inspect.getdoc(obj)
    assert doc and doc.strip(), f"{where} has no docstring"
    summary = doc.splitlines()[0]
    assert len(summary) > 10 and not summary.startswith(" ")
    parameters = [p for p in inspect.signature(obj).parameters if p != "self"]
    if isinstance(obj, type):
        return  # the constructor's arguments are on __init__
    if parameters:
        assert "Args:" in doc, f"{where} does not describe its arguments"
        for name in parameters:
            assert re.search(rf"\b{name}\b", doc), f"{where} does not describe {name}"
    if not where.endswith("__init__"):
        assert "Returns:" in doc, f"{where} does not say what it returns"


@pytest.mark.parametrize("where, obj", CALLABLES, ids=[w for w, _ in CALLABLES])
def test_signature_matches_the_real_binding(where, obj):
    signature = inspect.signature(obj)
    function = obj.__init__ if isinstance(obj, type) else obj
    own = inspect.signature(function)
    if isinstance(obj, type):
        # The class's signature is its constructor's without self.
        assert list(own.parameters)[0] == "self"
        assert list(signature.parameters.values()) == list(own.parameters.values())[1:]
    kinds = inspect.Parameter
    positional = [p for p in own.parameters.values() if p.kind == kinds.POSITIONAL_OR_KEYWORD]
    keyword_only = [p for p in own.parameters.values() if p.kind == kinds.KEYWORD_ONLY]
    # Defaults: the very objects the function binds, in order.
    defaults = function.__defaults__ or ()
    with_default = [p for p in positional if p.default is not kinds.empty]
    assert len(with_default) == len(defaults)
    assert all(p.default is d for p, d in zip(with_default, defaults))
    assert positional[len(positional) - len(defaults):] == with_default
    kwdefaults = function.__kwdefaults__ or {}
    assert {p.name: p.default for p in keyword_only if p.default is not kinds.empty}.keys() == kwdefaults.keys()
    # Names and kinds: a call with no arguments fails in binding, naming what is required.
    required = [p.name for p in positional if p.default is kinds.empty]
    if required:
        with pytest.raises(TypeError) as failure:
            function()
        message = str(failure.value)
        if "missing" in message:
            assert re.findall(r"'(\w+)'", message) == required
        else:  # the wording of compiled functions: a count of positional arguments
            assert f"at least {len(required)} positional argument" in message
    # An unknown keyword is refused exactly when there is no **kwargs.
    takes_any_keyword = any(p.kind == kinds.VAR_KEYWORD for p in own.parameters.values())
    if not takes_any_keyword:
        with pytest.raises(TypeError, match="unexpected keyword argument 'no_such_parameter'"):
            function(**{p.name: None for p in positional}, no_such_parameter=1)
