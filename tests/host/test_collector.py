"""The cycle collector sees what a C++ coroutine holds (its arguments, the awaited object, the coroutines it
adopted and what its frames keep across an await), so cycles through it are collected as for `async def`."""

import asyncio
import gc
import types
import warnings
import weakref

import pytest

import vorn_retrieval_testing as t
from isolated import run_python


class Box:
    pass


@types.coroutine
def waiting(box):
    yield
    return box


async def python_await_call(function, *args):
    return await function(*args)


async def python_hold(value):
    return value


def only_in_the_frame(box):
    # The awaited object, and through it the box, is held by nothing but the awaiting frame.
    return lambda: waiting(box)


CYCLES = {
    # created: the coroutine holds the box as its argument
    "unstarted": lambda hold, await_call, box: hold(box),
    # suspended: the box is reached only through the object the frame awaits
    "suspended": lambda hold, await_call, box: await_call(only_in_the_frame(box)),
    # suspended in a coroutine it adopted
    "adopted": lambda hold, await_call, box: await_call(lambda: await_call(only_in_the_frame(box))),
    "finished": lambda hold, await_call, box: await_call(python_hold, box),
}
KINDS = {"C++": (t.await_named, t.await_call), "async def": (python_hold, python_await_call)}


def box_is_freed(make, start):
    """Puts `make(box)`, a coroutine, into the box it reaches, runs `start` on it, and tells whether a collection
    frees the box once nothing else holds it."""
    box = Box()
    box.coroutine = make(box)
    start(box.coroutine)
    gone = weakref.ref(box)
    del box
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # an unstarted one was never awaited
        gc.collect()
    return gone() is None


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
@pytest.mark.parametrize("state", CYCLES)
def test_a_cycle_through_a_coroutine_is_collected(state, kind):
    # Mended: the collector saw neither the arguments nor what the frames held, so such cycles lived on.
    def start(coroutine):
        if state in ("suspended", "adopted"):
            coroutine.send(None)
        elif state == "finished":
            with pytest.raises(StopIteration):
                coroutine.send(None)

    assert box_is_freed(lambda box: CYCLES[state](*kind, box), start)


def test_a_coroutine_left_in_a_cycle_at_exit_is_closed_as_async_def_is():
    # Mended: a suspended coroutine in a cycle was never freed at exit, so the `finally` of what it awaited
    # never ran.
    outputs = []
    for await_call in "t.await_call", "python_await_call":
        result = run_python(f"""
import types
import vorn_retrieval_testing as t

async def python_await_call(function, *args):
    return await function(*args)

@types.coroutine
def waiting(box):
    try:
        yield
    finally:
        print("finally ran")

class Box:
    pass

box = Box()
def start(box=box):
    return waiting(box)
box.pending = {await_call}(start)
box.pending.send(None)
""", timeout=60)
        outputs.append((result.returncode, result.stdout, result.stderr))
    assert outputs == [(0, "finally ran\n", "")] * 2


async def python_await_named(first, *rest, last=None, **options):
    value = await first
    return value, rest, last, options


async def python_nested(depth, awaitable):
    return await awaitable


async def python_call_awaiting(function, value):
    return await function(value, key=value)


async def python_method_awaiting(obj, value):
    return await obj.wait(value)


async def python_with_lock(lock, awaitable):
    await lock.acquire()
    try:
        return await awaitable
    finally:
        lock.release()


class Waiter:
    def __init__(self, box):
        self.box = box

    def wait(self, value):
        return waiting(self.box)


class PendingLock:
    """A lock already held elsewhere: acquiring it waits."""

    def acquire(self):
        return waiting(None)

    def release(self):
        pass


def lock_keeping(lock, box):
    lock.box = box
    return lock


# name: (C++ function, its async def twin, how the call reaches the box, whether it is started)
HOLDERS = {
    "an object parameter, unstarted": (t.await_named, python_await_named, lambda f, box: f(waiting(None), last=box), False),
    "an object parameter": (t.await_named, python_await_named, lambda f, box: f(waiting(None), last=box), True),
    "*args": (t.await_named, python_await_named, lambda f, box: f(waiting(None), box), True),
    "**kwargs, unstarted": (t.await_named, python_await_named, lambda f, box: f(waiting(None), key=box), False),
    "**kwargs": (t.await_named, python_await_named, lambda f, box: f(waiting(None), key=box), True),
    "a helper's parameter": (t.nested, python_nested, lambda f, box: f(3, waiting(box)), True),
    "a call's callable": (t.call_awaiting, python_call_awaiting, lambda f, box: f(lambda v, key: waiting(box), None), True),
    "a call's arguments": (t.call_awaiting, python_call_awaiting, lambda f, box: f(lambda v, key: waiting(None), box), True),
    "a method call's object": (t.method_awaiting, python_method_awaiting, lambda f, box: f(Waiter(box), None), True),
    "a held lock": (t.with_lock, python_with_lock, lambda f, box: f(lock_keeping(asyncio.Lock(), box), waiting(None)), True),
    "a lock waited for": (t.with_lock, python_with_lock, lambda f, box: f(lock_keeping(PendingLock(), box), waiting(None)), True),
}


@pytest.mark.parametrize("holder", HOLDERS)
def test_what_a_frame_keeps_across_an_await_is_seen_as_async_def_sees_it(holder):
    # Mended: a body's own copies of its object, *args and **kwargs parameters, a helper's by-value parameters
    # and a held lock were references the collector never saw, so a cycle through them lived on.
    cpp, python, make, started = HOLDERS[holder]
    def start(coroutine):
        if started:
            coroutine.send(None)

    collected = {}
    for kind, function in ("C++", cpp), ("async def", python):
        collected[kind] = box_is_freed(lambda box: make(function, box), start)
    assert collected == {"C++": True, "async def": True}
