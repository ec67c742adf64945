"""LightRAGRetriever: reading the context text into records, and retrieval through lightrag's QueryParam."""

import enum
import json
import logging
import os
import sys
from unittest import mock

import pydantic
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from lightrag import QueryParam
from vorn_core.exceptions import MissingOptionalPackageError
from vorn_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore, InMemoryLightRAGDataStore

from vorn_retrieval.retriever.graph_retriever.constants import ReturnType
from vorn_retrieval.retriever.graph_retriever.light_rag_retriever import (
    LightRAGEdge,
    LightRAGNode,
    LightRAGRetrievalResult,
    LightRAGRetriever,
)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
import graph_text_python as reference  # noqa: E402

ENTITIES = "-----Entities(KG)-----"
RELATIONSHIPS = "-----Relationships(KG)-----"
CHUNKS = "-----Document Chunks(DC)-----"


def context(entities=(), relationships=(), chunks=()):
    return (
        f"intro\n{ENTITIES}\n\n{json.dumps(list(entities))}\n\n{RELATIONSHIPS}\n{json.dumps(list(relationships))}\n"
        f"{CHUNKS}\n{json.dumps(list(chunks))}\n"
    )


FULL = context(
    [{"id": 1, "entity": "Lamp", "type": "PRODUCT"}, {"entity": None, "extra": 1}],
    [{"id": 5, "entity1": "A", "entity2": "B"}, {"entity_source": "A", "entity_target": "B"}],
    [{"id": 12, "content": "red lamp"}, {"id": "c2", "content": "desk", "file_path": "d.txt"}],
)


class RecordingStore(BaseLightRAGDataStore):
    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    async def query(self, *, query, param):
        self.calls.append((query, param))
        return self.answer


@pytest.fixture
def retriever():
    return LightRAGRetriever(RecordingStore(FULL))


def dumped(records):
    return [record.model_dump() for record in records]


def warnings_of(caplog):
    return [(r.name, r.levelno, r.getMessage()) for r in caplog.records]


def test_records():
    assert LightRAGNode(id=3).model_dump() == {
        "id": 3, "entity": "", "type": "", "description": "", "created_at": "", "file_path": ""
    }
    assert list(LightRAGEdge.model_fields) == [
        "id", "entity_source", "entity_target", "description", "created_at", "file_path"
    ]
    for bad in ({}, {"id": "x"}, {"id": 1, "entity": 5}):
        with pytest.raises(pydantic.ValidationError):
            LightRAGNode(**bad)
    assert list(LightRAGRetrievalResult(chunks=[], nodes=[], edges=[]).model_dump()) == ["chunks", "nodes", "edges"]
    with pytest.raises(pydantic.ValidationError):
        LightRAGRetrievalResult(chunks=[], nodes=[])


def test_reads_all_three_sections(retriever, caplog):
    result = retriever._postprocess_result(FULL)
    assert [(c.id, c.content, c.metadata, c.score) for c in result.chunks] == [
        ("12", "red lamp", {"file_path": "", "source": "lightrag"}, None),
        ("c2", "desk", {"file_path": "d.txt", "source": "lightrag"}, None),
    ]
    assert [(n.id, n.entity, n.type) for n in result.nodes] == [(1, "Lamp", "PRODUCT"), (0, None, "")]
    assert [(e.id, e.entity_source, e.entity_target) for e in result.edges] == [(5, "A", "B"), (0, "", "")]
    assert caplog.records == []


