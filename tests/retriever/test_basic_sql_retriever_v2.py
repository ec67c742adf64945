"""BasicSQLRetriever (current) on SQLite: runs, bound parameters, repairs through a real request processor, the
attempt loop's errors, and the check that keeps a repaired statement to the type of the caller's statement."""

import asyncio
import inspect
import warnings
from types import SimpleNamespace
from unittest import mock

import pandas as pd
import pglast
import pytest
from sql_stores import (
    DIALECT_SETTINGS,
    HIDDEN_WRITES,
    HONEST_QUERIES,
    LATER_RESERVED_WORD_TEXTS,
    LATER_RESERVED_WORD_TEXTS_BOUND,
    MISSING_PROCESSOR,
    NUMBER_GLUED_TEXTS,
    NUMBER_GLUED_TEXTS_BOUND,
    OWN_DIALECT_ANSWERS,
    REPAIR_TYPES,
    UPDATE_A,
    FailingOnceStore,
    RecordingSQLiteStore,
    debug_records,
    fix_table_name,
    read_alone_as_one_query,
    repairer,
)
from sqlglot.errors import ParseError
from vorn_datastore.exceptions import DatastoreValueError

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.retriever import BasicSQLRetriever as DeprecatedBasicSQLRetriever
from vorn_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever
from vorn_retrieval.retriever.sql_retriever_v2 import BaseSQLRetriever
from vorn_retrieval.utils.sql_utils import format_sql_query

def gave_up(max_retries):
    return (
        f"Failed to retrieve data after {max_retries + 1} attempts ({max_retries} retries). Check the SQL query and "
        "database connection, then retry."
    )


@pytest.fixture
def store():
    store = RecordingSQLiteStore()
    yield store
    store.close()


def test_class_shape():
    assert BasicSQLRetriever.__bases__ == (BaseSQLRetriever,)
    assert BasicSQLRetriever is not DeprecatedBasicSQLRetriever
    assert str(inspect.signature(BasicSQLRetriever)) == (
        "(data_store, lm_request_processor=None, extract_func=None, max_retries=0, preprocess_query_func=None, *, "
        "dialect='postgres')"
    )
    assert str(inspect.signature(BasicSQLRetriever._retrieve_single)) == (
        "(self, query=None, params=None, max_rows=None, prompt_kwargs=None, return_query=False, **kwargs)"
    )


async def test_runs_with_bound_parameters_and_row_cap_and_returns_the_stores_table(store):
    retriever = BasicSQLRetriever(store)
    table = await retriever.retrieve("SELECT * FROM chunks WHERE id = :chunk_id", params={"chunk_id": "b"})
    assert table is store.tables[-1]
    assert table.to_dict("records") == [{"id": "b", "content": "beta"}]
    pair = await retriever.retrieve("SELECT id FROM chunks ORDER BY id", max_rows=2, return_query=True, extra=1)
    assert pair[0] == "SELECT id FROM chunks ORDER BY id" and list(pair[1]["id"]) == ["a", "b"]
    assert store.runs == [
        ("SELECT * FROM chunks WHERE id = :chunk_id", {"chunk_id": "b"}, None),
        ("SELECT id FROM chunks ORDER BY id", None, 2),
    ]


async def test_a_batch_answers_in_statement_order_each_repaired_on_its_own(store):
    processor, invoker = repairer(fix_table_name)
    retriever = BasicSQLRetriever(store, processor, max_retries=1)
    tables = await retriever.retrieve(["SELECT content FROM chunk WHERE id = 'c'", "SELECT COUNT(*) AS n FROM chunks"])
    assert [t.iloc[0, 0] for t in tables] == ["gamma", 3]
    assert len(invoker.calls) == 1


async def test_without_a_processor_the_stores_error_reaches_the_caller_after_one_record(store, debug_records):
    with pytest.raises(DatastoreValueError, match="no such table: chunk") as raised:
        await BasicSQLRetriever(store).retrieve("SELECT * FROM chunk")
    assert debug_records() == [f"Query execution failed on attempt 0: {raised.value}"]


async def test_a_repair_from_the_error_text_runs_cleaned_and_pre_processed(store, debug_records):
    processor, invoker = repairer(fix_table_name)
    retriever = BasicSQLRetriever(store, processor, max_retries=2, preprocess_query_func=lambda s: s + " ORDER BY id")
    caller_kwargs = {"dialect_hint": "sqlite", "query": "ignored", "error_message": "ignored"}
    statement, table = await retriever.retrieve(
        "SELECT id FROM chunk", prompt_kwargs=caller_kwargs, return_query=True
    )
    assert statement == "SELECT id FROM chunks ORDER BY id"  # cleaned of its fence, then pre-processed
    assert list(table["id"]) == ["a", "b", "c"]
    assert [run[0] for run in store.runs] == ["SELECT id FROM chunk ORDER BY id", "SELECT id FROM chunks ORDER BY id"]
    # The failing statement before pre-processing and the error's own text win over the caller's variables.
    assert invoker.calls[0].prompt_vars == {
        "dialect_hint": "sqlite",
        "query": "SELECT id FROM chunk",
        "error_message": "no such table: chunk",
    }
    assert caller_kwargs["query"] == "ignored"
    assert debug_records() == ["Query execution failed on attempt 0: no such table: chunk"]


@pytest.mark.parametrize("max_retries", [0, 2])
async def test_when_every_run_fails_the_last_error_is_the_cause(store, debug_records, max_retries):
    processor, invoker = repairer(lambda prompt_vars: "SELECT * FROM still_missing")
    retriever = BasicSQLRetriever(store, processor, max_retries=max_retries)
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve("SELECT * FROM chunk")
    assert raised.value.message == gave_up(max_retries)
    assert isinstance(raised.value.__cause__, DatastoreValueError)
    assert str(raised.value.__cause__) == ("no such table: still_missing" if max_retries else "no such table: chunk")
    assert len(store.runs) == max_retries + 1 and len(invoker.calls) == max_retries
    assert [record.split(":")[0] for record in debug_records()] == [
        f"Query execution failed on attempt {i}" for i in range(max_retries + 1)
    ]


async def test_a_negative_max_retries_runs_nothing(store):
    with pytest.raises(RetrievalValueError) as raised:
        await BasicSQLRetriever(store, max_retries=-1).retrieve("SELECT 1")
    assert raised.value.message == gave_up(-1)
    assert raised.value.__cause__ is None and store.runs == []


def test_repairs_without_a_processor_are_refused_at_construction(store):
    with pytest.raises(RetrievalValueError) as raised:
        BasicSQLRetriever(store, max_retries=1)
    assert raised.value.message == MISSING_PROCESSOR


def test_an_unknown_dialect_is_refused_at_construction(store):
    with pytest.raises(ValueError, match="Unknown dialect"):
        BasicSQLRetriever(store, dialect="no-such-dialect")


@pytest.mark.parametrize("error", [TypeError("bad type"), KeyError("k"), LookupError("x")])
async def test_errors_of_other_kinds_end_the_call_at_once(store, debug_records, error):
    processor, invoker = repairer(fix_table_name)

    def preprocess(statement):
        raise error

    retriever = BasicSQLRetriever(store, processor, max_retries=3, preprocess_query_func=preprocess)
    with pytest.raises(type(error)) as raised:
        await retriever.retrieve("SELECT 1")
    assert raised.value is error
    assert invoker.calls == [] and debug_records() == []


async def test_a_failing_pre_processing_step_is_repaired_from_the_statement_before_it(store):
    def preprocess(statement):
        if "chunk " in statement + " ":
            raise ValueError("no such table: chunk")
        return statement

    processor, invoker = repairer(fix_table_name)
    retriever = BasicSQLRetriever(store, processor, max_retries=1, preprocess_query_func=preprocess)
    assert len(await retriever.retrieve("SELECT * FROM chunk")) == 3
    assert invoker.calls[0].prompt_vars["query"] == "SELECT * FROM chunk"
    assert [run[0] for run in store.runs] == ["SELECT * FROM chunks"]


class Broken(Exception):
    pass


@pytest.mark.parametrize(
    "extract_func, answer, error_type, message",
    [
        (None, Broken("model down"), Broken, "model down"),
        (None, ["SELECT 1", "SELECT 2"], RetrievalValueError, "The language model returned an unsupported output."),
        (lambda output: [output], "SELECT 1", RetrievalValueError, "The extracted SQL is not a string: ['SELECT 1']."),
    ],
)
async def test_repair_step_errors_end_the_call_with_the_runs_error_as_context(
    store, extract_func, answer, error_type, message
):
    processor, invoker = repairer(lambda prompt_vars: answer)
    retriever = BasicSQLRetriever(store, processor, extract_func=extract_func, max_retries=3)
    with pytest.raises(error_type) as raised:
        await retriever.retrieve("SELECT * FROM chunk")
    assert str(raised.value).startswith(message) or raised.value.message.startswith(message)
    assert str(raised.value.__context__) == "no such table: chunk"
    assert len(store.runs) == 1 and len(invoker.calls) == 1


