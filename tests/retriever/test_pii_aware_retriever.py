"""PIIAwareRetriever: anonymized queries, the entity-filtered and plain searches, fusion, restored chunks."""

import asyncio
import logging
import typing

import pytest
import scripted_stores
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import and_, any_, eq
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_inference.scripted import HashEMInvoker
from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vorn_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever
from vorn_retrieval.retriever import pii_aware_retriever
from vorn_retrieval.retriever.pii_aware_retriever import PII_DEFAULT_TOP_K, PIIAwareRetriever
from vorn_retrieval.retriever.pii_aware_utils import DEFAULT_WEIGHTS
from vorn_retrieval.retriever.pii_resolver import AnonymizationResult, MetadataPIIResolver
from vorn_retrieval.retriever.pii_resolver.base import BasePIIResolver

LOGGER = "PIIAwareRetriever"
FILTER = eq("lang", "en")
MALFORMED = "Malformed pii_map detected during de-anonymization; returning chunk unchanged."


def recording_store(answers=None):
    return scripted_stores.scripted_store(CapabilityType.VECTOR, answers)


class FilterAnswers(scripted_stores.RecordingCapability):
    """Answers the entity-filtered search (a filter with an entity clause) and the plain one apart."""

    def __init__(self, filtered, plain):
        super().__init__()
        self.filtered, self.plain = filtered, plain

    async def retrieve(self, **kwargs):
        self.calls.append(kwargs)
        entity_search = "metadata.entities" in repr(kwargs["filters"])
        return list(self.filtered if entity_search else self.plain)


def two_list_store(filtered, plain):
    store = InMemoryDataStore(capabilities=())
    store.register_capability(CapabilityType.VECTOR, FilterAnswers(filtered, plain))
    return store


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


def logged(records, name=LOGGER):
    """(level, message, structured fields in the order the record got them) of the retriever's records."""
    fields = {"top_k", "is_masked", "has_pii_map", "retrieved_count", "pii_entities_detected", "chunk_id",
              "error_type", "error"}
    return [
        (r.levelname, r.getMessage(), [(key, value) for key, value in vars(r).items() if key in fields])
        for r in records.records
        if r.name == name
    ]


# --- construction ------------------------------------------------------------------------------------


def test_the_module_defines_its_type_variable():
    variable = pii_aware_retriever.T
    assert isinstance(variable, typing.TypeVar) and variable.__name__ == "T"
    assert variable.__module__ == pii_aware_retriever.__name__
    assert (variable.__bound__, variable.__constraints__) == (None, ())


def test_construction_keeps_the_settings_and_copies_the_default_weights(records):
    store, resolver = InMemoryDataStore(), MetadataPIIResolver()
    retriever = PIIAwareRetriever(store, resolver)
    assert isinstance(retriever, DatastoreChunkRetriever)
    assert (retriever.data_store, retriever.pii_resolver) == (store, resolver)
    assert retriever.weights == [0.2, 0.8] and retriever.weights is not DEFAULT_WEIGHTS
    assert (retriever.rank_constant, retriever.min_candidate, retriever.metadata_entities_field) == (
        60, 1, "metadata.entities")
    assert retriever._logger.name == LOGGER and records.records == []
    custom = PIIAwareRetriever(store, resolver, [3, 1], 10, 4, "")
    assert (custom.weights, custom.rank_constant, custom.min_candidate, custom.metadata_entities_field) == (
        [0.75, 0.25], 10, 4, "")
    assert logged(records) == [
        ("WARNING", "Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0.", []),
    ]


class LookAlike:
    async def process_query(self, query, pii_map, is_masked=False): ...
    async def deanonymize_chunk(self, chunk): ...


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((object(), LookAlike()), RetrievalTypeError, "The data store is invalid. Pass a valid data store and retry."),
        ((InMemoryDataStore(capabilities=[CapabilityType.FULLTEXT]), LookAlike()), RetrievalValueError,
         "`data_store` must have vector capability registered. Registered capabilities: "
         "[<CapabilityType.FULLTEXT: 'fulltext'>]. Use a data store that supports the required capability and retry."),
        ((InMemoryDataStore(), LookAlike()), RetrievalValueError,
         "The PII resolver is invalid. Pass a valid PII resolver and retry."),
        ((InMemoryDataStore(), MetadataPIIResolver(), []), RetrievalValueError,
         "`weights` must have exactly 2 elements for [filtered, semantic] results. Pass exactly 2 weights and retry."),
        ((InMemoryDataStore(), MetadataPIIResolver(), [float("nan"), 1.0]), RetrievalValueError,
         "All `weights` must be positive numbers. Replace non-positive weights and retry."),
        ((InMemoryDataStore(), MetadataPIIResolver(), None, 0, 0), RetrievalValueError,
         "`rank_constant` must be a positive integer. Pass an integer greater than zero and retry."),
        ((InMemoryDataStore(), MetadataPIIResolver(), None, 60, 1.0), RetrievalValueError,
         "`min_candidate` must be a positive integer. Pass an integer greater than zero and retry."),
    ],
)
def test_construction_reports_the_first_failing_check(arguments, error, message):
    with pytest.raises(error) as caught:
        PIIAwareRetriever(*arguments)
    assert caught.value.message == message


