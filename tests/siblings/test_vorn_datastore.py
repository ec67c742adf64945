"""Tests of the vorn_datastore stand-in: filters, in-memory search, SQLite and graph stores."""

import json
import sqlite3
import subprocess
import sys
from types import SimpleNamespace
from typing import Literal

import pytest
from pydantic import ValidationError, create_model

from vorn_core.schema import Chunk
from vorn_datastore.constants import DEFAULT_TOP_K
from vorn_datastore.core.filters import (
    ARRAY_FILTER_OPERATORS,
    FilterClause,
    FilterCondition,
    FilterOperator,
    QueryFilter,
    QueryOptions,
    matches,
)
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.exceptions import (
    DatastoreRuntimeError,
    DatastoreValueError,
    NotRegisteredException,
    NotSupportedException,
)
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_datastore.graph_data_store.graphiti_graph_rag_data_store import Episode, Fact, GraphitiGraphRAGDataStore
from vorn_datastore.graph_data_store.light_rag_data_store import InMemoryLightRAGDataStore
from vorn_datastore.sql_data_store.sql_data_store import BaseSQLDataStore
from vorn_datastore.sql_data_store.sqlite_data_store import SQLiteDataStore
from vorn_datastore.vector_data_store.base import BaseVectorDataStore
from vorn_datastore.vector_data_store.in_memory_vector_data_store import InMemoryVectorDataStore

# Filters

FILTER_CHUNKS = [
    Chunk(
        id="a",
        content="alpha",
        score=0.5,
        metadata={"lang": "en", "year": 2020, "tags": ["x", "y"], "author": {"name": "ann"}},
    ),
    Chunk(id="b", content="beta", metadata={"lang": "de", "year": 2022, "tags": ["y"]}),
    Chunk(id="c", content="gamma", metadata={"year": "unknown", "a.b": 1, "tags": "x"}),
]


@pytest.mark.parametrize(
    ("query_filter", "expected"),
    [
        (None, "abc"),
        (F.eq("lang", "en"), "a"),
        (F.ne("lang", "en"), "bc"),  # a missing field passes NE
        (F.gt("year", 2021), "b"),  # "unknown" > 2021 is incomparable: fails
        (F.lte("year", 2020), "a"),
        (F.gte("score", 0.5), "a"),  # score None is incomparable
        (F.eq("content", "beta"), "b"),
        (F.in_("_id", ["a", "c"]), "ac"),
        (F.in_("id", "b"), "b"),  # a scalar is a one-item list
        (F.nin("lang", ["en"]), "bc"),
        (F.any_("tags", ["y", "z"]), "ab"),
        (F.any_("metadata.tags", ["x"]), "ac"),
        (F.all_("tags", ["x", "y"]), "a"),
        (F.array_contains("tags", "y"), "ab"),
        (F.all_("tags", []), "abc"),
        (F.eq("metadata.author.name", "ann"), "a"),
        (F.eq("author.name", "ann"), "a"),
        (F.eq("a.b", 1), "c"),  # a literal dotted key wins over the path
        (F.eq("missing", None), ""),
        (F.and_(F.eq("lang", "de"), F.in_("_id", ["a", "b"])), "b"),
        (F.or_(F.eq("lang", "de"), F.eq("year", "unknown")), "bc"),
        (F.and_(F.or_(F.eq("lang", "en"), F.eq("lang", "de")), F.ne("year", 2022)), "a"),
        (QueryFilter(filters=[]), "abc"),
        (QueryFilter(filters=[], condition=FilterCondition.OR), ""),
    ],
)
def test_filter_evaluation(query_filter, expected):
    assert "".join(c.id for c in FILTER_CHUNKS if matches(c, query_filter)) == expected


@pytest.mark.parametrize(
    "bad",
    [
        {"key": "lang", "operator": "eq", "value": "en"},
        "lang == 'en'",
        FilterClause.model_construct(key="lang", operator="regex", value=".*"),
    ],
)
def test_unsupported_filters_raise_value_errors(bad):
    with pytest.raises(DatastoreValueError):
        matches(FILTER_CHUNKS[0], bad)


