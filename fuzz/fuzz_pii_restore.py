"""Fuzzes restoring personal data: MetadataPIIResolver.deanonymize_chunk against the plain-Python rule.

Each input is a chunk whose metadata holds a token map, drawn from a seeded generator: tokens that are
prefixes and suffixes of each other, empty tokens, tokens and entities of every width of Python text (wide
characters, lone surrogates), entities that spell other tokens, contents that keep starting tokens without
finishing them, maps that are dicts, dict subclasses, read-only views or mappings whose `items` runs Python
code (one restores another chunk from inside the restore), now and then a map of tens of thousands of tokens,
and maps holding values that are not text. Some restores run on a thread of their own. The result is compared
with bench/bench_pii_restore.py's plain rule (one regular expression, longest token first); a map that holds a
value that is not text must give TypeError; a map whose reading fails must give that failure.

Run: PYTHONPATH=build/dev .venv/bin/python fuzz/fuzz_pii_restore.py [--seed N] [--seconds S] [--iterations N] [--case N]
"""

import asyncio
import collections.abc
import pathlib
import sys
import threading
import types

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))

from bench_pii_restore import python_deanonymize_chunk  # noqa: E402
from harness import main_checked  # noqa: E402
from vorn_core.schema import Chunk  # noqa: E402

from vorn_retrieval.retriever.pii_resolver import MetadataPIIResolver  # noqa: E402

UNITS = ["<", ">", "P", "_", "1", "0", "a", " ", "é", "\u0100", "\U0001d11e", "\ud800", "\\", "\n"]


class TokenDict(dict):
    """A dict subclass: read through its methods, not in place."""


class Reentrant(collections.abc.Mapping):
    """A mapping whose `items` restores another chunk before it answers."""

    def __init__(self, pairs, resolver):
        self.pairs, self.resolver = dict(pairs), resolver

    def __getitem__(self, key):
        return self.pairs[key]

    def __iter__(self):
        return iter(self.pairs)

    def __len__(self):
        return len(self.pairs)

    def items(self):
        inner = Chunk(id="inner", content="<P1> and <P10>", metadata={"pii_map": {"<P1>": "Ann", "<P10>": "Bo"}})
        coroutine = self.resolver.deanonymize_chunk(inner)
        try:
            coroutine.send(None)
        except StopIteration as stop:
            if stop.value.content != "Ann and Bo":
                raise AssertionError(f"inner restore gave {stop.value.content!r}") from None
        return self.pairs.items()

    def __repr__(self):
        return f"Reentrant({self.pairs!r})"


class FailingItems(Reentrant):
    def items(self):
        raise LookupError("unreadable map")

    def __repr__(self):
        return f"FailingItems({self.pairs!r})"


def unit_text(rng, longest):
    return "".join(rng.choice(UNITS) for _ in range(rng.randint(0, longest)))


def token_map_pairs(rng):
    if rng.random() < 0.01:
        return {f"<P_{number}>": unit_text(rng, 3) for number in range(rng.choice([5_000, 30_000]))}
    pairs = {}
    for _ in range(rng.randint(0, 8)):
        token = unit_text(rng, 6) if rng.random() < 0.6 else rng.choice(list(pairs) or ["<P"]) + unit_text(rng, 3)
        pairs[token] = unit_text(rng, 5) if rng.random() < 0.8 else rng.choice(list(pairs) or ["<P1>"])
    return pairs


def content_for(rng, pairs):
    tokens = [token for token in pairs if token] if len(pairs) < 100 else [f"<P_{n}>" for n in range(100)]
    pieces = []
    for _ in range(rng.randint(0, 30)):
        if tokens and rng.random() < 0.4:
            token = rng.choice(tokens)
            pieces.append(token if rng.random() < 0.7 else token[: rng.randint(0, len(token))])
        else:
            pieces.append(unit_text(rng, 3))
    return "".join(pieces)


def outcome_of(coroutine_call):
    try:
        result = asyncio.run(coroutine_call())
        return "value", (result.id, result.content, result.metadata, result.score)
    except Exception as error:  # noqa: BLE001 - every Python error is an outcome to compare
        return "error", type(error)


def on_thread(call):
    box = []
    thread = threading.Thread(target=lambda: box.append(call()))
    thread.start()
    thread.join()
    return box[0]


def case_input(rng, resolver):
    pairs = token_map_pairs(rng)
    content = content_for(rng, pairs)
    odd = None
    if pairs and rng.random() < 0.05:
        odd = rng.choice(["token", "entity"])
        key = rng.choice(list(pairs))
        if odd == "token":
            pairs[rng.choice([3, None, b"<P>"])] = "x"
        else:
            pairs[key] = rng.choice([3, None, b"x"])
    kind = rng.choice(["dict"] * 5 + ["subclass", "view", "reentrant", "failing", "empty"])
    if kind == "subclass":
        token_map = TokenDict(pairs)
    elif kind == "view":
        token_map = types.MappingProxyType(pairs)
    elif kind == "reentrant":
        token_map = Reentrant(pairs, resolver)
    elif kind == "failing":
        token_map = FailingItems(pairs, resolver)
    elif kind == "empty":
        token_map, odd = rng.choice([{}, None]), None
    else:
        token_map = pairs
    chunk = Chunk(id="c", content=content, metadata={"pii_map": token_map, "page": 1}, score=rng.random())
    return chunk, kind, odd


def check(rng, resolver):
    chunk, kind, odd = case_input(rng, resolver)
    token_map = chunk.metadata["pii_map"]
    shown = (kind, odd, chunk.content, token_map if token_map is None or len(token_map) < 100 else len(token_map))
    native_call = lambda: outcome_of(lambda: resolver.deanonymize_chunk(chunk))  # noqa: E731
    native = on_thread(native_call) if rng.random() < 0.1 else native_call()
    if kind == "failing" and len(token_map):  # an empty map is never read
        expected = ("error", LookupError)
    elif odd:
        expected = ("error", TypeError)
    else:
        expected = outcome_of(lambda: python_deanonymize_chunk(chunk))
    if native != expected:
        return shown, f"library {native!r}, plain rule {expected!r}"
    return shown, None


RESOLVER = MetadataPIIResolver()

if __name__ == "__main__":
    main_checked("pii_restore", lambda number, rng, loop: check(rng, RESOLVER), __doc__.splitlines()[0])
