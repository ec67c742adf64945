"""Every type stub agrees with what it describes: the same names, parameters, kinds, defaults and async-ness."""

import ast
import importlib
import inspect
import pathlib

import pytest

STUBS = pathlib.Path(__file__).resolve().parent.parent / "stubs" / "vorn_retrieval-stubs"
KINDS = {
    "posonlyargs": inspect.Parameter.POSITIONAL_ONLY,
    "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "kwonlyargs": inspect.Parameter.KEYWORD_ONLY,
}


def module_name(stub):
    parts = ["vorn_retrieval", *stub.relative_to(STUBS).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def stub_parameters(node):
    """(name, kind, default) per parameter; default is None when absent, Ellipsis when elided."""
    arguments = node.args
    positional = [*arguments.posonlyargs, *arguments.args]
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    result = []
    for index, argument in enumerate(positional):
        kind = KINDS["posonlyargs"] if index < len(arguments.posonlyargs) else KINDS["args"]
        result.append((argument.arg, kind, defaults[index]))
    if arguments.vararg:
        result.append((arguments.vararg.arg, inspect.Parameter.VAR_POSITIONAL, None))
    for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults, strict=True):
        result.append((argument.arg, KINDS["kwonlyargs"], default))
    if arguments.kwarg:
        result.append((arguments.kwarg.arg, inspect.Parameter.VAR_KEYWORD, None))
    return result


def decorator_names(node):
    return {d.id if isinstance(d, ast.Name) else getattr(d, "attr", None) for d in node.decorator_list}


def unwrap(value):
    for attribute in ("__func__", "fget", "wrapped", "__wrapped__"):
        while hasattr(value, attribute) and callable(getattr(value, attribute)):
            value = getattr(value, attribute)
    return value


def compare(where, node, runtime):
    decorators = decorator_names(node)
    if "overload" in decorators:
        return []
    if "setter" in decorators:
        runtime = runtime.fset
    function = unwrap(runtime)
    problems = []
    if isinstance(node, ast.AsyncFunctionDef) != inspect.iscoroutinefunction(function):
        problems.append(f"{where}: async in one and not in the other")
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        return problems + [f"{where}: no signature at run time"]
    expected = stub_parameters(node)
    actual = [(p.name, p.kind, p.default) for p in signature.parameters.values()]
    if [(n, k) for n, k, _ in expected] != [(n, k) for n, k, _ in actual]:
        return problems + [f"{where}: stub {[n for n, *_ in expected]} != run time {[n for n, *_ in actual]}"]
    for (name, _, stub_default), (_, _, default) in zip(expected, actual, strict=True):
        if (stub_default is None) != (default is inspect.Parameter.empty):
            problems.append(f"{where}: parameter {name!r} has a default in only one of them")
        elif stub_default is not None and not (
            isinstance(stub_default, ast.Constant) and stub_default.value is Ellipsis
        ):
            try:
                value = ast.literal_eval(stub_default)
            except ValueError:
                continue  # a named constant: its value is the module's
            if value != default:
                problems.append(f"{where}: default of {name!r} is {value!r} in the stub, {default!r} at run time")
    return problems


def class_problems(module, node):
    runtime = getattr(module, node.name, None)
    if runtime is None:
        return [f"{module.__name__}.{node.name} is missing at run time"]
    problems = []
    for item in node.body:
        if isinstance(item, ast.FunctionDef | ast.AsyncFunctionDef):
            where = f"{module.__name__}.{node.name}.{item.name}"
            try:
                value = inspect.getattr_static(runtime, item.name)
            except AttributeError:
                problems.append(f"{where} is missing at run time")
                continue
            problems += compare(where, item, value)
    return problems


def typing_helper(node):
    """A private protocol of the stub's own, which describes an argument and has no run-time class."""
    bases = [base.value if isinstance(base, ast.Subscript) else base for base in node.bases]
    return node.name.startswith("_") and any(getattr(base, "id", None) == "Protocol" for base in bases)


STUB_FILES = sorted(STUBS.rglob("*.pyi"))


@pytest.mark.parametrize("stub", STUB_FILES, ids=lambda stub: module_name(stub))
def test_stub_matches_the_module(stub):
    module = importlib.import_module(module_name(stub))
    problems = []
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef):
            where = f"{module.__name__}.{node.name}"
            if not hasattr(module, node.name):
                problems.append(f"{where} is missing at run time")
            else:
                problems += compare(where, node, getattr(module, node.name))
        elif isinstance(node, ast.ClassDef):
            if not typing_helper(node):
                problems += class_problems(module, node)
        elif isinstance(node, ast.AnnAssign | ast.Assign):
            targets = [node.target] if isinstance(node, ast.AnnAssign) else node.targets
            for target in targets:
                if (
                    isinstance(target, ast.Name)
                    and not target.id.startswith("_")  # the stub's own typing helpers
                    and not hasattr(module, target.id)
                ):
                    problems.append(f"{module.__name__}.{target.id} is missing at run time")
    assert not problems, "\n".join(problems)


def test_every_module_has_a_stub():
    import vorn_retrieval.retriever  # noqa: F401  (loads the modules the packages expose)

    stubbed = {module_name(stub) for stub in STUB_FILES}
    sources = pathlib.Path(__file__).resolve().parent.parent / "src" / "vorn_retrieval"
    modules = set()
    for source in sources.rglob("*.cpp"):
        if "VORN_MODULE(" in source.read_text():
            parts = ["vorn_retrieval", *source.relative_to(sources).with_suffix("").parts]
            modules.add(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    assert modules - stubbed == set()
