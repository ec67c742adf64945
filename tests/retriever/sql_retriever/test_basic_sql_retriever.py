"""The deprecated BasicSQLRetriever on SQLite: both deprecation markers, repairs through a real request processor,
the attempt loop's errors, and the check that keeps a repaired statement to the type of the caller's statement."""

import asyncio
import inspect
import warnings

import pytest
from sql_stores import MISSING_PROCESSOR, RecordingSQLiteStore, debug_records, fix_table_name, repairer
from vorn_datastore.exceptions import DatastoreValueError

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.retriever.sql_retriever.basic_sql_retriever import (
    DEFAULT_RETRYER_SYSTEM_PROMPT,
    BasicSQLRetriever,
)
from vorn_retrieval.retriever.sql_retriever.sql_retriever import BaseSQLRetriever

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

def gave_up(attempts):
    return f"Failed to retrieve data after {attempts} attempts. Check the SQL query and database connection, then retry."


class SQLOnlyStore:
    """The older store contract: one positional statement, nothing else."""

    def __init__(self):
        self.store = RecordingSQLiteStore()
        self.runs = []

    async def query(self, query):
        self.runs.append(query)
        return await self.store.query(query)

    def count(self):
        return self.store.count()


@pytest.fixture
def store():
    store = SQLOnlyStore()
    yield store
    store.store.close()


def test_class_shape_and_prompt_constant():
    assert BasicSQLRetriever.__bases__ == (BaseSQLRetriever,)
    assert str(inspect.signature(BasicSQLRetriever)) == (
        "(sql_data_store, lm_request_processor=None, extract_func=None, max_retries=0, preprocess_query_func=None, *, "
        "dialect='postgres')"
    )
    assert not getattr(BasicSQLRetriever.retrieve, "__isabstractmethod__", False)
    lines = DEFAULT_RETRYER_SYSTEM_PROMPT.split("\n")
    assert len(lines) == 16 and lines[0] == "<SYSTEM INSTRUCTION>" and lines[-1] == "</SYSTEM INSTRUCTION>"
    assert lines[10:12] == ["- Query: {query}", "- Error Message: {error_message}"] and lines[2] == lines[8] == ""
    assert DEFAULT_RETRYER_SYSTEM_PROMPT == (
        "<SYSTEM INSTRUCTION>\n"
        "You are an expert SQL troubleshooter. Fix SQL queries based on provided error messages.\n"
        "\n"
        "Guidelines:\n"
        "1. Analyze the query and error message to identify issues.\n"
        "2. Correct syntax, references, and logic while optimizing the query.\n"
        "3. Provide assumptions if context is missing.\n"
        "4. Ensure the corrected query resolves the error.\n"
        "\n"
        "Input:\n"
        "- Query: {query}\n"
        "- Error Message: {error_message}\n"
        "\n"
        "Output:\n"
        "- Corrected SQL query.\n"
        "</SYSTEM INSTRUCTION>"
    )


def test_construction_passes_both_markers_this_class_first(store):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        retriever = BasicSQLRetriever(store)
    assert [str(w.message).split(" is deprecated")[0] for w in caught] == [
        "BasicSQLRetriever.__init__",
        "BaseSQLRetriever.__init__",
    ]
    assert "Use BasicSQLRetriever from vorn_retrieval.retriever.basic_sql_retriever_v2 instead." in str(caught[0].message)
    assert retriever.max_retries == 0 and retriever.logger.name == "BasicSQLRetriever"
    assert retriever.sql_data_store is store


def test_repairs_without_a_processor_are_refused_before_the_base_constructor(store):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RetrievalValueError) as raised:
            BasicSQLRetriever(store, max_retries=1)
    assert raised.value.message == MISSING_PROCESSOR
    assert len(caught) == 1  # only this class's marker ran


async def test_runs_the_statement_alone_and_returns_the_stores_table(store):
    table = await BasicSQLRetriever(store).retrieve("SELECT content FROM chunks WHERE id = 'a'", object())
    assert table is store.store.tables[0] and table["content"][0] == "alpha"
    assert store.runs == ["SELECT content FROM chunks WHERE id = 'a'"]


async def test_a_repair_from_the_error_text_runs_and_the_pair_holds_it_before_pre_processing(store, debug_records):
    processor, invoker = repairer(lambda prompt_vars: "```sql\n" + prompt_vars["query"] + "s\n```  ")
    retriever = BasicSQLRetriever(store, processor, max_retries=2, preprocess_query_func=lambda s: s + " ORDER BY id")
    statement, table = await retriever.retrieve(
        "SELECT id FROM chunk", prompt_kwargs={"error_message": "caller's", "schema": "chunks(id, content)"},
        return_query=True,
    )
    assert statement == "SELECT id FROM chunks" and list(table["id"]) == ["a", "b", "c"]
    assert store.runs == ["SELECT id FROM chunk ORDER BY id", "SELECT id FROM chunks ORDER BY id"]
    # Here the caller's variables win over the retriever's.
    assert invoker.calls[0].prompt_vars == {
        "query": "SELECT id FROM chunk",
        "error_message": "caller's",
        "schema": "chunks(id, content)",
    }
    assert debug_records() == ["Query execution failed on attempt 0: no such table: chunk"]


