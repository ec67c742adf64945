"""ParentDocumentRetriever: child search, parent ids, the one limited parent lookup, the result order."""

import pytest

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import eq
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_inference.scripted import HashEMInvoker
from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vorn_retrieval.retriever.parent_document_retriever import (
    DEFAULT_BLANK_ID_STR_SET,
    DEFAULT_FILTER_KEY_ID,
    DEFAULT_PARENT_METADATA_FIELD,
    ParentDocumentRetriever,
)

FILTER = eq("lang", "en")
MISSING = object()


class Capability:
    """A capability that records the keywords of each call and answers with a canned list."""

    def __init__(self, answer=()):
        self.answer, self.calls = list(answer), []

    async def retrieve(self, **kwargs):
        self.calls.append(kwargs)
        return list(self.answer)


def scripted_store(capability, answer):
    store = InMemoryDataStore(capabilities=())
    store.register_capability(capability, Capability(answer))
    return store


def child(id_, parent=MISSING, score=None):
    metadata = {} if parent is MISSING else {"parent_chunk": parent}
    return Chunk(id=id_, metadata=metadata, score=score)


def stores(children, parents):
    return (
        scripted_store(CapabilityType.VECTOR, children),
        scripted_store(CapabilityType.FULLTEXT, [Chunk(id=id_, content=f"parent {id_}") for id_ in parents]),
    )


@pytest.mark.parametrize(
    ("children", "parents", "expected"),
    [
        ([child("c1", "P"), child("c2", "P"), child("c3", "Q")], ["P", "Q"], ["P", "Q"]),
        ([child("c1", "P"), child("c2"), child("c3", "P")], ["P"], ["P", "c2"]),
        ([child("c1", "P"), child("c2", "Q")], ["Q"], ["c1", "Q"]),  # P not returned: c1 stands for itself
        ([child("c1", "P"), child("c2"), child("c2")], ["P"], ["P", "c2"]),  # a repeated child once
        ([child("P"), child("c1", "P")], ["P"], ["P", "P"]),  # parents and children deduplicated apart
        ([child("c1", "  "), child("c2", " -")], ["  ", " -"], ["  ", " -"]),  # only exact blanks are blank
    ],
)
async def test_children_are_replaced_by_their_parents_in_rank_order(children, parents, expected):
    child_store, parent_store = stores(children, parents)
    result = await ParentDocumentRetriever(child_store, parent_store).retrieve("q")
    assert [chunk.id for chunk in result] == expected
    assert len(parent_store.fulltext.calls) == 1


async def test_one_parent_request_names_every_valid_id_once_with_a_limit_that_covers_them():
    children = [child(f"c{i}", f"P{i % 3}") for i in range(9)]
    child_store, parent_store = stores(children, ["P0", "P1", "P2"])
    await ParentDocumentRetriever(child_store, parent_store, filter_key_id="doc").retrieve("q")
    (call,) = parent_store.fulltext.calls
    assert list(call) == ["filters", "options"]
    assert (call["filters"].key, sorted(call["filters"].value)) == ("doc", ["P0", "P1", "P2"])
    # Without a limit the store's default count would silently drop the parents beyond it.
    assert call["options"] == QueryOptions(limit=3)


@pytest.mark.parametrize("parent", ["", " ", "-", 5, None, ["P"], MISSING])
async def test_children_without_a_valid_parent_come_back_as_searched_and_uncapped(parent):
    children = [child("c1", parent), child("c1", parent), child("c2", parent)]
    child_store, parent_store = stores(children, [])
    result = await ParentDocumentRetriever(child_store, parent_store, parent_top_k=1).retrieve("q")
    assert [chunk.id for chunk in result] == ["c1", "c1", "c2"]
    assert parent_store.fulltext.calls == []


async def test_an_empty_blank_set_makes_the_placeholders_valid_ids():
    child_store, parent_store = stores([child("c1", ""), child("c2", "-")], ["", "-"])
    retriever = ParentDocumentRetriever(child_store, parent_store, blank_id_str_set=set())
    assert [chunk.id for chunk in await retriever.retrieve("q")] == ["c1", "-"]  # an empty id never names a parent
    assert sorted(parent_store.fulltext.calls[0]["filters"].value) == ["", "-"]


async def test_the_parent_store_decides_what_is_found():
    class Answering(Capability):
        async def retrieve(self, **kwargs):
            self.calls.append(kwargs)
            return [Chunk(id="Q", content="not P"), Chunk(id="R", content="first"), Chunk(id="R", content="second")]

    child_store, parent_store = stores([child("c1", "P"), child("c2", "R")], [])
    parent_store.register_capability(CapabilityType.FULLTEXT, Answering())
    result = await ParentDocumentRetriever(child_store, parent_store).retrieve("q")
    assert [(chunk.id, chunk.content) for chunk in result] == [("c1", ""), ("R", "second")]  # the later R wins


@pytest.mark.parametrize(("parent_top_k", "expected"), [(None, ["P", "Q"]), (1, ["P"]), (0, []), (-1, ["P"])])
async def test_parent_top_k_caps_a_result_built_from_parents(parent_top_k, expected):
    child_store, parent_store = stores([child("c1", "P"), child("c2", "Q")], ["P", "Q"])
    retriever = ParentDocumentRetriever(child_store, parent_store, parent_top_k=parent_top_k)
    assert [chunk.id for chunk in await retriever.retrieve("q")] == expected


