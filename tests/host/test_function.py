import asyncio
import copy
import functools
import inspect
import pickle
import re
import typing

import pytest

from vorn_core import main
import vorn_retrieval_testing as t


class Concrete(t.Base):
    async def _abstract(self):
        return None


def reference(a, b=1, /, c=None, *args, d, e="x", **kwargs):
    return (a, b, c, args, d, e, kwargs)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1,), {"d": 4}),
        ((1, 2, 3, 4, 5), {"d": 6, "z": 7}),
        ((1,), {"c": 3, "d": 4, "e": 5, "a": "to kwargs"}),
        ((), {"d": 4}),
        ((1,), {}),
        ((1, 2, 3), {"c": 4, "d": 5}),
        ((), {}),
    ],
)
def test_binds_exactly_like_python(args, kwargs):
    try:
        expected = reference(*args, **kwargs)
    except TypeError as error:
        with pytest.raises(TypeError) as info:
            t.bind_all(*args, **kwargs)
        assert str(info.value) == str(error).replace("reference()", "bind_all()")
    else:
        assert t.bind_all(*args, **kwargs) == expected


async def test_named_parameters_of_a_coroutine_survive_its_suspension():
    async def later():
        await asyncio.sleep(0)
        return "first"

    options = {"x": 1}
    result = await t.await_named(later(), 2, 3, last=4, **options)
    assert result == ("first", (2, 3), 4, {"x": 1})
    assert result[3] is not options


@pytest.mark.parametrize(
    "kind, message",
    [
        ("count", "f: the C++ function does not match its signature (a): it takes 2 parameters, the signature has 1"),
        ("kwargs", "parameter 2 ('kwargs') must be nb::dict, not nb::handle or nb::object"),
        ("dict", "parameter 2 ('b') must be nb::handle or nb::object, not nb::dict"),
    ],
)
def test_parameters_that_disagree_with_the_signature_fail_when_made(kind, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        t.make_mismatched(kind)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: t.echo(), "echo() missing 1 required positional argument: 'value'"),
        (lambda: t.echo(1, 2), "echo() takes 1 positional argument but 2 were given"),
        (lambda: t.echo(1, value=2), "echo() got multiple values for argument 'value'"),
        # A keyword that is an equal text but not the interned one binds (and fails) the same way.
        (lambda: t.echo(1, **{"".join(["val", "ue"]): 2}), "echo() got multiple values for argument 'value'"),
        (lambda: t.echo(other=1), "echo() got an unexpected keyword argument 'other'"),
        (lambda: t.nested(), "nested() missing 2 required positional arguments: 'depth' and 'awaitable'"),
        (lambda: Concrete().run(), "Base.run() missing 1 required positional argument: 'item'"),
    ],
)
def test_binding_errors_use_pythons_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_bind_by_equal_text_not_only_by_the_interned_name():
    coro = t.echo(**{"".join(["val", "ue"]): 5})
    try:
        coro.send(None)
    except StopIteration as done:
        assert done.value == 5


def test_introspection():
    assert inspect.iscoroutinefunction(t.echo)
    assert not inspect.iscoroutinefunction(t.bind_all)
    assert inspect.iscoroutinefunction(Concrete().run)
    assert str(inspect.signature(t.bind_all)) == "(a, b=1, /, c=None, *args, d, e='x', **kwargs)"
    assert str(inspect.signature(Concrete().run)) == "(item)"
    run = t.Base.__dict__["run"]
    assert (run.__name__, run.__qualname__, run.__module__) == ("run", "Base.run", "vorn_retrieval_testing")
    assert run.__doc__ == "Runs the protected step."


def test_decorators_can_wrap_and_tag():
    t.echo.tag = "tagged"
    assert t.echo.__dict__["tag"] == "tagged"
    del t.echo.tag

    @functools.wraps(t.echo)
    def wrapper(*args, **kwargs):
        return t.echo(*args, **kwargs)

    assert wrapper.__name__ == "echo" and wrapper.__wrapped__ is t.echo
    assert str(inspect.signature(wrapper)) == "(value)"

    marked = main(t.Base.__dict__["run"])
    assert inspect.iscoroutinefunction(marked)
    assert str(inspect.signature(marked)) == "(self, item)"


async def test_binds_self_and_runs_through_main():
    class Marked(Concrete):
        run = main(t.Base.__dict__["run"])

    assert await Marked().run("x") == "run:base x"
    assert await t.Base.run(Concrete(), "y") == "run:base y"


def test_kwargs_is_a_fresh_dict_per_call():
    options = {"z": 1}
    first = t.bind_all(1, d=2, **options)[-1]
    second = t.bind_all(1, d=2, **options)[-1]
    assert first == second == options
    assert first is not second and first is not options


def test_keywords_without_a_utf8_form_are_refused_not_fatal():
    with pytest.raises(TypeError):
        t.echo(1, 2, **{"\udc80": 1})
    with pytest.raises(TypeError):
        t.echo(**{"\udc80": 1})


def test_copied_as_itself_and_pickled_by_its_qualified_name_as_a_python_function_is():
    run = t.Base.__dict__["run"]
    held = {"function": t.bind_all, "coroutine function": t.echo, "method": run}
    assert all(copy.copy(fn) is fn for fn in held.values())
    assert all(copy.deepcopy(held)[key] is fn for key, fn in held.items())
    assert all(pickle.loads(pickle.dumps(fn, protocol)) is fn for fn in held.values() for protocol in (2, 5))


def test_every_type_names_its_module_and_every_function_its_own_as_pythons_do():
    # Mended: `type(f).__module__` was the descriptor that reads a function's own `__module__`.
    from vorn_retrieval.chunk_processor import concatenate
    from vorn_retrieval.utils.rank_fusion import unique_by_key
    from vorn_retrieval.utils.sql_utils import format_sql_query

    coroutine = t.echo(1)
    handed_out = [format_sql_query, t.bind_all, t.Base.__dict__["run"], concatenate("+"), coroutine,
                  coroutine.__await__(), unique_by_key([], str)]
    for obj in handed_out:
        assert type(type(obj).__module__) is str and type(obj).__module__.startswith("vorn_retrieval"), obj
    coroutine.close()

    def closure():
        return None

    for function in concatenate("+"), closure:
        module = function.__module__
        function.__module__ = "elsewhere"
        assert function.__module__ == "elsewhere" and "__module__" not in vars(function)
        del function.__module__
        assert function.__module__ is None
    assert format_sql_query.__module__ == "vorn_retrieval.utils.sql_utils" and module == __name__


def test_defaults_and_annotations_read_as_a_python_functions_do():
    # Mended: there were no __annotations__, __defaults__ or __kwdefaults__, so typing.get_type_hints failed.
    for function in t.bind_all, reference:
        assert (function.__defaults__, function.__kwdefaults__) == ((1, None), {"e": "x"})
        assert typing.get_type_hints(function) == {} and function.__annotations__ == {}
    assert (t.echo.__defaults__, t.echo.__kwdefaults__) == (None, None)
    try:
        t.bind_all.__annotations__ = {"a": int, "return": "list[int]"}
        assert typing.get_type_hints(t.bind_all) == {"a": int, "return": list[int]}
        assert functools.wraps(t.bind_all)(lambda: None).__annotations__ == t.bind_all.__annotations__
        with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
            t.bind_all.__annotations__ = [("a", int)]
    finally:
        del t.bind_all.__annotations__
    assert t.bind_all.__annotations__ == {}