def test_filter_records_and_builders():
    assert [op.value for op in FilterOperator] == [
        "eq", "ne", "gt", "gte", "lt", "lte", "in", "nin", "array_contains", "any", "all",
    ]
    assert repr(FilterOperator.EQ) == "<FilterOperator.EQ: 'eq'>" and FilterOperator.EQ == "eq"
    assert ARRAY_FILTER_OPERATORS & {FilterOperator.IN, FilterOperator.EQ} == {FilterOperator.IN}
    values = ["p1", "p2"]
    clause = F.in_("_id", values)
    assert clause.value is values and clause == FilterClause(key="_id", operator="in", value=["p1", "p2"])
    inner = F.and_(F.eq("x", 1))
    combined = F.and_(inner, clause)
    assert combined.filters[0] is inner and combined.condition == FilterCondition.AND
    assert FilterClause(key="k", value=None).operator == FilterOperator.EQ
    with pytest.raises(ValidationError):
        FilterClause(key="k")  # value is required
    for model, fields in ((FilterClause, "key"), (QueryFilter, "condition"), (QueryOptions, "order_desc")):
        assert fields in json.dumps(model.model_json_schema())


def test_filter_records_accept_runtime_subclasses():
    Clause = create_model(
        "LangClause",
        __base__=FilterClause,
        key=(Literal["lang"], ...),
        operator=(Literal[FilterOperator.EQ, FilterOperator.IN], ...),
        value=(str, ...),
    )
    parsed = Clause.model_validate({"key": "lang", "operator": "eq", "value": "en"})
    assert parsed.operator == FilterOperator.EQ
    kept = QueryFilter(filters=[parsed])
    assert kept.filters[0] is parsed
    assert matches(FILTER_CHUNKS[0], kept)


@pytest.mark.parametrize("limit", [None, 0, -3, 7])
def test_query_options_take_any_whole_limit(limit):
    options = QueryOptions(limit=limit)
    assert options.limit == limit and options == QueryOptions(limit=limit)
    assert QueryOptions() is not QueryOptions() and QueryOptions().order_desc is False


# Capabilities


def test_capability_registration_and_handles():
    store = InMemoryDataStore(capabilities=[CapabilityType.FULLTEXT])
    registered = store.registered_capabilities
    assert registered == [CapabilityType.FULLTEXT] and registered is not store.registered_capabilities
    assert "fulltext" in registered and CapabilityType.VECTOR not in registered
    assert str(registered) == "[<CapabilityType.FULLTEXT: 'fulltext'>]"
    assert getattr(store, "vector", None) is None
    with pytest.raises(NotRegisteredException) as info:
        store.hybrid
    assert isinstance(info.value, AttributeError)
    handler = object()
    store.register_capability(CapabilityType.VECTOR, handler)
    store.register_capability("fulltext", handler)  # replaces, keeps its place
    assert store.registered_capabilities == [CapabilityType.FULLTEXT, CapabilityType.VECTOR]
    assert store.fulltext is handler and store.vector is handler


async def test_base_store_without_initialiser_and_without_sql():
    class Bare(BaseDataStore):
        def __init__(self):
            pass  # never runs the base initialiser

    store = Bare()
    assert store.registered_capabilities == [] and getattr(store, "fulltext", None) is None
    with pytest.raises(NotSupportedException) as info:
        await store.query("SELECT 1", params=None, max_rows=None)
    assert str(info.value) == "SQL query is not supported by Bare." and info.value.args == ("SQL query", Bare)
    with pytest.raises(NotSupportedException):
        await BaseSQLDataStore().query("SELECT 1")


# In-memory search

VOCABULARY = ["cat", "dog", "fish", "bird"]


class CountingInvoker:
    """Embeds text as word counts over a small vocabulary; records each call."""

    _supported_attachments = set()

    def __init__(self):
        self.calls = []

    async def invoke(self, content):
        self.calls.append(content)
        if isinstance(content, list):
            return [self._embed(text) for text in content]
        return self._embed(content)

    @staticmethod
    def _embed(text):
        words = text.lower().split()
        return [float(words.count(word)) for word in VOCABULARY]


CORPUS = [
    Chunk(id="c1", content="cat cat dog", metadata={"rank": 2, "kind": "pet"}),
    Chunk(id="c2", content="dog", metadata={"rank": 9, "kind": "pet"}),
    Chunk(id="c3", content="fish bird", metadata={"kind": "wild"}),
    Chunk(id="c4", content="cat fish", metadata={"rank": 5, "kind": "pet"}),
]


@pytest.fixture
async def store():
    data_store = InMemoryDataStore(CountingInvoker())
    await data_store.add_chunks(CORPUS)
    return data_store


def ids(chunks):
    return [chunk.id for chunk in chunks]


