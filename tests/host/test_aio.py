import asyncio
import sys

import pytest

import vorn_retrieval_testing as t


async def later(value, delay=0.0, log=None):
    await asyncio.sleep(delay)
    if log is not None:
        log.append(value)
    if isinstance(value, Exception):
        raise value
    return value


async def test_gather_keeps_order_and_lets_the_others_run_after_a_failure():
    assert await t.gather_all(later(1, 0.02), t.echo(2), later(3)) == [1, 2, 3]
    log = []
    with pytest.raises(KeyError, match="first"):
        await t.gather_all(later("slow", 0.05, log), later(KeyError("first"), 0.0, log))
    await asyncio.sleep(0.1)
    assert len(log) == 2 and log[-1] == "slow"  # the slow one was not cancelled


async def test_lock_is_released_on_every_exit():
    lock = asyncio.Lock()
    assert await t.with_lock(lock, later("ok")) == "ok"
    assert not lock.locked()
    with pytest.raises(KeyError):
        await t.with_lock(lock, later(KeyError("fails")))
    assert not lock.locked()
    task = asyncio.create_task(t.with_lock(lock, asyncio.sleep(10)))
    await asyncio.sleep(0.01)
    assert lock.locked()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not lock.locked()


class Manager:
    def __init__(self, suppress=False):
        self.suppress = suppress
        self.exits = []

    async def __aenter__(self):
        await asyncio.sleep(0)
        return "entered"

    async def __aexit__(self, kind, error, traceback):
        await asyncio.sleep(0)
        self.exits.append(kind)
        return self.suppress


async def test_async_with_always_awaits_exit():
    manager = Manager()
    assert await t.with_context(manager, later("body")) == ("entered", "body")
    with pytest.raises(KeyError):
        await t.with_context(manager, later(KeyError("body failed")))
    assert manager.exits == [None, KeyError]
    suppressing = Manager(suppress=True)
    assert await t.with_context(suppressing, later(KeyError("dropped"))) is None


async def test_async_with_releases_the_body_awaitable_once():
    body = later("body")
    before = sys.getrefcount(body)
    assert await t.with_context(Manager(), body) == ("entered", "body")
    assert sys.getrefcount(body) == before


async def test_async_with_keeps_the_failure_traceback_alive():
    manager = Manager()
    with pytest.raises(KeyError) as caught:
        await t.with_context(manager, later(KeyError("body failed")))
    [object() for _ in range(1000)]  # reuses freed memory, if the traceback was released too often
    frames = []
    tb = caught.value.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert frames[-1] == "later"
    assert manager.exits[-1] is KeyError


async def test_absorbing_never_swallows_cancellation():
    assert await t.absorb_failure(later(ValueError("v"))) == "absorbed ValueError"
    task = asyncio.create_task(t.absorb_failure(asyncio.sleep(10)))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    with pytest.raises(KeyboardInterrupt):
        await t.absorb_failure(t.raise_now(KeyboardInterrupt()))