@pytest.mark.parametrize(
    "text, chunk_ids, node_ids, edge_ids, warned",
    [
        # A missing header gives nothing for its section, silently.
        (f"{RELATIONSHIPS}[{{\"id\": 1}}]", [], [], [1], []),
        # A repeated header ends its section.
        (f"{CHUNKS}[{{\"id\": 1}}]{CHUNKS}[{{\"id\": 2}}]", ["1"], [], [], []),
        # One unreadable section empties only its own list.
        (f"{ENTITIES}[{{\"id\": 1}}, \"x\"]{RELATIONSHIPS}[{{\"id\": 2}}]{CHUNKS}[]", [], [], [2], ["nodes"]),
        (f"{ENTITIES}{{\"id\": 1}}{RELATIONSHIPS}{{}}{CHUNKS}\"\"", [], [], [], ["nodes"]),
        (f"{ENTITIES}[{{\"id\": \"x\"}}]{CHUNKS}[{{\"id\": 1.5}}]", ["1.5"], [], [], ["nodes"]),
        (f"{ENTITIES}   {CHUNKS}  [] ", [], [], [], []),
        (f"{CHUNKS}```json\n[{{\"id\": 1, \"content\": \"x\"]", ["1"], [], [], []),
    ],
)
def test_section_cases(retriever, caplog, text, chunk_ids, node_ids, edge_ids, warned):
    result = retriever._postprocess_result(text)
    assert ([c.id for c in result.chunks], [n.id for n in result.nodes], [e.id for e in result.edges]) == (
        chunk_ids, node_ids, edge_ids
    )
    messages = [r.getMessage() for r in caplog.records]
    assert [m.split(":")[0].removeprefix("Error parsing ") for m in messages] == warned
    assert all(m.endswith(". Return empty list.") and r.levelno == logging.WARNING
               for m, r in zip(messages, caplog.records))


@pytest.mark.parametrize(
    "entities, relationships, chunks",
    [
        ("==E==", "==R==", "==C=="),
        ("==É==", "==Ř==", "==Č=="),  # headers that are not ASCII are cut by `str.split`
        ("==E==", "==Ř==", "==C=="),  # an ASCII header closed by one that is not
    ],
)
def test_section_headers_are_read_from_the_module_when_a_section_is_cut(retriever, caplog, entities, relationships,
                                                                        chunks):
    headers = enum.StrEnum("Headers", {"ENTITIES": entities, "RELATIONSHIPS": relationships,
                                       "DOCUMENT_CHUNKS": chunks})
    renamed = FULL.replace(ENTITIES, entities).replace(RELATIONSHIPS, relationships).replace(CHUNKS, chunks)
    expected = retriever._postprocess_result(FULL).model_dump()
    name = "vorn_retrieval.retriever.graph_retriever.light_rag_retriever.LightRAGRetrievalSection"
    with mock.patch(name, headers):
        assert retriever._postprocess_result(renamed).model_dump() == expected
    assert retriever._postprocess_result(renamed).model_dump() == {"chunks": [], "nodes": [], "edges": []}
    assert caplog.records == []


def test_text_that_is_not_a_text_gives_three_warnings(retriever, caplog):
    result = retriever._postprocess_result(None)
    assert (result.chunks, result.nodes, result.edges) == ([], [], [])
    assert [r.getMessage() for r in caplog.records] == [
        f"Error parsing {what}: 'NoneType' object has no attribute 'split'. Return empty list."
        for what in ("chunks", "nodes", "edges")
    ]


def test_a_subclass_replaces_each_reading_step():
    class Tagged(LightRAGRetriever):
        def _convert_to_nodes(self, result):
            return [LightRAGNode(id=99)]

    result = Tagged(RecordingStore(FULL))._postprocess_result(FULL)
    assert [n.id for n in result.nodes] == [99] and len(result.chunks) == 2


# Section texts built from well-formed parts, then damaged: cut short, characters dropped, headers moved.
ENTRY = st.fixed_dictionaries(
    {},
    optional={
        "id": st.one_of(st.integers(-5, 10**6), st.text(max_size=3), st.none(), st.floats(allow_nan=False)),
        "content": st.text(max_size=8),
        "entity": st.one_of(st.text(max_size=5), st.none(), st.integers()),
        "entity1": st.text(max_size=3),
        "file_path": st.text(max_size=4),
    },
)
PIECES = st.one_of(
    st.sampled_from([ENTITIES, RELATIONSHIPS, CHUNKS, "```json", "\n", " ", "[", "]", "{", ",", "\u00a0"]),
    st.lists(ENTRY, max_size=3).map(json.dumps),
    st.text(max_size=6),
)


