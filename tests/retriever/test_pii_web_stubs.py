"""The type stubs of the privacy-aware and web search modules agree with the functions the modules define."""

import ast
import importlib
import inspect
from pathlib import Path

import pytest

STUBS = Path(__file__).resolve().parents[2] / "stubs" / "vorn_retrieval-stubs"
MODULES = [
    "vorn_retrieval.retriever.pii_resolver.base",
    "vorn_retrieval.retriever.pii_resolver.metadata_pii_resolver",
    "vorn_retrieval.retriever.pii_aware_utils",
    "vorn_retrieval.retriever.pii_aware_retriever",
    "vorn_retrieval.retriever.sorvaq_retriever",
    "vorn_retrieval.retriever.vector_retriever.compatibility",
]


def stub_functions(module_name):
    """(owner class name or None, function node, overloaded) for every def of the module's stub."""
    path = STUBS.joinpath(*module_name.split(".")[1:]).with_suffix(".pyi")
    tree = ast.parse(path.read_text())
    for node in tree.body:
        owners = [(node.name, node.body)] if isinstance(node, ast.ClassDef) else [(None, [node])]
        for owner, body in owners:
            for item in body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    overloaded = any(getattr(d, "id", None) == "overload" for d in item.decorator_list)
                    yield owner, item, overloaded


def stub_parameters(function):
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    params = [(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD, d) for a, d in zip(positional, defaults)]
    if args.vararg:
        params.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, None))
    params += [(a.arg, inspect.Parameter.KEYWORD_ONLY, d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        params.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, None))
    return params


CASES = [
    pytest.param(module, owner, function, overloaded, id=f"{module}.{owner or ''}.{function.name}")
    for module in MODULES
    for owner, function, overloaded in stub_functions(module)
]


@pytest.mark.parametrize("module_name, owner, function, overloaded", CASES)
def test_stub_signature_matches_the_runtime_function(module_name, owner, function, overloaded):
    module = importlib.import_module(module_name)
    runtime = getattr(module, function.name) if owner is None else getattr(module, owner).__dict__[function.name]
    runtime = getattr(runtime, "__func__", runtime)  # classmethod
    assert inspect.iscoroutinefunction(runtime) == isinstance(function, ast.AsyncFunctionDef)
    actual = list(inspect.signature(runtime).parameters.values())
    expected = stub_parameters(function)
    assert [(p.name, p.kind) for p in actual] == [(name, kind) for name, kind, _ in expected]
    if overloaded:
        return  # an overload narrows types and may drop a default
    for parameter, (_, _, default) in zip(actual, expected):
        if default is None:
            assert parameter.default is inspect.Parameter.empty, parameter.name
        elif isinstance(default, ast.Constant) and default.value is not Ellipsis:
            assert parameter.default == default.value and type(parameter.default) is type(default.value), parameter.name
        else:
            assert parameter.default is not inspect.Parameter.empty, parameter.name
