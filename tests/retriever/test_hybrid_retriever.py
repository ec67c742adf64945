"""HybridRetriever: searches through the hybrid capability; otherwise the vector retriever's rules."""

import pytest
import scripted_stores
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import eq
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_inference.scripted import HashEMInvoker
from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vorn_retrieval.retriever.hybrid_retriever import HybridRetriever

scored = scripted_stores.scored
FILTER = eq("lang", "en")


def scripted_store(answers=None):
    also = [CapabilityType.VECTOR, CapabilityType.FULLTEXT]
    return scripted_stores.scripted_store(CapabilityType.HYBRID, answers, also=also)


async def test_the_hybrid_capability_receives_the_query_filter_limit_and_further_options():
    store = scripted_store()
    retriever = HybridRetriever(store)
    await retriever.retrieve("q", FILTER, top_k=10, alpha=0.3)
    await retriever.retrieve(None, top_k=0)  # an absent query is passed on, not refused
    assert [list(call.items()) for call in store.hybrid.calls] == [
        [("query", "q"), ("filters", FILTER), ("options", QueryOptions(limit=10)), ("alpha", 0.3)],
        [("query", None), ("filters", None), ("options", QueryOptions(limit=0))],
    ]
    assert store.calls == []  # neither the vector nor the full-text capability was asked


async def test_thresholds_and_batches_filter_each_list_and_keep_the_store_list_without_one():
    answer = scored(0.9, None, 0.8)
    store = scripted_store({"a": answer, "b": scored(0.4, 0.6)})
    retriever = HybridRetriever(store)
    assert await retriever.retrieve("a") is answer
    results = await retriever.retrieve(["a", "b"], top_k=5, threshold=0.8)
    assert results == [[answer[0], answer[2]], []]
    assert [call["options"] for call in store.hybrid.calls[1:]] == [QueryOptions(limit=5)] * 2
    assert await retriever.retrieve([]) == []
    assert len(store.hybrid.calls) == 3


@pytest.mark.parametrize("name", ["options", "filters"])
async def test_an_option_named_like_a_store_argument_fails_before_the_store_is_called(name):
    store = scripted_store()
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{name}'"):
        await HybridRetriever(store).retrieve(["q"], **{name: None})
    assert store.hybrid.calls == []


async def test_the_single_query_step_requires_a_query():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'query'"):
        await HybridRetriever(scripted_store())._retrieve_single()


def test_construction_checks_the_store_then_its_hybrid_capability():
    with pytest.raises(RetrievalTypeError):
        HybridRetriever(None)
    store = InMemoryDataStore(capabilities=[CapabilityType.FULLTEXT])
    with pytest.raises(RetrievalValueError) as caught:
        HybridRetriever(store)
    assert caught.value.message == (
        "`data_store` must have hybrid capability registered. Registered capabilities: "
        "[<CapabilityType.FULLTEXT: 'fulltext'>]. Use a data store that supports the required capability and retry."
    )


async def test_hybrid_search_over_an_in_memory_store():
    store = InMemoryDataStore(HashEMInvoker())
    await store.add_chunks(
        [
            Chunk(id="pie", content="apple pie recipe", metadata={"lang": "en"}),
            Chunk(id="sky", content="blue sky at noon", metadata={"lang": "en"}),
            Chunk(id="kuchen", content="apple Kuchen", metadata={"lang": "de"}),
        ]
    )
    results = await HybridRetriever(store).retrieve("apple pie", FILTER, top_k=1)
    assert [chunk.id for chunk in results] == ["pie"]
