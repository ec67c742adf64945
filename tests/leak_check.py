"""Leak checks over many calls: what a long run of calls leaves behind beyond a short one."""

import asyncio
import gc
import sys

import vorn_retrieval_testing


def growth(rounds, short, long):
    """Runs `rounds(count)` (an async function) for `short`, then for `long` rounds, each in a new event loop, and
    returns how many more memory blocks, tracked objects and live library frames the long run leaves behind."""

    def measure(count):
        asyncio.run(rounds(count))
        gc.collect()
        return sys.getallocatedblocks(), len(gc.get_objects()), vorn_retrieval_testing.library_live_frames()

    before = measure(short)
    after = measure(long)
    return tuple(a - b for a, b in zip(after, before, strict=True))