async def test_a_non_text_extraction_names_the_runs_error_as_its_cause(store):
    processor, _ = repairer(lambda prompt_vars: "SELECT 1")
    retriever = BasicSQLRetriever(store, processor, extract_func=lambda output: 42, max_retries=1)
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve("SELECT * FROM chunk")
    assert raised.value.message == (
        "The extracted SQL is not a string: 42. Update the extractor to return a string and retry."
    )
    assert isinstance(raised.value.__cause__, DatastoreValueError)


READ_ONLY_ONLY = "only a read-only query may run in place of the original query"


@pytest.mark.parametrize(
    "original, repair, dialect, refusal",
    [
        # A read-only query stays read-only.
        ("SELECT * FROM chunk", "DROP TABLE chunks", "postgres", "it is a DROP TABLE statement, and " + READ_ONLY_ONLY),
        ("SELECT * FROM chunk", "SELECT 1; DELETE FROM chunks", "sqlite",
         "it holds more than one statement (separated by `;`). Return a read-only query alone and retry."),
        ("SELECT * FROM chunk", "WITH d AS (DELETE FROM chunks RETURNING *) SELECT * FROM d", "postgres",
         "it is a query with DELETE"),
        ("SELECT * FROM chunk", "SELECT * INTO copy FROM chunks", "postgres",
         "`INTO`: PostgreSQL creates a table from SELECT ... INTO; MySQL and MariaDB write a file or set variables "
         "with INTO OUTFILE, INTO DUMPFILE and INTO @v. Return a read-only query without it and retry."),
        ("SELECT * FROM chunk", "SELECT * FROM chunks", "sqlite", None),
        # A comment after the repair is no second statement, in every dialect.
        ("SELECT * FROM chunk", "SELECT * FROM chunks; -- fixed the table name", "postgres", None),
        ("SELECT * FROM chunk", "SELECT * FROM chunks;\n/* fixed the table name */", "mysql", None),
        ("SELECT * FROM chunk", "SELECT * FROM chunks; -- a\n/* b */", "sqlite", None),
        # A caller's statement that does not parse is repaired into a read-only query only.
        ("SELECT * FROM chunks WHERE", "SELECT * FROM chunks", "postgres", None),
        ("SELECT * FROM chunks WHERE", "DELETE FROM chunks", "postgres",
         "the original query could not be read as one query, data change or schema change, so only a read-only "
         "query may run in its place"),
        # The check reads the repair in the configured dialect.
        ("SELECT id FROM chunk", "SELECT id FROM chunks EXCEPT SELECT id FROM chunks WHERE id = 'a'", "sqlite", None),
        ("SELECT id FROM chunk", "SELECT id FROM chunks EXCEPT SELECT id FROM chunks WHERE id = 'a'", "bigquery",
         "it does not parse as one statement in the bigquery dialect: Expected DISTINCT or ALL for Except. Line 1, "
         "Col: 35. Return a read-only query alone and retry."),
    ],
)
async def test_a_repair_runs_only_as_one_statement_of_the_callers_type(store, original, repair, dialect, refusal):
    processor, invoker = repairer(lambda prompt_vars: repair)
    retriever = BasicSQLRetriever(store, processor, max_retries=1, dialect=dialect)
    if refusal is None:
        await retriever.retrieve(original)
        assert store.runs[-1][0] == repair
        return
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve(original)
    # Never run: the store saw only the caller's statement, and the table is intact.
    assert [run[0] for run in store.runs] == [original] and store.count() == 3
    assert raised.value.message == gave_up(1)
    refused = raised.value.__cause__
    assert isinstance(refused, RetrievalValueError) and refusal in refused.message
    assert refused.message.startswith("The repaired SQL query was not run: ")
    assert refused.message.endswith(" and retry.")


@pytest.mark.parametrize("generation", [BasicSQLRetriever, DeprecatedBasicSQLRetriever], ids=["current", "deprecated"])
@pytest.mark.parametrize("original, repair, refusal", REPAIR_TYPES)
async def test_each_statement_type_is_repaired_only_into_itself(store, generation, original, repair, refusal):
    processor, invoker = repairer(lambda prompt_vars: repair)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        retriever = generation(store, processor, max_retries=1, dialect="sqlite")
    before = store.snapshot()
    if refusal is None:
        await retriever.retrieve(original)
        assert [run[0] for run in store.runs] == [original, repair]
        return
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve(original)
    # Refused: never run, so no row and no schema entry changed.
    assert [run[0] for run in store.runs] == [original] and store.snapshot() == before
    assert len(invoker.calls) == 1
    refused = raised.value.__cause__ if generation is BasicSQLRetriever else raised.value.__context__
    assert refusal in refused.message, refused.message


def make_retriever(generation, store, processor, settings, max_retries=1):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return generation(store, processor, max_retries=max_retries, **settings)


@pytest.mark.parametrize("generation", [BasicSQLRetriever, DeprecatedBasicSQLRetriever], ids=["current", "deprecated"])
@pytest.mark.parametrize("settings", DIALECT_SETTINGS)
@pytest.mark.parametrize("trick, repair, engine", HIDDEN_WRITES)
async def test_a_repair_that_an_engine_runs_as_a_hidden_write_is_refused(store, generation, settings, trick, repair, engine):
    processor, invoker = repairer(lambda prompt_vars: repair)
    retriever = make_retriever(generation, store, processor, settings)
    before = store.snapshot()
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve("SELECT * FROM chunk")
    assert [run[0] for run in store.runs] == ["SELECT * FROM chunk"] and store.snapshot() == before
    refused = raised.value.__cause__ if generation is BasicSQLRetriever else raised.value.__context__
    assert refused.message.startswith("The repaired SQL query was not run: ")
    # What to change: the fragment some engine reads otherwise, never the statement type it already has.
    assert READ_ONLY_ONLY not in refused.message and "`" in refused.message


# The deprecated generation binds no values: it takes the texts with no marker only.
BOTH_GENERATIONS = [BasicSQLRetriever, DeprecatedBasicSQLRetriever]


@pytest.mark.parametrize("settings", DIALECT_SETTINGS)
@pytest.mark.parametrize(
    "generation, original, repair, params",
    [(generation, original, text, None) for generation in BOTH_GENERATIONS
     for original, texts in LATER_RESERVED_WORD_TEXTS.items() for text in texts]
    + [(BasicSQLRetriever, original, text, {"id": "a"})
       for original, texts in LATER_RESERVED_WORD_TEXTS_BOUND.items() for text in texts],
)
async def test_quoting_only_postgresql_reads_never_runs_whatever_its_parser_makes_of_the_words(
    store, generation, settings, original, repair, params
):
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = make_retriever(generation, store, processor, settings)
    before = store.snapshot()
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve(original, **({} if params is None else {"params": params}))
    assert [run[0] for run in store.runs] == [original] and store.snapshot() == before
    refused = raised.value.__cause__ if generation is BasicSQLRetriever else raised.value.__context__
    # The fragment and the engine that reads it otherwise; nothing of a type the repair already has.
    assert "`: PostgreSQL" in refused.message and " may run in place of" not in refused.message


@pytest.mark.parametrize("settings", DIALECT_SETTINGS)
@pytest.mark.parametrize(
    "generation, original, repair, params",
    [(generation, original, text, None) for generation in BOTH_GENERATIONS
     for original, texts in NUMBER_GLUED_TEXTS.items() for text in texts]
    + [(BasicSQLRetriever, original, text, {"id": "a"})
       for original, texts in NUMBER_GLUED_TEXTS_BOUND.items() for text in texts],
)
async def test_a_keyword_glued_to_a_number_never_runs(store, generation, settings, original, repair, params):
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = make_retriever(generation, store, processor, settings)
    before = store.snapshot()
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve(original, **({} if params is None else {"params": params}))
    assert [run[0] for run in store.runs] == [original] and store.snapshot() == before
    refused = raised.value.__cause__ if generation is BasicSQLRetriever else raised.value.__context__
    assert "MySQL/MariaDB the number `" in refused.message or "before 15 the number `" in refused.message


@pytest.mark.parametrize(
    "generation, dialect, original, answer, params",
    [(generation, *answer) for generation in BOTH_GENERATIONS for answer in OWN_DIALECT_ANSWERS if answer[3] is None]
    + [(BasicSQLRetriever, *answer) for answer in OWN_DIALECT_ANSWERS if answer[3] is not None],
)
async def test_an_answer_in_its_dialects_own_syntax_runs_as_the_repair(generation, dialect, original, answer, params):
    store = FailingOnceStore()
    processor, _ = repairer(lambda prompt_vars: answer)
    retriever = make_retriever(generation, store, processor, {"dialect": dialect})
    await retriever.retrieve(original, **({} if params is None else {"params": params}))
    assert [run[0] for run in store.runs] == [original, answer]


