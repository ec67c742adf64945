"""Times DedupeChunkProcessor against the same rules in plain Python.

Input: 20,000 chunks in chains of 5 neighbours with UUID-like ids; 5% of the documents come twice under
new ids (equal contents) and 1% of the chunks come twice (equal ids). Checks that both give the same
chunks, then times the two sides in alternating rounds and prints each side's median time per call and
the median of the rounds' Python/native speed-ups, for the default batch (about 360 characters per chunk)
and for shorter and longer contents.

Run: .venv/bin/python bench/bench_chunk_dedupe.py [rounds]
"""

import asyncio
import sys

import chunk_processors_python as plain
from alternating import alternate, best_of

from vorn_retrieval.chunk_processor import DedupeChunkProcessor


def compare(repeats, sentences):
    chunks = plain.build_chunks(sentences=sentences)
    processor = DedupeChunkProcessor()

    def native():
        try:
            processor._process_chunks(chunks).send(None)  # the step awaits nothing: one send runs it
        except StopIteration as done:
            return done.value

    result = native()
    if plain.summary(result) != plain.summary(plain.dedupe(chunks)):
        sys.exit("native and plain results differ")
    python_time, native_time, speed_up = alternate(lambda: plain.dedupe(chunks), native, rounds=repeats, calls=3)
    length = sum(len(chunk.content) for chunk in chunks) / len(chunks)
    return chunks, result, length, python_time, native_time, speed_up, processor


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    chunks, result, length, python_time, native_time, speed_up, processor = compare(repeats, 5)
    dropped = len(chunks) - len(result)
    recorded = sum(len(chunk.metadata.get(plain.DUPES, {})) for chunk in result)
    print(f"{len(chunks)} chunks of {length:.0f} characters on average -> {len(result)} "
          f"({dropped} dropped, {recorded} recorded as duplicates)")
    print(f"dedupe  python {python_time * 1e3:8.2f} ms   native step {native_time * 1e3:8.2f} ms   "
          f"speed-up {speed_up:5.1f}x   (median of {repeats} alternating rounds)")
    entry_time = best_of(repeats, lambda: asyncio.run(processor.process_chunks(chunks)))
    print(f"        through process_chunks under asyncio.run: {entry_time * 1e3:8.2f} ms")

    # Both sides spend most of their time hashing content (hashlib's OpenSSL and the native code both
    # use the CPU's SHA instructions), so the speed-up shrinks as contents grow.
    print("by content length:")
    for sentences in (2, 5, 20):
        _, _, length, python_time, native_time, speed_up, _ = compare(repeats, sentences)
        print(f"  {length:6.0f} characters   python {python_time * 1e3:8.2f} ms   native {native_time * 1e3:8.2f} ms"
              f"   speed-up {speed_up:5.1f}x")


if __name__ == "__main__":
    main()
