"""FulltextRetriever: the store's arguments (caller's options win, no query entry without a query), no threshold."""

import pytest
import scripted_stores
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import eq, in_
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vorn_retrieval.retriever.fulltext_retriever import FulltextRetriever

FILTER = eq("lang", "en")
LIMIT_3 = QueryOptions(limit=3)


def scripted_store(answers=None):
    return scripted_stores.scripted_store(CapabilityType.FULLTEXT, answers)


@pytest.mark.parametrize(
    ("arguments", "received"),
    [
        ({"query": "q"}, {"filters": None, "options": None, "query": "q"}),
        ({"query_filter": FILTER}, {"filters": FILTER, "options": None}),  # filter-only: no "query" at all
        ({"query": ""}, {"filters": None, "options": None, "query": ""}),
        ({"query": "q", "top_k": 0}, {"filters": None, "options": QueryOptions(limit=0), "query": "q"}),
        (
            {"query": "q", "query_filter": FILTER, "top_k": 9, "filters": "theirs", "options": LIMIT_3},
            {"filters": "theirs", "options": LIMIT_3, "query": "q"},
        ),
        (
            {"query": "q", "threshold": 0.5, "strategy": "bm25", "k1": 1.2},
            {"filters": None, "options": None, "threshold": 0.5, "strategy": "bm25", "k1": 1.2, "query": "q"},
        ),
    ],
)
async def test_the_store_arguments(arguments, received):
    store = scripted_store()
    await FulltextRetriever(store).retrieve(**arguments)
    (call,) = store.fulltext.calls
    assert list(call.items()) == list(received.items())


async def test_the_stores_list_comes_back_as_it_is_even_with_a_threshold_option():
    answer = [Chunk(id="a", score=None), Chunk(id="b", score=0.1)]
    retriever = FulltextRetriever(scripted_store({"q": answer}))
    assert await retriever.retrieve("q") is answer
    assert await retriever.retrieve("q", threshold=0.9) is answer


async def test_a_batch_searches_once_per_query_with_the_same_filter_and_limit():
    store = scripted_store({"a": [Chunk(id="a")], "b": [Chunk(id="b")]})
    results = await FulltextRetriever(store).retrieve(["a", "b"], FILTER, top_k=3)
    assert [[chunk.id for chunk in result] for result in results] == [["a"], ["b"]]
    assert store.fulltext.calls == [{"filters": FILTER, "options": LIMIT_3, "query": q} for q in ("a", "b")]


def test_construction_checks_the_store_then_its_fulltext_capability():
    with pytest.raises(RetrievalTypeError):
        FulltextRetriever("store")
    store = InMemoryDataStore(capabilities=[CapabilityType.VECTOR])
    with pytest.raises(RetrievalValueError) as caught:
        FulltextRetriever(store)
    assert caught.value.message == (
        "`data_store` must have fulltext capability registered. Registered capabilities: "
        "[<CapabilityType.VECTOR: 'vector'>]. Use a data store that supports the required capability and retry."
    )


async def test_keyword_search_and_filter_only_fetch_over_an_in_memory_store():
    store = InMemoryDataStore()
    await store.add_chunks(
        [
            Chunk(id="pie", content="apple pie recipe", metadata={"lang": "en"}),
            Chunk(id="sky", content="blue sky", metadata={"lang": "en"}),
            Chunk(id="kuchen", content="Apfelkuchen", metadata={"lang": "de"}),
        ]
    )
    retriever = FulltextRetriever(store)
    assert [chunk.id for chunk in await retriever.retrieve("apple recipe")] == ["pie"]
    fetched = await retriever.retrieve(query_filter=in_("_id", ["kuchen", "sky"]))
    assert sorted(chunk.id for chunk in fetched) == ["kuchen", "sky"]
