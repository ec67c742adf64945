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


class WithFallback:
    """`score` from `__getattr__` when the instance has none, as record types with hooks do."""

    def __init__(self, score=None, **fields):
        self.__dict__.update(fields)
        if score is not None:
            self.score = score

    def __getattr__(self, name):
        if name == "score":
            return self.__dict__.get("fallback")
        raise AttributeError(name)


class WithProperty(WithFallback):
    score = property(lambda self: self.__dict__["doubled"] * 2)  # the class's descriptor wins over the dict


class WithGetattribute(WithFallback):
    def __getattribute__(self, name):
        return 0.9 if name == "score" else object.__getattribute__(self, name)


def test_scores_are_read_as_python_reads_them_whatever_the_chunk_class(retriever):
    chunks = [
        Chunk(id="kept", score=0.6),
        WithFallback(0.5),
        WithFallback(fallback=0.7),
        WithFallback(fallback=0.1),
        WithProperty(doubled=0.3),
        WithGetattribute(0.1),
        Chunk(id="dropped", score=0.4),
    ]
    for _ in range(2):  # the second pass reads with what the first learned about each class
        assert retriever._apply_threshold_filter(chunks, 0.5) == [chunks[i] for i in (0, 1, 2, 4, 5)]


def test_a_class_changed_between_calls_is_read_anew(retriever):
    class Record(WithFallback):
        pass

    first, second = Record(0.9), Record(0.1)
    assert retriever._apply_threshold_filter([first, second], 0.5) == [first]
    Record.score = property(lambda self: 1.0)
    assert retriever._apply_threshold_filter([first, second], 0.5) == [first, second]
    del Record.score
    Record.__getattribute__ = lambda self, name: 0.0 if name == "score" else object.__getattribute__(self, name)
    assert retriever._apply_threshold_filter([first, second], 0.5) == []
