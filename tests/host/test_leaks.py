"""Each way through the bridge, repeated 100,000 times, leaves no objects, blocks or C++ frames behind."""

import asyncio
import gc
import sys
import types
import warnings

import pytest

import vorn_retrieval_testing as t

ROUNDS = 100_000
# Allocator noise (free lists, interned ints, caches) stays far below one block per round.
TOLERANCE = 2_000


@types.coroutine
def suspend_once():
    yield


async def native(value):
    return value


def measure(run):
    run(1_000)  # warm caches and free lists first
    gc.collect()
    blocks, objects, frames = sys.getallocatedblocks(), len(gc.get_objects()), t.live_frames()
    run(ROUNDS)
    gc.collect()
    return (
        sys.getallocatedblocks() - blocks,
        len(gc.get_objects()) - objects,
        t.live_frames() - frames,
    )


def in_loop(body):
    def run(rounds):
        asyncio.run(body(rounds))

    run.__name__ = body.__name__
    return run


async def completion(rounds):
    for i in range(rounds):
        await t.echo(i)


async def suspension(rounds):
    for _ in range(rounds):
        await t.await_one(suspend_once())


async def nesting(rounds):
    for _ in range(rounds // 10):
        await t.nested(10, native(1))


async def named_parameters(rounds):
    for i in range(rounds):
        await t.await_named(suspend_once(), i, last=i, option=i)


async def gathering(rounds):
    for _ in range(rounds // 10):
        await t.gather_all(*[t.echo(i) for i in range(10)])


async def python_error(rounds):
    for _ in range(rounds):
        try:
            await t.await_one(t.raise_now(KeyError("k")))
        except KeyError:
            pass


async def cpp_error(rounds):
    for _ in range(rounds):
        try:
            await t.raise_cpp("boom")
        except RuntimeError:
            pass


async def cancellation(rounds):
    log = []
    for _ in range(rounds // 10):
        tasks = [asyncio.create_task(t.guarded(asyncio.sleep(1), log)) for _ in range(10)]
        await asyncio.sleep(0)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        log.clear()


async def locking(rounds):
    lock = asyncio.Lock()
    for _ in range(rounds):
        await t.with_lock(lock, native(1))


def patched_bindings(rounds):
    from vorn_retrieval.utils import sql_utils

    original = sql_utils.parse_one
    for i in range(rounds):
        sql_utils.parse_one = lambda query, dialect, i=i: None
        sql_utils.validate_query("SELECT 1")
        del sql_utils.parse_one
        try:
            sql_utils.validate_query("SELECT 1")
        except NameError:
            pass
        sql_utils.parse_one = original


def patched_builtins(rounds):
    from vorn_core.schema import Chunk

    from vorn_retrieval.retriever import hierarchical_retriever as module
    from vorn_retrieval.utils import fusion

    level = module.LevelConfig(name="only", retriever=None, top_k=1, filter_key="id")
    retriever = module.HierarchicalRetriever(module.HierarchicalRetrieverConfig(levels=[level]))
    chunks = [Chunk(id="a", score=0.1), Chunk(id="b", score=0.9)]
    for i in range(rounds):
        module.sorted = lambda chunks, key, i=i: list(chunks)
        retriever._stable_sort_and_limit(chunks, 1)
        del module.sorted  # the builtin again
        retriever._stable_sort_and_limit(chunks, 1)
        fusion.rrf_fusion([chunks])  # reads the default rank constant


def never_awaited(rounds):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i in range(rounds):
            t.echo(i)


@pytest.mark.parametrize(
    "run",
    [
        in_loop(completion),
        in_loop(suspension),
        in_loop(nesting),
        in_loop(named_parameters),
        in_loop(gathering),
        in_loop(python_error),
        in_loop(cpp_error),
        in_loop(cancellation),
        in_loop(locking),
        patched_bindings,
        patched_builtins,
        never_awaited,
    ],
    ids=lambda run: run.__name__,
)
def test_no_growth(run):
    blocks, objects, frames = measure(run)
    assert frames == 0
    assert objects < TOLERANCE
    assert blocks < TOLERANCE


# Only pymalloc counts its blocks; with PYTHONMALLOC=malloc (the sanitizer run) the count stays 0.
@pytest.mark.skipif(sys.getallocatedblocks() == 0, reason="the memory allocator in use counts no blocks")
def test_the_check_catches_a_leak():
    blocks, objects, frames = measure(lambda rounds: [t.leak(object()) for _ in range(rounds)])
    assert blocks >= ROUNDS
