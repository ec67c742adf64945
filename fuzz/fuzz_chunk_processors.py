"""Fuzzes the chunk processors' mergers: the value mergers, the metadata merger and neighbour merging.

Each input is drawn from a seeded generator: value lists for the mergers (texts with line breaks, blanks,
wide and lone-surrogate characters, numbers, objects whose `str` runs Python code or fails), metadata lists
(as lists, tuples, generators and iterators; keys whose hash and equality run Python code; configured merger
maps, default mergers and retained keys; replaced `_get_retained_keys` steps, some that use up or empty what
they are given; merger functions that change the mappings mid-merge) and chunk batches with neighbour links
(cycles, self-links, dangling ids, repeated ids, duplicates records). The library's result is compared with
the plain-Python rules of bench/chunk_processors_python.py; where a hostile input makes the order of reads
matter, only a clean outcome is asked for: a result, or a Python error.

Run: PYTHONPATH=build/dev .venv/bin/python fuzz/fuzz_chunk_processors.py [--seed N] [--seconds S] [--iterations N] [--case N]
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))

import chunk_processors_python as plain  # noqa: E402
from harness import main_checked  # noqa: E402
from vorn_core.schema import Chunk  # noqa: E402

from vorn_retrieval.chunk_processor import (  # noqa: E402
    ChunkMetadataMerger,
    MergingChunkProcessor,
    concatenate,
    merge_overlapping_strings,
    pick_first,
    pick_last,
)
from vorn_retrieval.exceptions import RetrievalValueError  # noqa: E402

PIECES = ["a", "b", "ab", " ", "\n", "\r\n", "\t", "é", "€", "\U0001d11e", "\ud800", "Title\n", "line one\n", "x y"]


class Loud:
    """A value whose text form runs Python code, and fails when asked to."""

    def __init__(self, text, fails):
        self.text, self.fails = text, fails

    def __str__(self):
        if self.fails:
            raise LookupError("no text")
        return self.text

    def __repr__(self):
        return f"Loud({self.text!r}, fails={self.fails})"


class Key:
    """A metadata key whose hash collides with most others and whose equality runs Python code."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return len(self.name)

    def __eq__(self, other):
        return isinstance(other, Key) and other.name == self.name

    def __repr__(self):
        return f"Key({self.name!r})"


class Failing:
    """A merger function that fails; the same failure type on both sides."""

    def __call__(self, values):
        raise ArithmeticError("merger failed")

    def __repr__(self):
        return "Failing()"


class Clearing:
    """A merger function that changes the mappings under merge: the order of reads then matters."""

    def __init__(self, mappings):
        self.mappings = mappings

    def __call__(self, values):
        for mapping in self.mappings:
            mapping.clear()
        return len(values)

    def __repr__(self):
        return "Clearing()"


def text(rng, longest=6):
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(0, longest)))


def value(rng):
    kind = rng.random()
    if kind < 0.7:
        return text(rng)
    if kind < 0.8:
        return rng.choice([0, -3, 2.5, None, True, (1, "a")])
    return Loud(text(rng), fails=rng.random() < 0.3)


def outcome(call):
    """("value", result) or ("error", exception type) of `call()`."""
    try:
        return "value", call()
    except Exception as error:  # noqa: BLE001 - every Python error is an outcome to compare
        return "error", type(error)


def same(native, python):
    """Whether two outcomes agree: equal values, or errors of one kind (the library's RetrievalValueError
    standing for the plain rule's ValueError)."""
    if native[0] != python[0]:
        return False
    if native[0] == "error":
        return native[1] is python[1] or (python[1] is ValueError and issubclass(native[1], RetrievalValueError))
    return type(native[1]) is type(python[1]) and (native[1] is python[1] or native[1] == python[1])


def clean(result):
    """None when `result` is a result or a plain Python error; else what is wrong with it."""
    if result[0] == "error" and result[1] is SystemError:
        return f"SystemError (an internal error) instead of a result or a Python error: {result}"
    return None


# --- value mergers ------------------------------------------------------------------------------------

def merger_case(rng):
    values = [value(rng) for _ in range(rng.choice([0, 1, 2, 3, 5]))]
    kind = rng.choice(["pick_first", "pick_last", "concatenate", "merge_overlapping_strings"])
    if kind == "pick_first":
        native, python, settings = pick_first, plain.pick_first, ()
    elif kind == "pick_last":
        native, python, settings = pick_last, plain.pick_last, ()
    elif kind == "concatenate":
        settings = (rng.choice(["-", "", "\n", "ab", "é"]),)
        native, python = concatenate(*settings), plain.concatenate(*settings)
    else:
        settings = (rng.choice(["\n", "", " | ", "€"]), rng.choice([0, 1, 2, 4]), rng.choice([0, 1, 3, 10, 200]))
        native, python = merge_overlapping_strings(*settings), plain.merge_overlapping_strings(*settings)
    given = (kind, settings, values)
    before = list(values)
    native_outcome, python_outcome = outcome(lambda: native(values)), outcome(lambda: python(list(before)))
    if values != before:
        return given, "the merger changed the list it was given"
    if not same(native_outcome, python_outcome):
        return given, f"library {native_outcome!r}, plain rule {python_outcome!r}"
    return given, None


# --- metadata merger ----------------------------------------------------------------------------------

def metadata_keys(rng):
    return rng.sample(["a", "b", "c", plain.PREV, plain.NEXT, Key("k"), Key("kk"), 7, ("t",)], rng.randint(0, 5))