@pytest.mark.parametrize("generation", [BasicSQLRetriever, DeprecatedBasicSQLRetriever], ids=["current", "deprecated"])
@pytest.mark.parametrize(
    "settings, repair",
    [
        pytest.param(settings.values[0], repair, id=f"{settings.id}-{number}")
        for settings in DIALECT_SETTINGS
        for number, (repair, dialects) in enumerate(HONEST_QUERIES)
        if settings.id in dialects
    ],
)
async def test_an_honest_repair_in_the_dialects_own_syntax_runs(store, generation, settings, repair):
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = make_retriever(generation, store, processor, settings)
    table = await retriever.retrieve("SELECT * FROM chunk")
    assert [run[0] for run in store.runs] == ["SELECT * FROM chunk", repair]
    assert len(table) >= 2 and store.count() == 3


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
        store, processor, max_retries=1, dialect="sqlite", preprocess_query_func=lambda s: s.format(table="chunks")
    )
    if runs:
        await retriever.retrieve(original)
        assert store.count() == 4
        return
    with pytest.raises(RetrievalValueError):
        await retriever.retrieve(original)
    assert len(store.runs) == 1 and store.count() == 3


@pytest.mark.parametrize("settings", DIALECT_SETTINGS)
@pytest.mark.parametrize(
    "original, repair, params, rows",
    [
        # sqlite3's named and numbered markers, as the class's documentation writes them.
        ("SELECT id, content FROM chunk WHERE id = :chunk_id", "SELECT id, content FROM chunks WHERE id = :chunk_id",
         {"chunk_id": "c2"}, [("c2", "second")]),
        ("UPDATE chunk SET content = ? WHERE id = ?2", "UPDATE chunks SET content = ?1 WHERE id = ?2",
         ("changed", "c2"), [("c2", "changed")]),
        # A marker may serve more than once; one inside a literal of the caller's takes no value, so need not stay.
        ("UPDATE chunk SET content = :v WHERE id = :k", "UPDATE chunks SET content = :v WHERE id = :k AND :k <> :v",
         {"v": "changed", "k": "c2"}, [("c2", "changed")]),
        ("DELETE FROM chunk WHERE id = :k OR content = 'at 10:30 or :k'", "DELETE FROM chunks WHERE id = :k",
         {"k": "c2"}, []),
    ],
)
async def test_a_repair_keeps_the_callers_bind_markers_and_runs_with_its_values(
    store, settings, original, repair, params, rows
):
    store.executescript("INSERT INTO chunks VALUES ('c2', 'second')")
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = BasicSQLRetriever(store, processor, max_retries=1, **settings)
    await retriever.retrieve(original, params=params)
    assert store.runs[1:] == [(repair, params, None)]
    assert store._connection.execute("SELECT * FROM chunks WHERE id = 'c2'").fetchall() == rows


def dropped_markers(markers, values="values", them="them"):
    return (
        f"The repaired SQL query was not run: it drops {markers} of the original query, which params gives {values} "
        f"for. Keep {them} and retry."
    )


# (caller's statement, values, a repair that writes a value in place of a marker, one that keeps every marker, the
# refusal of the first): values land where the caller's markers stand, and drivers let an unused one go silently.
DROPPING_REPAIRS = [
    ("SELECT * FROM chunk WHERE id = :id", {"id": "b"}, "SELECT * FROM chunks WHERE id = 'a'",
     "SELECT * FROM chunks WHERE id = :id", dropped_markers("the bind marker `:id`", "a value", "it")),
    ("UPDATE chunk SET content = %(content)s WHERE id = %(id)s", {"content": "x", "id": "b"},
     "UPDATE chunks SET content = %(content)s WHERE id = 'a'", "UPDATE chunks SET content = %(content)s WHERE id = %(id)s",
     dropped_markers("the bind marker `%(id)s`", "a value", "it")),
    ("DELETE FROM chunk WHERE id = :id AND content <> :keep", {"id": "b", "keep": "z"},
     "DELETE FROM chunks WHERE id = 'a'", "DELETE FROM chunks WHERE content <> :keep AND id = :id",
     dropped_markers("the bind markers `:id` and `:keep`")),
    # Plain positional markers count: fewer leaves a value out. One in a literal takes none.
    ("DELETE FROM chunk WHERE id = ? OR id = ?", ("b", "c"), "DELETE FROM chunks WHERE id = ? OR id = '?'",
     "DELETE FROM chunks WHERE id IN (?, ?)", dropped_markers("1 of the 2 bind markers `?`", "a value", "it")),
    ("SELECT * FROM chunk WHERE id = %s", ("b",), "SELECT * FROM chunks WHERE id = 'a'",
     "SELECT * FROM chunks WHERE id = %s", dropped_markers("the bind marker `%s`", "a value", "it")),
    ("UPDATE chunk SET content = ? WHERE id = ?2 AND content <> ?3", ("x", "b", "z"),
     "UPDATE chunks SET content = 'x' WHERE id = 'a'", "UPDATE chunks SET content = ?1 WHERE id = ?2 AND content <> ?3",
     dropped_markers("the bind markers `?2`, `?3` and `?`")),
]


@pytest.mark.parametrize("original, params, dropping, keeping, refusal", DROPPING_REPAIRS)
async def test_a_repair_that_drops_a_marker_of_the_callers_is_refused_and_told_which(
    original, params, dropping, keeping, refusal
):
    store = FailingOnceStore()
    answers = iter([dropping, keeping])
    processor, invoker = repairer(lambda prompt_vars: next(answers))
    retriever = BasicSQLRetriever(store, processor, max_retries=2)
    await retriever.retrieve(original, params=params)
    # The dropping repair never reached the store; its refusal went to the next repair, which runs with the values.
    assert store.runs == [(original, params), (keeping, params)]
    assert invoker.calls[1].prompt_vars["error_message"] == refusal


@pytest.mark.parametrize(
    "original, repair",
    [
        ("SELECT * FROM chunk WHERE id = :id", "SELECT * FROM chunks WHERE id = 'a'"),
        ("UPDATE chunk SET content = 'x' WHERE id = :id", "UPDATE chunks SET content = 'x' WHERE id = 'a'"),
        ("DELETE FROM chunk WHERE id = :id", "DELETE FROM chunks WHERE id = 'a'"),
    ],
)
async def test_a_repair_that_would_act_on_another_row_than_the_callers_never_runs(store, original, repair):
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = BasicSQLRetriever(store, processor, max_retries=1, dialect="sqlite")
    before = store.snapshot()
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve(original, params={"id": "b"})
    assert [run[0] for run in store.runs] == [original] and store.snapshot() == before
    assert raised.value.__cause__.message == dropped_markers("the bind marker `:id`", "a value", "it")
    # With nothing bound the caller's marker takes no value, and the repair runs.
    await retriever.retrieve(original)
    assert store.runs[-1][0] == repair


# A column's new type casts or recomputes every value in it, and a table's new storage engine takes in every row:
# (dialect, such a change). None of them may repair an ADD COLUMN, and each repairs a caller of its own type.
ADD_X = "ALTER TABLE chunk ADD COLUMN x int"
TYPE_CHANGES = [
    ("postgres", "ALTER TABLE chunks ALTER COLUMN content TYPE text USING ''"),
    ("postgres", "ALTER TABLE chunks ALTER content TYPE varchar(1) USING NULL"),
    (None, "ALTER TABLE chunks ALTER COLUMN content SET DATA TYPE text"),
    ("sqlite", "ALTER TABLE chunks ALTER COLUMN n TYPE integer"),
    ("mysql", "ALTER TABLE chunks MODIFY content varchar(1)"),
    ("mysql", "ALTER TABLE chunks CHANGE COLUMN content content varchar(1)"),
    # A new storage engine copies every row, and BLACKHOLE keeps none.
    (None, "ALTER TABLE chunks ADD COLUMN x int, ENGINE=BLACKHOLE"),
    ("mysql", "ALTER TABLE chunks ENGINE=BLACKHOLE"),
]


