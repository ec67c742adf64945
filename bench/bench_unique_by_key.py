"""Times the native unique_by_key against the same generator in plain Python.

Three loads: making and freeing iterators that are never started (the sequence is dropped unread), making,
exhausting and freeing short ones (the freeing of a used iterator, its set of keys included), and reading one long
sequence with many repeated keys (the cost per element). The two sides run in alternating rounds; prints each
side's median time per call and the median of the rounds' Python/native speed-ups.

Run: .venv/bin/python bench/bench_unique_by_key.py [rounds]
"""

import sys

from alternating import alternate
from bench_rank_fusion import python_unique_by_key

from vorn_retrieval.utils.rank_fusion import unique_by_key

ITERATORS = 100_000
SHORT = [1, 2, 1, 3]
LONG = list(range(1_000)) * 100


def unread(make):
    def run():
        for _ in range(ITERATORS):
            make(SHORT, abs)

    return run


def exhausted(make):
    def run():
        for _ in range(ITERATORS):
            for _ in make(SHORT, abs):
                pass

    return run


def long_read(make):
    def run():
        for _ in make(LONG, abs):
            pass

    return run


def main(rounds):
    print(f"median of {rounds} alternating rounds")
    for label, load, count in (
        (f"{ITERATORS:,} made and freed unread", unread, ITERATORS),
        (f"{ITERATORS:,} made, read to the end, freed", exhausted, ITERATORS),
        (f"one sequence of {len(LONG):,} elements read", long_read, len(LONG)),
    ):
        python_time, native_time, speed_up = alternate(
            load(python_unique_by_key), load(unique_by_key), rounds=rounds, calls=5, collect=False
        )
        print(
            f"{label:<40} native {native_time * 1e3:8.3f} ms ({native_time / count * 1e9:6.1f} ns each)"
            f"   Python {python_time * 1e3:8.3f} ms   speed-up (Python / native time) {speed_up:5.1f}x"
        )


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
