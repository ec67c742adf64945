"""Times MergingChunkProcessor against the same rules in plain Python.

Input: the 20,000-chunk batch of bench_chunk_dedupe.py (chains of 5 neighbours, UUID-like ids, whole
documents indexed twice, chunks returned twice) after de-duplication, so the pass expands the recorded
duplicates, merges every chain, and drops the merged copies that the originals cover. Each timed call
gets fresh chunk objects (the pass deletes the "dupes" records from its input). Checks that both give the
same chunks, then prints the best-of-N time per call and the Python/native speed-up.

Run: .venv/bin/python bench/bench_chunk_merge.py [repeats]
"""

import asyncio
import gc
import sys
import time

import chunk_processors_python as plain

from vorn_retrieval.chunk_processor import MergingChunkProcessor


def best(repeats, batch, call):
    """Best of `repeats` timed calls on fresh copies; like timeit, with the cyclic garbage collector paused
    while timing."""
    times = []
    for _ in range(repeats + 1):
        chunks = plain.copy_chunks(batch)
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            call(chunks)
            times.append(time.perf_counter() - start)
        finally:
            gc.enable()
    return min(times[1:])


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    batch = plain.dedupe(plain.build_chunks())
    processor = MergingChunkProcessor()
    reference = plain.MergingChunkProcessor()

    def native(chunks):
        try:
            processor._process_chunks(chunks).send(None)  # the step awaits nothing: one send runs it
        except StopIteration as done:
            return done.value

    result = native(plain.copy_chunks(batch))
    if plain.summary(result) != plain.summary(reference.process_chunks(plain.copy_chunks(batch))):
        sys.exit("native and plain results differ")
    sizes = {}
    for chunk in result:
        size = len(chunk.metadata[plain.MERGED_IDS])
        sizes[size] = sizes.get(size, 0) + 1
    print(f"{len(batch)} chunks -> {len(result)} merged chunks (members: count {dict(sorted(sizes.items()))})")

    python_time = best(repeats, batch, reference.process_chunks)
    native_time = best(repeats, batch, native)
    entry_time = best(repeats, batch, lambda chunks: asyncio.run(processor.process_chunks(chunks)))
    print(f"merge   python {python_time * 1e3:8.2f} ms   native step {native_time * 1e3:8.2f} ms   "
          f"speed-up (Python / native time) {python_time / native_time:5.1f}x")
    print(f"        through process_chunks under asyncio.run: {entry_time * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