@settings(max_examples=300, deadline=None)
@given(pieces=st.lists(PIECES, max_size=8), cut=st.integers(0, 400))
def test_damaged_contexts_read_as_the_reference_reads_them(pieces, cut):
    text = "".join(pieces)
    text = text[:cut] + text[cut + 1:]
    retriever = LightRAGRetriever(RecordingStore(text))
    logged = []
    retriever._logger = type("Log", (), {"warning": lambda self, message: logged.append(message)})()
    expected_chunks, chunk_warning = reference.convert_to_chunks(text)
    expected_nodes, node_warning = reference.convert_to_nodes(text, LightRAGNode)
    expected_edges, edge_warning = reference.convert_to_edges(text, LightRAGEdge)
    assert dumped(retriever._convert_to_chunks(text)) == dumped(expected_chunks)
    assert dumped(retriever._convert_to_nodes(text)) == dumped(expected_nodes)
    assert dumped(retriever._convert_to_edges(text)) == dumped(expected_edges)
    assert logged == [w for w in (chunk_warning, node_warning, edge_warning) if w]


@settings(max_examples=300, deadline=None)
@given(text=st.text())
def test_arbitrary_text_never_fails_a_reading_step(text):
    retriever = LightRAGRetriever(RecordingStore(text))
    retriever._logger = type("Log", (), {"warning": lambda self, message: None})()
    result = retriever._postprocess_result(text)
    assert isinstance(result, LightRAGRetrievalResult)


# --- retrieve -------------------------------------------------------------------------------------------------


async def test_question_alone_asks_for_context_and_gives_chunks(retriever):
    chunks = await retriever.retrieve("lamp")
    [(query, param)] = retriever.data_store.calls
    assert query == "lamp" and isinstance(param, QueryParam)
    assert param == QueryParam(only_need_context=True)
    assert [c.id for c in chunks] == ["12", "c2"] and {c.metadata["source"] for c in chunks} == {"lightrag"}


@pytest.mark.parametrize(
    "return_type, expected",
    [
        (ReturnType.CHUNKS, lambda r: r._convert_to_chunks(FULL)),
        (ReturnType.STRINGS, lambda r: ["red lamp", "desk"]),
        ("strings", lambda r: ["red lamp", "desk"]),
        (ReturnType.DICT, lambda r: r._postprocess_result(FULL).model_dump()),
        ("dict", lambda r: r._postprocess_result(FULL).model_dump()),
        (ReturnType.STRING, lambda r: FULL),
        ("no such shape", lambda r: FULL),
        (None, lambda r: FULL),
    ],
)
async def test_result_shapes(retriever, return_type, expected):
    assert await retriever.retrieve("q", return_type=return_type) == expected(retriever)


async def test_string_shape_does_not_parse(caplog):
    retriever = LightRAGRetriever(RecordingStore(f"{CHUNKS}[{{broken"))
    assert await retriever.retrieve("q", return_type=ReturnType.STRING) == f"{CHUNKS}[{{broken"
    assert caplog.records == []


@pytest.mark.parametrize(
    "params, flag, sent_flag, answered_raw",
    [
        ({"only_need_context": False, "filters": {"a": 1}}, None, False, True),
        ({"only_need_context": False}, True, True, False),
        ({"only_need_context": None}, None, None, True),
        ({}, False, False, True),
        (None, None, True, False),
    ],
)
async def test_context_flag(params, flag, sent_flag, answered_raw):
    store = RecordingStore(FULL)
    retriever = LightRAGRetriever(store)
    before = dict(params) if params is not None else None
    result = await retriever.retrieve("q", params, None, ReturnType.DICT, flag)
    [(_, param)] = store.calls
    assert param == QueryParam(only_need_context=sent_flag)
    assert (result == FULL) is answered_raw
    assert params == before  # the caller's mapping keeps its entries


