"""Fuzzes the SQL statement check, the engines' scans and the bind-marker rule.

There is no plain rule to compare with, so each input is held to what the check promises: a verdict for every
text (never an error for a str), only Python's or the library's errors for anything else, the same verdict twice,
never an ambiguous verdict from the dialect's reading alone, and, for a text it lets through, none of the
characters it refuses and no engine left inside a literal or comment. Binding values only adds refusals: a text
let through with values bound gets the same verdict without. Now and then the text goes through a retriever as a
model's repair, where a refusal must be a RetrievalValueError; as the repair of an ALTER TABLE that adds a column,
it runs exactly when the check reads one ALTER TABLE that makes no other kind of change on any engine and calls
nothing in an expression the engine evaluates for the table's rows.

    PYTHONPATH=build/dev .venv/bin/python fuzz/fuzz_sql.py [--seed N] [--seconds S] [--iterations N]
"""

import asyncio
import gc
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "utils")]

from harness import Failure, check_error, main  # noqa: E402
from sql_stores import DIALECT_ONLY_QUERIES, HIDDEN_WRITES, HONEST_QUERIES, RecordingSQLiteStore, repairer  # noqa: E402
from test_sql_statement import ALTER_KINDS, BREAKING_OUT, STAYING_IN  # noqa: E402

from vorn_retrieval.exceptions import RetrievalValueError  # noqa: E402
from vorn_retrieval.retriever import BasicSQLRetriever as DeprecatedBasicSQLRetriever  # noqa: E402
from vorn_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever  # noqa: E402
from vorn_retrieval.utils.sql_utils import format_sql_query  # noqa: E402
from vorn_retrieval_testing.sql_statement import (  # noqa: E402
    alter_changes,
    check_statement,
    read_forms,
    read_statement,
    refusal_reason,
    scan,
)

KINDS = {"invalid", "read_only", "data_modifying", "schema_changing", "other", "ambiguous"}
LET_THROUGH = {"read_only", "data_modifying", "schema_changing"}
ENGINES = ("postgres", "mysql", "sqlite")
DIALECTS = [None, "postgres", "mysql", "sqlite", "duckdb", "tsql", "bigquery"]
REFUSED_CHARACTERS = {"\0", "\u00a5", "\u203e"}

SEEDS = ([text for text, *_ in HONEST_QUERIES] + [text for _, text, _ in HIDDEN_WRITES] + list(DIALECT_ONLY_QUERIES)
         + BREAKING_OUT + STAYING_IN
         + ["SELECT * FROM chunks WHERE id = :id", "UPDATE chunks SET content = %s WHERE id = %(id)s",
            "DELETE FROM chunks WHERE id = ?", "DROP TABLE chunks", "INSERT INTO chunks VALUES ($1, ?2)",
            "WITH d AS (DELETE FROM chunks RETURNING *) SELECT * FROM d"]
         + [text for text, _, _ in ALTER_KINDS]
         + ["ALTER TABLE chunks ADD COLUMN x int, SET UNLOGGED", "ALTER TABLE chunks ADD COLUMN x int DEFAULT "
            "nextval('s')", "ALTER TABLE chunks ADD (x int, y int DEFAULT (NEXTVAL(s)))", "ALTER TABLE `t t` ADD "
            "COLUMN `x, SET UNLOGGED` int", "ALTER TABLE Patients ADD COLUMN Insurance-No TEXT"])
PIECES = [
    "SELECT", " ", "*", " FROM ", "chunks", " WHERE ", "id", " = ", "1", ",", "(", ")", ";", "\n", "\r", "\t",
    "'", '"', "`", "[", "]", "--", "-- ", "#", "/*", "*/", "/*!", "$$", "$a$", "E'", "N'", "X'", "\\", "''",
    ":id", ":", "::", "?", "?1", "$1", "%s", "%(a)s", "%", "%%", "@v", ":=", "UNION ", "INSERT INTO t ",
    "UPDATE t SET a = 1", "DELETE FROM t", "DROP TABLE t", "CREATE TABLE t (a int)", "WITH x AS (", "INTO ",
    "FOR UPDATE", "EXPLAIN ", "PRAGMA ", "SET ", "ON CONFLICT DO UPDATE SET a = 1", "OR REPLACE ", "RETURNING *",
    "\u00a0", "\u2028", "\u3000", "\u00a5", "\u203e", "\0", "\ud800", "\udfff", "\ud83d\ude00", "\U0001f600",
    "é", "名", "\ufeff", "\x0b", "\x0c", "\x85",
    # ALTER TABLE's subcommands and what its expressions call.
    "ALTER TABLE chunks ", "ADD COLUMN x int", ", SET UNLOGGED", "RENAME TO ", "mysql.", " DEFAULT nextval('s')",
    " DEFAULT (NEXTVAL(s))", ", ENGINE=BLACKHOLE", ", ADD SYSTEM VERSIONING", "CHANGE ", "MODIFY ", " PARTITION BY "
    "KEY (id)", "DROP COLUMN ", " CASCADE", " REFERENCES d(id) ON DELETE CASCADE", " CHECK (", "OPERATOR(", "::",
]


