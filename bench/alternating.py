"""Timing for the benchmarks on a shared, busy machine: the two sides run in alternation, round after round,
and each side's figure is the median of its rounds (each round the best of a few calls), so a burst of load
from elsewhere lands on both sides instead of on one.
"""

import gc
import statistics
import time


def best_of(calls, call, collect=True):
    """The shortest of `calls` timed calls, with the cyclic garbage collector paused while timing, as timeit does.
    With `collect`, a full collection runs before every call, so each starts with cold caches; without it, the
    calls follow each other as timeit times them."""
    times = []
    gc.collect()
    for _ in range(calls):
        if collect:
            gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
        finally:
            gc.enable()
    return min(times)


def alternate(python, native, rounds=5, calls=5, collect=True):
    """Median seconds per call of `python` and of `native`, and the median of the rounds' python/native ratios."""
    python(), native()  # warm both up
    python_times, native_times, ratios = [], [], []
    for _ in range(rounds):
        python_time = best_of(calls, python, collect)
        native_time = best_of(calls, native, collect)
        python_times.append(python_time)
        native_times.append(native_time)
        ratios.append(python_time / native_time)
    return statistics.median(python_times), statistics.median(native_times), statistics.median(ratios)
