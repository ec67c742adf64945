"""Times a C++ async function awaiting one Python coroutine against the same pair written as `async def`.

Run: .venv/bin/python bench/bench_bridge.py [rounds]   (after `bash scripts/test.sh` has built the test extension)
"""

import asyncio
import pathlib
import sys
import time

# The C++ side is a function of the bridge's test extension, built into build/testing by the test command.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "build" / "testing"))
import vorn_retrieval_testing as t  # noqa: E402


async def inner(value):
    return value


async def outer(value):
    return await inner(value)


async def suspending_inner(value):
    await asyncio.sleep(0)
    return value


async def suspending_outer(value):
    return await suspending_inner(value)


async def timed(rounds, make):
    start = time.perf_counter()
    for i in range(rounds):
        await make(i)
    return time.perf_counter() - start


async def compare(label, rounds, cpp, python):
    await timed(rounds // 10, cpp)  # warm up both
    await timed(rounds // 10, python)
    cpp_best = min([await timed(rounds, cpp) for _ in range(3)])
    python_best = min([await timed(rounds, python) for _ in range(3)])
    print(
        f"{label:<28} C++ {cpp_best / rounds * 1e9:8.0f} ns/await   Python {python_best / rounds * 1e9:8.0f} ns/await"
        f"   speed-up (Python / C++ time) {python_best / cpp_best:.2f}x"
    )


async def main(rounds):
    await compare("completes at once", rounds, lambda i: t.await_one(inner(i)), outer)
    await compare(
        "suspends once on the loop", rounds // 10, lambda i: t.await_one(suspending_inner(i)), suspending_outer
    )


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 200_000))
