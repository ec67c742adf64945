"""Fuzzes fusion and de-duplication: weighted reciprocal rank fusion, rrf_fusion, unique_by_key, and the dedupe
chunk processor with its content digests.

Plain inputs are compared with the plain-Python rules the tests and benchmarks hold (same order, same scores to
the bit, same errors). Hostile inputs (ids and keys whose __hash__ and __eq__ run Python code that changes the
lists being read or raises, unhashable and odd ids, surrogates, NULs, huge and empty texts) are held to what any
call owes: no crash, only Python's or the library's errors, and a result made of the objects it was given.

    PYTHONPATH=build/dev .venv/bin/python fuzz/fuzz_fusion.py [--seed N] [--seconds S] [--iterations N]
"""

import asyncio
import copy
import gc
import math
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "utils"), str(ROOT / "tests" / "chunk_processor"),
                str(ROOT / "bench")]

from bench_rank_fusion import python_rrf_fusion, python_unique_by_key  # noqa: E402
from harness import Failure, check_error, main, outcome, same_error  # noqa: E402
from test_dedupe_chunk_processor import reference_dedupe  # noqa: E402
from test_rank_fusion import _meddled_case, _random_case, _shape, reference, reference_reading_once  # noqa: E402
from vorn_core.schema import Chunk  # noqa: E402

from vorn_retrieval.chunk_processor import DedupeChunkProcessor  # noqa: E402
from vorn_retrieval.constants import DUPES_METADATA  # noqa: E402
from vorn_retrieval.utils.fusion import rrf_fusion  # noqa: E402
from vorn_retrieval.utils.rank_fusion import unique_by_key, weighted_reciprocal_rank  # noqa: E402

TEXTS = ["", "x", "é", "\U0001f600", "\0", "a\0b", "a" * 64, "b" * 119, "\u2028" * 30]
UNENCODABLE = ["\ud800", "x\udfff"]  # no UTF-8 form to digest: the batch fails with the codec's error


APPENDED = []  # what meddlers put into the lists: given to the call too


class Meddling:
    """A key whose __hash__ and __eq__ run Python code: they change `victim` (a list being read) and may raise."""

    def __init__(self, value, victim, rng_state):
        self.value, self.victim, self.moves = value, victim, list(rng_state)

    def _meddle(self):
        move = self.moves.pop() if self.moves else 0
        if move == 1 and self.victim:
            self.victim.pop()
        elif move == 2:
            APPENDED.append(Chunk(id="appended", content=""))
            self.victim.append(APPENDED[-1])
        elif move == 3:
            self.victim.clear()
        elif move == 4:
            raise KeyError("meddled")

    def __hash__(self):
        self._meddle()
        return hash(self.value % 3)

    def __eq__(self, other):
        self._meddle()
        return isinstance(other, Meddling) and other.value == self.value

    def __repr__(self):
        return f"Meddling({self.value})"


class MeddlingContent(str):
    """A content whose methods run Python code that empties the batch being read and collects garbage."""

    batch = []

    def _meddle(self):
        MeddlingContent.batch.clear()
        gc.collect(0)

    def encode(self, *args, **kwargs):
        self._meddle()
        return str.encode(self, *args, **kwargs)

    def __hash__(self):
        self._meddle()
        return str.__hash__(self)

    def __eq__(self, other):
        self._meddle()
        return str.__eq__(self, other)

    def __len__(self):
        self._meddle()
        return str.__len__(self)


class Doc:
    def __init__(self, id, tag):
        self.id, self.tag, self.score = id, tag, None

    def __repr__(self):
        return f"Doc({self.id!r}, {self.tag!r})"


def odd_id(rng, victim):
    return rng.choice([
        lambda: None, lambda: [1], lambda: {"a": 1}, lambda: math.nan, lambda: float("nan"), lambda: 1,
        lambda: 1.0, lambda: True, lambda: "\ud800", lambda: "a\0", lambda: b"id", lambda: (1, [2]),
        lambda: Meddling(rng.randrange(6), victim, [rng.randrange(6) for _ in range(4)]),
        lambda: "x" * rng.choice([0, 10_000]),
    ])()


