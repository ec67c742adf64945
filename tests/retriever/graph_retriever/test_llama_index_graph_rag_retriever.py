"""LlamaIndexGraphRAGRetriever over LlamaIndex's in-memory property graph, with scripted models."""

import asyncio
import typing
import json
import logging
import subprocess
import sys
from types import SimpleNamespace

import pytest
from llama_index.core.base.llms.types import CompletionResponse
from llama_index.core.embeddings import MockEmbedding
from llama_index.core.graph_stores import SimplePropertyGraphStore
from llama_index.core.graph_stores.types import EntityNode, Relation
from llama_index.core.indices.property_graph import PGRetriever
from llama_index.core.llms import MockLLM
from vorn_core.exceptions import MissingOptionalPackageError
from vorn_datastore.graph_data_store.llama_index_graph_rag_data_store import LlamaIndexGraphRAGDataStore

import vorn_retrieval.retriever as retriever_package
import vorn_retrieval.retriever.graph_retriever as graph_package
from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.retriever.graph_retriever.constants import ReturnType
from vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever import LlamaIndexGraphRAGRetriever
from vorn_retrieval.retriever.graph_retriever.util import clean_cypher_query

LOGGER = "vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever"
FENCED = '```cypher\nMATCH (p:Product { name : "Lamp" })\nreturn p.name as name\n```'


class CypherGraph(SimplePropertyGraphStore):
    """LlamaIndex's in-memory graph, answering Cypher with canned rows and recording what it ran."""

    supports_structured_queries = True
    ran: list = []

    def get_schema(self, refresh=False):
        return "Node properties: PRODUCT {name: STRING}"

    def structured_query(self, query, param_map=None):
        self.ran.append(query)
        return [{"name": "Lamp"}]


class ScriptedLLM(MockLLM):
    cypher: typing.ClassVar[str] = FENCED

    def complete(self, prompt, formatted=False, **kwargs):
        return CompletionResponse(text=self.cypher if "Cypher" in prompt else "KEYWORDS: Lamp")

    async def acomplete(self, prompt, formatted=False, **kwargs):
        return self.complete(prompt, formatted, **kwargs)


def graph():
    store = CypherGraph()
    store.ran = []
    lamp, desk = EntityNode(name="Lamp", label="PRODUCT"), EntityNode(name="Desk", label="PRODUCT")
    store.upsert_nodes([lamp, desk])
    store.upsert_relations([Relation(label="NEXT_TO", source_id=lamp.id, target_id=desk.id)])
    return store


class Scripted:
    """A property-graph retriever answering fixed scored nodes, recording its calls."""

    def __init__(self, nodes=(), error=None):
        self.nodes, self.error, self.calls = list(nodes), error, []

    async def aretrieve(self, query, **kwargs):
        self.calls.append((query, kwargs))
        if self.error:
            raise self.error
        return self.nodes


def scored(id_, text, metadata, score):
    return SimpleNamespace(id_=id_, text=text, node=SimpleNamespace(metadata=metadata), score=score)


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_packages():
    assert graph_package.__all__ == ["GraphitiGraphRAGRetriever", "LightRAGRetriever", "LlamaIndexGraphRAGRetriever"]
    assert retriever_package.LlamaIndexGraphRAGRetriever is LlamaIndexGraphRAGRetriever
    assert not hasattr(retriever_package, "GraphitiGraphRAGRetriever")
    code = ("import sys, json, vorn_retrieval.retriever; "
            "print(json.dumps([m for m in ('graphiti_core', 'lightrag', 'llama_index') if m in sys.modules]))")
    assert json.loads(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                     check=True).stdout) == []