# --- a real store ------------------------------------------------------------------------------------

ORDERS = [
    Chunk(id="ann-1", content="<PERSON_1> ordered a red bicycle", metadata={
        "entities": ["Ann Lee"], "pii_map": {"<PERSON_1>": "Ann Lee"}}),
    Chunk(id="ann-2", content="<PERSON_1> returned the bicycle to <CITY_1>", metadata={
        "entities": ["Ann Lee", "Oslo"], "pii_map": {"<PERSON_1>": "Ann Lee", "<CITY_1>": "Oslo"}}),
    Chunk(id="bob-1", content="<PERSON_1> ordered a bicycle bell", metadata={
        "entities": ["Bob Stone"], "pii_map": {"<PERSON_1>": "Bob Stone"}}),
    Chunk(id="shop", content="every bicycle ordered ships in two days", metadata={}),
]
SECRETS = ["Ann Lee", "Oslo", "Bob Stone", "bicycle"]


@pytest.fixture
async def store():
    store = InMemoryDataStore(HashEMInvoker())
    await store.add_chunks(ORDERS)
    return store


async def test_a_query_with_personal_data_searches_anonymized_and_returns_restored_chunks(store, records):
    retriever = PIIAwareRetriever(store, MetadataPIIResolver())
    results = await retriever.retrieve("what bicycle did Ann Lee order", top_k=3, pii_map={"Ann Lee": "<PERSON_1>"})

    searches = [call for _, _, call in store.calls]
    assert [call["query"] for call in searches] == ["what bicycle did <PERSON_1> order"] * 2
    assert [call["filters"] for call in searches] == [any_("metadata.entities", ["Ann Lee"]), None]
    assert [call["options"] for call in searches] == [QueryOptions(limit=2)] * 2
    assert len(results) == 3 and {"ann-1", "ann-2"} <= {chunk.id for chunk in results}
    by_id = {chunk.id: chunk for chunk in results}
    assert by_id["ann-2"].content == "Ann Lee returned the bicycle to Oslo"
    assert all(chunk.score is not None for chunk in results)

    assert logged(records) == [
        ("INFO", "Starting PII-aware retrieval", [("top_k", 3), ("is_masked", False), ("has_pii_map", True)]),
        ("INFO", "Completed PII-aware retrieval (hybrid)",
         [("retrieved_count", 3), ("pii_entities_detected", 1), ("is_masked", False)]),
    ]
    for record in records.records:
        text = f"{record.getMessage()} {record.__dict__}"
        assert not any(secret in text for secret in SECRETS), text


async def test_restored_chunks_keep_their_store_scores_for_the_threshold(store):
    retriever = PIIAwareRetriever(store, MetadataPIIResolver())
    pii_map = {"Ann Lee": "<PERSON_1>"}
    plain = await retriever.retrieve("bicycle <PERSON_1>", top_k=4, pii_map=pii_map, is_masked=True)
    threshold = sorted(chunk.score for chunk in plain)[1]
    kept = await retriever.retrieve("bicycle <PERSON_1>", top_k=4, threshold=threshold, pii_map=pii_map, is_masked=True)
    assert [chunk.id for chunk in kept] == [chunk.id for chunk in plain if chunk.score >= threshold]
    assert all(chunk.content.count("Ann Lee") or "<" not in chunk.content for chunk in kept)


async def test_without_entities_one_plain_search_runs_with_the_callers_filter_and_limit(records):
    store = recording_store({"q": scripted_stores.scored(0.9, 0.4)})
    retriever = PIIAwareRetriever(store, MetadataPIIResolver())
    assert [c.id for c in await retriever.retrieve("q", FILTER, top_k=0, threshold=0.5, lang="en")] == ["0"]
    await retriever.retrieve(None)
    assert store.vector.calls == [
        {"query": "q", "filters": FILTER, "options": QueryOptions(limit=0), "lang": "en"},
        {"query": "", "filters": None, "options": None},
    ]
    assert logged(records)[:2] == [
        ("INFO", "Starting PII-aware retrieval", [("top_k", 0), ("is_masked", False), ("has_pii_map", False)]),
        ("INFO", "Completed PII-aware retrieval (semantic-only)",
         [("retrieved_count", 1), ("pii_entities_detected", 0), ("is_masked", False)]),
    ]


