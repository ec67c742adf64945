"""Times DedupeChunkProcessor against the same rules in plain Python.

Input: 20,000 chunks in chains of 5 neighbours with UUID-like ids; 5% of the documents come twice under
new ids (equal contents) and 1% of the chunks come twice (equal ids). Checks that both give the same
chunks, then prints the best-of-N time per call and the Python/native speed-up.

Run: .venv/bin/python bench/bench_chunk_dedupe.py [repeats]
"""

import asyncio
import sys
import time

import chunk_processors_python as plain

from vorn_retrieval.chunk_processor import DedupeChunkProcessor


def best(repeats, call):
    call()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    chunks = plain.build_chunks()
    processor = DedupeChunkProcessor()
    step = processor._process_chunks
    run_native = lambda: step(chunks).send(None)  # noqa: E731  the step awaits nothing: one send runs it

    def native():
        try:
            run_native()
        except StopIteration as done:
            return done.value

    result = native()
    if plain.summary(result) != plain.summary(plain.dedupe(chunks)):
        sys.exit("native and plain results differ")
    dropped = len(chunks) - len(result)
    recorded = sum(len(chunk.metadata.get(plain.DUPES, {})) for chunk in result)
    print(f"{len(chunks)} chunks -> {len(result)} ({dropped} dropped, {recorded} recorded as duplicates)")

    python_time = best(repeats, lambda: plain.dedupe(chunks))
    native_time = best(repeats, native)
    entry_time = best(repeats, lambda: asyncio.run(processor.process_chunks(chunks)))
    print(f"dedupe  python {python_time * 1e3:8.2f} ms   native step {native_time * 1e3:8.2f} ms   "
          f"speed-up {python_time / native_time:5.1f}x")
    print(f"        through process_chunks under asyncio.run: {entry_time * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