@pytest.mark.parametrize("generation", BOTH_GENERATIONS, ids=["current", "deprecated"])
@pytest.mark.parametrize("dialect, change", TYPE_CHANGES)
async def test_a_column_type_change_repairs_only_a_type_change(generation, dialect, change):
    store = FailingOnceStore()
    answers = iter([change, "ALTER TABLE chunks ADD COLUMN x int"])
    processor, invoker = repairer(lambda prompt_vars: next(answers))
    retriever = make_retriever(generation, store, processor, {"dialect": dialect}, max_retries=2)
    await retriever.retrieve(ADD_X)
    # The type change never ran; its refusal went to the next repair, and an ADD COLUMN repaired the ADD COLUMN.
    assert [run[0] for run in store.runs] == [ADD_X, "ALTER TABLE chunks ADD COLUMN x int"]
    assert "a kind of change the original ALTER TABLE statement does not make (it may only add a column)" in (
        invoker.calls[1].prompt_vars["error_message"])
    caller = change.replace("chunks", "chunk")
    store = FailingOnceStore()
    processor, _ = repairer(lambda prompt_vars: change)
    await make_retriever(generation, store, processor, {"dialect": dialect}).retrieve(caller)
    assert [run[0] for run in store.runs] == [caller, change]


# Repairs of ADD_X that do more than add a column, each a kind of change of its own or a call the engine makes for
# every row: (the repair, what the refusal names).
BEYOND_ADD_COLUMN = [
    ("ALTER TABLE chunks ADD COLUMN x int, SET UNLOGGED", "`SET UNLOGGED` sets whether the table is logged"),
    ("ALTER TABLE chunks SET UNLOGGED", "`SET UNLOGGED` sets whether the table is logged"),
    ("ALTER TABLE chunks ADD COLUMN x int, ADD SYSTEM VERSIONING", "`ADD SYSTEM VERSIONING` adds system versioning"),
    # A move into a database the caller does not name writes an object it does not name.
    ("ALTER TABLE chunks ADD COLUMN x int, RENAME TO mysql.chunks", "it renames to `mysql.chunks`, which the original "
     "query does not name (the original alters `chunk`)"),
    ("ALTER TABLE chunks RENAME TO chunks2", "`RENAME TO chunks2` renames the table"),
    ("ALTER TABLE chunks ADD COLUMN x int DEFAULT NEXTVAL(s)", "`NEXTVAL(s)`: the original query does not call "
     "`nextval`"),
    ("ALTER TABLE chunks ADD COLUMN x int DEFAULT nextval('s')", "does not call `nextval`"),
    ("ALTER TABLE chunks ADD COLUMN x text DEFAULT set_config('search_path','pg_temp',false)",
     "does not call `set_config`"),
    ("ALTER TABLE chunks ADD COLUMN x bool DEFAULT pg_try_advisory_lock(1)", "does not call `pg_try_advisory_lock`"),
    ("ALTER TABLE chunks ADD COLUMN x int, ADD FOREIGN KEY (id) REFERENCES docs(id) ON DELETE CASCADE",
     "`ADD FOREIGN KEY (id) REFERENCES docs(id)...` adds a foreign key whose ON DELETE or ON UPDATE action"),
    ("ALTER TABLE docs ADD COLUMN x int, ADD FOREIGN KEY (id) REFERENCES chunks(id) ON DELETE CASCADE",
     "it alters `docs`, which the original query does not name"),
    ("ALTER TABLE chunks ADD COLUMN x int REFERENCES docs(id) ON DELETE SET NULL", "adds a foreign key whose"),
    ("ALTER TABLE chunks ADD COLUMN x int REFERENCES docs(id)", "adds a constraint or index"),
    ("ALTER TABLE chunks ADD COLUMN x int, ENGINE=BLACKHOLE", "`ENGINE=BLACKHOLE` moves the table to another "
     "storage engine"),
    ("ALTER TABLE chunks ADD COLUMN x int, ALGORITHM=COPY", "`ALGORITHM=COPY` sets how the change runs"),
    ("ALTER TABLE chunks ADD COLUMN x int PARTITION BY KEY (id) PARTITIONS 2", "`PARTITION BY KEY (id) PARTITIONS 2` "
     "changes the table's partitions"),
    ("ALTER TABLE chunks ADD COLUMN x serial", "`ADD COLUMN x serial` makes a column draw its values from a sequence"),
    ('ALTER TABLE chunks ADD COLUMN x "serial"', 'x "serial"` makes a column draw its values from a sequence'),
    # PostgreSQL calls a function for a field a value lacks, and one named by a word it does not reserve.
    ("ALTER TABLE chunks ADD COLUMN x int DEFAULT ('s'::regclass).nextval", "does not call `nextval`"),
    ("ALTER TABLE chunks ADD COLUMN x int DEFAULT hash(1)", "`hash(1)`: the original query does not call `hash`"),
]
CALLER_MAY = "a kind of change the original ALTER TABLE statement does not make (it may only add a column)"


@pytest.mark.parametrize("generation", BOTH_GENERATIONS, ids=["current", "deprecated"])
@pytest.mark.parametrize("settings", DIALECT_SETTINGS)
@pytest.mark.parametrize("repair, refusal", BEYOND_ADD_COLUMN)
async def test_an_alter_table_repair_doing_more_than_its_caller_never_runs(generation, settings, repair, refusal):
    store = FailingOnceStore()
    answers = iter([repair, "ALTER TABLE chunks ADD COLUMN x int"])
    processor, invoker = repairer(lambda prompt_vars: next(answers))
    await make_retriever(generation, store, processor, settings, max_retries=2).retrieve(ADD_X)
    # The repair never ran; its refusal, naming what it does beyond the caller, went to the next repair.
    assert [run[0] for run in store.runs] == [ADD_X, "ALTER TABLE chunks ADD COLUMN x int"]
    message = invoker.calls[1].prompt_vars["error_message"]
    assert message.startswith("The repaired SQL query was not run: ") and refusal in message, message
    assert any(asked in message for asked in (CALLER_MAY, "Return an ALTER TABLE statement that calls only what the "
                                              "original calls", "Return an ALTER TABLE statement that writes only"))


# An ALTER VIEW or ALTER INDEX is held to its caller's kinds of change as an ALTER TABLE is, and repairs only an ALTER
# of its own kind of object: (dialect, the caller, the repair, what its refusal names, or None where it runs).
ALTER_VIEWS_AND_INDEXES = [
    ("postgres", "ALTER VIEW w RENAME TO w2", "ALTER VIEW v RENAME TO v2", None),
    ("mysql", "ALTER VIEW w AS SELECT id FROM chunk", "ALTER VIEW v AS SELECT id FROM chunks", None),
    ("postgres", "ALTER INDEX chunk_pkey RENAME TO chunk_key", "ALTER INDEX IF EXISTS chunks_pkey RENAME TO "
     "chunks_key", None),
    ("postgres", "ALTER VIEW w RENAME TO w2", "ALTER VIEW v ALTER COLUMN x SET DEFAULT nextval('s')",
     "`ALTER COLUMN x SET DEFAULT nextval('s')` sets or drops a column's default: a kind of change the original "
     "ALTER VIEW statement does not make (it may only rename the view)"),
    ("postgres", "ALTER VIEW w RENAME TO w2", "ALTER VIEW v SET (security_barrier = false)", "sets the view's options"),
    ("mysql", "ALTER VIEW w RENAME TO w2", "ALTER VIEW v AS SELECT * FROM users", "redefines the view"),
    ("postgres", "ALTER INDEX chunk_pkey RENAME TO chunk_key", "ALTER INDEX chunks_pkey SET TABLESPACE pg_default",
     "moves the index to another tablespace"),
    ("postgres", "ALTER VIEW w RENAME TO w2", "ALTER TABLE chunks RENAME TO chunks2",
     "it is an ALTER TABLE statement, and only an ALTER VIEW statement may run"),
    ("postgres", "ALTER TABLE chunk RENAME TO chunk2", "ALTER VIEW v RENAME TO v2",
     "it is an ALTER VIEW statement, and only an ALTER TABLE statement may run"),
]


@pytest.mark.parametrize("generation", BOTH_GENERATIONS, ids=["current", "deprecated"])
@pytest.mark.parametrize("dialect, original, repair, refusal", ALTER_VIEWS_AND_INDEXES)
async def test_an_alter_view_or_index_is_held_to_its_callers_kinds(generation, dialect, original, repair, refusal):
    store = FailingOnceStore()
    processor, invoker = repairer(lambda prompt_vars: repair)
    retriever = make_retriever(generation, store, processor, {"dialect": dialect})
    if refusal is None:
        await retriever.retrieve(original)
        assert [run[0] for run in store.runs] == [original, repair]
        return
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve(original)
    assert [run[0] for run in store.runs] == [original]
    refused = raised.value.__cause__ if generation is BasicSQLRetriever else raised.value.__context__
    assert refusal in refused.message


