"""An application that exits while a daemon thread is inside a library call. CPython ends such a thread when it
asks for the interpreter lock again, with a forced unwind through the library's frames; the process must exit as
the same program in plain Python does: status 0, nothing on stderr. Each kind of entry runs three times, in fresh
interpreters (with the sanitizers when the suite runs under them)."""

import os
import pathlib
import re

import pytest

from isolated import run_python_together

PROLOGUE = """
import asyncio, sys, threading, time

inside = threading.Event()

def spin(*args, **kwargs):
    # Python code that a library call runs: tells the main thread, then runs on until the thread is ended.
    inside.set()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        pass

def exit_while_inside(work):
    threading.Thread(target=work, daemon=True).start()
    if not inside.wait(30):
        sys.exit("the daemon thread never got inside the call")
"""

DEDUPE = """
from vorn_core.schema import Chunk
from vorn_retrieval.chunk_processor.dedupe_chunk_processor import DedupeChunkProcessor

class Text(str):
    encode = spin

chunks = [Chunk(id="1", content="plain"), Chunk(id="2", content=Text("its own encode"))]
"""

ENTRIES = {
    # The reported program, as it was filed.
    "sync function in a loop": """
        import vorn_retrieval.utils.sql_utils as su

        def work():
            while True:
                su.validate_query("SELECT 1")

        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
    """,
    "sync function running Python code": """
        from vorn_retrieval.utils.sql_utils import format_sql_query

        class Query(str):
            strip = spin

        exit_while_inside(lambda: format_sql_query(Query("SELECT 1")))
    """,
    "coroutine running Python code": DEDUPE + """
        exit_while_inside(lambda: asyncio.run(DedupeChunkProcessor().process_chunks(chunks)))
    """,
    # The awaited Python code calls the library in turn: the unwind passes both kinds of frame.
    "coroutine awaiting Python code": """
        from vorn_retrieval.retriever.retriever import BaseRetriever
        from vorn_retrieval.utils.sql_utils import format_sql_query

        class Query(str):
            strip = spin

        class Searching(BaseRetriever):
            async def _retrieve_single(self, query=None, **kwargs):
                await asyncio.sleep(0)
                return [format_sql_query(Query(query))]

        exit_while_inside(lambda: asyncio.run(Searching().retrieve("q")))
    """,
    "coroutine started by another": DEDUPE + """
        import vorn_retrieval_testing as t

        exit_while_inside(lambda: asyncio.run(t.await_one(DedupeChunkProcessor().process_chunks(chunks))))
    """,
    "coroutine holding a lock": """
        import vorn_retrieval_testing as t

        class Search:
            __await__ = spin

        async def main():
            await t.with_lock(asyncio.Lock(), Search())

        exit_while_inside(lambda: asyncio.run(main()))
    """,
    # The answer's headers are in, its body is not: the session's response class reads it with Python code.
    "reranker mid-request": """
        import aiohttp
        import rerank_server
        from vorn_core.schema import Chunk
        from vorn_retrieval.reranker import jina_reranker
        from vorn_retrieval.reranker.jina_reranker import JinaReranker

        class Response(aiohttp.ClientResponse):
            def json(self, **kwargs):
                spin()

        class Reranker(JinaReranker):
            async def _get_session(self):
                if self._session is None:
                    self._session = aiohttp.ClientSession(response_class=Response)
                return self._session

        async def main():
            async with rerank_server.RerankServer() as server:
                jina_reranker.JINA_RERANK_API_URL = server.jina_url
                chunks = [Chunk(id="a", content="cats"), Chunk(id="b", content="dogs")]
                await Reranker(api_key="key").rerank(chunks, "dogs")

        exit_while_inside(lambda: asyncio.run(main()))
    """,
    # One member has answered; the other's search runs Python code as it is awaited.
    "ensemble mid-gather": """
        from vorn_core.schema import Chunk
        from vorn_retrieval.retriever.ensemble_retriever_v2 import EnsembleRetriever
        from vorn_retrieval.retriever.retriever import BaseRetriever

        class Search:
            __await__ = spin

        class Answering(BaseRetriever):
            async def _retrieve_single(self, query=None, **kwargs):
                return [Chunk(id="a", content="a")]

        class Searching(BaseRetriever):
            def _retrieve_single(self, query=None, **kwargs):
                return Search()

        exit_while_inside(lambda: asyncio.run(EnsembleRetriever([Answering(), Searching()]).retrieve("q")))
    """,
}


def sanitizer_options():
    """Under AddressSanitizer, our frames keep their locals on its side stacks. It poisons the redzones of a frame
    on the thread's stack until the frame returns or a C++ throw it sees unpoisons the stack, and a forced unwind
    does neither: its own next check (as the first landing pad calls it) would trip over the poison left behind."""
    options = os.environ.get("ASAN_OPTIONS")
    return {"ASAN_OPTIONS": options + ":detect_stack_use_after_return=1"} if options is not None else {}


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_the_application_exits_cleanly_while_a_daemon_thread_is_inside_a_call(entry):
    program = PROLOGUE + "\n".join(line.removeprefix(" " * 8) for line in entry.splitlines())
    assert run_python_together(program, times=3, **sanitizer_options()) == [(0, "")] * 3



SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src"
PROMISE = "host/coro.hpp"  # the one promise type, whose unhandled_exception lets the unwind pass too
CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)")
PASSING = re.compile(r"\s*\{\s*(vr::|vorn::host::)?pass_forced_unwind\(\);")


def places(pattern, keep=lambda text, end: True):
    """`file:line` of every match of `pattern` in the C++ sources for which `keep(text, match end)` holds."""
    found = []
    for path in sorted(SOURCES.rglob("*")):
        if path.suffix in (".cpp", ".hpp"):
            text = path.read_text()
            for match in re.finditer(pattern, text):
                if keep(text, match.end()):
                    found.append(f"{path.relative_to(SOURCES)}:{text.count(chr(10), 0, match.start()) + 1}")
    return found


def test_every_catch_all_and_promise_lets_a_forced_unwind_pass():
    bare = places(CATCH_ALL, keep=lambda text, end: not PASSING.match(text, end))
    assert bare == [], "a catch-all whose first statement is not vr::pass_forced_unwind();"
    assert len(places(CATCH_ALL)) > 20  # the pattern still finds them
    assert {place.split(":")[0] for place in places(r"\bunhandled_exception\s*\(")} == {PROMISE}
