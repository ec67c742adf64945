import asyncio
import collections.abc
import contextvars
import gc
import inspect
import os
import types
import warnings

import pytest

import vorn_retrieval_testing as t


async def later(value):
    await asyncio.sleep(0)
    return value


@types.coroutine
def generator_based(value):
    sent = yield "first"
    return (value, sent)


class WithAwait:
    def __await__(self):
        yield
        return "from __await__"


def drive(coro):
    """Runs a coroutine to completion without an event loop; returns its result."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


async def test_results_come_back_unchanged_even_tuples():
    value = (1, 2)
    assert await t.echo(value) is value
    assert await t.echo(None) is None


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: later("native"), "native"),
        (lambda: WithAwait(), "from __await__"),
        (lambda: t.echo("c++ coroutine"), "c++ coroutine"),
    ],
)
async def test_awaits_every_kind_of_awaitable(make, expected):
    assert await t.await_one(make()) == expected


async def test_awaits_futures_and_generator_based_coroutines():
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_soon(future.set_result, "future")
    assert await t.await_one(future) == "future"

    coro = t.await_one(generator_based("g"))
    assert coro.send(None) == "first"
    with pytest.raises(StopIteration) as stop:
        coro.send("sent")
    assert stop.value.value == ("g", "sent")


async def test_non_awaitable_is_a_type_error_at_the_await():
    coro = t.await_one(42)
    with pytest.raises(TypeError, match="object int can't be used in 'await' expression"):
        await coro


def test_asyncio_integration_debug_mode():
    async def main():
        results = await asyncio.gather(t.await_one(later(1)), t.echo(2), later(3))
        task = asyncio.create_task(t.await_one(later("task")))
        assert await task == "task"
        assert await asyncio.wait_for(t.await_one(later("in time")), 1) == "in time"
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(t.await_one(asyncio.sleep(10)), 0.01)
        async with asyncio.TaskGroup() as group:
            grouped = [group.create_task(t.await_one(later(i))) for i in range(3)]
        assert [g.result() for g in grouped] == [0, 1, 2]
        assert await asyncio.shield(t.await_one(later("shielded"))) == "shielded"
        return results

    assert asyncio.run(main(), debug=True) == [1, 2, 3]


def test_eager_task_factory():
    async def main():
        asyncio.get_running_loop().set_task_factory(asyncio.eager_task_factory)
        done = asyncio.create_task(t.echo("eager"))
        assert done.done()  # ran to completion inside create_task
        return await done, await asyncio.create_task(t.await_one(later("suspends")))

    assert asyncio.run(main()) == ("eager", "suspends")


def test_is_a_coroutine():
    coro = t.echo(1)
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert coro.__name__ == "echo" and coro.__qualname__ == "echo"
        assert repr(coro).startswith("<coroutine object echo at ")
    finally:
        coro.close()


def test_send_throw_close_delegate_like_yield_from():
    def inner():
        try:
            received = yield "suspended"
        except KeyError:
            return "recovered"
        return received

    coro = t.await_one(types.coroutine(inner)())
    assert coro.send(None) == "suspended"
    assert coro.cr_suspended and coro.cr_await is not None
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("k"))
    assert stop.value.value == "recovered"

    coro = t.await_one(types.coroutine(inner)())
    coro.send(None)
    with pytest.warns(DeprecationWarning):
        with pytest.raises(StopIteration):
            coro.throw(KeyError, KeyError("legacy"), None)

    coro = t.await_one(types.coroutine(inner)())
    coro.send(None)
    assert coro.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_protocol_errors():
    coro = t.await_one(generator_based("x"))
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    coro.close()

    holder = {}

    @types.coroutine
    def reenter():
        with pytest.raises(ValueError, match="coroutine already executing"):
            holder["coro"].send(None)
        yield

    holder["coro"] = t.await_one(reenter())
    holder["coro"].send(None)
    holder["coro"].close()

    # Throwing into a coroutine that never started raises at once and finishes it.
    fresh = t.record_then_return([])
    with pytest.raises(KeyError):
        fresh.throw(KeyError("early"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        fresh.send(None)


def test_ignoring_generator_exit_is_reported():
    coro = t.ignore_exit(generator_based("a"), generator_based("b"))
    coro.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coro.close()
    with pytest.raises(StopIteration):  # still suspended on the second awaitable
        coro.send(None)


async def test_errors_surface_at_the_await_not_at_the_call():
    coro = t.raise_now(KeyError("late"))  # nothing raised yet
    with pytest.raises(KeyError, match="late"):
        await coro
    with pytest.raises(RuntimeError, match="boom"):
        await t.raise_cpp("boom")


async def test_raise_from_keeps_the_cause():
    with pytest.raises(ValueError, match="wrapped") as info:
        await t.raise_chained(t.raise_now(KeyError("root")))
    assert isinstance(info.value.__cause__, KeyError)
    assert info.value.__suppress_context__


def test_no_failure_is_a_clear_error_never_a_rethrow():
    # Mended: `raise_chained` of an awaitable that succeeds handed the bridge a null exception_ptr to rethrow (a
    # crash: hence a process of its own). It returns None now, as its `async def` twin does; the bridge's handling
    # entries, given no failure, make it a SystemError that says so.
    from isolated import run_python

    result = run_python("""
        import asyncio
        import vorn_retrieval_testing as t

        async def succeeds():
            await asyncio.sleep(0)
            return "value"

        async def main():
            print(await t.raise_chained(succeeds()))
            print(await t.raise_chained(t.echo(1)))

        asyncio.run(main())
        print(t.without_failure("is_absorbable"))
        for entry in ("absorb", "exception_object"):
            print(repr(t.without_failure(entry)))
        try:
            t.without_failure("restore")
        except SystemError as error:
            print(repr(error))
    """)
    assert (result.returncode, result.stderr) == (0, "")
    nothing_caught = "SystemError('a handler ran without a failure: nothing was caught')"
    assert result.stdout.splitlines() == ["None", "None", "True"] + [nothing_caught] * 3


RAISED_VALUES = """
class MakesNoException(Exception):
    def __new__(cls):
        return 1