@pytest.mark.parametrize(
    "top_k, min_candidate, per_search, returned",
    [(10, 1, 5, 10), (7, 1, 4, 7), (1, 1, 1, 1), (3, 1, 2, 3), (None, 1, 5, 10), (0, 1, 5, 0), (10, 20, 20, 10)],
)
async def test_each_fused_search_asks_for_half_of_top_k_and_the_fused_list_is_cut(
    top_k, min_candidate, per_search, returned
):
    many = [Chunk(id=f"f{i}", score=1.0) for i in range(40)], [Chunk(id=f"p{i}", score=1.0) for i in range(40)]
    store = two_list_store(*many)
    retriever = PIIAwareRetriever(store, MetadataPIIResolver(), min_candidate=min_candidate)
    results = await retriever.retrieve("q", top_k=top_k, pii_map={"Ann": "<P_1>"})
    assert [call["options"] for call in store.vector.calls] == [QueryOptions(limit=per_search)] * 2
    # The scripted store ignores the limit, so the cut alone bounds the result; without top_k nothing is cut.
    assert len(results) == (80 if top_k is None else returned)
    assert PII_DEFAULT_TOP_K == 10


async def test_the_entity_filter_joins_the_callers_filter():
    store = two_list_store([], [])
    retriever = PIIAwareRetriever(store, MetadataPIIResolver(), metadata_entities_field="metadata.people")
    await retriever.retrieve("Ann", FILTER, pii_map={"Ann": "<P_1>", "Bob": "<P_2>"})
    entity = any_("metadata.people", ["Ann", "Bob"])
    assert [call["filters"] for call in store.vector.calls] == [and_(FILTER, entity), FILTER]
    assert retriever._merge_entity_filter(None, entity) is entity


async def test_fusion_keeps_the_entity_filtered_object_and_every_store_score():
    a, b, c = Chunk(id="a", score=0.1), Chunk(id="b", score=0.2), Chunk(id="c", score=0.3)
    retriever = PIIAwareRetriever(two_list_store([a, b], [Chunk(id="b", score=0.9), c]), MetadataPIIResolver())
    results = await retriever.retrieve("q", pii_map={"x": "<X>"})
    assert [chunk.id for chunk in results] == ["b", "c", "a"] and results[0] is b
    assert [chunk.score for chunk in results] == [0.2, 0.3, 0.1]
    assert retriever.weighted_reciprocal_rank([[a, b], [b, c]]) == [b, c, a]
    with pytest.raises(RetrievalValueError, match=r"Number of rank lists \(1\) must equal number of weights \(2\)"):
        retriever.weighted_reciprocal_rank([[a]])


async def test_the_threshold_runs_after_the_cut_on_store_scores():
    fused = [Chunk(id=str(i), score=s) for i, s in enumerate([0.9, None, 0.7, 0.85, 0.95])]
    retriever = PIIAwareRetriever(two_list_store(fused, []), MetadataPIIResolver(), weights=[0.5, 0.5])
    results = await retriever.retrieve("q", top_k=4, threshold=0.8, pii_map={"x": "<X>"})
    assert [chunk.id for chunk in results] == ["0", "3"]


class Resolver(MetadataPIIResolver):
    """Fails to restore chunks whose id starts with "bad"."""

    def __init__(self):
        super().__init__()
        self.restored = []

    async def deanonymize_chunk(self, chunk):
        self.restored.append(chunk.id)
        if chunk.id.startswith("bad"):
            raise KeyError("<P_1>")
        return await super().deanonymize_chunk(chunk)


async def test_a_chunk_that_cannot_be_restored_comes_back_unchanged_with_a_warning(records):
    token = {"pii_map": {"<P_1>": "Ann"}}
    chunks = [Chunk(id="ok-1", content="<P_1>", metadata=token), Chunk(id="bad", content="<P_1>", metadata=token),
              Chunk(id="ok-2", content="<P_1>!", metadata=token)]
    retriever = PIIAwareRetriever(recording_store({"q": chunks}), Resolver())
    results = await retriever.retrieve("q")
    assert [chunk.content for chunk in results] == ["Ann", "<P_1>", "Ann!"] and results[1] is chunks[1]
    assert logged(records)[1] == (
        "WARNING", MALFORMED, [("chunk_id", "bad"), ("error_type", "KeyError"), ("error", "'<P_1>'")])
    assert await retriever._deanonymize_chunks([]) == [] and retriever.pii_resolver.restored == ["ok-1", "bad", "ok-2"]


