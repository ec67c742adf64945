"""VectorRetriever: what reaches the store's vector capability, thresholds, batches, construction checks."""

import asyncio
import gc

import pytest
import scripted_stores
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import eq
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_inference.scripted import HashEMInvoker
from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vorn_retrieval.retriever.retriever import BaseRetriever
from vorn_retrieval.retriever.vector_retriever_v2 import VectorRetriever

scored = scripted_stores.scored
FILTER = eq("lang", "en")


def scripted_store(answers=None):
    return scripted_stores.scripted_store(CapabilityType.VECTOR, answers)


@pytest.mark.parametrize(
    ("arguments", "received"),
    [
        ({"query": "q"}, {"query": "q", "filters": None, "options": None}),
        ({"query": "q", "top_k": 10}, {"query": "q", "filters": None, "options": QueryOptions(limit=10)}),
        ({"query": "q", "top_k": 0}, {"query": "q", "filters": None, "options": QueryOptions(limit=0)}),
        ({"query": None, "query_filter": FILTER}, {"query": None, "filters": FILTER, "options": None}),
        (
            {"query": "q", "threshold": 0.1, "strategy": "mmr", "ef": 4},
            {"query": "q", "filters": None, "options": None, "strategy": "mmr", "ef": 4},
        ),
    ],
)
async def test_the_store_receives_query_filter_options_and_further_options_in_order(arguments, received):
    store = scripted_store()
    await VectorRetriever(store).retrieve(**arguments)
    (call,) = store.vector.calls
    assert list(call.items()) == list(received.items())


async def test_without_a_threshold_the_stores_very_list_comes_back_and_with_one_it_is_filtered():
    answer = scored(0.95, None, 0.8, 0.5)
    retriever = VectorRetriever(scripted_store({"q": answer}))
    assert await retriever.retrieve("q") is answer
    kept = await retriever.retrieve("q", threshold=0.8)
    assert kept == [answer[0], answer[2]]
    assert kept[0] is answer[0] and kept[1] is answer[2]


async def test_a_batch_searches_once_per_query_with_the_same_options_and_filters_each_list():
    store = scripted_store({"a": scored(0.9, 0.4), "b": scored(None, 0.5)})
    results = await VectorRetriever(store).retrieve(["a", "b"], FILTER, top_k=5, threshold=0.5, ef=8)
    assert [[chunk.score for chunk in result] for result in results] == [[0.9], [0.5]]
    assert store.vector.calls == [
        {"query": query, "filters": FILTER, "options": QueryOptions(limit=5), "ef": 8} for query in ("a", "b")
    ]
    assert await VectorRetriever(store).retrieve([]) == []
    assert len(store.vector.calls) == 2


@pytest.mark.parametrize("name", ["options", "filters"])
async def test_an_option_named_like_a_store_argument_fails_before_the_store_is_called(name):
    store = scripted_store()
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{name}'"):
        await VectorRetriever(store).retrieve("q", top_k=3, **{name: None})
    assert store.vector.calls == []


def test_construction_checks_the_store_then_its_vector_capability():
    with pytest.raises(RetrievalTypeError):
        VectorRetriever(object())
    store = InMemoryDataStore(capabilities=[CapabilityType.FULLTEXT, CapabilityType.HYBRID])
    with pytest.raises(RetrievalValueError) as caught:
        VectorRetriever(store)
    assert caught.value.message == (
        f"`data_store` must have vector capability registered. Registered capabilities: "
        f"{store.registered_capabilities}. Use a data store that supports the required capability and retry."
    )
    retriever = VectorRetriever(InMemoryDataStore())
    assert retriever._logger.name == "VectorRetriever"


def test_the_capabilities_are_shown_in_their_own_text_form_whatever_it_holds():
    class Capabilities(list):
        def __str__(self):
            return "<\ud800 none>"  # a lone surrogate: valid Python text without a UTF-8 form

    class Store(InMemoryDataStore):
        registered_capabilities = Capabilities()

    with pytest.raises(RetrievalValueError) as caught:
        VectorRetriever(Store(capabilities=()))
    assert caught.value.message.startswith("`data_store` must have vector capability registered. "
                                           "Registered capabilities: <\ud800 none>. Use a data store")


async def test_similarity_search_over_an_in_memory_store():
    store = InMemoryDataStore(HashEMInvoker())
    await store.add_chunks(
        [
            Chunk(id="pie", content="apple pie recipe", metadata={"lang": "en"}),
            Chunk(id="kuchen", content="apple pie Rezept", metadata={"lang": "de"}),
            Chunk(id="sky", content="blue sky at noon", metadata={"lang": "en"}),
        ]
    )
    retriever = VectorRetriever(store)
    assert [chunk.id for chunk in await retriever.retrieve("apple pie recipe", top_k=2)] == ["pie", "kuchen"]
    filtered = await retriever.retrieve("apple pie", FILTER, threshold=0.5)
    assert [chunk.id for chunk in filtered] == ["pie"]