VALUES = [object(), "text", None, KeyError, MakesNoException]
"""


def test_a_raised_value_becomes_what_raise_makes_of_it():
    # Mended: the bridge handed anything to the interpreter's raise, so a non-exception gave SystemError
    # and a task that raised one stayed pending for ever (which also hung the loop's shutdown: hence a
    # process of its own).
    from isolated import run_python

    result = run_python(RAISED_VALUES + """
import asyncio
import vorn_retrieval_testing as t

def ending(error):
    return f"{type(error).__name__}: {error}"

async def main():
    for value in VALUES:
        task = asyncio.ensure_future(t.raise_now(value))
        await asyncio.wait([task], timeout=10)
        print(ending(task.exception()) if task.done() else "pending")
        try:
            raise value
        except BaseException as error:
            print(ending(error))

asyncio.run(main())
""")
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0::2] == lines[1::2] and len(lines) == 10
    assert lines[0] == "TypeError: exceptions must derive from BaseException"


async def test_stop_iteration_escaping_a_body_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
        await t.raise_now(StopIteration("leak"))


# Sanitizer instrumentation turns off the tail calls that symmetric transfer compiles to, so the
# sanitized build only checks that nesting works, not that it is free of stack growth.
DEPTH = 1_000 if os.environ.get("VORN_SANITIZED") else 100_000


async def test_deep_nesting_of_cpp_tasks_uses_no_stack():
    assert await t.nested_count(DEPTH) == DEPTH
    assert await t.nested(DEPTH, later("bottom")) == "bottom"


async def test_cancellation_runs_handlers_and_destructors_in_order():
    log = []
    task = asyncio.create_task(t.guarded(asyncio.sleep(10), log))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert log == [
        "inner handler CancelledError",
        "inner destructor",
        "outer handler CancelledError",
        "outer destructor",
    ]


def test_dropping_a_suspended_coroutine_closes_it():
    log = []
    coro = t.guarded(generator_based("x"), log)
    coro.send(None)
    del coro
    gc.collect()
    assert log == [
        "inner handler GeneratorExit",
        "inner destructor",
        "outer handler GeneratorExit",
        "outer destructor",
    ]


def test_never_awaited_warns_and_runs_nothing():
    log = []
    with pytest.warns(RuntimeWarning, match="coroutine 'record_then_return' was never awaited"):
        t.record_then_return(log)
        gc.collect()
    assert log == []


def test_contextvars_behave_as_in_an_async_def():
    var = contextvars.ContextVar("var", default="outer")

    async def main():
        inside = await asyncio.create_task(t.context_roundtrip(var, "task"))
        here = await t.context_roundtrip(var, "here")
        return inside, here, var.get()

    assert asyncio.run(main()) == ("task", "here", "here")
    assert var.get() == "outer"


def test_runs_without_an_event_loop():
    assert drive(t.await_one(t.echo("plain"))) == "plain"


async def python_await_one(awaitable):
    return await awaitable


async def python_echo(value):
    return value


AWAIT_ONE = {"C++": t.await_one, "async def": python_await_one}


@pytest.mark.parametrize("await_one", AWAIT_ONE.values(), ids=AWAIT_ONE.keys())
def test_state_and_protocol_as_for_async_def(await_one):
    # Mended: a fresh coroutine reported CORO_CLOSED, the coroutines were iterators, and throw() into a
    # finished one raised the thrown error again.
    seen = []

    @types.coroutine
    def probe():
        seen.append([inspect.getcoroutinestate(c) for c in (outer, inner)] + [outer.cr_running, inner.cr_running])
        yield

    def report():
        return [inspect.getcoroutinestate(c) for c in (outer, inner)] + [outer.cr_suspended, inner.cr_suspended]

    inner = await_one(probe())
    outer = await_one(inner)
    assert report() == [inspect.CORO_CREATED, inspect.CORO_CREATED, False, False]
    assert outer.cr_frame is not None and not outer.cr_running
    for attempt in (iter, next):
        with pytest.raises(TypeError):
            attempt(outer)
    outer.send(None)
    assert seen == [[inspect.CORO_RUNNING, inspect.CORO_RUNNING, True, True]]
    assert report() == [inspect.CORO_SUSPENDED, inspect.CORO_SUSPENDED, True, True]
    with pytest.raises(StopIteration):
        outer.send(None)
    assert report() == [inspect.CORO_CLOSED, inspect.CORO_CLOSED, False, False]
    assert outer.cr_frame is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        outer.throw(KeyError("late"))
    closed = await_one(probe())
    closed.close()
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        closed.throw(KeyError("late"))


@pytest.mark.parametrize("echo", [t.echo, python_echo], ids=["C++", "async def"])
def test_a_coroutine_revived_by_its_never_awaited_warning_stays_tracked(echo):
    # Mended: the revived coroutine was left untracked by the collector for good.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        echo(1)
        gc.collect()
    assert gc.is_tracked(caught[0].source)


def introspection(coro):
    """What code that inspects coroutines reads, with the values it relies on."""
    frame = coro.cr_frame
    return {
        "class": coro.__class__,
        "checks": (
            isinstance(coro, types.CoroutineType),
            inspect.iscoroutine(coro),
            inspect.isawaitable(coro),
            asyncio.iscoroutine(coro),
            isinstance(coro, collections.abc.Coroutine),
            isinstance(coro, types.GeneratorType),
        ),
        "state": inspect.getcoroutinestate(coro),
        # The body is C++: no Python locals to show, but a mapping to show them in.
        "locals": isinstance(inspect.getcoroutinelocals(coro), collections.abc.Mapping),
        "code": (type(coro.cr_code), coro.cr_code.co_name, coro.cr_code.co_qualname),
        "frame": None if frame is None else (frame.f_code is coro.cr_code, frame.f_back),
        "await": type(coro.cr_await),
        "origin": coro.cr_origin,
    }


@pytest.mark.parametrize("debug", [False, True], ids=["", "asyncio debug mode"])
def test_presents_itself_to_introspection_as_async_def_does(debug):
    # type() stays honest; `__class__` names the coroutine type, so isinstance and inspect take ours for a
    # coroutine, and every attribute they then read agrees with an `async def` in the same state.
    seen = {}

    async def run():
        async def pause():
            await asyncio.sleep(0)
            return "done"

        for label, await_one in AWAIT_ONE.items():
            coro = await_one(pause())
            created = introspection(coro)
            task = asyncio.ensure_future(coro)
            await asyncio.sleep(0)
            suspended = introspection(coro)
            # asyncio's own formatting and stack walking read cr_code, cr_frame and the frame's code.
            text = repr(task)
            stack = task.get_stack()
            assert "running at" in text and [f.f_code for f in stack] == [coro.cr_code]
            assert await task == "done"
            seen[label] = (created, suspended, introspection(coro), asyncio.coroutines._format_coroutine(coro))

    asyncio.run(run(), debug=debug)
    library, python = seen["C++"], seen["async def"]
    for state in range(3):
        for key in ("checks", "state", "locals", "await", "origin"):
            assert library[state][key] == python[state][key], (state, key)
        assert library[state]["class"] is python[state]["class"] is types.CoroutineType
        assert library[state]["code"] == (types.CodeType, "await_one", "await_one")
        assert (library[state]["frame"] is None) == (python[state]["frame"] is None)
    assert library[0]["frame"] == (True, None)
    assert library[3].startswith("await_one() done, defined at")
    coro = t.echo(1)
    assert type(coro) is t.coroutine_type and type(coro) is not types.CoroutineType
    coro.close()


def test_the_coroutine_class_cannot_be_reassigned():
    coro = t.echo(1)
    with pytest.raises((AttributeError, TypeError)):
        coro.__class__ = types.CoroutineType
    coro.close()