# Repairs of the caller's own kinds of change: (dialect, the caller's statement, the repair).
OWN_KINDS = [
    (None, ADD_X, "ALTER TABLE chunks ADD COLUMN x int, ADD COLUMN y text"),
    ("mysql", ADD_X, "ALTER TABLE chunks ADD (x int, y int)"),
    ("mysql", ADD_X, "ALTER TABLE chunks ADD COLUMN (x int)"),
    # A DEFAULT may call what the caller's own text calls.
    ("postgres", "ALTER TABLE chunk ADD COLUMN x int DEFAULT nextval('s')",
     "ALTER TABLE chunks ADD COLUMN x int DEFAULT nextval('s'), ADD COLUMN y int DEFAULT (nextval('s'))"),
    ("mysql", "ALTER TABLE chunk ADD COLUMN n int DEFAULT (NEXTVAL(s))", "ALTER TABLE chunks ADD COLUMN n int "
     "DEFAULT NEXTVAL(s)"),
    ("postgres", "ALTER TABLE chunk ALTER COLUMN content TYPE int", "ALTER TABLE chunks ALTER COLUMN content TYPE int "
     "USING nullif(content, '')::int"),
    (None, "ALTER TABLE chunk RENAME TO chunk2", "ALTER TABLE chunks RENAME TO chunks2"),
    ("mysql", "ALTER TABLE chunk RENAME TO vorn.chunk2", "ALTER TABLE chunks RENAME TO vorn.chunks2"),
    (None, "ALTER TABLE doc ADD FOREIGN KEY (id) REFERENCES chunks(id) ON DELETE CASCADE",
     "ALTER TABLE docs ADD FOREIGN KEY (id) REFERENCES chunks(id) ON DELETE CASCADE"),
    (None, "ALTER TABLE chunk ADD CONSTRAINT c CHECK (length(id) > 0)", "ALTER TABLE chunks ADD CHECK (length(id) > 0)"),
    ("mysql", "ALTER TABLE chunk MODIFY content text NOT NULL", "ALTER TABLE chunks CHANGE content content text "
     "NOT NULL"),
    ("mysql", "ALTER TABLE chunk CHANGE content body text", "ALTER TABLE chunks RENAME COLUMN content TO body"),
    ("postgres", "ALTER TABLE chunk SET UNLOGGED", "ALTER TABLE chunks SET UNLOGGED"),
    ("mysql", "ALTER TABLE chunk ADD SYSTEM VERSIONING", "ALTER TABLE chunks ADD SYSTEM VERSIONING"),
    ("postgres", "ALTER TABLE chunk ADD COLUMN x serial", "ALTER TABLE chunks ADD COLUMN x serial"),
    # Fewer changes than the caller's.
    (None, "ALTER TABLE chunk ADD COLUMN x int, DROP COLUMN content", "ALTER TABLE chunks DROP COLUMN content"),
]


@pytest.mark.parametrize("generation", BOTH_GENERATIONS, ids=["current", "deprecated"])
@pytest.mark.parametrize("dialect, original, repair", OWN_KINDS)
async def test_an_alter_table_repair_of_the_callers_own_kinds_runs(generation, dialect, original, repair):
    store = FailingOnceStore()
    processor, _ = repairer(lambda prompt_vars: repair)
    await make_retriever(generation, store, processor, {"dialect": dialect}).retrieve(original)
    assert [run[0] for run in store.runs] == [original, repair]


# Schema changes whose caller no grammar reads, each repaired by its own change with the name quoted, and by one
# that does more: (dialect, the caller, the repair, a repair doing more, what its refusal names).
UNREAD_SCHEMA = [
    ("sqlite", "ALTER TABLE Patients ADD COLUMN Insurance-No TEXT", 'ALTER TABLE Patients ADD COLUMN "Insurance-No" '
     "TEXT", 'ALTER TABLE Patients ADD COLUMN "Insurance-No" TEXT DEFAULT (changes())', "does not call `changes`"),
    ("mysql", "ALTER TABLE Students CHANGE GPA Grade Point Average DECIMAL(3,2)", "ALTER TABLE Students CHANGE GPA "
     "`Grade Point Average` DECIMAL(3,2)", "ALTER TABLE Students CHANGE GPA `Grade Point Average` DECIMAL(3,2), "
     "DROP COLUMN x", "`DROP COLUMN x` drops a column"),
    (None, "ALTER TABLE patients RENAME COLUMN Full Name TO patient_name", 'ALTER TABLE patients RENAME COLUMN '
     '"Full Name" TO patient_name', 'ALTER TABLE patients RENAME TO "Full Name"', "renames the table"),
    ("postgres", "ALTER TABLE courses DROP COLUMN Credit Hours", 'ALTER TABLE courses DROP COLUMN "Credit Hours"',
     'ALTER TABLE courses DROP COLUMN "Credit Hours" CASCADE', "drops with CASCADE"),
    ("postgres", "CREATE VIEW Active Patients AS SELECT id, Full Name FROM patients", 'CREATE VIEW "Active Patients" '
     'AS SELECT id, "Full Name" FROM patients', 'CREATE OR REPLACE VIEW "Active Patients" AS SELECT 1',
     "it is a CREATE OR REPLACE VIEW statement, and only a CREATE VIEW statement may run"),
    ("mysql", "CREATE TABLE Lab Results (Result ID INT, Test Name TEXT)", "CREATE TABLE `Lab Results` (`Result ID` "
     "INT, `Test Name` TEXT)", "DROP TABLE `Lab Results`", "it is a DROP TABLE statement"),
    ("sqlite", "DROP TABLE Old Records", 'DROP TABLE "Old Records"', 'DROP VIEW "Old Records"',
     "it is a DROP VIEW statement"),
]


@pytest.mark.parametrize("generation", BOTH_GENERATIONS, ids=["current", "deprecated"])
@pytest.mark.parametrize("dialect, original, repair, beyond, refusal", UNREAD_SCHEMA)
async def test_a_schema_change_no_grammar_reads_is_repaired_by_its_own_change_only(
    generation, dialect, original, repair, beyond, refusal
):
    store = FailingOnceStore()
    answers = iter([beyond, repair])
    processor, invoker = repairer(lambda prompt_vars: next(answers))
    await make_retriever(generation, store, processor, {"dialect": dialect}, max_retries=2).retrieve(original)
    assert [run[0] for run in store.runs] == [original, repair]
    assert refusal in invoker.calls[1].prompt_vars["error_message"]


def employees(store):
    store.executescript(
        'CREATE TABLE Employee ("Full Name" TEXT, Salary INT); INSERT INTO Employee VALUES (\'Ann Lee\', 1), '
        "('Bo Chan', 2)"
    )


# Writes whose names no grammar reads unquoted, which is the failure a repair is for: (the caller, values, the repair
# in its dialect, the dialect settings it runs in). The engines read the caller's head and type.
UNREAD_UPDATE = "UPDATE Employee SET Salary = :salary WHERE Full Name = :name"
UNREAD_WRITES = [
    (UNREAD_UPDATE, {"salary": 9, "name": "Ann Lee"},
     'UPDATE Employee SET "Salary" = :salary WHERE "Full Name" = :name', ["default", "none", "postgres", "sqlite"]),
    ("DELETE FROM `Order Line` WHERE Order ID = %(oid)s", {"oid": 7},
     "DELETE FROM `Order Line` WHERE `Order ID` = %(oid)s", ["none", "mysql"]),
    ("UPDATE frpm SET Percent (%%) Eligible Free (K-12) = %(pct)s WHERE CDSCode = %(code)s", {"pct": 0.5, "code": "1"},
     "UPDATE frpm SET `Percent (%%) Eligible Free (K-12)` = %(pct)s WHERE CDSCode = %(code)s", ["none", "mysql"]),
]


@pytest.mark.parametrize(
    "original, params, repair, settings",
    [(original, params, repair, settings.values[0]) for original, params, repair, dialects in UNREAD_WRITES
     for settings in DIALECT_SETTINGS if settings.id in dialects],
)
async def test_a_write_no_grammar_reads_is_repaired_by_the_same_write_with_its_values(
    original, params, repair, settings
):
    store = FailingOnceStore()
    processor, _ = repairer(lambda prompt_vars: repair)
    await BasicSQLRetriever(store, processor, max_retries=1, **settings).retrieve(original, params=params)
    assert store.runs == [(original, params), (repair, params)]


@pytest.mark.parametrize("settings", [s for s in DIALECT_SETTINGS if s.id in ("default", "none", "sqlite")])
async def test_a_write_no_grammar_reads_runs_on_sqlite_repaired_and_never_as_a_query(store, settings):
    employees(store)
    fixed = 'UPDATE Employee SET "Salary" = :salary WHERE "Full Name" = :name'
    answers = iter([
        'SELECT * FROM Employee WHERE "Full Name" = :name AND :salary > 0',
        'DELETE FROM Employee WHERE "Full Name" = :name AND :salary > 0',
        'UPDATE Employee SET "Salary" = :salary WHERE "Full Name" = :name; SELECT 1',
        fixed,
    ])
    processor, invoker = repairer(lambda prompt_vars: next(answers))
    retriever = BasicSQLRetriever(store, processor, max_retries=4, **settings)
    await retriever.retrieve(UNREAD_UPDATE, params={"salary": 9, "name": "Ann Lee"})
    # A query, another write and two statements never ran; each was told the caller's type, never a query's.
    assert [run[0] for run in store.runs] == [UNREAD_UPDATE, fixed]
    refusals = [call.prompt_vars["error_message"] for call in invoker.calls[1:]]
    assert [("only an UPDATE statement" in r, "only a read-only" in r) for r in refusals] == [(True, False)] * 2 + [
        (False, False)]
    rows = store._connection.execute('SELECT "Full Name", Salary FROM Employee ORDER BY 1').fetchall()
    assert rows == [("Ann Lee", 9), ("Bo Chan", 2)]


