"""Times the native weighted_reciprocal_rank and rrf_fusion against the same algorithm in plain Python.

Input: 10 ranked lists of 1,000 Chunks each, ids drawn from a shared pool so that lists overlap (each
list has distinct ids; across lists the same id comes as a different Chunk with an equal, distinct id
string). The two sides run in alternating rounds; prints each side's median time per call and the median
of the rounds' Python/native speed-ups, once for calls back to back (as timeit times them) and once for
calls that each follow a full collection (every cache cold, the tables included).

Run: .venv/bin/python bench/bench_rank_fusion.py [rounds]
"""

import itertools
import random
import sys
from collections import defaultdict

from alternating import alternate

from vorn_core.schema import Chunk

from vorn_retrieval.utils.fusion import rrf_fusion
from vorn_retrieval.utils.rank_fusion import weighted_reciprocal_rank

LISTS = 10
ITEMS = 1_000
POOL = 3_000


def python_unique_by_key(iterable, key):
    seen = set()
    for element in iterable:
        k = key(element)
        if k not in seen:
            seen.add(k)
            yield element


def python_weighted_reciprocal_rank(doc_lists, weights, rank_constant=60, set_scores=False):
    if not doc_lists:
        return []
    if len(doc_lists) != len(weights):
        raise ValueError("Number of rank lists must equal number of weights.")
    rrf_score = defaultdict(float)
    for doc_list, weight in zip(doc_lists, weights):
        for rank, doc in enumerate(doc_list, start=1):
            rrf_score[doc.id] += weight / (rank + rank_constant)
    all_docs = itertools.chain.from_iterable(doc_lists)
    sorted_docs = sorted(
        python_unique_by_key(all_docs, key=lambda doc: doc.id), reverse=True, key=lambda doc: rrf_score[doc.id]
    )
    if set_scores:
        for doc in sorted_docs:
            doc.score = rrf_score[doc.id]
    return sorted_docs


def python_rrf_fusion(chunk_lists, **kwargs):
    if not chunk_lists:
        return []
    weights = kwargs.get("weights")
    if not weights:
        weights = [1.0 / len(chunk_lists)] * len(chunk_lists)
    rank_constant = kwargs.get("rank_constant", 60)
    return python_weighted_reciprocal_rank(chunk_lists, weights, rank_constant, set_scores=True)


def make_lists(rng):
    return [
        [Chunk(id=f"chunk-{n}", content="") for n in rng.sample(range(POOL), ITEMS)] for _ in range(LISTS)
    ]


def compare(label, rounds, native, python):
    assert [id(c) for c in native()] == [id(c) for c in python()], "results differ"
    for collect, how in ((False, "back to back"), (True, "after a collection")):
        python_time, native_time, speed_up = alternate(python, native, rounds=rounds, calls=20, collect=collect)
        print(
            f"{label:<44} {how:<19} native {native_time * 1e3:7.3f} ms   Python {python_time * 1e3:7.3f} ms"
            f"   speed-up (Python / native time) {speed_up:5.1f}x"
        )


def main(rounds):
    rng = random.Random(7)
    lists = make_lists(rng)
    weights = [rng.random() for _ in range(LISTS)]
    print(f"{LISTS} lists x {ITEMS} Chunks, ids from a pool of {POOL}; median of {rounds} alternating rounds")
    compare(
        "weighted_reciprocal_rank",
        rounds,
        lambda: weighted_reciprocal_rank(lists, weights, 60),
        lambda: python_weighted_reciprocal_rank(lists, weights, 60),
    )
    compare(
        "weighted_reciprocal_rank(set_scores=True)",
        rounds,
        lambda: weighted_reciprocal_rank(lists, weights, 60, True),
        lambda: python_weighted_reciprocal_rank(lists, weights, 60, True),
    )
    compare("rrf_fusion (scores written)", rounds, lambda: rrf_fusion(lists), lambda: python_rrf_fusion(lists))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