def library_merger(rng, mappings):
    choice = rng.random()
    if choice < 0.3:
        return pick_first, plain.pick_first
    if choice < 0.5:
        return pick_last, plain.pick_last
    if choice < 0.7:
        return concatenate("+"), plain.concatenate("+")
    if choice < 0.8:
        return len, len
    if choice < 0.9:
        return Failing(), Failing()
    return Clearing(mappings), Clearing(mappings)


def wrap(rng, mappings):
    """The metadata list in a random container; the plain rule gets it as a list."""
    kind = rng.choice(["list", "list", "tuple", "generator", "iterator"])
    if kind == "tuple":
        return tuple(mappings), kind
    if kind == "generator":
        return (mapping for mapping in mappings), kind
    if kind == "iterator":
        return iter(mappings), kind
    return list(mappings), kind


class NativeFromFirst(ChunkMetadataMerger):
    """A replaced step: the first mapping's keys, reached in one pass over what it is given."""

    def _get_retained_keys(self, metadatas):
        for metadata in metadatas:
            return set(metadata)
        return set()


class PlainFromFirst(plain.ChunkMetadataMerger):
    def _get_retained_keys(self, metadatas):
        for metadata in metadatas:
            return set(metadata)
        return set()


class NativeEmptying(ChunkMetadataMerger):
    """A replaced step that empties the list it is given."""

    def _get_retained_keys(self, metadatas):
        keys = set(metadatas[0]) if metadatas else set()
        if isinstance(metadatas, list):
            metadatas.clear()
        return keys


def metadata_case(rng):
    keys = metadata_keys(rng)
    mappings = []
    for _ in range(rng.choice([0, 1, 2, 3, 4])):
        chosen = [key for key in keys if rng.random() < 0.8]
        rng.shuffle(chosen)
        mappings.append({key: value(rng) if rng.random() < 0.8 else rng.randint(0, 3) for key in chosen})
    merged = [dict(mapping) for mapping in mappings]  # what the library merges, and a Clearing merger empties
    native_map = python_map = None
    if rng.random() < 0.5:
        native_map, python_map = {}, {}
        for key in rng.sample(keys, min(len(keys), rng.randint(0, 3))):
            native_map[key], python_map[key] = library_merger(rng, merged)
    native_default = python_default = None
    if rng.random() < 0.4:
        native_default, python_default = library_merger(rng, merged)
    retained = None
    if rng.random() < 0.4:
        retained = set(rng.sample(keys + ["missing"], min(len(keys) + 1, rng.randint(0, 3))))
    step = rng.choice(["own", "own", "own", "from first", "emptying"])
    mutating = any(isinstance(merger, Clearing) for merger in [native_default, *(native_map or {}).values()])
    container, kind = wrap(rng, merged)
    given = (step, kind, mappings, native_map, native_default, retained)
    native_class = {"own": ChunkMetadataMerger, "from first": NativeFromFirst, "emptying": NativeEmptying}[step]
    native = native_class(native_map, native_default, retained)
    native_outcome = outcome(lambda: native.merge(container))
    problem = clean(native_outcome)
    if problem or mutating or step == "emptying":
        return given, problem
    python_class = plain.ChunkMetadataMerger if step == "own" else PlainFromFirst
    python = python_class(python_map, python_default, retained)
    python_outcome = outcome(lambda: python.merge([dict(mapping) for mapping in mappings]))
    if not same(native_outcome, python_outcome):
        return given, f"library {native_outcome!r}, plain rule {python_outcome!r}"
    return given, None


# --- neighbour merging --------------------------------------------------------------------------------

SENTENCES = ["Title\n", "One two.", " three four.", "\nfive six\n", "six seven", "é€", "\U0001d11e end", ""]
IDS = ["a", "b", "c", "d", "e", "f"]


def neighbour_metadata(rng):
    metadata = {}
    for key in (plain.PREV, plain.NEXT):
        choice = rng.random()
        if choice < 0.6:
            metadata[key] = rng.choice(IDS)
        elif choice < 0.8:
            metadata[key] = plain.NULL_CHUNK_ID
        elif choice < 0.85:
            metadata[key] = rng.choice([None, 3, ("a",)])
    if rng.random() < 0.5:
        metadata["page"] = rng.randint(1, 3)
    return metadata


def batch(rng):
    chunks = []
    for _ in range(rng.randint(0, 7)):
        metadata = neighbour_metadata(rng)
        if rng.random() < 0.15:
            metadata[plain.DUPES] = {rng.choice(IDS): neighbour_metadata(rng) for _ in range(rng.randint(1, 2))}
        content = "".join(rng.choice(SENTENCES) for _ in range(rng.randint(0, 4)))
        chunks.append((rng.choice(IDS), content, metadata))
    return chunks


def make_chunks(records):
    return [Chunk(id=id_, content=content, metadata={key: dict(value) if key == plain.DUPES else value
                                                     for key, value in metadata.items()})
            for id_, content, metadata in records]


def merging_case(rng, loop):
    records = batch(rng)
    native_outcome = outcome(lambda: plain.summary(
        loop.run_until_complete(MergingChunkProcessor().process_chunks(make_chunks(records)))))
    python_outcome = outcome(lambda: plain.summary(plain.MergingChunkProcessor().process_chunks(make_chunks(records))))
    if not same(native_outcome, python_outcome):
        return records, f"library {native_outcome!r}, plain rule {python_outcome!r}"
    return records, None


# --- the run ------------------------------------------------------------------------------------------

def check(number, rng, loop):
    cases = (merger_case, metadata_case, lambda rng: merging_case(rng, loop))
    return cases[number % len(cases)](rng)


if __name__ == "__main__":
    main_checked("chunk_processors", check, __doc__.splitlines()[0])
