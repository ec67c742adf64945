"""Working storage that calls reuse, kept for good: a program that exits, is interrupted or forks while a call holds
it behaves as the same program in plain Python does. Each program runs three times in fresh interpreters (with the
sanitizers when the suite runs under them), with the library's de-duplication and with the same rules written in
Python, and must give status 0, its output and nothing on stderr."""

import pytest

from isolated import SPIN, outcomes_together, sanitizer_options

PROLOGUE = """
import asyncio, hashlib, os, signal, sys, threading, time, warnings
from vorn_core.schema import Chunk

""" + SPIN + """
class Text(str):
    encode = spin

def batch():
    # Duplicates come first: when the last content runs Python code, the call holds their records.
    return [Chunk(id=str(i), content=f"text {i % 10}") for i in range(49)] + [Chunk(id="x", content=Text("x"))]

def deduplicating():
    asyncio.run(DedupeChunkProcessor().process_chunks(batch()))

def shown(chunks):
    return [(chunk.id, chunk.metadata) for chunk in chunks]
"""

NATIVE = "from vorn_retrieval.chunk_processor.dedupe_chunk_processor import DedupeChunkProcessor\n"
PLAIN = """
class DedupeChunkProcessor:
    async def process_chunks(self, chunks):
        seen, kept = set(), {}
        for chunk in chunks:
            if chunk.id not in seen:
                seen.add(chunk.id)
                digest = hashlib.sha256(chunk.content.encode("utf-8")).hexdigest()
                kept.setdefault(digest, (chunk, {}))[1].setdefault(chunk.id, chunk.metadata)
        return [chunk if len(dupes) == 1 else Chunk(id=chunk.id, content=chunk.content, metadata={
                    **chunk.metadata, "dupes": {key: value for key, value in dupes.items() if key != chunk.id}})
                for chunk, dupes in kept.values()]
"""

PROGRAMS = {
    "daemon threads at exit": ("""
        for _ in range(4):
            threading.Thread(target=deduplicating, daemon=True).start()
        inside.wait(30)
        time.sleep(0.1)
        print("exiting")
        """, "exiting\n"),
    # The main thread waits for the worker as the interpreter shuts down when the user presses Ctrl-C. The key is
    # pressed only once the main thread sleeps in that wait, however slowly a loaded machine gets it there: pressed
    # as the thread goes to sleep, the key is handled before it sleeps and never wakes it, and pressed earlier in
    # the shut-down, it may interrupt a finalizer instead. Ctrl-C raises KeyboardInterrupt, as in an interactive
    # program, even where the test runner was started with it ignored.
    "Ctrl-C with a worker inside the call": ("""
        def press_ctrl_c_at_shutdown():
            main = threading.main_thread()
            while True:
                frame = sys._current_frames().get(main.ident)
                while frame and frame.f_code.co_name != "_shutdown":
                    frame = frame.f_back
                if frame and "_thread_shutdown()" in linecache.getline(frame.f_code.co_filename, frame.f_lineno):
                    with open(f"/proc/self/task/{main.native_id}/stat") as stat:
                        if stat.read().rpartition(")")[2].split()[0] == "S":
                            return os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.01)

        import linecache
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sys.unraisablehook = lambda unraisable: print("ignored", unraisable.exc_type.__name__)
        threading.Thread(target=deduplicating).start()
        inside.wait(30)
        threading.Thread(target=press_ctrl_c_at_shutdown, daemon=True).start()
        print("exiting")
        """, "exiting\nignored KeyboardInterrupt\n"),
    "signal handler calling sys.exit": ("""
        def leave(signum, frame):
            print("leaving")
            sys.exit(0)

        signal.signal(signal.SIGTERM, leave)
        for _ in range(4):
            threading.Thread(target=deduplicating, daemon=True).start()
        inside.wait(30)
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(30)
        """, "leaving\n"),
    # Another thread's call holds the storage at the fork; the child has no such thread.
    "forked child exiting": ("""
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        threading.Thread(target=deduplicating, daemon=True).start()
        inside.wait(30)
        child = os.fork()
        if child == 0:
            sys.exit(0)
        print("child", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
        """, "child 0\n"),
    "forked child deduplicating": ("""
        warnings.simplefilter("ignore", DeprecationWarning)
        threading.Thread(target=deduplicating, daemon=True).start()
        inside.wait(30)
        child = os.fork()
        if child == 0:
            pairs = [Chunk(id="a", content="same"), Chunk(id="b", content="same")]
            print(shown(asyncio.run(DedupeChunkProcessor().process_chunks(pairs))))
            sys.exit(0)
        print("child", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
        """, "[('a', {'dupes': {'b': {}}})]\nchild 0\n"),
    # The forking thread's own call holds the storage: it goes on in both processes.
    "fork inside the call": ("""
        class Forking(str):
            def encode(self, *args):
                global child
                child = os.fork()
                return str.encode(self, *args)

        child = None
        chunks = [Chunk(id="1", content="a"), Chunk(id="2", content="a"), Chunk(id="3", content=Forking("b"))]
        first = shown(asyncio.run(DedupeChunkProcessor().process_chunks(chunks)))
        second = shown(asyncio.run(DedupeChunkProcessor().process_chunks(chunks[:2])))
        if child == 0:
            print("child", first, second)
            sys.exit(0)
        print("parent", first, second, os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
        """, "child [('1', {'dupes': {'2': {}}}), ('3', {})] [('1', {'dupes': {'2': {}}})]\n"
             "parent [('1', {'dupes': {'2': {}}}), ('3', {})] [('1', {'dupes': {'2': {}}})] 0\n"),
}


@pytest.mark.parametrize("processor", [NATIVE, PLAIN], ids=["library", "plain-python"])
@pytest.mark.parametrize("program, output", PROGRAMS.values(), ids=PROGRAMS.keys())
def test_a_program_around_a_call_ends_as_in_plain_python(processor, program, output):
    code = PROLOGUE + processor + "\n".join(line.removeprefix(" " * 8) for line in program.splitlines())
    assert outcomes_together(code, times=3, **sanitizer_options()) == [(0, output, "")] * 3