class OddStr(str):
    """A str whose methods run Python code: the check reads its characters only."""

    def __len__(self):
        raise AssertionError("len read")

    def __getitem__(self, index):
        raise AssertionError("item read")

    def __iter__(self):
        raise AssertionError("iterated")

    def __eq__(self, other):
        raise AssertionError("compared")

    __hash__ = str.__hash__


class MeddlingDialect(str):
    """A dialect name whose comparisons run Python code: they collect garbage, and may raise."""

    def __eq__(self, other):
        gc.collect(0)
        if str.__eq__(self, "mysql"):
            raise LookupError("compared")
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def mutate(rng, text):
    for _ in range(rng.randint(1, 4)):
        at = rng.randint(0, len(text))
        action = rng.randrange(4)
        if action == 0:
            text = text[:at] + rng.choice(PIECES) + text[at:]
        elif action == 1:
            text = text[:at] + text[at + rng.randint(1, 6):]
        elif action == 2:
            text = text[:at] + chr(rng.choice([rng.randrange(0x80), rng.randrange(0x110000)])) + text[at:]
        else:
            other = rng.choice(SEEDS)
            text = text[:at] + other[rng.randint(0, len(other)):]
    return text


def make_text(rng):
    shape = rng.random()
    if shape < 0.35:
        return mutate(rng, rng.choice(SEEDS))
    if shape < 0.75:
        return "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 30)))
    if shape < 0.80:
        return ""
    if shape < 0.85:  # deep nesting
        depth = rng.choice([50, 500, 3000])
        return "SELECT " + "(" * depth + "1" + ")" * rng.choice([depth, depth - 1])
    if shape < 0.90:  # long texts, each engine's worst case of a long literal, name or comment
        opener = rng.choice(["'", '"', "`", "/*", "--", "$$", "SELECT a, "])
        return "SELECT " + opener + rng.choice(["a", "é", "\\'", "a, ", "\ud800"]) * rng.choice([1000, 5000])
    if shape < 0.95:
        return rng.choice(SEEDS) + rng.choice(["\ud800", "\udc00", "\0", " '\ud800'", " -- \udfff"])
    return "".join(chr(rng.randrange(0x110000)) for _ in range(rng.randint(1, 20)))


def make_case(rng):
    text = make_text(rng)
    odd = rng.random()
    if odd < 0.03:
        sql = rng.choice([None, 1, b"SELECT 1", ["SELECT 1"], 1.5, object()])
    elif odd < 0.06:
        sql = OddStr(text)
    else:
        sql = text
    odd = rng.random()
    if odd < 0.96:
        dialect = rng.choice(DIALECTS)
    elif odd < 0.98:
        dialect = MeddlingDialect(rng.choice(DIALECTS[1:]))
    else:
        dialect = rng.choice(["nope", "\ud800", 3])
    return {"sql": sql, "dialect": dialect, "values_bound": rng.random() < 0.4,
            "through_retriever": rng.random() < 0.04, "alter_caller": rng.random() < 0.5,
            "twice": rng.random() < 0.2, "engine": rng.choice(ENGINES),
            "settings": (rng.choice([None, True, False]), rng.choice([None, True, False]))}


def judged(sql, dialect, values_bound, with_reason=False):
    verdict = check_statement(sql, dialect, values_bound=values_bound)
    kind, error, statement_type, phrase = verdict
    if kind not in KINDS or not isinstance(phrase, str):
        raise Failure(f"no verdict: {verdict!r}")
    reason = refusal_reason(sql, dialect, values_bound=values_bound) if with_reason else None
    return kind, type(error), statement_type, phrase, reason