async def test_real_property_graph_with_all_three_sub_retrievers(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    store = graph()
    retriever = LlamaIndexGraphRAGRetriever(store, llama_index_llm=ScriptedLLM(),
                                            embed_model=MockEmbedding(embed_dim=8))
    subs = retriever._property_graph_retriever.sub_retrievers
    assert [type(s).__name__ for s in subs] == ["VectorContextRetriever", "TextToCypherRetriever",
                                                 "LLMSynonymRetriever"]
    assert subs[1].cypher_validator is clean_cypher_query
    chunks = await retriever.retrieve("lamp")
    assert store.ran == ['MATCH (p:Product {name: "Lamp"}) RETURN p.name AS name']
    assert any("Lamp -> NEXT_TO -> Desk" in c.content for c in chunks)
    assert all(c.score is not None for c in chunks)
    assert await retriever.retrieve("lamp", return_type="strings") == [c.content for c in chunks]
    assert [m for level, m in messages(caplog) if level == "INFO"] == [
        "Setting up VectorContextRetriever for LlamaIndexGraphRAGRetriever.",
        "Setting up TextToCypherRetriever and LLMSynonymRetriever for LlamaIndexGraphRAGRetriever.",
    ]


@pytest.mark.parametrize("cypher", ["MATCH (n) DETACH DELETE n", "USE system MATCH (n) RETURN n",
                                    "SHOW TRANSACTIONS YIELD currentQuery RETURN currentQuery"])
async def test_a_query_that_does_more_than_read_never_runs(caplog, cypher):
    store = graph()
    retriever = LlamaIndexGraphRAGRetriever(store, llama_index_llm=type("WritingLLM", (ScriptedLLM,), {"cypher": cypher})())
    assert await retriever.retrieve("delete everything") == []
    assert store.ran == []
    [message] = [m for level, m in messages(caplog) if level == "ERROR"]
    assert message.startswith("Failed to retrieve documents: The Cypher query may only read")


@pytest.mark.parametrize(
    "store_models, given, expected_warnings",
    [
        ({"llm": "store-llm"}, {"llama_index_llm": "old-llm"},
         ["llama_index_llm parameter is deprecated and will be removed in version 0.6.0. data_store.llm takes "
          "precedence."]),
        ({}, {"llama_index_llm": "old-llm", "embed_model": "old-em"},
         ["llama_index_llm parameter is deprecated and will be removed in version 0.6.0. Please instantiate via "
          "LlamaIndexGraphRAGDataStore instead (e.g., LlamaIndexGraphRAGDataStore(lm_invoker=...)).",
          "embed_model parameter is deprecated and will be removed in version 0.6.0. Please instantiate via "
          "LlamaIndexGraphRAGDataStore instead (e.g., LlamaIndexGraphRAGDataStore(em_invoker=...))."]),
        ({"embed_model": "store-em"}, {"embed_model": "old-em"},
         ["embed_model parameter is deprecated and will be removed in version 0.6.0. data_store.embed_model takes "
          "precedence."]),
        ({"llm": "store-llm"}, {}, []),
    ],
)
def test_models_and_deprecation_warnings(caplog, store_models, given, expected_warnings):
    store = LlamaIndexGraphRAGDataStore(**store_models)
    retriever = LlamaIndexGraphRAGRetriever.__new__(LlamaIndexGraphRAGRetriever)
    for name, value in given.items():
        attribute = "llm" if name == "llama_index_llm" else "embed_model"
        retriever._check_and_warn_deprecated_param(name, value, store, attribute,
                                                   "lm_invoker=..." if attribute == "llm" else "em_invoker=...")
    assert [m for level, m in messages(caplog) if level == "WARNING"] == expected_warnings


def test_construction_choices(caplog):
    given = Scripted()
    retriever = LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(), property_graph_retriever=given,
                                            default_return_type="strings")
    assert retriever._property_graph_retriever is given and retriever._default_return_type == "strings"
    assert retriever._llm is None and retriever._embed_model is None and retriever._index.vector_store is None
    with pytest.raises(RetrievalValueError) as raised:
        LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore())
    assert raised.value.message == "No sub-retrievers can be initialized. Check the graph store configuration and retry."
    vector_only = LlamaIndexGraphRAGRetriever(graph(), embed_model=MockEmbedding(embed_dim=4))
    assert isinstance(vector_only._property_graph_retriever, PGRetriever)
    assert [type(s).__name__ for s in vector_only._property_graph_retriever.sub_retrievers] == [
        "VectorContextRetriever"
    ]
    for shape, shown in ((ReturnType.DICT, "dict"), (None, "None"), (ReturnType.STRING, "string")):
        with pytest.raises(RetrievalValueError, match=f"^Invalid return type: {shown}\\. Use a supported"):
            LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(), property_graph_retriever=given,
                                        default_return_type=shape)
    with pytest.raises(TypeError, match="multiple values"):
        LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(), property_graph_retriever=given, llm=None)


def test_missing_package(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "llama_index", None)
    with pytest.raises(MissingOptionalPackageError, match="llama_index"):
        LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(), llama_index_llm="x")
    assert caplog.records == []


@pytest.fixture
def nodes():
    return [scored("n1", "lamp", {"k": 1}, 0.9), scored("n2", "desk", {}, None)]