@pytest.mark.parametrize(
    ("capability", "kwargs", "expected"),
    [
        ("vector", {"query": "cat"}, ["c1", "c4", "c2", "c3"]),  # zero-similarity ties keep insertion order
        ("fulltext", {"query": "cat"}, ["c1", "c4"]),  # only chunks sharing a term
        ("hybrid", {"query": "cat"}, ["c1", "c4", "c2", "c3"]),
        ("fulltext", {"query": "zebra"}, []),
        ("vector", {"query": "cat", "options": QueryOptions(limit=2)}, ["c1", "c4"]),
        ("vector", {"query": "cat", "options": QueryOptions(limit=0)}, []),
        ("hybrid", {"query": "cat", "options": QueryOptions(limit=-1)}, []),
        ("fulltext", {"query": "cat", "filters": F.ne("_id", "c1")}, ["c4"]),
        ("vector", {"query": "cat", "filters": F.eq("kind", "pet"), "top_k": 99}, ["c1", "c4", "c2"]),
        ("fulltext", {"filters": F.in_("_id", ["c4", "c2"])}, ["c2", "c4"]),  # query-less: insertion order
        ("vector", {"query": None}, ["c1", "c2", "c3", "c4"]),
        ("hybrid", {"options": QueryOptions(limit=1)}, ["c1"]),
        ("fulltext", {"options": QueryOptions(order_by="rank", order_desc=True)}, ["c2", "c4", "c1", "c3"]),
        ("fulltext", {"options": QueryOptions(order_by="metadata.rank")}, ["c1", "c4", "c2", "c3"]),
        ("vector", {"query": "cat", "options": QueryOptions(order_by="score", limit=2)}, ["c2", "c3"]),
    ],
)
async def test_search_ordering_filters_and_limits(store, capability, kwargs, expected):
    results = await getattr(store, capability).retrieve(**kwargs)
    assert ids(results) == expected
    assert store.calls == [(CapabilityType(capability), "retrieve", kwargs)]


async def test_scores_are_set_by_searches_and_absent_for_fetches(store):
    vector = await store.vector.retrieve(query="cat")
    assert vector[0].score == pytest.approx(2 / 5**0.5) and vector[-1].score == 0.0
    fulltext = await store.fulltext.retrieve(query="cat")
    assert fulltext[0].score > fulltext[1].score > 0
    hybrid = await store.hybrid.retrieve(query="cat")
    assert hybrid[0].score == pytest.approx(0.5 * 2 / 5**0.5 + 0.5)  # best keyword score normalises to 1
    assert [c.score for c in await store.fulltext.retrieve()] == [None] * 4


async def test_default_limit_applies_to_searches_only():
    small = InMemoryDataStore(CountingInvoker(), default_top_k=1)
    await small.add_chunks(CORPUS)
    assert len(await small.vector.retrieve(query="cat")) == 1
    assert len(await small.fulltext.retrieve(filters=F.eq("kind", "pet"))) == 3
    assert DEFAULT_TOP_K == 20 and InMemoryDataStore().default_top_k == DEFAULT_TOP_K


async def test_results_are_independent_copies(store):
    first = (await store.fulltext.retrieve(query="cat"))[0]
    first.score = 99.0
    del first.metadata["rank"]
    again = (await store.fulltext.retrieve(query="cat"))[0]
    assert again.metadata["rank"] == 2 and again.score != 99.0
    assert store.get(["c1"])[0].metadata == {"rank": 2, "kind": "pet"}


async def test_retrieve_by_vector_skips_embedding(store):
    invoker = store.vector.em_invoker
    before = len(invoker.calls)
    results = await store.vector.retrieve_by_vector(vector=[0.0, 0.0, 1.0, 0.0], options=QueryOptions(limit=2))
    assert ids(results) == ["c3", "c4"] and len(invoker.calls) == before
    assert store.calls[-1][:2] == (CapabilityType.VECTOR, "retrieve_by_vector")


async def test_add_get_delete_and_embedding_batches():
    invoker = CountingInvoker()
    data_store = InMemoryDataStore(invoker)
    await data_store.add_chunks([Chunk(id="x", content="dog"), Chunk(id="y", content=b"bytes")])
    assert invoker.calls == [["dog"]]  # one call, text contents only
    await data_store.add_chunks([Chunk(id="x", content="bird")])
    assert len(data_store) == 2 and data_store.get(["x"])[0].content == "bird"
    assert ids(await data_store.vector.retrieve(query="bird")) == ["x"]  # chunks without a vector are skipped
    data_store.delete(["x", "missing"])
    assert len(data_store) == 1 and data_store.get(["x", "y"])[0].id == "y"


