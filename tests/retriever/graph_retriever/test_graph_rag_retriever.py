"""The graph retrievers' base class and their vocabulary of result shapes, section headers and separators."""

import enum
import importlib
import inspect
import json
import types
from unittest import mock

import pytest
from vorn_core.schema import Component

from vorn_retrieval.exceptions import RetrievalNotImplementedError
from vorn_retrieval.retriever.graph_retriever.constants import (
    GraphitiRetrieverConfig,
    GraphitiRetrieverSeparators,
    LightRAGRetrievalSection,
    ReturnType,
)
from vorn_retrieval.retriever.graph_retriever.graph_rag_retriever import BaseGraphRAGRetriever
from vorn_retrieval.retriever.retriever import BaseRetriever


def test_vocabulary():
    assert issubclass(ReturnType, enum.StrEnum) and issubclass(LightRAGRetrievalSection, enum.StrEnum)
    assert [(m.name, m.value) for m in ReturnType] == [
        ("CHUNKS", "chunks"), ("STRINGS", "strings"), ("STRING", "string"), ("DICT", "dict")
    ]
    assert ReturnType.DICT == "dict" and str(ReturnType.DICT) == "dict" and f"{ReturnType.CHUNKS}" == "chunks"
    assert [m.value for m in LightRAGRetrievalSection] == [
        "-----Entities(KG)-----", "-----Relationships(KG)-----", "-----Document Chunks(DC)-----"
    ]
    assert GraphitiRetrieverConfig.DEFAULT_NUM_RESULTS == 5
    assert (GraphitiRetrieverSeparators.FACTS, GraphitiRetrieverSeparators.EPISODES) == (
        "-----Facts(KG)-----", "-----Episodes-----"
    )
    assert GraphitiRetrieverSeparators.SECTION == GraphitiRetrieverSeparators.FACT == "\n\n"
    assert GraphitiRetrieverSeparators.EPISODE == "\n\n"
    assert GraphitiRetrieverConfig.__mro__ == (GraphitiRetrieverConfig, object)
    assert ReturnType.__module__ == "vorn_retrieval.retriever.graph_retriever.constants"


def test_base():
    assert issubclass(BaseGraphRAGRetriever, Component) and not issubclass(BaseGraphRAGRetriever, BaseRetriever)
    assert BaseGraphRAGRetriever.__abstractmethods__ == frozenset({"retrieve"})
    assert getattr(BaseGraphRAGRetriever.retrieve, "__vorn_main__", False)
    assert inspect.iscoroutinefunction(BaseGraphRAGRetriever.retrieve)
    assert str(inspect.signature(BaseGraphRAGRetriever.retrieve)) == (
        "(self, query, retrieval_params=None, event_emitter=None, **kwargs)"
    )
    assert "__init__" not in vars(BaseGraphRAGRetriever)
    with pytest.raises(TypeError):
        BaseGraphRAGRetriever()
    with pytest.raises(TypeError):
        type("Incomplete", (BaseGraphRAGRetriever,), {})()


async def test_the_base_retrieve_is_not_implemented():
    class Delegating(BaseGraphRAGRetriever):
        async def retrieve(self, query, retrieval_params=None, event_emitter=None, **kwargs):
            return await super().retrieve(query, retrieval_params, event_emitter, **kwargs)

    with pytest.raises(RetrievalNotImplementedError) as raised:
        await Delegating().retrieve("q", return_type=ReturnType.CHUNKS)
    assert raised.value.message == RetrievalNotImplementedError.default_message