@pytest.mark.parametrize("max_retries, with_processor", [(0, False), (0, True), (2, True)])
async def test_when_every_run_fails_the_last_runs_error_is_the_cause(store, debug_records, max_retries, with_processor):
    processor, invoker = repairer(lambda prompt_vars: "SELECT * FROM still_missing")
    retriever = BasicSQLRetriever(store, processor if with_processor else None, max_retries=max_retries)
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve("SELECT * FROM chunk")
    assert raised.value.message == gave_up(max_retries + 1)
    assert isinstance(raised.value.__cause__, DatastoreValueError)
    assert str(raised.value.__cause__) == ("no such table: still_missing" if max_retries else "no such table: chunk")
    assert len(store.runs) == max_retries + 1 and len(invoker.calls) == max_retries
    assert len(debug_records()) == max_retries + 1


async def test_a_negative_max_retries_runs_nothing(store):
    with pytest.raises(RetrievalValueError) as raised:
        await BasicSQLRetriever(store, max_retries=-1).retrieve("SELECT 1")
    assert raised.value.message == gave_up(0) and raised.value.__cause__ is None and store.runs == []


@pytest.mark.parametrize("error", [TypeError("bad type"), KeyError("k"), RetrievalValueError("ours")])
async def test_any_ordinary_error_of_a_run_is_repaired(store, error):
    def preprocess(statement):
        if statement == "broken":
            raise error
        return statement

    processor, invoker = repairer(lambda prompt_vars: "SELECT COUNT(*) AS n FROM chunks")
    retriever = BasicSQLRetriever(store, processor, max_retries=1, preprocess_query_func=preprocess)
    assert (await retriever.retrieve("broken"))["n"][0] == 3
    assert invoker.calls[0].prompt_vars == {"query": "broken", "error_message": str(error)}


async def test_an_empty_statement_is_not_refused_before_the_store(store):
    seen = []
    retriever = BasicSQLRetriever(store, preprocess_query_func=lambda statement: seen.append(statement) or statement)
    assert (await retriever.retrieve("")).empty
    assert seen == store.runs == [""]


async def test_repairs_asked_for_after_the_processor_was_dropped_say_what_is_missing(store):
    retriever = BasicSQLRetriever(store)
    retriever.max_retries = 2
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve("SELECT * FROM chunk")
    assert raised.value.message == MISSING_PROCESSOR
    assert str(raised.value.__cause__) == "no such table: chunk"


class Broken(Exception):
    pass


@pytest.mark.parametrize(
    "extract_func, answer, error_type, cause_is_run_error",
    [
        (None, Broken("model down"), Broken, False),
        (None, {"sql": "SELECT 1"}, RetrievalValueError, False),
        (lambda output: None, "SELECT 1", RetrievalValueError, True),
    ],
)
async def test_repair_step_errors_end_the_call_with_the_runs_error_as_context(
    store, extract_func, answer, error_type, cause_is_run_error
):
    processor, invoker = repairer(lambda prompt_vars: answer)
    retriever = BasicSQLRetriever(store, processor, extract_func=extract_func, max_retries=3)
    with pytest.raises(error_type) as raised:
        await retriever.retrieve("SELECT * FROM chunk")
    assert str(raised.value.__context__) == "no such table: chunk"
    assert (raised.value.__cause__ is raised.value.__context__) == cause_is_run_error
    assert len(store.runs) == 1 and len(invoker.calls) == 1


@pytest.mark.parametrize(
    "original, repair, runs",
    [
        ("SELECT * FROM chunk", "DELETE FROM chunks", False),
        ("SELECT * FROM chunk", "SELECT 1; DROP TABLE chunks", False),
        ("SELECT * FROM chunk", "SELECT * FROM chunks", True),
        ("UPDATE chunk SET content = 'x' WHERE id = 'a'", "UPDATE chunks SET content = 'x' WHERE id = 'a'", True),
        ("UPDATE chunk SET content = 'x' WHERE id = 'a'", "DROP TABLE chunks", False),
    ],
)
async def test_a_repair_runs_only_as_one_statement_of_the_callers_type(store, original, repair, runs):
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = BasicSQLRetriever(store, processor, max_retries=1, dialect="sqlite")
    if runs:
        await retriever.retrieve(original)
        assert store.runs == [original, repair]
        return
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve(original)
    assert store.runs == [original] and store.count() == 3
    assert raised.value.message == gave_up(2)
    assert raised.value.__cause__.message.startswith("The repaired SQL query was not run: ")


@pytest.mark.parametrize(
    "original, repair, runs",
    [
        ("INSERT INTO {table} (id, body) VALUES ('d', 'delta')", "INSERT INTO {table} VALUES ('d', 'delta')", True),
        ("SELECT body FROM {table}", "DELETE FROM {table}", False),
    ],
)
async def test_a_repair_must_be_of_the_kind_the_callers_statement_ran_as(store, original, repair, runs):
    # A templating step: the caller's text does not parse before it; what ran does, and decides the kind.
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = BasicSQLRetriever(
        store, processor, max_retries=1, preprocess_query_func=lambda s: s.format(table="chunks"), dialect="sqlite"
    )
    if runs:
        await retriever.retrieve(original)
        assert store.count() == 4
        return
    with pytest.raises(RetrievalValueError):
        await retriever.retrieve(original)
    assert len(store.runs) == 1 and store.count() == 3


async def test_cancelling_a_run_ends_the_call_without_a_record_or_repair(debug_records):
    started = asyncio.Event()

    class Hanging:
        async def query(self, query):
            started.set()
            await asyncio.Event().wait()

    processor, invoker = repairer(fix_table_name)
    task = asyncio.create_task(BasicSQLRetriever(Hanging(), processor, max_retries=2).retrieve("SELECT 1"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert invoker.calls == [] and debug_records() == []