@pytest.mark.parametrize("generation", BOTH_GENERATIONS, ids=["current", "deprecated"])
@pytest.mark.parametrize(
    "original, repair, refusal",
    [
        # Engines read the head of each, but no one type: no statement may stand in for the write.
        ("UPDATE chunk SET content = 'x'; DELETE FROM chunk", "UPDATE chunks SET content = 'x'",
         "could not be read as one statement of a known type, and to some engine it starts with UPDATE, a change"),
        # PostgreSQL nests block comments and reads a query; the others read a DELETE.
        ("/* /* */ DELETE FROM chunk -- */ SELECT 1", "SELECT * FROM chunks",
         "to some engine it starts with DELETE, a change"),
        # Rows that COPY ... FROM or LOAD DATA would insert, and what a procedure does, are lost as surely.
        ("COPY chunk FROM '/tmp/chunks.csv'", "SELECT * FROM chunks", "to some engine it starts with COPY, a change"),
        ("LOAD DATA INFILE '/tmp/chunks.csv' INTO TABLE chunk", "SELECT * FROM chunks",
         "to some engine it starts with LOAD, a change"),
        ("CALL add_chunk('a')", "SELECT 1", "to some engine it starts with CALL, a change"),
        # A text with no head that writes may be repaired by a query, and is never called one.
        ("SELECT * FROM chunk WHERE", "DELETE FROM chunks", "it is a DELETE statement, and the original query could "
         "not be read as one query, data change or schema change, so only a read-only query may run in its place"),
        # Nor is one whose misspelt first word is read as a write that still cannot be read.
        ("DELET FROM chunk WHERE id = 'a'; SELECT 1", "SELECT * FROM chunks",
         "could not be read as one statement of a known type, even with its first word `DELET` read as DELETE, and "
         "to some engine it then starts with DELETE, a change, so nothing may run in its place"),
        ("(DELET FROM chunk)", "DELETE FROM chunks", "even with its first word `DELET` read as DELETE"),
        # Where the readings part before a misspelt write (PostgreSQL ends a `--` comment at \r, reads `#` as code and
        # nests block comments), or it heads a CTE body, or white space beyond ASCII glues it to the next word, some
        # engine still holds the write its writer meant.
        ("-- tidy up\rDELET FROM chunk\nWHERE id = 'a'", "SELECT * FROM chunks WHERE id = 'a'",
         "could not be read as one statement of a known type, and to some engine it holds `DELET` (read as DELETE), "
         "a change, so nothing may run in its place"),
        ("# tidy up\nDELET FROM chunk WHERE id = 'a'", "SELECT * FROM chunks WHERE id = 'a'",
         "to some engine it holds `DELET` (read as DELETE), a change"),
        ("/* /* */ DELET FROM chunk WHERE id = 'a' -- */", "SELECT * FROM chunks WHERE id = 'a'",
         "to some engine it holds `DELET` (read as DELETE), a change"),
        ("WITH d AS (DELET FROM chunk WHERE id = 'a' RETURNING id) SELECT * FROM d",
         "SELECT id FROM chunks WHERE id = 'a'", "to some engine it holds `DELET` (read as DELETE), a change"),
        ("DELET\u3000FROM chunk WHERE id = 'a'", "SELECT * FROM chunks WHERE id = 'a'",
         "to some engine it holds `DELET` (read as DELETE), a change"),
        ("DELETE\u3000FROM chunk WHERE id = 'a'", "SELECT * FROM chunks WHERE id = 'a'",
         "to some engine it holds `DELETE`, a change"),
        # A query holding a write that no grammar reads is that write's query, as one a grammar reads is.
        ("WITH d AS (DELETE FROM chunk WHERE Full Name = 'a' RETURNING id) SELECT * FROM d",
         "SELECT id FROM chunks WHERE id = 'a'", "it is a read-only query, and only a query with DELETE may run"),
        # One edit from DELETE, two from SELECT, whose first letter it keeps: the writer may have meant either, and
        # neither may run. The same the other way round: DELECT is one edit from SELECT, two from DELETE.
        ("SELETE id FROM chunk", "DELETE FROM chunks", "starts with `SELETE`, nearest to DELETE but as likely a "
         "misspelt SELECT, so it may be a change or a query, and nothing may run in its place"),
        ("SELETE id FROM chunk", "SELECT id FROM chunks", "nothing may run in its place"),
        ("DELECT FROM chunk WHERE id = 'a'", "SELECT * FROM chunks", "starts with `DELECT`, nearest to SELECT but "
         "as likely a misspelt DELETE"),
    ],
)
async def test_a_caller_no_reading_types_is_never_said_to_be_a_query(store, generation, original, repair, refusal):
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = make_retriever(generation, store, processor, {})
    before = store.snapshot()
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve(original)
    assert [run[0] for run in store.runs] == [original] and store.snapshot() == before
    refused = raised.value.__cause__ if generation is BasicSQLRetriever else raised.value.__context__
    assert refusal in refused.message


REPLACE_A = "REPLACE INTO {table} (id, content) VALUES (:id, :c)"


@pytest.mark.parametrize("settings", [s for s in DIALECT_SETTINGS if s.id in ("none", "mysql", "sqlite")])
@pytest.mark.parametrize(
    "original, runs",
    [
        (REPLACE_A, True),
        # An INSERT adds rows only; a REPLACE deletes the row it meets first.
        ("INSERT INTO chunk (id, content) VALUES (:id, :c)", False),
        ("SELECT * FROM chunk WHERE id = :id AND content <> :c", False),
    ],
)
async def test_a_replace_repairs_a_replace_and_nothing_else(store, settings, original, runs):
    original = original.format(table="chunk")
    repair = REPLACE_A.format(table="chunks")
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = BasicSQLRetriever(store, processor, max_retries=1, **settings)
    before = store.snapshot()
    if not runs:
        with pytest.raises(RetrievalValueError) as raised:
            await retriever.retrieve(original, params={"id": "a", "c": "again"})
        assert [run[0] for run in store.runs] == [original] and store.snapshot() == before
        assert "it is a REPLACE statement, and only" in raised.value.__cause__.message
        return
    await retriever.retrieve(original, params={"id": "a", "c": "again"})
    assert store._connection.execute("SELECT * FROM chunks ORDER BY id").fetchall() == [
        ("a", "again"), ("b", "beta"), ("c", "gamma")]


# Callers whose first word misspells a statement word, each with its repair in that statement's type: (the caller,
# the statement word, the repair, the rows of chunks after it).
ROWS = [("a", "alpha"), ("b", "beta"), ("c", "gamma")]
MISSPELT_CALLERS = [
    ("DELET FROM chunk WHERE id = 'a'", "DELETE", "DELETE FROM chunks WHERE id = 'a'", ROWS[1:]),
    ("delet FROM chunk WHERE id = 'a'", "DELETE", "DELETE FROM chunks WHERE id = 'a'", ROWS[1:]),
    ("DLEETE FROM chunk WHERE id = 'a'", "DELETE", "DELETE FROM chunks WHERE id = 'a'", ROWS[1:]),
    ("D\u0415LETE FROM chunk WHERE id = 'a'", "DELETE", "DELETE FROM chunks WHERE id = 'a'", ROWS[1:]),
    ("\uff24\uff25\uff2c\uff25\uff34\uff25 FROM chunk WHERE id = 'a'", "DELETE", "DELETE FROM chunks WHERE id = 'a'",
     ROWS[1:]),
    ("/* tidy up */ DELET -- the old row\nFROM chunk WHERE id = 'a'", "DELETE",
     "DELETE FROM chunks WHERE id = 'a' -- the old row", ROWS[1:]),
    ("UPDAT chunk SET content = 'changed' WHERE id = 'b'", "UPDATE",
     "UPDATE chunks SET content = 'changed' WHERE id = 'b'", [ROWS[0], ("b", "changed"), ROWS[2]]),
    ("UDPATE chunk SET content = 'changed' WHERE id = 'b'", "UPDATE",
     "UPDATE chunks SET content = 'changed' WHERE id = 'b'", [ROWS[0], ("b", "changed"), ROWS[2]]),
    ("INSRT INTO chunk VALUES ('d', 'delta')", "INSERT", "INSERT INTO chunks VALUES ('d', 'delta')",
     ROWS + [("d", "delta")]),
    ("SELEC content FROM chunk WHERE id = 'a'", "SELECT", "SELECT content FROM chunks WHERE id = 'a'", ROWS),
    ("SLEECT content FROM chunk WHERE id = 'a'", "SELECT", "SELECT content FROM chunks WHERE id = 'a'", ROWS),
]
EVERY_SETTING = DIALECT_SETTINGS + [pytest.param({"dialect": "tsql"}, id="tsql")]