async def test_python_subclasses_and_mixins_are_honoured():
    log = []

    class Traced(BaseRetriever[list]):
        async def retrieve(self, query=None, query_filter=None, **kwargs):
            log.append(("retrieve", query, kwargs))
            return await super().retrieve(query, query_filter, **kwargs)

    class Custom(VectorRetriever, Traced):
        def _create_query_options(self, top_k):
            return QueryOptions(limit=top_k * 2)

        def _apply_threshold_filter(self, results, threshold):
            return results[:1]

    store = scripted_store({"q": scored(0.1, 0.2)})
    assert await Custom(store).retrieve("q", top_k=2, threshold=0.9) == scored(0.1)
    assert log == [("retrieve", "q", {"top_k": 2, "threshold": 0.9})]
    assert store.vector.calls[0]["options"] == QueryOptions(limit=4)


def test_retrieval_leaves_no_objects_behind():
    from leak_check import growth

    answer = [Chunk(id=str(i), score=i / 10 if i % 3 else None) for i in range(10)]
    retriever = VectorRetriever(scripted_store({"q": answer, "a": answer}))

    async def rounds(count):
        for _ in range(count):
            await retriever.retrieve("q", top_k=5, threshold=0.5, ef=1)
            await retriever.retrieve(["a", "q"], threshold=0.5)
            with pytest.raises(TypeError):
                await retriever.retrieve("q", options=1)
            retriever._apply_threshold_filter(iter(answer), 0.2)
            retriever.data_store.vector.calls.clear()

    blocks, objects, frames = growth(rounds, 500, 5_000)
    # A leak costs at least one block per round (4,500 more rounds); allocator and warning-registry noise
    # stays well below that.
    assert blocks < 2_000 and objects < 100 and frames == 0


class InFlightSearch:
    """A vector capability that keeps every search it has not answered yet."""

    def __init__(self):
        self.in_flight = []

    async def retrieve(self, **kwargs):
        future = asyncio.get_running_loop().create_future()
        self.in_flight.append(future)
        return await future


class PlainRetriever:
    """The same retrieval written as async def."""

    def __init__(self, data_store):
        self.data_store = data_store

    async def retrieve(self, query):
        return await self.data_store.vector.retrieve(query=query)


def in_a_hierarchy(store):
    from vorn_retrieval.retriever.hierarchical_retriever import (
        HierarchicalRetriever, HierarchicalRetrieverConfig, LevelConfig)

    level = LevelConfig(name="only", retriever=VectorRetriever(store), top_k=1, filter_key="parent")
    return HierarchicalRetriever(HierarchicalRetrieverConfig(levels=[level]))


def in_an_ensemble(store):
    from vorn_retrieval.retriever.ensemble_retriever_v2 import EnsembleRetriever

    return EnsembleRetriever([VectorRetriever(store), VectorRetriever(store)])


@pytest.mark.parametrize("retriever_type", [VectorRetriever, in_a_hierarchy, in_an_ensemble, PlainRetriever])
def test_abandoned_retrievals_are_collected_with_their_stores(retriever_type):
    # Mended: the coroutines' frames held the store's searches (and the composites their members' calls)
    # where the collector could not see them, so each abandoned retrieval kept its store alive for good.
    import weakref

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "destroyed but pending" is what is tested
    stores = weakref.WeakSet()
    try:
        for _ in range(5_000):
            store = InMemoryDataStore(capabilities=())
            store.register_capability(CapabilityType.VECTOR, InFlightSearch())
            stores.add(store)
            loop.create_task(retriever_type(store).retrieve("query"))
        del store
        loop.run_until_complete(asyncio.sleep(0))  # every retrieval now waits on its store's search
        gc.collect()
        assert len(stores) == 0
    finally:
        loop.close()


class AwaitableCallable:
    """A plain callable object: no descriptor, so it is found unbound."""

    def __init__(self, log):
        self.log = log

    async def __call__(self, *args, **kwargs):
        self.log.append(("callable", args[:1], kwargs))
        return "from the callable"


def class_entry(log):
    async def retrieve(cls, *args, **kwargs):
        log.append(("classmethod", (cls.__name__,), kwargs))

    return classmethod(retrieve)


@pytest.mark.parametrize(
    ("entry", "expected"),
    [
        pytest.param(lambda log: staticmethod(AwaitableCallable(log)), ("callable", ("q",)), id="a staticmethod"),
        pytest.param(AwaitableCallable, ("callable", ("q",)), id="a non-descriptor"),
        pytest.param(class_entry, ("classmethod", ("Custom",)), id="a classmethod"),
    ],
)
async def test_the_base_retrieve_is_found_and_bound_as_super_finds_it(entry, expected):
    log = []

    class Between(BaseRetriever[list]):
        retrieve = entry(log)

    class Custom(VectorRetriever, Between):
        pass

    await Custom(scripted_store({"q": scored(0.1)})).retrieve("q", top_k=2)
    assert log == [(*expected, {"query_filter": None, "top_k": 2, "threshold": None})]
