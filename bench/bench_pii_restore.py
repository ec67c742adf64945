"""Times the restoration of personal data in chunks: the library's resolver against the same rule in plain Python.

The rule: every token of a chunk's token map is replaced by its entity text in one pass over the original
content, the longest token winning where several start at one place. Input: 100 chunks of about 5 KB, each
carrying a token map of 1,000 tokens that prefix each other ("[P1", "[P10", "[P100", "[P1000", ...) and about
200 token occurrences. Both sides do the whole step: read the token map, restore, build the new chunk.
Prints the best-of-N time for the 100 chunks, the speed-up (Python time / native time), and how the time grows
with the content size and with the token count (10x each), and with the length of a token that the content keeps
starting without finishing (the worst case of a scan that walks forward from every place).

Run: .venv/bin/python bench/bench_pii_restore.py [repeats]
"""

import asyncio
import random
import re
import sys
import time

from vorn_core.schema import Chunk

from vorn_retrieval.retriever.pii_resolver import MetadataPIIResolver

CHUNKS = 100
CONTENT_BYTES = 5_000
TOKENS = 1_000
WORDS = ["order", "invoice", "shipped", "to", "the", "customer", "called", "about", "a", "refund", "on", "Monday"]


def make_chunks(count, content_bytes, tokens, seed=5):
    rng = random.Random(seed)
    token_map = {f"[P{i}": f"Person {i} Lee" for i in range(1, tokens + 1)}
    names = list(token_map)
    chunks = []
    for n in range(count):
        parts, size = [], 0
        while size < content_bytes:
            part = rng.choice(names) if rng.random() < 0.2 else rng.choice(WORDS)
            parts.append(part)
            size += len(part) + 1
        chunks.append(Chunk(id=f"c{n}", content=" ".join(parts), metadata={"pii_map": token_map}, score=0.5))
    return chunks


def unfinished_token_chunks(token_length, count=10, content_length=20_000):
    """Content that spells the front of one long token at every place, never the whole of it."""
    token_map = {"a" * token_length + "b": "Ann Lee", "[P1": "Bob"}
    return [Chunk(id=f"u{n}", content="a" * content_length, metadata={"pii_map": token_map}) for n in range(count)]


async def python_deanonymize_chunk(chunk, metadata_field="pii_map"):
    token_map = chunk.metadata.get(metadata_field)
    if not token_map:
        return chunk
    tokens = sorted((token for token in token_map if token), key=len, reverse=True)
    content = chunk.content
    if tokens:  # an empty pattern would match everywhere: empty tokens mark no place
        pattern = re.compile("|".join(map(re.escape, tokens)))
        content = pattern.sub(lambda match: token_map[match.group()], content)
    return Chunk(id=chunk.id, content=content, metadata=dict(chunk.metadata), score=chunk.score)


def best_time(restore, chunks, repeats):
    async def run():
        for chunk in chunks:
            await restore(chunk)

    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        asyncio.run(run())
        best = min(best, time.perf_counter() - start)
    return best


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    resolver = MetadataPIIResolver()
    chunks = make_chunks(CHUNKS, CONTENT_BYTES, TOKENS)

    async def same_results():
        for chunk in chunks:
            assert (await resolver.deanonymize_chunk(chunk)).content == (await python_deanonymize_chunk(chunk)).content

    asyncio.run(same_results())

    native = best_time(resolver.deanonymize_chunk, chunks, repeats)
    python = best_time(python_deanonymize_chunk, chunks, repeats)
    print(f"{CHUNKS} chunks x {CONTENT_BYTES // 1000} KB, {TOKENS:,} tokens: "
          f"native {native * 1e3:.2f} ms, Python {python * 1e3:.2f} ms, speed-up (Python / native time) "
          f"{python / native:.1f}x")

    for label, sized in (
        ("10x content", make_chunks(CHUNKS, CONTENT_BYTES * 10, TOKENS)),
        ("10x tokens", make_chunks(CHUNKS, CONTENT_BYTES, TOKENS * 10)),
    ):
        grown_native = best_time(resolver.deanonymize_chunk, sized, repeats)
        grown_python = best_time(python_deanonymize_chunk, sized, repeats)
        print(f"{label}: native {grown_native * 1e3:.2f} ms ({grown_native / native:.1f}x the time), "
              f"Python {grown_python * 1e3:.2f} ms ({grown_python / python:.1f}x the time)")

    short, long = unfinished_token_chunks(10), unfinished_token_chunks(1_000)
    short_native = best_time(resolver.deanonymize_chunk, short, repeats)
    long_native = best_time(resolver.deanonymize_chunk, long, repeats)
    print(f"unfinished token 10 -> 1,000 code points long: native {short_native * 1e3:.2f} ms -> "
          f"{long_native * 1e3:.2f} ms ({long_native / short_native:.1f}x the time)")


if __name__ == "__main__":
    main()