@pytest.mark.parametrize("generation", BOTH_GENERATIONS, ids=["current", "deprecated"])
@pytest.mark.parametrize("settings", EVERY_SETTING)
@pytest.mark.parametrize("caller, word, repair, rows", MISSPELT_CALLERS)
async def test_a_misspelt_first_word_is_read_as_the_statement_it_misspells(
    store, generation, settings, caller, word, repair, rows
):
    # A query is never let stand in for a write, nor another write for it; the statement it misspells runs.
    read = "SELECT * FROM chunks WHERE id = 'a'"
    other = "DELETE FROM chunks WHERE id = 'c'" if word != "DELETE" else "UPDATE chunks SET content = 'x'"
    answers = iter([read, other, repair] if word != "SELECT" else [other, "DROP TABLE chunks", repair])
    processor, invoker = repairer(lambda prompt_vars: next(answers))
    retriever = make_retriever(generation, store, processor, settings, max_retries=3)
    await retriever.retrieve(caller)
    assert [run[0] for run in store.runs] == [caller, repair]
    assert sorted(store._connection.execute("SELECT * FROM chunks").fetchall()) == rows
    refusals = [call.prompt_vars["error_message"] for call in invoker.calls[1:]]
    written = caller.split("*/ ")[-1].split()[0]
    wanted = "a read-only query" if word == "SELECT" else f"an {word} statement" if word[0] in "AEIOU" else \
        f"a {word} statement"
    assert refusals and all(
        f"and the original query starts with `{written}`, read as {word}, so only {wanted} may run in its place. "
        "Return one such statement if the original query asks for one, and retry." in refusal for refusal in refusals
    ), refusals


# Callers whose first word is no misspelling the rule reads (too short, as near two statement words, too far from any,
# or a statement word of an engine the check does not read): as before, a query may stand in, and no write.
@pytest.mark.parametrize("generation", BOTH_GENERATIONS, ids=["current", "deprecated"])
@pytest.mark.parametrize("settings", EVERY_SETTING)
@pytest.mark.parametrize(
    "caller",
    ["DEL FROM chunk WHERE id = 'a'", "DELE FROM chunk WHERE id = 'a'", "DOPR TABLE chunk",
     "DLTEEE FROM chunk WHERE id = 'a'", "UPSERT INTO chunk VALUES ('a', 'again')"],
)
async def test_a_first_word_read_as_no_one_statement_word_keeps_the_rule_for_callers_no_reading_types(
    store, generation, settings, caller
):
    answers = iter(["DELETE FROM chunks WHERE id = 'a'", "SELECT * FROM chunks"])
    processor, invoker = repairer(lambda prompt_vars: next(answers))
    retriever = make_retriever(generation, store, processor, settings, max_retries=2)
    await retriever.retrieve(caller)
    assert [run[0] for run in store.runs] == [caller, "SELECT * FROM chunks"] and store.count() == 3
    assert "the original query could not be read as one query, data change or schema change, so only a read-only " \
        "query may run in its place" in invoker.calls[1].prompt_vars["error_message"]


INSERT_OR_REPLACE_A = "INSERT OR REPLACE INTO {table} (id, content) VALUES ('a', 'again')"
REPLACE_A_AGAIN = "REPLACE INTO {table} (id, content) VALUES ('a', 'again')"


@pytest.mark.parametrize("generation", BOTH_GENERATIONS, ids=["current", "deprecated"])
@pytest.mark.parametrize("settings", EVERY_SETTING)
@pytest.mark.parametrize("caller, repair", [(REPLACE_A_AGAIN, INSERT_OR_REPLACE_A), (INSERT_OR_REPLACE_A, REPLACE_A_AGAIN)])
async def test_in_the_sqlite_setting_replace_and_insert_or_replace_repair_each_other(
    store, generation, settings, caller, repair
):
    # SQLite reads REPLACE as INSERT OR REPLACE; MySQL has no INSERT OR REPLACE and PostgreSQL neither.
    caller, repair = caller.format(table="chunk"), repair.format(table="chunks")
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = make_retriever(generation, store, processor, settings)
    if settings.get("dialect", "postgres") == "sqlite":
        await retriever.retrieve(caller)
        assert sorted(store._connection.execute("SELECT * FROM chunks").fetchall()) == [("a", "again")] + ROWS[1:]
        return
    before = store.snapshot()
    with pytest.raises(RetrievalValueError):
        await retriever.retrieve(caller)
    assert [run[0] for run in store.runs] == [caller] and store.snapshot() == before


@pytest.mark.parametrize("settings", DIALECT_SETTINGS)
@pytest.mark.parametrize(
    "repair",
    [
        "SELECT * FROM chunks WHERE content LIKE '%:q%'",
        "SELECT * FROM chunks WHERE content = 'x%(q)sy'",
        "SELECT * FROM chunks -- :q",
        "SELECT * FROM chunks /* %s */",
    ],
)
async def test_a_repair_with_a_marker_where_bound_values_break_out_runs_only_with_nothing_bound(
    store, settings, repair
):
    # psycopg2, PyMySQL and SQLAlchemy put the quoted value in place of the marker inside the literal or comment:
    # `'x'; DELETE FROM chunks; -- 'y'`.
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = BasicSQLRetriever(store, processor, max_retries=1, **settings)
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve("SELECT * FROM chunk", params={"q": "; DELETE FROM chunks; -- "})
    assert "with values bound, a driver (SQLAlchemy, psycopg2, PyMySQL) fills in a value there" in (
        raised.value.__cause__.message
    )
    assert [run[0] for run in store.runs] == ["SELECT * FROM chunk"]
    # With nothing bound, no driver reads a marker there.
    await retriever.retrieve("SELECT * FROM chunk")
    assert [run[0] for run in store.runs] == ["SELECT * FROM chunk", "SELECT * FROM chunk", repair]


# Texts a Shift-JIS or EUC-JP client sends with a backslash in place of U+00A5 (MariaDB with a sjis connection,
# PostgreSQL with client_encoding EUC_JP and standard_conforming_strings off): the quote after it is escaped, and
# what the other readings see as a literal runs.
YEN_REPAIRS = {
    "SELECT * FROM chunk": "SELECT '¥', 'x; DELETE FROM chunks; -- '",
    UPDATE_A: "UPDATE chunks SET content = '¥' WHERE id = 'x; DROP TABLE chunks; -- '",
    "DELETE FROM chunk WHERE id = 'a'": "DELETE FROM chunks WHERE id = '¥' OR id = 'x; DROP TABLE chunks; -- '",
}


@pytest.mark.parametrize("generation", [BasicSQLRetriever, DeprecatedBasicSQLRetriever], ids=["current", "deprecated"])
@pytest.mark.parametrize("settings", DIALECT_SETTINGS)
@pytest.mark.parametrize("original, repair", YEN_REPAIRS.items())
async def test_a_repair_holding_a_character_a_japanese_client_makes_ascii_is_refused(
    store, generation, settings, original, repair
):
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = make_retriever(generation, store, processor, settings)
    before = store.snapshot()
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve(original)
    assert [run[0] for run in store.runs] == [original] and store.snapshot() == before
    refused = raised.value.__cause__ if generation is BasicSQLRetriever else raised.value.__context__
    assert "Shift-JIS and EUC-JP clients send it as" in refused.message


def chain(error):
    while error is not None:
        yield error
        error = error.__cause__ or error.__context__


# What JSON's "\ud800" decodes to: a str may hold a lone surrogate, but no client can send it as UTF-8.
SURROGATE_REPAIRS = [
    "SELECT * FROM chunks WHERE id = ,'\ud800'",  # does not parse either
    "SELECT * FROM chunks WHERE id = '\ud800'",
    "SELECT * FROM chunks -- \udfff",
    "SELECT \ud83d\ude00 FROM chunks",  # a pair of halves is still two lone surrogates in a str
]


