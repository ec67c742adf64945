"""Times DedupeChunkProcessor against the same rules in plain Python.

Inputs:
- few duplicates: 20,000 chunks in chains of 5 neighbours with UUID-like ids; 5% of the documents come
  twice under new ids (equal contents) and 1% of the chunks come twice (equal ids), for the default batch
  (about 360 characters per chunk) and for shorter and longer contents;
- many duplicates: 20,000 chunks drawn at random from 16,000 distinct passages of 60-480 characters
  (about 43% repeat an earlier content, so about half the kept chunks are rebuilt with a duplicates
  record), plus 500 chunks that come twice.
Checks that both sides give the same chunks, then times them in alternating rounds and prints each side's
median time per call and the median of the rounds' Python/native speed-ups, once with a full collection before
every call (every cache cold; the collection also empties CPython's free lists, so both sides then take fresh
memory from the system, which a virtual machine makes slow) and once with calls back to back.

Run: .venv/bin/python bench/bench_chunk_dedupe.py [rounds]
"""

import asyncio
import sys

import chunk_processors_python as plain
from alternating import alternate, best_of

from vorn_retrieval.chunk_processor import DedupeChunkProcessor


def run_step(processor, chunks):
    try:
        processor._process_chunks(chunks).send(None)  # the step awaits nothing: one send runs it
    except StopIteration as done:
        return done.value


def compare(repeats, chunks, collect=True):
    processor = DedupeChunkProcessor()
    result = run_step(processor, chunks)
    if plain.summary(result) != plain.summary(plain.dedupe(chunks)):
        sys.exit("native and plain results differ")
    python_time, native_time, speed_up = alternate(
        lambda: plain.dedupe(chunks), lambda: run_step(processor, chunks), rounds=repeats, calls=3, collect=collect
    )
    length = sum(len(chunk.content) for chunk in chunks) / len(chunks)
    return result, length, python_time, native_time, speed_up


def describe(label, chunks, result, length):
    dropped = len(chunks) - len(result)
    rebuilt = sum(plain.DUPES in chunk.metadata for chunk in result)
    recorded = sum(len(chunk.metadata.get(plain.DUPES, {})) for chunk in result)
    print(f"{label}: {len(chunks)} chunks of {length:.0f} characters on average -> {len(result)} "
          f"({dropped} dropped, {recorded} recorded as duplicates on {rebuilt} rebuilt chunks)")


def report(python_time, native_time, speed_up, repeats, how):
    print(f"  {how:<19} python {python_time * 1e3:8.2f} ms   native step {native_time * 1e3:8.2f} ms   "
          f"speed-up (Python / native time) {speed_up:5.1f}x   (median of {repeats} alternating rounds)")


def both(repeats, label, chunks):
    result, length, *timing = compare(repeats, chunks)
    describe(label, chunks, result, length)
    report(*timing, repeats, "after a collection")
    report(*compare(repeats, chunks, collect=False)[2:], repeats, "back to back")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    chunks = plain.build_chunks(sentences=5)
    both(repeats, "few duplicates", chunks)
    processor = DedupeChunkProcessor()
    entry_time = best_of(repeats, lambda: asyncio.run(processor.process_chunks(chunks)))
    print(f"  through process_chunks under asyncio.run: {entry_time * 1e3:8.2f} ms")
    both(repeats, "many duplicates", plain.build_duplicate_heavy_chunks())

    # Both sides spend much of their time hashing content (hashlib's OpenSSL and the native code both
    # use the CPU's SHA instructions), so the speed-up shrinks as contents grow.
    print("few duplicates, by content length, after a collection:")
    for sentences in (2, 5, 20):
        _, length, python_time, native_time, speed_up = compare(repeats, plain.build_chunks(sentences=sentences))
        print(f"  {length:6.0f} characters   python {python_time * 1e3:8.2f} ms   native {native_time * 1e3:8.2f} ms"
              f"   speed-up (Python / native time) {speed_up:5.1f}x")


if __name__ == "__main__":
    main()