def check_text(case):
    sql, dialect, values_bound = case["sql"], case["dialect"], case["values_bound"]
    # A check costs milliseconds (several grammars parse the text): every fifth text is checked twice.
    twice = case["twice"]
    try:
        first = judged(sql, dialect, values_bound, twice)
    except Exception as error:
        if isinstance(sql, str) and (dialect is None or type(dialect) is str and dialect in DIALECTS):
            raise Failure(f"no verdict for a text: {type(error).__name__}: {str(error)[:300]}") from error
        check_error(error)
        return
    if not isinstance(sql, str):
        if first[0] != "invalid":
            raise Failure(f"a value that is no text got {first[0]}")
        return
    if twice and judged(sql, dialect, values_bound, True) != first:
        raise Failure("two checks of one text differ")
    kind, _, statement_type, _, reason = first
    if kind in LET_THROUGH:
        text = str.__str__(sql)
        held = next((c for c in text if c in REFUSED_CHARACTERS or 0xD800 <= ord(c) < 0xE000), None)
        if held is not None:
            raise Failure(f"{kind} though it holds {held!r}")
        if type(dialect) is str and dialect in ENGINES and scan(text, dialect)[2]:
            raise Failure(f"{kind}, but {dialect} is left inside a literal, name or comment")
        if values_bound and judged(sql, dialect, False)[:3] != first[:3]:
            raise Failure("let through with values bound, but not alike without")
    alone = read_statement(sql, dialect)
    if alone[0] == "ambiguous" or alone[0] not in KINDS:
        raise Failure(f"the dialect's reading alone gave {alone[0]}")


def check_scans(case):
    sql = case["sql"]
    if not isinstance(sql, str):
        return
    ansi_quotes, backslash_escapes = case["settings"]
    try:
        regions, statements, unterminated = scan(sql, case["engine"], ansi_quotes=ansi_quotes,
                                                 backslash_escapes=backslash_escapes)
        if len(regions) != len(sql) or set(regions) - set(" c-sn") or statements < 0:
            raise Failure(f"a scan of {len(sql)} code points gave {len(regions)} regions, {statements} statements")
        read_forms(sql, case["engine"])
    except Failure:
        raise
    except Exception as error:
        check_error(error)


ALTER_CALLER = "ALTER TABLE chunk ADD COLUMN x int"


async def repaired_through(generation, repair, values_bound, caller, ran):
    """Hands `repair` to a retriever of `generation` as the model's repair of `caller`; `ran` gets the statements
    the store was asked to run."""
    store = RecordingSQLiteStore()
    try:
        processor, _ = repairer(lambda prompt_vars: repair)
        retriever = generation(store, processor, max_retries=1)
        if values_bound and generation is BasicSQLRetriever and caller != ALTER_CALLER:  # the current one binds
            await retriever.retrieve(caller + " WHERE id = :id", params={"id": "a"})
        else:
            await retriever.retrieve(caller)
    finally:
        ran.extend(run[0] for run in store.runs)
        store.close()


def alter_refused(cleaned):
    """Whether the check refuses `cleaned` as the repair of ALTER_CALLER: anything but one ALTER TABLE that adds
    columns only, on every engine, and calls nothing the engine evaluates for the table's rows."""
    changes = alter_changes(cleaned, "postgres")
    return (check_statement(cleaned, "postgres")[0] != "schema_changing" or changes is None
            or any(set(kinds) - {"ADD COLUMN"} for kinds in changes[1].values()) or bool(changes[2]))


def check_retrievers(case):
    sql = case["sql"]
    if not case["through_retriever"] or type(sql) is not str:
        return
    # The caller's statement names no table that exists, so only a repair can answer; a repair the check refuses
    # ends the call with the library's error, whose chain holds the refusal.
    try:
        cleaned = format_sql_query(sql)
    except Exception as error:
        check_error(error)
        return
    # The current retriever binds values, the deprecated one does not; both read postgres by default.
    caller = ALTER_CALLER if case.get("alter_caller") else "SELECT * FROM chunk"
    if caller == ALTER_CALLER:
        refused = dict.fromkeys((BasicSQLRetriever, DeprecatedBasicSQLRetriever), alter_refused(cleaned))
    else:
        refused = {generation: check_statement(cleaned, "postgres", values_bound=bound)[0] != "read_only"
                   for generation, bound in ((BasicSQLRetriever, case["values_bound"]),
                                             (DeprecatedBasicSQLRetriever, False))}
    for generation in (BasicSQLRetriever, DeprecatedBasicSQLRetriever):
        ran = []
        try:
            asyncio.run(repaired_through(generation, sql, case["values_bound"], caller, ran))
        except Exception as error:
            check_error(error)
            if refused[generation] and not isinstance(error, RetrievalValueError):
                raise Failure(f"a refused repair ended in {type(error).__name__}") from error
        if refused[generation] and len(ran) > 1:
            raise Failure(f"a repair the check refuses for {caller!r} ran: {ran[1:]!r}")
        if caller == ALTER_CALLER and not refused[generation] and len(ran) < 2:
            raise Failure(f"a repair of {caller!r} that adds columns only never ran")


def run_case(case):
    check_text(case)
    check_scans(case)
    check_retrievers(case)


if __name__ == "__main__":
    main("sql", make_case, run_case, __doc__)
