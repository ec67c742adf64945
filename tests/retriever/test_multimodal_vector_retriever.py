"""MultimodalVectorRetriever: the multimodal store check, its own dispatch, embedding then vector search."""

import pytest

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import eq
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_inference.schema.attachment import AttachmentType
from vorn_inference.scripted import HashEMInvoker, MultimodalHashEMInvoker
from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.retriever.multimodal_vector_retriever import NOT_MULTIMODAL_ERROR, MultimodalVectorRetriever
from vorn_retrieval.retriever.vector_retriever_v2 import VectorRetriever

FILTER = eq("lang", "en")


class CountingInvoker(MultimodalHashEMInvoker):
    """Deterministic multimodal embeddings, recording what each `invoke` receives."""

    def __init__(self):
        super().__init__()
        self.received = []

    async def invoke(self, content):
        self.received.append(content)
        return await super().invoke(content)


class TextOnlyInvoker:
    """An invoker with no `_supported_attachments` at all."""

    async def invoke(self, content):
        return [1.0]


@pytest.fixture
async def store():
    store = InMemoryDataStore(CountingInvoker())
    await store.add_chunks(
        [
            Chunk(id="pie", content="apple pie", metadata={"lang": "en"}),
            Chunk(id="sky", content="blue sky", metadata={"lang": "en"}),
            Chunk(id="kuchen", content="Apfelkuchen", metadata={"lang": "de"}),
        ]
    )
    store.em_invoker.received.clear()
    return store


def searches(store):
    return [keywords for capability, method, keywords in store.calls if method == "retrieve_by_vector"]


@pytest.mark.parametrize(
    "make_store",
    [
        lambda: InMemoryDataStore(HashEMInvoker()),  # declares an empty set
        lambda: InMemoryDataStore(),  # no invoker
        lambda: InMemoryDataStore(TextOnlyInvoker()),
    ],
)
def test_a_store_whose_invoker_embeds_no_attachments_is_refused(make_store):
    with pytest.raises(RetrievalValueError) as caught:
        MultimodalVectorRetriever(make_store())
    assert caught.value.message == NOT_MULTIMODAL_ERROR == (
        "The data store is not multimodal. Use a multimodal data store and retry."
    )


def test_store_checks_in_order_and_the_classs_own_check():
    class OneKind(TextOnlyInvoker):
        _supported_attachments = {AttachmentType.IMAGE}

    assert MultimodalVectorRetriever(InMemoryDataStore(OneKind())).data_store is not None
    fulltext_only = InMemoryDataStore(MultimodalHashEMInvoker(), capabilities=[CapabilityType.FULLTEXT])
    with pytest.raises(RetrievalValueError, match="`data_store` must have vector capability registered"):
        MultimodalVectorRetriever(fulltext_only)
    with pytest.raises(RetrievalValueError, match=NOT_MULTIMODAL_ERROR):
        MultimodalVectorRetriever._validate_store(fulltext_only)

    class Lenient(MultimodalVectorRetriever):
        @staticmethod
        def _validate_store(data_store):
            return None

    with pytest.raises(RetrievalValueError, match=NOT_MULTIMODAL_ERROR):
        Lenient(InMemoryDataStore(HashEMInvoker()))


@pytest.mark.parametrize(
    ("query", "embedded", "answer_ids"),
    [
        ("apple pie", ["apple pie"], ["pie"]),
        (("blue", "sky"), [("blue", "sky")], ["sky"]),  # a tuple is one content, embedded whole
        (["apple pie", "blue sky"], ["apple pie", "blue sky"], [["pie"], ["sky"]]),  # one embedding per query
        ([], [], []),
    ],
)
async def test_each_query_is_embedded_on_its_own_then_searched_by_vector(store, query, embedded, answer_ids):
    result = await MultimodalVectorRetriever(store).retrieve(query, FILTER, top_k=1, ef=8)
    ids = [[c.id for c in inner] for inner in result] if isinstance(query, list) else [c.id for c in result]
    assert ids == answer_ids
    assert store.em_invoker.received == embedded
    expected_vectors = [HashEMInvoker().embed(content) for content in embedded]
    assert searches(store) == [
        {"vector": vector, "filters": FILTER, "options": QueryOptions(limit=1), "ef": 8} for vector in expected_vectors
    ]
    assert [method for _, method, _ in store.calls] == ["retrieve_by_vector"] * len(embedded)


async def test_limit_and_threshold(store):
    retriever = MultimodalVectorRetriever(store)
    assert await retriever.retrieve("apple pie", top_k=0) == []
    assert searches(store)[0]["options"] == QueryOptions(limit=0)
    everything = await retriever.retrieve("apple pie")
    assert searches(store)[1]["options"] is None and searches(store)[1]["filters"] is None
    assert [c.id for c in everything][0] == "pie" and len(everything) == 3
    assert [c.id for c in await retriever.retrieve("apple pie", threshold=0.9)] == ["pie"]


async def test_an_absent_query_reaches_the_invoker(store):
    with pytest.raises(TypeError, match="Cannot embed a value of type NoneType"):
        await MultimodalVectorRetriever(store).retrieve(None)
    assert store.em_invoker.received == [None]


async def test_options_named_like_the_stores_arguments_are_refused(store):
    retriever = MultimodalVectorRetriever(store)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'options'"):
        await retriever.retrieve("apple pie", options=None)
    assert store.em_invoker.received == ["apple pie"] and searches(store) == []  # embedded, never searched
    with pytest.raises(TypeError, match="multiple values for keyword argument 'queries'"):
        await retriever.retrieve(["apple pie"], queries=[])
    assert store.em_invoker.received == ["apple pie"]


async def test_it_dispatches_itself_without_the_base_entry(store, monkeypatch):
    async def refuse(self, *args, **kwargs):
        raise AssertionError("the vector retriever's entry was used")

    monkeypatch.setattr(VectorRetriever, "retrieve", refuse)
    assert [c.id for c in await MultimodalVectorRetriever(store).retrieve("apple pie", top_k=1)] == ["pie"]


class WaitingInvoker(MultimodalHashEMInvoker):
    """Embeds only once `pending` answers."""

    def __init__(self, pending):
        super().__init__()
        self.pending = pending

    async def invoke(self, content):
        return await self.pending(content)


@pytest.mark.parametrize("waits_on", ["embedding", "search"])
def test_abandoned_retrievals_are_collected_with_their_stores(waits_on):
    from abandoned import assert_abandoned_calls_are_collected

    def start(pending):
        if waits_on == "embedding":
            return MultimodalVectorRetriever(InMemoryDataStore(WaitingInvoker(pending))).retrieve("q")
        store = InMemoryDataStore(MultimodalHashEMInvoker())
        store.vector.retrieve_by_vector = pending
        return MultimodalVectorRetriever(store).retrieve("q")

    assert_abandoned_calls_are_collected(start)