async def test_similarity_search_needs_an_invoker_and_comparable_orders():
    data_store = InMemoryDataStore()
    await data_store.add_chunks([Chunk(id="a", content="cat", metadata={"rank": "x"}), Chunk(id="b", metadata={"rank": 1})])
    with pytest.raises(DatastoreRuntimeError):
        await data_store.vector.retrieve(query="cat")
    assert ids(await data_store.fulltext.retrieve(query="cat")) == ["a"]
    with pytest.raises(DatastoreValueError):
        await data_store.fulltext.retrieve(options=QueryOptions(order_by="rank"))


# SQLite


@pytest.fixture
def sqlite_store():
    data_store = SQLiteDataStore()
    data_store.executescript(
        "CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT, qty INTEGER);"
        "INSERT INTO items VALUES ('a', 'apple', 3), ('b', 'banana', 5), ('c', 'cherry', 7);"
    )
    yield data_store
    data_store.close()


@pytest.mark.parametrize(
    ("sql", "params", "max_rows", "expected"),
    [
        ("SELECT id FROM items ORDER BY id", None, None, ["a", "b", "c"]),
        ("SELECT id FROM items WHERE qty > :min ORDER BY id", {"min": 4}, None, ["b", "c"]),
        ("SELECT id FROM items WHERE name = ?", ["apple"], None, ["a"]),
        ("SELECT id FROM items WHERE name = ?", ("x' OR '1'='1",), None, []),  # bound, never spliced
        ("SELECT id FROM items ORDER BY id", None, 2, ["a", "b"]),
        ("SELECT id FROM items ORDER BY id", None, 0, []),
        ("SELECT id FROM items ORDER BY id", None, 10, ["a", "b", "c"]),
    ],
)
async def test_sqlite_query_binds_parameters_and_caps_rows(sqlite_store, sql, params, max_rows, expected):
    frame = await sqlite_store.query(sql, params=params, max_rows=max_rows)
    assert list(frame.columns) == ["id"] and frame["id"].tolist() == expected


async def test_sqlite_statements_without_rows_commit_and_answer_an_empty_frame(tmp_path):
    path = str(tmp_path / "db.sqlite")
    writer = SQLiteDataStore(path)
    reader = SQLiteDataStore(path, read_only=True)
    try:
        assert (await writer.query("CREATE TABLE t (v INTEGER)")).empty
        assert (await writer.query("INSERT INTO t VALUES (?)", params=[1])).empty
        assert (await reader.query("SELECT v FROM t"))["v"].tolist() == [1]
        with pytest.raises(DatastoreValueError, match="readonly|read-only|query_only|attempt to write"):
            await reader.query("INSERT INTO t VALUES (2)")
        assert isinstance(reader, BaseDataStore) and isinstance(reader, BaseSQLDataStore)
    finally:
        writer.close()
        reader.close()


@pytest.mark.parametrize(
    ("sql", "params", "max_rows"),
    [
        ("SELEC id FROM items", None, None),
        ("SELECT 1; DROP TABLE items", None, None),
        ("INSERT INTO items VALUES ('a', 'again', 1)", None, None),
        ("SELECT id FROM items WHERE id = ?", [["not", "bindable"]], None),
        ("SELECT id FROM items", None, -1),
    ],
)
async def test_sqlite_statement_failures_are_value_errors(sqlite_store, sql, params, max_rows):
    with pytest.raises(DatastoreValueError) as info:
        await sqlite_store.query(sql, params=params, max_rows=max_rows)
    cause = info.value.__cause__
    assert cause is None if max_rows == -1 else isinstance(cause, sqlite3.Error) and str(info.value) == str(cause)
    assert (await sqlite_store.query("SELECT COUNT(*) AS n FROM items"))["n"].tolist() == [3]


@pytest.mark.parametrize(
    ("driver_error", "expected"),
    [
        (sqlite3.OperationalError, DatastoreValueError),
        (sqlite3.IntegrityError, DatastoreValueError),
        (sqlite3.DataError, DatastoreValueError),
        (sqlite3.ProgrammingError, DatastoreValueError),
        (sqlite3.InternalError, DatastoreRuntimeError),
        (sqlite3.DatabaseError, DatastoreRuntimeError),
        (sqlite3.InterfaceError, DatastoreRuntimeError),
    ],
)
async def test_sqlite_error_mapping(sqlite_store, driver_error, expected):
    class FailingConnection:
        def execute(self, *args):
            raise driver_error("driver text")

    real = sqlite_store._connection
    sqlite_store._connection = FailingConnection()
    try:
        with pytest.raises(expected, match="^driver text$") as info:
            await sqlite_store.query("SELECT 1")
    finally:
        sqlite_store._connection = real
    assert type(info.value.__cause__) is driver_error
    assert isinstance(info.value, ValueError if expected is DatastoreValueError else RuntimeError)