async def test_entries_reach_query_param_and_filters_are_dropped_with_a_warning(caplog):
    store = RecordingStore(FULL)
    retriever = LightRAGRetriever(store)
    await retriever.retrieve("q", {"top_k": 3, "mode": "local", "filters": {"k": "v"}})
    assert store.calls[0][1] == QueryParam(only_need_context=True, top_k=3, mode="local")
    assert [(r.name, r.levelno) for r in caplog.records] == [("LightRAGRetriever", logging.WARNING)]
    assert "filters" in caplog.records[0].getMessage()
    caplog.clear()
    await retriever.retrieve("q", {"filters": {}, "top_k": 1})  # an empty filter changes nothing: no warning
    assert caplog.records == []


async def test_failures_pass_through_before_the_store_is_asked():
    store = RecordingStore(FULL)
    retriever = LightRAGRetriever(store)
    with pytest.raises(TypeError, match="no_such_field"):
        await retriever.retrieve("q", {"no_such_field": 1})
    with pytest.raises(AttributeError):
        await retriever.retrieve("q", [("top_k", 1)])  # not a mapping
    with pytest.raises(TypeError):
        await retriever.retrieve("q", event=None)
    assert store.calls == []


async def test_against_the_in_memory_store():
    store = InMemoryLightRAGDataStore(
        entities=[{"id": 1, "entity": "Lamp", "description": "a red lamp"}],
        relationships=[{"id": 2, "entity1": "Lamp", "entity2": "Desk", "description": "lamp on the desk"}],
        chunks=[{"id": 7, "content": "the lamp is red", "file_path": "a.txt"}, {"id": 8, "content": "chairs"}],
        answer=lambda query, context: f"answer to {query}",
    )
    retriever = LightRAGRetriever(store)
    result = await retriever.retrieve("lamp", return_type=ReturnType.DICT)
    assert [c["id"] for c in result["chunks"]] == ["7"]
    assert [n["entity"] for n in result["nodes"]] == ["Lamp"]
    assert [(e["entity_source"], e["entity_target"]) for e in result["edges"]] == [("Lamp", "Desk")]
    assert await retriever.retrieve("lamp", only_need_context=False) == "answer to lamp"


def test_construction(monkeypatch):
    store = RecordingStore("")
    retriever = LightRAGRetriever(data_store=store)
    assert retriever.data_store is store and retriever._logger.name == "LightRAGRetriever"
    assert type("Sub", (LightRAGRetriever,), {})(store)._logger.name == "Sub"
    with pytest.raises(TypeError):
        LightRAGRetriever(store, default_return_type=ReturnType.CHUNKS)
    monkeypatch.setitem(sys.modules, "lightrag", None)
    with pytest.raises(MissingOptionalPackageError, match="lightrag"):
        LightRAGRetriever(store)


def test_retrieval_leaves_no_objects_behind():
    from leak_check import growth

    class Answering(BaseLightRAGDataStore):  # keeps no record of its calls
        def __init__(self, answer):
            self.answer = answer

        async def query(self, *, query, param):
            return self.answer

    readable, damaged = LightRAGRetriever(Answering(FULL)), LightRAGRetriever(Answering(f"{ENTITIES}[1]{CHUNKS}{{"))

    async def rounds(count):
        for _ in range(count):
            await readable.retrieve("q", {"filters": {"a": 1}, "top_k": 2})  # chunks, with the filters warning
            await readable.retrieve("q", return_type=ReturnType.DICT)
            await damaged.retrieve("q", return_type="dict")  # unreadable sections, each with its warning
            with pytest.raises(TypeError):
                await readable.retrieve("q", {"no_such_field": 1})

    logging.disable(logging.CRITICAL)  # the records the test's log capture would keep are no leak
    try:
        blocks, objects, frames = growth(rounds, 300, 3_000)
    finally:
        logging.disable(logging.NOTSET)
    # A leak costs at least one block per round (2,700 more rounds); noise stays well below that.
    assert blocks < 1_500 and objects < 100 and frames == 0
