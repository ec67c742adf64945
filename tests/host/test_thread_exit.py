"""An application that exits while a daemon thread is inside a library call. CPython ends such a thread when it
asks for the interpreter lock again, with a forced unwind through the library's frames; the process must exit as
the same program in plain Python does: status 0, nothing on stderr. Each kind of entry runs three times, in fresh
interpreters (with the sanitizers when the suite runs under them)."""

import os
import pathlib
import re

import pytest

from isolated import SPIN, run_python_together, sanitizer_options

PROLOGUE = """
import asyncio, sys, threading, time

""" + SPIN + """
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

# The second chunk's duplicate record is made before the third's content runs Python code: the call holds it.
chunks = [Chunk(id="1", content="plain"), Chunk(id="2", content="plain"), Chunk(id="3", content=Text("its own encode"))]
"""

# The answer's headers are in, its body is not: the session's response class reads it with Python code.
MID_REQUEST = """
        import aiohttp
        import rerank_server
        from vorn_core.schema import Chunk

        class Response(aiohttp.ClientResponse):
            def json(self, **kwargs):
                spin()

        def reading_with_python(reranker_class):
            class Reranker(reranker_class):
                async def _get_session(self):
                    if self._session is None:
                        self._session = aiohttp.ClientSession(response_class=Response)
                    return self._session
            return Reranker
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
    # Both records are made; the first kept chunk is being rebuilt, by a record class written in Python.
    "coroutine rebuilding what it holds": DEDUPE + """
        from vorn_retrieval.chunk_processor import dedupe_chunk_processor

        class Rebuilt(Chunk):
            def __init__(self, **fields):
                spin()

        dedupe_chunk_processor.Chunk = Rebuilt
        pairs = [Chunk(id=str(i), content=str(i // 2)) for i in range(4)]
        exit_while_inside(lambda: asyncio.run(DedupeChunkProcessor().process_chunks(pairs)))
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
    "reranker mid-request": MID_REQUEST + """
        from vorn_retrieval.reranker import jina_reranker
        from vorn_retrieval.reranker.jina_reranker import JinaReranker

        async def main():
            async with rerank_server.RerankServer() as server:
                jina_reranker.JINA_RERANK_API_URL = server.jina_url
                chunks = [Chunk(id="a", content="cats"), Chunk(id="b", content="dogs")]
                await reading_with_python(JinaReranker)(api_key="key").rerank(chunks, "dogs")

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
    # The call's own list of texts holds the only reference to it when the thread is ended.
    "sync function building a list": """
        from vorn_retrieval.chunk_processor.mergers import concatenate

        class Value:
            __str__ = spin

        exit_while_inside(lambda: concatenate("-")(["a", "b", Value()]))
    """,
    "sync function in a loop with the collector running": """
        import gc
        from vorn_retrieval.chunk_processor.mergers import concatenate

        collections = 0

        def watch(phase, info):  # a collection starts in the Python code a call runs
            global collections
            if phase == "start" and threading.current_thread().daemon:
                collections += 1
                if collections > 200:
                    spin()

        class Value:
            def __str__(self):
                garbage = [None]
                garbage[0] = garbage
                return "v"

        def work():
            merge = concatenate("-")
            for _ in range(100_000):
                merge(["a", Value(), Value()])

        gc.set_threshold(100, 2, 2)
        gc.callbacks.append(watch)
        exit_while_inside(work)
    """,
    # The collector frees a suspended coroutine on the daemon thread: a finalizer runs as its frame goes.
    "collector freeing a coroutine": """
        import gc
        from vorn_retrieval.retriever.retriever import BaseRetriever

        class Pending:
            def __await__(self):
                yield

        class Finalized:
            __del__ = spin

        class Searching(BaseRetriever):
            def _retrieve_single(self, query=None, **kwargs):
                return Pending()

        def work():
            gc.disable()
            while True:
                retriever = Searching()
                retriever.search = retriever.retrieve("q")
                retriever.search.send(None)
                retriever.finalized = Finalized()
                retriever.finalized.retriever = retriever
                del retriever
                gc.collect()

        exit_while_inside(work)
    """,
    "several threads at once, main thread calling sys.exit": """
        from vorn_core.schema import Chunk
        from vorn_inference.scripted import HashEMInvoker
        from vorn_retrieval.chunk_processor.mergers import concatenate
        from vorn_retrieval.reranker import SimilarityReranker
        from vorn_retrieval.utils.sql_utils import format_sql_query

        class Value:
            __str__ = spin

        class Query(str):
            strip = spin

        chunks = [Chunk(id=str(i), content=f"text {i}") for i in range(50)]
        reranker = SimilarityReranker(HashEMInvoker(4), similarity_func=spin)
        for work in [lambda: concatenate("-")(["a", Value()]), lambda: format_sql_query(Query("SELECT 1")),
                     lambda: asyncio.run(reranker.rerank(chunks, "q"))] * 2:
            threading.Thread(target=work, daemon=True).start()
        inside.wait(30)
        time.sleep(0.2)
        sys.exit(0)
    """,
    # The daemon thread makes no call of its own: it only steps a coroutine the main thread made.
    "coroutine made on another thread": """
        from vorn_core.schema import Chunk
        from vorn_inference.scripted import HashEMInvoker
        from vorn_retrieval.reranker import SimilarityReranker

        chunks = [Chunk(id=str(i), content=f"text {i}") for i in range(50)]
        ranking = SimilarityReranker(HashEMInvoker(4), similarity_func=spin).rerank(chunks, "q")
        exit_while_inside(lambda: asyncio.run(ranking))
    """,
    "similarity reranker mid-scoring": """
        from vorn_core.schema import Chunk
        from vorn_inference.scripted import HashEMInvoker
        from vorn_retrieval.reranker import SimilarityReranker

        chunks = [Chunk(id=str(i), content=f"text {i}") for i in range(50)]
        reranker = SimilarityReranker(HashEMInvoker(4), similarity_func=spin)
        exit_while_inside(lambda: asyncio.run(reranker.rerank(chunks, "q")))
    """,
    "TEI reranker mid-request": MID_REQUEST + """
        from vorn_retrieval.reranker.tei_reranker import TEIReranker

        async def main():
            async with rerank_server.RerankServer() as server:
                chunks = [Chunk(id="a", content="cats"), Chunk(id="b", content="dogs")]
                await reading_with_python(TEIReranker)(server.base_url).rerank(chunks, "dogs")

        exit_while_inside(lambda: asyncio.run(main()))
    """,
    "decision-model reranker mid-judgement": """
        from vorn_core.schema import Chunk
        from vorn_inference.scripted import ScriptedDMInvoker
        from vorn_retrieval.reranker import DMReranker

        chunks = [Chunk(id="a", content="cats"), Chunk(id="b", content="dogs")]
        exit_while_inside(lambda: asyncio.run(DMReranker(ScriptedDMInvoker(scorer=spin)).rerank(chunks, "dogs")))
    """,
    "text-to-SQL mid-repair": """
        from vorn_inference.scripted import ScriptedLMInvoker
        from vorn_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer

        transformer = TextToSQLQueryTransformer(lm_invoker=ScriptedLMInvoker(default="SELEC ((("),
                                                retry_lm_invoker=ScriptedLMInvoker(default=spin), max_retries=2)
        exit_while_inside(lambda: asyncio.run(transformer.transform("how many?")))
    """,
    "rule-based filter extractor mid-rule": """
        from vorn_datastore.core.filters.schema import FilterOperator
        from vorn_retrieval.filter_extractor import (FieldDescriptor, FieldExtractionRule, MetadataCatalog,
                                                     RuleBasedFilterConfig, RuleBasedFilterExtractor)

        catalog = MetadataCatalog(fields=[FieldDescriptor(name="year", python_type=int)])
        config = RuleBasedFilterConfig(query_filter={"year": FieldExtractionRule(rule=spin, operator=FilterOperator.EQ)})
        exit_while_inside(lambda: asyncio.run(RuleBasedFilterExtractor(config, catalog).extract("in 2024")))
    """,
    "parameter extractor mid-model-call": """
        from vorn_retrieval.retrieval_parameter_extractor import LMBasedRetrievalParameterExtractor

        class Processor:
            async def process(self, **prompt_vars):
                spin()

        exit_while_inside(lambda: asyncio.run(LMBasedRetrievalParameterExtractor(Processor()).extract_parameters("q")))
    """,
    "LightRAG retriever mid-parsing": """
        import json
        import json_repair
        from vorn_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore
        from vorn_retrieval.retriever.graph_retriever.light_rag_retriever import LightRAGRetriever

        class Store(BaseLightRAGDataStore):
            async def query(self, *, query, param):
                entities = json.dumps([{"id": i, "entity": f"E{i}", "type": "T"} for i in range(100)])
                return (f"-----Entities(KG)-----\\n\\n{entities}\\n\\n-----Relationships(KG)-----\\n[]\\n"
                        "-----Document Chunks(DC)-----\\n[]\\n")

        json_repair.loads = json_repair.repair_json = spin
        exit_while_inside(lambda: asyncio.run(LightRAGRetriever(Store()).retrieve("lamp")))
    """,
    "SQL retriever mid-query": """
        from sql_stores import RecordingSQLiteStore
        from vorn_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever

        class Store(RecordingSQLiteStore):
            async def query(self, query, params=None, max_rows=None):
                spin()

        exit_while_inside(lambda: asyncio.run(BasicSQLRetriever(Store()).retrieve("SELECT * FROM chunks")))
    """,
    "privacy-aware retriever mid-search": """
        from vorn_core.schema import Chunk
        from vorn_datastore.data_store.in_memory import InMemoryDataStore
        from vorn_inference.scripted import HashEMInvoker
        from vorn_retrieval.retriever import PIIAwareRetriever
        from vorn_retrieval.retriever.pii_resolver import MetadataPIIResolver

        class Retriever(PIIAwareRetriever):
            _apply_threshold_filter = spin

        async def main():
            store = InMemoryDataStore(HashEMInvoker(dimension=16))
            await store.add_chunks([Chunk(id=str(i), content=f"Alice {i}") for i in range(10)])
            await Retriever(store, MetadataPIIResolver()).retrieve("Alice", pii_map={"<P_1>": "Alice"})

        exit_while_inside(lambda: asyncio.run(main()))
    """,
    # The results are being made into chunks, a list the call holds alone, against a local search service.
    "web retriever mid-conversion": """
        from sorvaq_sdk.testing import LocalWebSearchServer
        from vorn_retrieval.retriever import SorvaqWebRetriever

        pages = [{"url": f"https://example.com/{i}", "title": f"page {i}", "content": f"tea {i}"} for i in range(20)]

        class Retriever(SorvaqWebRetriever):
            def _build_chunk_metadata(self, *args, **kwargs):
                if "/7" in repr(args):
                    spin()
                return super()._build_chunk_metadata(*args, **kwargs)

        async def main():
            async with LocalWebSearchServer(pages, token="t") as server:
                await Retriever(base_url=server.base_url, token="t").retrieve("tea", top_k=20)

        exit_while_inside(lambda: asyncio.run(main()))
    """,
}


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