async def test_cancellation_of_a_restoration_is_not_absorbed(records):
    class Cancelling(Resolver):
        async def deanonymize_chunk(self, chunk):
            raise asyncio.CancelledError

    retriever = PIIAwareRetriever(recording_store({"q": [Chunk(id="c")]}), Cancelling())
    with pytest.raises(asyncio.CancelledError):
        await retriever.retrieve("q")
    assert [message for _, message, _ in logged(records)] == ["Starting PII-aware retrieval"]


async def test_a_failing_search_fails_the_query_without_a_completion_record(records):
    class Failing(FilterAnswers):
        async def retrieve(self, **kwargs):
            if kwargs["filters"] is not None:
                raise RuntimeError("store down")
            return await super().retrieve(**kwargs)

    store = InMemoryDataStore(capabilities=())
    store.register_capability(CapabilityType.VECTOR, Failing([], [Chunk(id="c")]))
    with pytest.raises(RuntimeError, match="store down"):
        await PIIAwareRetriever(store, MetadataPIIResolver()).retrieve("q", pii_map={"x": "<X>"})
    assert [message for _, message, _ in logged(records)] == ["Starting PII-aware retrieval"]


@pytest.mark.parametrize("name", ["filters", "options", "anonymized_query", "pii_entities"])
async def test_an_option_named_like_an_argument_the_step_passes_fails_before_any_search(name):
    store = two_list_store([], [])
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{name}'"):
        await PIIAwareRetriever(store, MetadataPIIResolver()).retrieve("q", pii_map={"x": "<X>"}, **{name: 1})
    assert store.vector.calls == []


async def test_a_batch_shares_the_entity_map_and_keeps_query_order():
    resolver = MetadataPIIResolver()
    store = recording_store({"<P_1> a": [Chunk(id="a")], "b <P_1>": [Chunk(id="b")]})
    retriever = PIIAwareRetriever(store, resolver)
    results = await retriever.retrieve(["Ann a", "b Ann"], pii_map={"Ann": "<P_1>"})
    assert [[c.id for c in result] for result in results] == [["a"], ["b"]]
    assert sorted(call["query"] for call in store.vector.calls) == ["<P_1> a", "<P_1> a", "b <P_1>", "b <P_1>"]
    assert await retriever.retrieve([], pii_map={"Ann": "<P_1>"}) == []


async def test_subclasses_override_the_protected_steps():
    class Tagged(PIIAwareRetriever):
        async def _resolve_pii(self, query, pii_map, is_masked):
            return f"[{query}]", ["Ann"]

        def _create_entity_filter(self, pii_entities):
            return eq("tag", pii_entities[0])

        async def _deanonymize_chunks(self, chunks):
            return [chunk.model_copy(update={"content": "restored"}) for chunk in chunks]

    store = two_list_store([], [Chunk(id="x")])
    results = await Tagged(store, MetadataPIIResolver()).retrieve("q")
    assert [call["query"] for call in store.vector.calls] == ["[q]"] * 2
    assert store.vector.calls[0]["filters"] == eq("tag", "Ann")
    assert [chunk.content for chunk in results] == ["restored"]


async def test_any_resolver_subclass_serves_and_its_entities_pick_the_path():
    class Reporting(BasePIIResolver):
        async def process_query(self, query, pii_map, is_masked=False):
            return AnonymizationResult(anonymized_query=query.upper(), pii_entities=["E"] if is_masked else [])

        async def deanonymize_chunk(self, chunk):
            return chunk

    store = two_list_store([], [])
    retriever = PIIAwareRetriever(store, Reporting())
    await retriever.retrieve("q")
    await retriever.retrieve("q", is_masked=True)
    assert [call["filters"] for call in store.vector.calls] == [None, any_("metadata.entities", ["E"]), None]
    assert await retriever._resolve_pii("q", {}, True) == ("Q", ["E"])


async def test_the_store_evaluates_the_entity_filter(store):
    # The plain search ranks Bob's order first for this query; only chunks that mention Ann pass the filter.
    retriever = PIIAwareRetriever(store, MetadataPIIResolver(), weights=[0.99, 0.01])
    plain = await store.vector.retrieve(query="<PERSON_1> ordered a bicycle bell")
    assert plain[0].id == "bob-1"
    results = await retriever.retrieve("Ann Lee ordered a bicycle bell", top_k=4, pii_map={"Ann Lee": "<PERSON_1>"})
    assert {chunk.id for chunk in results[:2]} == {"ann-1", "ann-2"}
    assert all("Ann Lee" in chunk.content for chunk in results[:2])


