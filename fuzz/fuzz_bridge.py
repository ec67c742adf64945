"""Fuzzes the bridge between C++ coroutines and asyncio, under cancellation and threads.

Each input is a seeded random tree of the test extension's C++ coroutines (awaiting, nesting, gathering,
locking, `async with`, context variables, chaining, absorbing and raising failures) over Python leaves that
return, fail, wait a few loop turns, wait for ever or run the collector; the raised values include exception
classes and values that are no exceptions at all. The tree runs as an asyncio task that may be cancelled after
a given number of loop turns, on one of several threads at once, each with a loop of its own. The same tree
built from `async def` functions that do what each C++ coroutine does is the plain-Python rule: both must end
alike (the same value, or the same error with the same cause) with the same trace of handlers, destructors and
context-manager exits, and no task may stay pending where the Python one ends. No error may be a SystemError
or show C++ text.

Run: PYTHONPATH=build/dev .venv/bin/python fuzz/fuzz_bridge.py [--seed N] [--seconds S] [--iterations N] [--case N]
     [--threads N]
"""

import asyncio
import contextvars
import gc
import types

from harness import main_checked
import vorn_retrieval_testing as native

VALUES = [0, 7, "text", None, (1, "two"), "é\U0001d11e"]


class Odd:
    """A value that is no exception, with a repr of its own."""

    def __repr__(self):
        return "Odd()"


class MakesNoException(Exception):
    def __new__(cls, *args):
        return 1


class Raised(Exception):
    pass


# What a leaf or `raise_now` raises, made fresh for each run (an exception keeps its traceback).
RAISED = {
    "ValueError": lambda: ValueError("bad value"),
    "Raised": lambda: Raised("own"),
    "KeyError class": lambda: KeyError,
    "StopIteration": lambda: StopIteration("leak"),
    "class making no exception": lambda: MakesNoException,
    "object": lambda: Odd(),
    "text": lambda: "not an exception",
    "None": lambda: None,
}


# --- the plain-Python rule: what each C++ coroutine of the test extension does --------------------------

async def inner_guarded(awaitable, log):
    try:
        try:
            return await awaitable
        except BaseException as error:
            log.append("inner handler " + type(error).__name__)
            raise
    finally:
        log.append("inner destructor")


async def python_guarded(awaitable, log):
    try:
        try:
            return await inner_guarded(awaitable, log)
        except BaseException as error:
            log.append("outer handler " + type(error).__name__)
            raise
    finally:
        log.append("outer destructor")


async def python_raise_now(error):
    raise error


async def python_raise_chained(awaitable):
    try:
        await awaitable
    except Exception as failure:
        raise ValueError("wrapped") from failure


async def python_absorb_failure(awaitable):
    try:
        return await awaitable
    except Exception as error:
        return "absorbed " + type(error).__name__


async def python_await_each(*awaitables):
    return [await awaitable for awaitable in awaitables]


async def python_nested(depth, awaitable):
    return await awaitable


async def python_with_lock(lock, awaitable):
    async with lock:
        return await awaitable


async def python_with_context(manager, awaitable):
    async with manager as entered:
        result = await awaitable
        return entered, result


async def python_context_roundtrip(var, value):
    var.set(value)
    await asyncio.sleep(0)
    return var.get()


async def python_await_named(first, *rest, last=None, **options):
    value = await first
    return value, rest, last, options


async def python_echo(value):
    return value


async def python_await_one(awaitable):
    return await awaitable


async def python_gather_all(*awaitables):
    return await asyncio.gather(*awaitables)


PYTHON = types.SimpleNamespace(
    echo=python_echo, await_one=python_await_one, await_each=python_await_each, nested=python_nested,
    raise_now=python_raise_now, raise_chained=python_raise_chained, guarded=python_guarded,
    absorb_failure=python_absorb_failure, gather_all=python_gather_all, with_lock=python_with_lock,
    with_context=python_with_context, context_roundtrip=python_context_roundtrip, await_named=python_await_named,
)


# --- leaves, shared by both trees --------------------------------------------------------------------

async def turns(count):
    for _ in range(count):
        await asyncio.sleep(0)


async def leaf_value(value, count):
    await turns(count)
    return value


async def leaf_fail(name, count):
    await turns(count)
    raise RAISED[name]()


async def leaf_forever():
    await asyncio.get_running_loop().create_future()


async def leaf_collect():
    gc.collect()
    return "collected"


class Manager:
    """An async context manager that logs its entry and exit and may suppress the failure."""

    def __init__(self, log, suppress, count):
        self.log, self.suppress, self.count = log, suppress, count

    async def __aenter__(self):
        self.log.append("enter")
        await turns(self.count)
        return "entered"

    async def __aexit__(self, kind, error, traceback):
        self.log.append(f"exit {kind.__name__ if kind else None}")
        await turns(self.count)
        return self.suppress


# --- trees -------------------------------------------------------------------------------------------

