"""The graph retrievers' base class and their vocabulary of result shapes, section headers and separators."""

import enum
import inspect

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
