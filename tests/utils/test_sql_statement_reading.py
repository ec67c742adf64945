"""The SQL check reads a statement once into what each engine's reading finds in it: a caller is read once (and a
misspelt one once more, spelt out), the check stays linear in the calls of an ALTER's expressions, and a lone
surrogate in a statement or its params, which no client can send, fails the run with RetrievalValueError naming
where it stands."""

import time
import warnings
from types import SimpleNamespace
from unittest import mock

import pglast
import pytest
from sql_stores import RecordingSQLiteStore, repairer
from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.retriever import BasicSQLRetriever as DeprecatedBasicSQLRetriever
from vorn_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever
from vorn_retrieval_testing.sql_statement import check_statement, engine_heads

GENERATIONS = [
    pytest.param(BasicSQLRetriever, "vorn_retrieval.retriever.basic_sql_retriever_v2", id="current"),
    pytest.param(DeprecatedBasicSQLRetriever, "vorn_retrieval.retriever.sql_retriever.basic_sql_retriever",
                 id="deprecated"),
]


@pytest.fixture
def store():
    store = RecordingSQLiteStore()
    yield store
    store.close()


def make_retriever(generation, store, processor=None, max_retries=0):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return generation(store, processor, max_retries=max_retries)


def counting_pglast():
    """pglast whose scanner records each text it reads."""
    scanned = []

    def scan(sql):
        scanned.append(sql)
        return pglast.parser.scan(sql)

    return SimpleNamespace(parser=SimpleNamespace(scan=scan, parse_sql_json=pglast.parser.parse_sql_json)), scanned


@pytest.mark.parametrize("generation, module", GENERATIONS)
@pytest.mark.parametrize(
    "caller, spelt",
    [
        # Typed as it stands: read once.
        ("DELETE FROM chunk WHERE id = 'a'", None),
        # Read through its misspelt first word: once as written, once with the word spelt out.
        ("DELET FROM chunk WHERE id = 'a'", "DELETE FROM chunk WHERE id = 'a'"),
        # Typed by the engines' readings alone (no grammar reads REPLACE): still read once.
        ("REPLACE INTO chunk VALUES ('a', 'x')", None),
    ],
)
async def test_a_callers_text_is_read_once_and_a_misspelt_one_once_more(store, generation, module, caller, spelt):
    repair = caller.replace("DELET ", "DELETE ").replace("chunk", "chunks")
    processor, _ = repairer(lambda prompt_vars: repair)
    retriever = make_retriever(generation, store, processor, max_retries=1)
    postgres, scanned = counting_pglast()
    with mock.patch(f"{module}.pglast", postgres):
        await retriever.retrieve(caller)
    assert [run[0] for run in store.runs] == [caller, repair]
    assert scanned == [caller] + ([spelt] if spelt else []) + [repair]


def calls_in_a_default(n, nested):
    if nested:
        expression = "0"
        for i in range(n):
            expression = f"f{i}({expression})"
    else:
        expression = " + ".join(f"f{i}(1)" for i in range(n))
    return f"ALTER TABLE t ADD COLUMN x int DEFAULT ({expression})"


@pytest.mark.alone("compares the times of two sizes")
@pytest.mark.parametrize("nested", [False, True], ids=["side by side", "nested"])
def test_the_check_is_linear_in_the_calls_of_an_alters_expressions(nested):
    # Each engine's reading of an ALTER TABLE is merged with the others' by what it calls: comparing every pair of
    # calls took seconds at a few thousand.
    def best(read, sql):
        times = []
        for _ in range(3):
            start = time.perf_counter()
            read(sql)
            times.append(time.perf_counter() - start)
        return min(times)

    small, large = calls_in_a_default(600, nested), calls_in_a_default(4800, nested)
    assert check_statement(large, "mysql")[0] == "schema_changing"
    # Eight times the calls: sixty-four times the time were it quadratic. The engines' readings alone, and the
    # whole check, which sqlglot's parse (linear, and slower) dominates.
    heads = best(engine_heads, small), best(engine_heads, large)
    assert heads[1] < 16 * heads[0], heads
    checks = tuple(best(lambda sql: check_statement(sql, "mysql"), sql) for sql in (small, large))
    assert checks[1] < 20 * checks[0], checks


def cyclic_params():
    params = ["a"]
    params.append(params)
    params.append("b\ud800")
    return params


# (statement, params, where the message says the lone surrogate stands)
SURROGATES = [
    ("SELECT * FROM chunks WHERE id = '\ud800'", None, "(U+D800) at index 33 (after ` chunks WHERE id = '`)"),
    ("\udfffSELECT * FROM chunks", None, "(U+DFFF) at index 0,"),
    ("SELECT * FROM chunks WHERE id = :id", {"id": "a\ud800"},
     "params['id'] holds a lone surrogate (U+D800) at index 1 "),
    ("SELECT * FROM chunks WHERE id = ? OR id = ?", ["a", "\udc00b"],
     "params[1] holds a lone surrogate (U+DC00) at index 0 "),
    # Values that drivers send as an IN list or an array, and a list that holds itself.
    ("SELECT * FROM chunks WHERE id IN :ids", {"ids": ("a", "b", "cc\ud83d")},
     "params['ids'][2] holds a lone surrogate (U+D83D) at index 2 "),
    ("SELECT * FROM chunks WHERE id = ?", cyclic_params(), "params[2] holds a lone surrogate (U+D800) at index 1 "),
]


@pytest.mark.parametrize("statement, params, where", SURROGATES)
async def test_a_lone_surrogate_in_a_statement_or_its_params_is_a_retrieval_value_error_naming_where(
    store, statement, params, where
):
    retriever = make_retriever(BasicSQLRetriever, store)
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve(statement, params=params)
    assert where in raised.value.message and "no UTF-8 form" in raised.value.message
    assert store.runs == []


async def test_the_deprecated_retriever_gives_up_on_a_statement_holding_a_lone_surrogate(store):
    retriever = make_retriever(DeprecatedBasicSQLRetriever, store)
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve("SELECT * FROM chunks WHERE id = '\ud800'")
    assert "at index 33" in raised.value.__context__.message and store.runs == []


@pytest.mark.parametrize("generation, module", GENERATIONS)
async def test_a_run_failed_by_a_lone_surrogate_is_repaired_from_where_it_stands(store, generation, module):
    processor, invoker = repairer(lambda prompt_vars: "SELECT * FROM chunks WHERE id = 'a'")
    retriever = make_retriever(generation, store, processor, max_retries=1)
    table = await retriever.retrieve("SELECT * FROM chunks WHERE id = 'a\ud800'")
    assert list(table["id"]) == ["a"] and [run[0] for run in store.runs] == ["SELECT * FROM chunks WHERE id = 'a'"]
    assert "lone surrogate (U+D800) at index 34" in invoker.calls[0].prompt_vars["error_message"]


async def test_params_holding_a_lone_surrogate_fail_every_attempt_and_the_last_is_the_cause(store):
    processor, invoker = repairer(lambda prompt_vars: "SELECT * FROM chunks WHERE id = :id")
    retriever = make_retriever(BasicSQLRetriever, store, processor, max_retries=1)
    with pytest.raises(RetrievalValueError) as raised:
        await retriever.retrieve("SELECT * FROM chunk WHERE id = :id", params={"id": "\ud800"})
    assert "params['id'] holds a lone surrogate" in raised.value.__cause__.message
    assert len(invoker.calls) == 1 and store.runs == []