def tree(rng, depth, forever):
    """A random tree; `forever` allows leaves that only a cancellation ends."""
    if depth <= 0 or rng.random() < 0.3:
        return leaf(rng, forever)
    kind = rng.choice(["echo", "await_one", "await_each", "nested", "raise_now", "raise_chained", "guarded",
                       "absorb_failure", "gather_all", "with_lock", "with_context", "context_roundtrip",
                       "await_named"])
    child = lambda: tree(rng, depth - 1, forever)  # noqa: E731
    if kind == "echo":
        return ("echo", rng.choice(VALUES))
    if kind == "raise_now":
        return ("raise_now", rng.choice(list(RAISED)))
    if kind == "raise_chained":
        # Half the time a failure to chain; otherwise any child, which may well succeed (there is nothing to chain).
        if rng.random() < 0.5:
            return ("raise_chained", ("fail", rng.choice(list(RAISED)), rng.randint(0, 2)))
        return ("raise_chained", child())
    if kind in ("await_each", "gather_all"):
        return (kind, [child() for _ in range(rng.randint(0, 3))])
    if kind == "nested":
        return ("nested", rng.randint(0, 5), child())
    if kind == "with_context":
        return ("with_context", rng.random() < 0.3, rng.randint(0, 2), child())
    if kind == "context_roundtrip":
        return ("context_roundtrip", rng.choice(VALUES))
    if kind == "await_named":
        return ("await_named", child(), tuple(rng.sample(VALUES, 2)), rng.choice(VALUES),
                {"option": rng.choice(VALUES)})
    return (kind, child())


def leaf(rng, forever):
    choice = rng.random()
    if forever and choice < 0.1:
        return ("forever",)
    if choice < 0.13:
        return ("collect",)
    if choice < 0.35:
        return ("fail", rng.choice(list(RAISED)), rng.randint(0, 3))
    return ("value", rng.choice(VALUES), rng.randint(0, 3))


def build(node, ops, run):
    """The awaitable that `node` stands for, made from `ops` (the C++ coroutines or their Python rule)."""
    kind = node[0]
    if kind == "value":
        return leaf_value(node[1], node[2])
    if kind == "fail":
        return leaf_fail(node[1], node[2])
    if kind == "forever":
        return leaf_forever()
    if kind == "collect":
        return leaf_collect()
    if kind == "echo":
        return ops.echo(node[1])
    if kind == "raise_now":
        return ops.raise_now(RAISED[node[1]]())
    if kind in ("await_each", "gather_all"):
        return getattr(ops, kind)(*(build(child, ops, run) for child in node[1]))
    if kind == "nested":
        return ops.nested(node[1], build(node[2], ops, run))
    if kind == "guarded":
        return ops.guarded(build(node[1], ops, run), run["log"])
    if kind == "with_lock":
        return ops.with_lock(run["lock"], build(node[1], ops, run))
    if kind == "with_context":
        return ops.with_context(Manager(run["log"], node[1], node[2]), build(node[3], ops, run))
    if kind == "context_roundtrip":
        return ops.context_roundtrip(run["var"], node[1])
    if kind == "await_named":
        return ops.await_named(build(node[1], ops, run), *node[2], last=node[3], **node[4])
    return getattr(ops, kind)(build(node[1], ops, run))


def ending(error):
    """An error as compared: its type, text, cause and context shown as one text each."""
    if error is None:
        return None
    return (type(error).__name__, str(error), repr(error.__cause__), error.__suppress_context__)


async def settle():
    """Lets the tasks a tree leaves behind (a gather's other children run on after its first failure) go on
    for a few turns, then cancels them: each run leaves the loop empty and its trace complete."""
    await turns(10)
    others = asyncio.all_tasks() - {asyncio.current_task()}
    for other in others:
        other.cancel()
    if others:
        await asyncio.wait(others, timeout=2)


async def run_tree(node, ops, cancel_after):
    run = {"log": [], "lock": asyncio.Lock(), "var": contextvars.ContextVar("fuzzed")}
    task = asyncio.ensure_future(build(node, ops, run))
    if cancel_after is not None:
        await turns(cancel_after)
        task.cancel()
    done, _ = await asyncio.wait([task], timeout=2)
    await settle()
    if not done:
        return ("pending", list(run["log"]))
    if task.cancelled():
        return ("cancelled", list(run["log"]))
    error = task.exception()
    if error is not None:
        return ("error", ending(error), list(run["log"]))
    return ("value", repr(task.result()), list(run["log"]))


def check(rng, loop):
    cancel_after = rng.choice([None, None, 0, 1, 2, 3, 5, 8])
    node = tree(rng, rng.randint(1, 4), forever=cancel_after is not None)
    given = (node, cancel_after)
    from_native = loop.run_until_complete(run_tree(node, native, cancel_after))
    from_python = loop.run_until_complete(run_tree(node, PYTHON, cancel_after))
    if from_native != from_python:
        return given, f"C++ {from_native!r}, Python {from_python!r}"
    if from_native[0] == "error" and (from_native[1][0] == "SystemError" or "std::" in from_native[1][1]):
        return given, f"an internal error reached the caller: {from_native!r}"
    return given, None


if __name__ == "__main__":
    main_checked("bridge", lambda number, rng, loop: check(rng, loop), __doc__.splitlines()[0], threads=3)