def test_sql_base_and_graph_modules_load_without_optional_packages():
    code = (
        "import sys\n"
        "for name in ('pandas', 'graphiti_core', 'lightrag', 'llama_index'): sys.modules[name] = None\n"
        "import vorn_datastore.sql_data_store.sql_data_store\n"
        "import vorn_datastore.graph_data_store.graphiti_graph_rag_data_store\n"
        "import vorn_datastore.graph_data_store.light_rag_data_store\n"
        "import vorn_datastore.graph_data_store.llama_index_graph_rag_data_store\n"
        "import vorn_datastore.data_store.in_memory, vorn_datastore.core.filters\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


# Graph and older vector stores


async def test_graphiti_store_ranks_facts_and_filters_episodes_by_group():
    facts = [
        Fact("f1", "LIKES", "Ann likes tea", "n1", "n2"),
        Fact("f2", "OWNS", "Bob owns a cat", "n3", "n4"),
        Fact("f3", "LIKES", "Ann likes tea and Ann likes cake", "n1", "n5"),
    ]
    episodes = [
        Episode("e1", "chat", "Ann talked about tea", group_id="g1"),
        Episode("e2", "chat", "Ann talked about tea again", group_id="g2"),
    ]
    data_store = GraphitiGraphRAGDataStore(facts, episodes, index_name="g1")
    assert [f.uuid for f in await data_store.query("tea cake")] == ["f3", "f1"]
    assert [f.uuid for f in await data_store.query("tea cake", num_results=1)] == ["f3"]
    assert await data_store.query("ann", num_results=0) == []
    everything = await data_store._graphiti.search_("tea", config=object())
    assert sorted(e.uuid for e in everything.episodes) == ["e1", "e2"]
    grouped = await data_store._graphiti.search_("tea", config=None, group_ids=["g1"])
    assert [e.uuid for e in grouped.episodes] == ["e1"]
    assert (await data_store._graphiti.search_("zebra")).episodes == []


async def test_light_rag_store_answers_sectioned_context():
    data_store = InMemoryLightRAGDataStore(
        entities=[{"id": 1, "entity": "Tea", "type": "drink"}, {"id": 2, "entity": "Coffee"}],
        relationships=[{"id": 1, "entity1": "Ann", "entity2": "Tea", "description": "drinks tea"}],
        chunks=[{"id": "d1", "content": "tea facts", "file_path": "a.txt"}, {"id": "d2", "content": "more tea"}],
        answer=lambda query, context: f"answer to {query}",
    )
    context = await data_store.query(query="tea", param=SimpleNamespace(only_need_context=True, top_k=1))
    sections = context.split("\n\n")
    assert [s.split("\n", 1)[0] for s in sections] == [
        "-----Entities(KG)-----", "-----Relationships(KG)-----", "-----Document Chunks(DC)-----",
    ]
    assert [json.loads(s.split("\n", 1)[1]) for s in sections] == [
        [{"id": 1, "entity": "Tea", "type": "drink"}],
        [{"id": 1, "entity1": "Ann", "entity2": "Tea", "description": "drinks tea"}],
        [{"id": "d1", "content": "tea facts", "file_path": "a.txt"}],
    ]
    assert await data_store.query(query="tea", param=SimpleNamespace()) == "answer to tea"
    for top_k in (0, -1):
        emptied = await data_store.query(query="tea", param=SimpleNamespace(only_need_context=True, top_k=top_k))
        assert [json.loads(s.split("\n", 1)[1]) for s in emptied.split("\n\n")] == [[], [], []]
    no_answer = InMemoryLightRAGDataStore(chunks=[{"id": "x", "content": "tea"}])
    assert (await no_answer.query(query="tea", param=object())).endswith('[{"id": "x", "content": "tea"}]')


def test_vector_store_filter_translation():
    nested = F.and_(F.eq("lang", "en"), F.or_(F.any_("tags", ["x"]), F.gt("year", 2020)))
    assert BaseVectorDataStore.translate_query_filter(nested) == {
        "$and": [{"lang": {"$eq": "en"}}, {"$or": [{"tags": {"$any": ["x"]}}, {"year": {"$gt": 2020}}]}]
    }
    with pytest.raises(NotSupportedException) as info:
        InMemoryVectorDataStore.translate_query_filter(F.eq("a", 1))
    assert "Query Filter" in info.value.args and info.value.store_class is InMemoryVectorDataStore
    assert "Query Filter" in str(info.value)
