"""DatastoreChunkRetriever: the store check, query options from top_k, the score threshold."""

from types import SimpleNamespace

import pytest
from pydantic import ValidationError

from vorn_core.schema import Chunk
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.base import BaseDataStore
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_retrieval.exceptions import RetrievalTypeError
from vorn_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever
from vorn_retrieval.retriever.retriever import BaseRetriever


@pytest.fixture
def retriever():
    return DatastoreChunkRetriever(InMemoryDataStore())


def scored(*scores):
    return [Chunk(id=str(i), score=score) for i, score in enumerate(scores)]


def test_it_keeps_the_store_and_names_its_logger_after_the_concrete_class():
    store = InMemoryDataStore()

    class Mine(DatastoreChunkRetriever):
        pass

    retriever = Mine(store)
    assert retriever.data_store is store
    assert retriever._logger.name == "Mine"
    assert isinstance(retriever, BaseRetriever)


def test_the_logger_exists_before_the_store_is_checked():
    retriever = DatastoreChunkRetriever.__new__(DatastoreChunkRetriever)
    with pytest.raises(RetrievalTypeError):
        retriever.__init__(None)
    assert vars(retriever)["_logger"].name == "DatastoreChunkRetriever"


@pytest.mark.parametrize(
    "store", [None, SimpleNamespace(registered_capabilities=[], vector=None), BaseDataStore]
)
def test_anything_but_a_data_store_is_refused(store):
    with pytest.raises(RetrievalTypeError) as caught:
        DatastoreChunkRetriever(store)
    assert caught.value.message == "The data store is invalid. Pass a valid data store and retry."


@pytest.mark.parametrize("top_k", [10, 1, 0, -3])
def test_any_whole_top_k_becomes_a_limit(retriever, top_k):
    options = retriever._create_query_options(top_k)
    assert isinstance(options, QueryOptions)
    assert options.limit == top_k
    assert options is not retriever._create_query_options(top_k)


def test_an_absent_top_k_leaves_the_count_to_the_store_and_a_refused_one_fails(retriever):
    assert retriever._create_query_options(None) is None
    with pytest.raises(ValidationError):
        retriever._create_query_options("many")


def test_without_a_threshold_the_very_list_comes_back(retriever):
    results = scored(None, 0.1)
    assert retriever._apply_threshold_filter(results, None) is results


@pytest.mark.parametrize(
    ("scores", "threshold", "kept"),
    [
        ((0.7, None, 0.5, 0.2), 0.5, [0, 2]),  # equal to the threshold stays
        ((None, 0.0, 0.3, -0.1), 0, [1, 2]),  # unscored chunks always go
        ((None, -2.0), -5, [1]),
        ((0.9, 0.95), 1, []),
    ],
)
def test_a_threshold_keeps_scored_chunks_at_or_above_it_in_order(retriever, scores, threshold, kept):
    results = scored(*scores)
    filtered = retriever._apply_threshold_filter(results, threshold)
    assert filtered == [results[i] for i in kept]
    assert all(a is results[i] for a, i in zip(filtered, kept, strict=True))


def test_a_threshold_always_gives_a_new_list_and_catches_nothing(retriever):
    empty = []
    assert retriever._apply_threshold_filter(empty, 0.5) == []
    assert retriever._apply_threshold_filter(empty, 0.5) is not empty
    with pytest.raises(TypeError):
        retriever._apply_threshold_filter(scored(0.5), "high")