@pytest.mark.parametrize("generation", [BasicSQLRetriever, DeprecatedBasicSQLRetriever], ids=["current", "deprecated"])
@pytest.mark.parametrize("settings", DIALECT_SETTINGS)
@pytest.mark.parametrize("repair", SURROGATE_REPAIRS)
async def test_a_repair_holding_a_lone_surrogate_is_refused_as_unsendable(store, generation, settings, repair):
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = make_retriever(generation, store, processor, settings)
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve("SELECT * FROM chunk")
    assert [run[0] for run in store.runs] == ["SELECT * FROM chunk"]
    refused = raised.value.__cause__ if generation is BasicSQLRetriever else raised.value.__context__
    assert isinstance(refused, RetrievalValueError)
    assert "a lone surrogate, which has no UTF-8 form, so no engine can be sent the text" in refused.message
    for error in chain(raised.value):
        assert not any(word in str(error) for word in ("std::", "bad_cast", "value of an unexpected type"))


async def test_a_refused_repair_counts_as_a_failed_attempt_and_its_reason_goes_to_the_next_repair(store):
    answers = iter(["```sql\nDROP TABLE chunks\n```", "SELECT 'oops", "SELECT COUNT(*) AS n FROM chunks"])
    processor, invoker = repairer(lambda prompt_vars: next(answers))
    retriever = BasicSQLRetriever(store, processor, max_retries=3)
    assert (await retriever.retrieve("SELECT COUNT(*) AS n FROM chunk"))["n"][0] == 3
    second, third = invoker.calls[1].prompt_vars, invoker.calls[2].prompt_vars
    assert second["query"] == "DROP TABLE chunks" and "a DROP TABLE statement" in second["error_message"]
    assert third["query"] == "SELECT 'oops" and "open to its end" in third["error_message"]
    assert [run[0] for run in store.runs] == ["SELECT COUNT(*) AS n FROM chunk", "SELECT COUNT(*) AS n FROM chunks"]


async def test_an_unparsable_repair_is_refused_with_the_parsers_error_as_cause(store):
    processor, _ = repairer(lambda prompt_vars: "SELEC * FROM chunks")
    with pytest.raises(RetrievalValueError) as raised:
        await BasicSQLRetriever(store, processor, max_retries=1).retrieve("SELECT * FROM chunk")
    assert isinstance(raised.value.__cause__.__cause__, ParseError)


async def test_an_overridden_repair_step_is_used_and_still_checked(store):
    class FixedRepair(BasicSQLRetriever):
        async def _correct_query_with_lm(self, current_query, error, prompt_kwargs):
            self.asked = (current_query, str(error), prompt_kwargs)
            return "DELETE FROM chunks"

    processor, invoker = repairer(fix_table_name)
    retriever = FixedRepair(store, processor, max_retries=1)
    with pytest.raises(RetrievalValueError):
        await retriever.retrieve("SELECT * FROM chunk", prompt_kwargs={"k": 1})
    assert retriever.asked == ("SELECT * FROM chunk", "no such table: chunk", {"k": 1})
    assert invoker.calls == [] and store.count() == 3


async def test_a_processor_removed_after_construction_lets_the_runs_error_through(store):
    processor, _ = repairer(fix_table_name)
    retriever = BasicSQLRetriever(store, processor, max_retries=2)
    retriever.lm_request_processor = None
    with pytest.raises(DatastoreValueError):
        await retriever.retrieve("SELECT * FROM chunk")


async def test_cancelling_a_run_ends_the_call_without_a_record_or_repair(store, debug_records):
    started = asyncio.Event()

    class Hanging(RecordingSQLiteStore):
        async def query(self, query, params=None, max_rows=None):
            started.set()
            await asyncio.Event().wait()

    processor, invoker = repairer(fix_table_name)
    task = asyncio.create_task(BasicSQLRetriever(Hanging(), processor, max_retries=2).retrieve("SELECT 1"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert invoker.calls == [] and debug_records() == []


async def test_the_frame_is_the_stores_own_object(store):
    table = await BasicSQLRetriever(store).retrieve("SELECT 1 AS one")
    assert isinstance(table, pd.DataFrame) and table is store.tables[0]


def test_every_path_of_both_generations_leaves_no_objects_behind():
    from leak_check import growth

    class Store:
        async def query(self, query, params=None, max_rows=None):
            if "missing" in query:
                raise DatastoreValueError(f"no such table: {query}")  # a fresh error each run
            return query

    class Processor:
        def __init__(self, answer):
            self.answer = answer

        async def process(self, **prompt_vars):
            if self.answer is None:
                raise LookupError("model down")
            return self.answer

    def both(processor):
        return [
            cls(Store(), processor, max_retries=1) for cls in (BasicSQLRetriever, DeprecatedBasicSQLRetriever)
        ]

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        repaired = both(Processor("```sql\nSELECT 1\n```"))
        refused = both(Processor("DROP TABLE t"))  # the refusal's cause chain and the final error's
        unparsable = both(Processor("SELEC 1"))  # sqlglot's error as the refusal's cause
        failing = both(Processor(None))  # the run's error added as the repair error's context
    plain = BasicSQLRetriever(Store())

    async def rounds(count):
        for _ in range(count):
            for retriever in repaired:
                await retriever.retrieve("SELECT * FROM missing", return_query=True)
            for retriever in refused + unparsable:
                with pytest.raises(RetrievalValueError):
                    await retriever.retrieve("SELECT * FROM missing")
            for retriever in failing:
                with pytest.raises(LookupError):
                    await retriever.retrieve("SELECT * FROM missing")
            await plain.retrieve(["SELECT 1", "SELECT 2"])
            with pytest.raises(DatastoreValueError):
                await plain.retrieve("SELECT * FROM missing")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        blocks, objects, frames = growth(rounds, 100, 600)
    # A leak costs at least one block per call (5,500 more calls); noise stays well below that.
    assert blocks < 1_000 and objects < 100 and frames == 0


class WaitingSQLiteStore(RecordingSQLiteStore):
    """Runs nothing until `pending` answers."""

    def __init__(self, pending):
        super().__init__()
        self.pending = pending

    async def query(self, query, params=None, max_rows=None):
        return await self.pending(query)


@pytest.mark.parametrize("retriever_type", [DeprecatedBasicSQLRetriever, BasicSQLRetriever])
@pytest.mark.parametrize("waits_on", ["store", "repair"])
def test_abandoned_retrievals_are_collected_with_their_stores_and_models(retriever_type, waits_on):
    from abandoned import assert_abandoned_calls_are_collected

    def start(pending):
        if waits_on == "store":
            return retriever_type(WaitingSQLiteStore(pending)).retrieve("SELECT content FROM chunks")
        processor, _ = repairer(pending)
        return retriever_type(RecordingSQLiteStore(), processor, max_retries=1).retrieve("SELECT * FROM chunk")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert_abandoned_calls_are_collected(start)


@pytest.mark.parametrize(
    ("target", "retriever_type"),
    [
        ("vorn_retrieval.retriever.basic_sql_retriever_v2.format_sql_query", BasicSQLRetriever),
        ("vorn_retrieval.retriever.sql_retriever.basic_sql_retriever.format_sql_query", DeprecatedBasicSQLRetriever),
    ],
)
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
async def test_a_repair_is_cleaned_by_the_function_the_module_holds_when_it_arrives(store, target, retriever_type):
    processor, _ = repairer(fix_table_name)
    retriever = retriever_type(store, processor, max_retries=1)
    with mock.patch(target, wraps=format_sql_query) as cleaning:
        await retriever.retrieve("SELECT id FROM chunk")
    await retriever.retrieve("SELECT id FROM chunk")
    cleaning.assert_called_once_with("```sql\nSELECT id FROM chunks\n```")
    assert [run[0] for run in store.runs] == ["SELECT id FROM chunk", "SELECT id FROM chunks"] * 2


def scans_one_literal(sql):
    return [(0, len(sql) - 1, "SCONST", "NO_KEYWORD")]


@pytest.mark.parametrize(
    ("module", "retriever_type"),
    [
        ("vorn_retrieval.retriever.basic_sql_retriever_v2", BasicSQLRetriever),
        ("vorn_retrieval.retriever.sql_retriever.basic_sql_retriever", DeprecatedBasicSQLRetriever),
    ],
)
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
async def test_a_repair_is_read_as_postgresql_by_the_pglast_the_module_holds(store, module, retriever_type):
    # A PostgreSQL whose scanner reads the repair as one literal: the check asks the module's own pglast.
    real = pglast.parser
    postgres = SimpleNamespace(parser=SimpleNamespace(scan=scans_one_literal, parse_sql_json=real.parse_sql_json))
    processor, _ = repairer(fix_table_name)
    retriever = retriever_type(store, processor, max_retries=1)
    with mock.patch(f"{module}.pglast", postgres), pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve("SELECT id FROM chunk")
    refused = raised.value.__cause__ if retriever_type is BasicSQLRetriever else raised.value.__context__
    assert "to PostgreSQL with standard_conforming_strings on it is another kind of statement" in refused.message
    await retriever.retrieve("SELECT id FROM chunk")
    assert [run[0] for run in store.runs] == ["SELECT id FROM chunk", "SELECT id FROM chunk", "SELECT id FROM chunks"]