async def test_retrieval_shapes(nodes):
    given = Scripted(nodes)
    retriever = LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(), property_graph_retriever=given)
    chunks = await retriever.retrieve("q", only_need_context=True)
    assert [(c.id, c.content, c.metadata, c.score) for c in chunks] == [
        ("n1", "lamp", {"k": 1}, 0.9), ("n2", "desk", {}, None)
    ]
    assert given.calls == [("q", {})]
    assert await retriever.retrieve("q", return_type=ReturnType.STRINGS) == ["lamp", "desk"]
    for shape, shown in ((ReturnType.DICT, "dict"), (ReturnType.STRING, "string"), (None, "None")):
        with pytest.raises(RetrievalValueError, match=f"^Invalid return type: {shown}\\."):
            await retriever.retrieve("q", {"filters": {"a": 1}}, return_type=shape)
    assert len(given.calls) == 2


async def test_filters_stay_in_the_callers_mapping_and_are_reported(caplog, nodes):
    given = Scripted(nodes)
    retriever = LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(), property_graph_retriever=given)
    params = {"filters": {"a": 1}, "mode": "x"}
    await retriever.retrieve("q", params)
    assert given.calls == [("q", {"mode": "x"})] and params == {"filters": {"a": 1}, "mode": "x"}
    assert [level for level, _ in messages(caplog)] == ["WARNING"]


@pytest.mark.parametrize(
    "given, params, reason",
    [
        (Scripted(error=RuntimeError("graph down")), None, "graph down"),
        (Scripted([SimpleNamespace(id_="x", text="t", score=1.0)]), None, "'types.SimpleNamespace' object has no "
                                                                           "attribute 'node'"),
        (Scripted(), ["not", "a mapping"], "'list' object has no attribute 'keys'"),
    ],
)
async def test_failures_become_an_empty_list(caplog, given, params, reason):
    retriever = LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(), property_graph_retriever=given)
    assert await retriever.retrieve("q", params) == []
    assert messages(caplog) == [("ERROR", f"Failed to retrieve documents: {reason}")]


async def test_cancellation_is_not_absorbed():
    class Slow(Scripted):
        async def aretrieve(self, query, **kwargs):
            await asyncio.sleep(10)

    retriever = LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(), property_graph_retriever=Slow())
    task = asyncio.ensure_future(retriever.retrieve("q"))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def test_a_subclass_replaces_each_construction_step():
    calls = []

    class Traced(LlamaIndexGraphRAGRetriever):
        def _check_and_warn_deprecated_param(self, param_name, *args):
            calls.append(param_name)

        def _setup_property_graph_retriever(self, graph_store, property_graph_retriever=None, **kwargs):
            calls.append("graph")
            return super()._setup_property_graph_retriever(graph_store, property_graph_retriever, **kwargs)

        def _setup_vector_context_retriever(self, **kwargs):
            calls.append("vector")
            return super()._setup_vector_context_retriever(**kwargs)

        def _setup_text_to_cypher_retriever(self, **kwargs):
            calls.append("cypher")
            return super()._setup_text_to_cypher_retriever(cypher_validator=str.strip, **kwargs)

        def _setup_llm_synonym_retriever(self, **kwargs):
            calls.append("synonyms")
            return super()._setup_llm_synonym_retriever(**kwargs)

    retriever = Traced(graph(), llama_index_llm=ScriptedLLM(), embed_model=MockEmbedding(embed_dim=8))
    assert calls == ["llama_index_llm", "embed_model", "graph", "vector", "cypher", "synonyms"]
    assert retriever._property_graph_retriever.sub_retrievers[1].cypher_validator is str.strip


def test_retrieval_leaves_no_objects_behind(nodes):
    from leak_check import growth

    class Answering:  # keeps no record of its calls
        async def aretrieve(self, query, **kwargs):
            return nodes

    logging.disable(logging.CRITICAL)  # the records the test's log capture would keep are no leak
    answering = LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(), property_graph_retriever=Answering())
    failing = LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(), property_graph_retriever=Answering())

    async def rounds(count):
        for _ in range(count):
            await answering.retrieve("q", {"filters": {"a": 1}, "k": 1})
            await answering.retrieve("q", return_type="strings")
            await failing.retrieve("q", ["not", "a mapping"])  # absorbed, with an error record
            with pytest.raises(RetrievalValueError):
                await answering.retrieve("q", return_type="dict")
            clean_cypher_query(FENCED)
            for refused in ("MATCH (n) DETACH DELETE n", "RETURN 1; RETURN 2", None):
                with pytest.raises((RetrievalValueError, TypeError)):
                    clean_cypher_query(refused)

    try:
        blocks, objects, frames = growth(rounds, 300, 3_000)
    finally:
        logging.disable(logging.NOTSET)
    # A leak costs at least one block per round (2,700 more rounds); noise stays well below that.
    assert blocks < 1_500 and objects < 100 and frames == 0