async def test_the_child_search_gets_the_query_filter_limit_and_options_and_the_threshold_runs_first():
    children = [child("c1", "P", 0.9), child("c2", "Q", None), child("c3", "R", 0.4)]
    child_store, parent_store = stores(children, ["P", "Q", "R"])
    retriever = ParentDocumentRetriever(child_store, parent_store)
    result = await retriever.retrieve("q", FILTER, top_k=3, threshold=0.5, ef=8)
    assert [chunk.id for chunk in result] == ["P"]
    assert child_store.vector.calls == [{"query": "q", "filters": FILTER, "options": QueryOptions(limit=3), "ef": 8}]
    assert parent_store.fulltext.calls[0]["filters"].value == ["P"]

    assert await retriever.retrieve("q", threshold=0.95) == []  # every child dropped: no parent request
    assert len(parent_store.fulltext.calls) == 1
    with pytest.raises(TypeError, match="multiple values for keyword argument 'options'"):
        await retriever.retrieve("q", options=None)


async def test_real_stores_end_to_end():
    children = InMemoryDataStore(HashEMInvoker())
    await children.add_chunks(
        [
            Chunk(id="c1", content="apple pie crust", metadata={"parent_chunk": "recipes"}),
            Chunk(id="c2", content="apple pie filling", metadata={"parent_chunk": "recipes"}),
            Chunk(id="c3", content="apple orchard", metadata={"parent_chunk": "-"}),
        ]
    )
    parents = InMemoryDataStore(capabilities=[CapabilityType.FULLTEXT])
    await parents.add_chunks([Chunk(id="recipes", content="All about apple pie"), Chunk(id="other", content="x")])
    result = await ParentDocumentRetriever(children, parents).retrieve("apple pie", top_k=3)
    assert [chunk.id for chunk in result] == ["recipes", "c3"]


def test_construction_checks_the_child_store_then_the_parent_store():
    with pytest.raises(RetrievalTypeError) as caught:
        ParentDocumentRetriever(object(), object())
    assert caught.value.message == "The data store is invalid. Pass a valid data store and retry."
    fulltext_only = InMemoryDataStore(capabilities=[CapabilityType.FULLTEXT])
    with pytest.raises(RetrievalValueError, match="`data_store` must have vector capability"):
        ParentDocumentRetriever(fulltext_only, object())
    with pytest.raises(RetrievalTypeError) as caught:
        ParentDocumentRetriever(InMemoryDataStore(), object())
    assert caught.value.message == "The parent data store is invalid. Pass a valid data store and retry."
    vector_only = InMemoryDataStore(capabilities=[CapabilityType.VECTOR])
    with pytest.raises(RetrievalValueError) as caught:
        ParentDocumentRetriever(InMemoryDataStore(), vector_only)
    assert caught.value.message == (
        "`parent_data_store` must have fulltext capability registered. Registered capabilities: "
        f"{vector_only.registered_capabilities}. Use a data store that supports the required capability and retry."
    )


class LookupMetadata(dict):
    """Metadata whose `get` answers for keys it does not hold."""

    def get(self, key, default=None):
        return "P" if key == "parent_chunk" else default


async def test_parent_ids_are_read_with_the_metadata_get():
    looked_up = Chunk(id="c1")
    looked_up.metadata = LookupMetadata()
    child_store, parent_store = stores([looked_up], ["P"])
    assert [chunk.id for chunk in await ParentDocumentRetriever(child_store, parent_store).retrieve("q")] == ["P"]


@pytest.mark.parametrize(
    ("extracted", "error"),
    [
        (lambda ids, valid: iter((ids, valid)), None),  # any iterable of two unpacks
        (lambda ids, valid: (ids, valid, None), r"too many values to unpack \(expected 2\)"),
        (lambda ids, valid: (ids,), r"not enough values to unpack \(expected 2, got 1\)"),
    ],
)
async def test_the_extracted_pair_is_unpacked_as_python_unpacks(extracted, error):
    class Overridden(ParentDocumentRetriever):
        def _extract_parent_ids(self, child_chunks):
            return extracted(*super()._extract_parent_ids(child_chunks))

    child_store, parent_store = stores([child("c1", "P")], ["P"])
    retriever = Overridden(child_store, parent_store)
    if error is None:
        assert [chunk.id for chunk in await retriever.retrieve("q")] == ["P"]
    else:
        with pytest.raises(ValueError, match=error):
            await retriever.retrieve("q")


def test_defaults():
    assert (DEFAULT_PARENT_METADATA_FIELD, DEFAULT_BLANK_ID_STR_SET, DEFAULT_FILTER_KEY_ID) == (
        "parent_chunk", {"", " ", "-"}, "_id"
    )
    retriever = ParentDocumentRetriever(InMemoryDataStore(), fulltext := InMemoryDataStore())
    assert retriever.parent_data_store is fulltext and retriever.blank_id_str_set is DEFAULT_BLANK_ID_STR_SET
    assert (retriever.parent_metadata_field, retriever.filter_key_id, retriever.parent_top_k) == (
        "parent_chunk", "_id", None
    )
    with pytest.raises(ValueError):
        retriever._build_result_chunks([child("c1")], [], {})


def waiting_store(capability, pending):
    from types import SimpleNamespace

    store = InMemoryDataStore(capabilities=())
    store.register_capability(capability, SimpleNamespace(retrieve=pending))
    return store


@pytest.mark.parametrize("waits_on", ["children", "parents"])
def test_abandoned_retrievals_are_collected_with_their_stores(waits_on):
    from abandoned import assert_abandoned_calls_are_collected

    def start(pending):
        if waits_on == "children":
            children, parents = waiting_store(CapabilityType.VECTOR, pending), stores([], [])[1]
        else:
            children, parents = stores([child("c1", "P")], [])[0], waiting_store(CapabilityType.FULLTEXT, pending)
        return ParentDocumentRetriever(children, parents).retrieve("q")

    assert_abandoned_calls_are_collected(start)