def hostile_lists(rng):
    lists = [[] for _ in range(rng.randint(0, 4))]
    for docs in lists:
        for tag in range(rng.randint(0, 12)):
            victim = rng.choice(lists)
            docs.append(Doc(odd_id(rng, victim) if rng.random() < 0.6 else f"id{rng.randrange(5)}", tag))
    odd = rng.random() < 0.15
    weights = [rng.choice([1.0, 0.5, math.nan, math.inf, -1, 0, 10**30] + (["w", None] if odd else []))
               for _ in range(len(lists) + (rng.random() < 0.05))]
    return lists, weights, rng.choice([60, 0, -1, 2.5, math.nan] + (["60", None] if odd else []))


def make_case(rng):
    kind = rng.choice(["fusion", "fusion", "meddled", "hostile_fusion", "rrf", "unique", "hostile_unique",
                       "dedupe", "dedupe", "hostile_dedupe"])
    case = {"kind": kind, "seed": rng.randrange(2**32)}
    if kind == "fusion":
        case["lists"], case["weights"], case["rank_constant"] = _random_case(rng)
    elif kind == "hostile_fusion":
        case["lists"], case["weights"], case["rank_constant"] = hostile_lists(rng)
    elif kind == "rrf":
        lists, weights, rank_constant = _random_case(rng)
        case["lists"] = [[Chunk(id=str(d.id), content="") for d in docs] for docs in lists]
        case["options"] = rng.choice([{}, {"weights": weights}, {"rank_constant": rank_constant},
                                      {"weights": None}, {"weights": weights[:-1] or None}])
    elif kind in ("unique", "hostile_unique"):
        values = [rng.choice([rng.randrange(8), str(rng.randrange(8)), (rng.randrange(3),), 1.0, True,
                              frozenset({rng.randrange(2)})]) for _ in range(rng.randint(0, 40))]
        if kind == "hostile_unique":
            values = [odd_id(rng, values) if rng.random() < 0.4 else v for v in values]
        case["values"] = values
        case["key"] = rng.choice(["identity", "modulo", "type", "raising"])
    elif kind == "hostile_dedupe":
        case["chunks"] = [(f"id{rng.randrange(8)}", rng.choice(TEXTS + UNENCODABLE), rng.random() < 0.3)
                          for _ in range(rng.randint(0, 30))]
    elif kind == "dedupe":
        count = rng.choice([0, 1, 3, 16, 17, 60])
        texts = TEXTS + UNENCODABLE if rng.random() < 0.1 else TEXTS
        case["chunks"] = [
            (f"id{rng.randrange(max(count, 1))}",
             rng.choice(texts) + str(rng.randrange(4)) if rng.random() < 0.9 else rng.choice(texts) * 5000,
             {f"k{j}": rng.random() for j in range(rng.randrange(3))})
            for _ in range(count)
        ]
    return case


KEYS = {
    "identity": lambda e: e,
    "modulo": lambda e: e % 3 if isinstance(e, int) else e,
    "type": lambda e: type(e).__name__,
    "raising": lambda e: 1 // (e if isinstance(e, int) else 1),
}


def run_fusion(case):
    lists, weights, rank_constant = case["lists"], case["weights"], case["rank_constant"]
    mirror = [[copy.copy(d) for d in docs] for docs in lists]
    native = outcome(weighted_reciprocal_rank, lists, weights, rank_constant, True)
    plain = outcome(reference, mirror, weights, rank_constant, True)
    if native[0] != plain[0]:
        raise Failure(f"native {native[0]} {native[1]!r:.200}, plain {plain[0]} {plain[1]!r:.200}")
    if native[0] == "raised":
        return same_error(native[1], plain[1])
    if [d.tag for d in native[1]] != [d.tag for d in plain[1]]:
        raise Failure("another order than the plain rule")
    if [repr(d.score) for d in native[1]] != [repr(d.score) for d in plain[1]]:
        raise Failure("other scores than the plain rule")


def run_meddled(case):
    seed = case["seed"] % 10_000
    lists, weights = _meddled_case(seed)
    mirror, _ = _meddled_case(seed)
    native = weighted_reciprocal_rank(lists, weights)
    if _shape(native) != _shape(reference_reading_once(mirror, weights)):
        raise Failure("input changed mid-fusion fused otherwise than Python reads it")