def waiting_graph_retrievals():
    from llama_index.core.graph_stores import SimplePropertyGraphStore
    from vorn_datastore.graph_data_store.graphiti_graph_rag_data_store import GraphitiGraphRAGDataStore
    from vorn_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore

    from vorn_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever import GraphitiGraphRAGRetriever
    from vorn_retrieval.retriever.graph_retriever.light_rag_retriever import LightRAGRetriever
    from vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever import LlamaIndexGraphRAGRetriever

    class LightRAG(BaseLightRAGDataStore):
        def __init__(self, pending):
            self.pending = pending

        async def query(self, *, query, param):
            return await self.pending(query)

    class Graphiti(GraphitiGraphRAGDataStore):
        def __init__(self, pending):
            super().__init__()
            self.pending = pending

        async def query(self, query, **keywords):
            return await self.pending(query)

    def on_episodes(pending):  # the facts come back; the episodes' search waits
        store = GraphitiGraphRAGDataStore()
        store._graphiti.search_ = pending
        return GraphitiGraphRAGRetriever(store, include_episodes=True)

    return [
        lambda pending: LightRAGRetriever(LightRAG(pending)),
        lambda pending: GraphitiGraphRAGRetriever(Graphiti(pending)),
        on_episodes,
        lambda pending: LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(),
                                                    property_graph_retriever=types.SimpleNamespace(aretrieve=pending)),
    ]


@pytest.mark.parametrize("make", waiting_graph_retrievals())
def test_abandoned_retrievals_are_collected_with_their_stores(make):
    from abandoned import assert_abandoned_calls_are_collected

    assert_abandoned_calls_are_collected(lambda pending: make(pending).retrieve("lamp"))


async def light_rag_chunks():
    from vorn_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore

    from vorn_retrieval.retriever.graph_retriever.light_rag_retriever import LightRAGRetriever

    class Answering(BaseLightRAGDataStore):
        async def query(self, *, query, param):
            return f"{LightRAGRetrievalSection.DOCUMENT_CHUNKS}\n{json.dumps([{'id': 'c1', 'content': 'lamp'}])}"

    return await LightRAGRetriever(Answering()).retrieve("lamp")


async def graphiti_chunks():
    from vorn_datastore.graph_data_store.graphiti_graph_rag_data_store import Fact, GraphitiGraphRAGDataStore

    from vorn_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever import GraphitiGraphRAGRetriever

    facts = [Fact(uuid="f1", name="LIT", fact="lamp fact", source_node_uuid="s", target_node_uuid="t")]
    return await GraphitiGraphRAGRetriever(GraphitiGraphRAGDataStore(facts)).retrieve("lamp")


async def llama_index_chunks():
    from llama_index.core.graph_stores import SimplePropertyGraphStore

    from vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever import LlamaIndexGraphRAGRetriever

    async def aretrieve(query):
        return [types.SimpleNamespace(id_="n1", text="lamp", node=types.SimpleNamespace(metadata={}), score=0.5)]

    given = types.SimpleNamespace(aretrieve=aretrieve)
    return await LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(), property_graph_retriever=given).retrieve("q")


@pytest.mark.parametrize(
    "module_name, name, run",
    [
        ("light_rag_retriever", "json_repair", light_rag_chunks),
        ("light_rag_retriever", "Chunk", light_rag_chunks),
        ("light_rag_retriever", "check_optional_packages", light_rag_chunks),
        ("light_rag_retriever", "LoggerManager", light_rag_chunks),
        ("graphiti_graph_rag_retriever", "Chunk", graphiti_chunks),
        ("graphiti_graph_rag_retriever", "check_optional_packages", graphiti_chunks),
        ("llama_index_graph_rag_retriever", "Chunk", llama_index_chunks),
        ("llama_index_graph_rag_retriever", "check_optional_packages", llama_index_chunks),
    ],
)
async def test_a_name_patched_in_a_retriever_module_serves_until_the_patch_ends(module_name, name, run):
    target = f"vorn_retrieval.retriever.graph_retriever.{module_name}"
    module = importlib.import_module(target)
    original = vars(module)[name]
    with mock.patch(f"{target}.{name}", wraps=original) as patched:
        answered = await run()
    used = len(patched.mock_calls)
    assert used and answered and vars(module)[name] is original
    assert await run() == answered and len(patched.mock_calls) == used