# --- demanding use -----------------------------------------------------------------------------------


class Waiting(scripted_stores.RecordingCapability):
    """Searches that wait until cancelled, counting the cancellations."""

    def __init__(self):
        super().__init__()
        self.cancelled = 0

    async def retrieve(self, **kwargs):
        self.calls.append(kwargs)
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            self.cancelled += 1
            raise


class WaitingResolver(MetadataPIIResolver):
    def __init__(self):
        super().__init__()
        self.started, self.cancelled = 0, 0

    async def deanonymize_chunk(self, chunk):
        self.started += 1
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            self.cancelled += 1
            raise


@pytest.mark.parametrize("stage", ["searches", "restorations"])
async def test_cancellation_reaches_every_concurrent_search_and_restoration(records, stage):
    if stage == "searches":
        capability, resolver = Waiting(), MetadataPIIResolver()
    else:
        capability, resolver = scripted_stores.RecordingCapability({"<X> q": scripted_stores.scored(0.9, 0.8)}), WaitingResolver()
    store = InMemoryDataStore(capabilities=())
    store.register_capability(CapabilityType.VECTOR, capability)
    task = asyncio.ensure_future(PIIAwareRetriever(store, resolver).retrieve("x q", pii_map={"x": "<X>"}))
    while len(capability.calls) < 2 or (stage == "restorations" and resolver.started < 2):
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    waiting = capability if stage == "searches" else resolver
    assert waiting.cancelled == 2
    assert [message for _, message, _ in logged(records)] == ["Starting PII-aware retrieval"]


def test_retrievers_copy_and_are_collected_in_cycles():
    import copy
    import gc
    import weakref

    retriever = PIIAwareRetriever(recording_store(), MetadataPIIResolver(), weights=[1, 3], rank_constant=5)
    copied = copy.deepcopy(retriever)
    assert (copied.weights, copied.rank_constant) == ([0.25, 0.75], 5) and copied.weights is not retriever.weights
    assert type(copied.pii_resolver) is MetadataPIIResolver and copied.pii_resolver is not retriever.pii_resolver
    retriever.itself = retriever
    alive = weakref.ref(retriever)
    del retriever
    gc.collect()
    assert alive() is None


def test_retrieval_leaves_no_objects_behind():
    from leak_check import growth

    token_map = {"pii_map": {"<P_1>": "Ann", "<P_10>": "Bob"}}
    found = [Chunk(id="a", content="<P_1> and <P_10>", metadata=token_map, score=0.9),
             Chunk(id="bad", content="<P_1>", metadata=token_map, score=0.8)]
    retriever = PIIAwareRetriever(two_list_store(found, found[::-1]), Resolver())
    logging.getLogger(LOGGER).disabled = True

    async def rounds(count):
        for _ in range(count):
            await retriever.retrieve("Ann q", top_k=2, threshold=0.1, pii_map={"Ann": "<P_1>"})  # hybrid, a warning
            await retriever.retrieve(["q", None], top_k=1)  # plain, a batch
            retriever.pii_resolver.restored.clear()
            retriever.data_store.vector.calls.clear()

    try:
        blocks, objects, frames = growth(rounds, 500, 5_000)
    finally:
        logging.getLogger(LOGGER).disabled = False
    # A leak costs at least one block per round (4,500 more rounds); noise stays well below that.
    assert blocks < 2_000 and objects < 100 and frames == 0


@pytest.mark.parametrize("waits_on", ["resolution", "search", "fused search", "restoration"])
def test_abandoned_retrievals_are_collected_with_their_stores_and_resolvers(waits_on):
    from types import SimpleNamespace

    from abandoned import assert_abandoned_calls_are_collected

    def start(pending):
        store = recording_store({"q": [Chunk(id="c", content="<P_1>")]})
        resolver = MetadataPIIResolver()
        if waits_on == "resolution":
            resolver.process_query = pending
        elif waits_on.endswith("search"):
            store = InMemoryDataStore(capabilities=())
            store.register_capability(CapabilityType.VECTOR, SimpleNamespace(retrieve=pending))
        else:
            resolver.deanonymize_chunk = pending
        entities = {"x": "<X>"} if waits_on == "fused search" else None  # an entity takes the fused path
        return PIIAwareRetriever(store, resolver).retrieve("q", pii_map=entities)

    assert_abandoned_calls_are_collected(start)