def given_objects(result, lists):
    given = {id(d) for docs in lists for d in docs} | {id(d) for d in APPENDED}
    if any(id(d) not in given for d in result):
        raise Failure("a result that holds an object it was not given")


def run_hostile_fusion(case):
    lists, weights, rank_constant = case["lists"], case["weights"], case["rank_constant"]
    held = [list(docs) for docs in lists]  # what the meddlers remove stays alive for the check
    for set_scores in (False, True):
        try:
            result = weighted_reciprocal_rank(lists, weights, rank_constant, set_scores)
        except Exception as error:
            check_error(error)
            continue
        given_objects(result, held + lists)
    del held


def run_rrf(case):
    lists = case["lists"]
    mirror = [[copy.copy(c) for c in docs] for docs in lists]
    native = outcome(rrf_fusion, lists, **case["options"])
    plain = outcome(python_rrf_fusion, mirror, **case["options"])
    if native[0] != plain[0]:
        raise Failure(f"native {native[0]}, plain {plain[0]}")
    if native[0] == "raised":
        # The plain rule raises a bare ValueError for a count mismatch, the library its own ValueError.
        if not (isinstance(native[1], ValueError) and isinstance(plain[1], ValueError)):
            same_error(native[1], plain[1])
        return
    if [(c.id, repr(c.score)) for c in native[1]] != [(c.id, repr(c.score)) for c in plain[1]]:
        raise Failure("other order or scores than the plain rule")


def drain(iterator):
    out = []
    try:
        for element in iterator:
            out.append(element)
    except Exception as error:
        check_error(error)
        return out, type(error)
    return out, None


def run_unique(case):
    key = KEYS[case["key"]]
    native = drain(unique_by_key(list(case["values"]), key))
    if case["kind"] == "hostile_unique":
        given_objects(native[0], [case["values"]])
        return
    plain = drain(python_unique_by_key(list(case["values"]), key))
    if [(type(v), v) for v in native[0]] != [(type(v), v) for v in plain[0]] or native[1] != plain[1]:
        raise Failure(f"native kept {native!r:.300}, plain {plain!r:.300}")


def run_dedupe(case):
    def batch():
        return [Chunk(id=i, content=content, metadata=dict(metadata)) for i, content, metadata in case["chunks"]]

    given = batch()
    native = outcome(lambda: asyncio.run(DedupeChunkProcessor().process_chunks(given)))
    plain = outcome(reference_dedupe, batch())
    if native[0] != plain[0]:
        raise Failure(f"native {native[0]} {native[1]!r:.200}, plain {plain[0]} {plain[1]!r:.200}")
    if native[0] == "raised":
        return same_error(native[1], plain[1])

    def state(chunks):
        return [(c.id, c.content, c.metadata, c.score) for c in chunks]

    if state(native[1]) != state(plain[1]):
        raise Failure("other chunks than the plain rule")
    # A chunk that gained no duplicates comes back as the very object given.
    kept = {id(c) for c in given}
    for chunk in native[1]:
        if DUPES_METADATA not in chunk.metadata and id(chunk) not in kept:
            raise Failure(f"chunk {chunk.id!r} rebuilt though it has no duplicates")


def run_hostile_dedupe(case):
    batch = [Chunk(id=i, content=MeddlingContent(content) if meddling else content)
             for i, content, meddling in case["chunks"]]
    given = list(batch)
    MeddlingContent.batch = batch  # the list the call reads
    try:
        result = asyncio.run(DedupeChunkProcessor().process_chunks(batch))
    except Exception as error:
        check_error(error)
        return
    finally:
        MeddlingContent.batch = []
    kept = {id(c) for c in given}
    if any(DUPES_METADATA not in c.metadata and id(c) not in kept for c in result):
        raise Failure("a chunk without duplicates that is not one it was given")


RUNS = {"hostile_dedupe": run_hostile_dedupe, "fusion": run_fusion, "meddled": run_meddled, "hostile_fusion": run_hostile_fusion, "rrf": run_rrf,
        "unique": run_unique, "hostile_unique": run_unique, "dedupe": run_dedupe}


def run_case(case):
    try:
        RUNS[case["kind"]](case)
    finally:
        APPENDED.clear()


if __name__ == "__main__":
    main("fusion", make_case, run_case, __doc__)
