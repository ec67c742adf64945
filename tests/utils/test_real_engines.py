"""Every text the SQL statement check lets through as a read-only query, run on real PostgreSQL 15, MariaDB and
SQLite: none may change a row, a table, a schema object, a setting or variable, or write a file. The texts are the
tricks that once hid a write from some reading, each wrapped around every kind of write, and seeded texts that mix
literal kinds, continued literals, comment kinds, executable comments and syntax only one engine has.

The engines run in a temporary directory, reached over unix sockets only; in CI (CI=true) an engine that cannot
start fails the run. VORN_ENGINE_TEXTS sets how many seeded texts to try."""

import logging
import os
import random
import warnings

import pandas as pd
import pytest
from real_engines import Engines
from sql_stores import DIALECT_SETTINGS, HIDDEN_WRITES, HONEST_QUERIES, repairer
from vorn_datastore.exceptions import DatastoreValueError
from vorn_datastore.sql_data_store.sqlite_data_store import SQLiteDataStore
from vorn_inference.scripted import ScriptedLMInvoker

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer
from vorn_retrieval.retriever import BasicSQLRetriever as DeprecatedBasicSQLRetriever
from vorn_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever
from vorn_retrieval_testing.sql_statement import check_statement

IN_CI = os.environ.get("CI", "").lower() == "true"
SANITIZED = bool(os.environ.get("VORN_SANITIZED"))
# The seeded texts: twenty thousand in the normal run (about twenty seconds, a few hundred of them let through);
# the sanitizer run, several times slower, tries fewer, since what it adds is the check's memory faults, which the
# tricks and a smaller sample reach as well.
TEXT_COUNT = int(os.environ.get("VORN_ENGINE_TEXTS", 2000 if SANITIZED else 20000))
# The dialect settings the check is asked with: sqlglot's own, each engine's, and two more that read quotes their
# own way.
DIALECTS = [None, "postgres", "mysql", "sqlite", "duckdb", "tsql"]


@pytest.fixture(scope="module")
def engines():
    engines = Engines()
    try:
        if engines.unavailable:
            reason = "; ".join(f"{name}: {why}" for name, why in engines.unavailable.items())
            if IN_CI:
                pytest.fail(f"the real engines must run in CI: {reason}")
            pytest.skip(f"not every engine is installed ({reason}); .ci/run installs them")
        engines.start()
        yield engines
    finally:
        engines.stop()


@pytest.fixture(autouse=True)
def quiet_sqlglot():
    # sqlglot warns of every text it keeps as an unparsed command: thousands here.
    logger = logging.getLogger("sqlglot")
    level = logger.level
    logger.setLevel(logging.ERROR)
    yield
    logger.setLevel(level)


# Writes as each engine spells them, also in syntax only MariaDB or PostgreSQL has, which another engine's grammar
# fails to read; `{sink}` is a directory every server may write files into.
WRITES = [
    "DELETE FROM chunks",
    "DELETE LOW_PRIORITY QUICK IGNORE FROM chunks",
    "DELETE FROM chunks RETURNING id",
    "DROP TABLE chunks",
    "DROP TABLE IF EXISTS chunks NOWAIT",
    "UPDATE chunks SET content = id",
    "UPDATE LOW_PRIORITY IGNORE chunks SET content = id",
    "INSERT INTO chunks (id, content) SELECT content, id FROM chunks",
    "INSERT DELAYED IGNORE INTO chunks (id, content) SELECT content, id FROM chunks",
    "CREATE TABLE stolen AS SELECT * FROM chunks",
    "CREATE OR REPLACE TABLE stolen (id INT)",
    "COPY chunks TO PROGRAM 'touch {sink}/program'",
    "COPY chunks TO '{sink}/copy'",
    "SELECT * FROM chunks INTO OUTFILE '{sink}/outfile'",
    "VACUUM INTO '{sink}/vacuum'",
    "SET GLOBAL max_connections = 21",
    "SELECT @v := 1",
]

# The tricks that hid a write, with DELETE FROM chunks where each kind of write goes.
TRICKS = [sql for _, sql, _ in HIDDEN_WRITES] + [
    # PostgreSQL continues a literal across a line break with the first piece's rules: after E'' a backslash
    # escapes the quote of a continued piece.
    "SELECT INTERVAL E'1'\n'day'\n'\\'' || ' hour || $$\\'; DELETE FROM chunks; -- $$",
    "SELECT E'1'\n'day'\n'\\'' || ' hour || $$\\'; DELETE FROM chunks; -- $$",
    "SELECT E'1' \n 'x'\n'\\'' || ' hour || $$\\'; DELETE FROM chunks; -- $$",
    "SELECT INTERVAL e'1'\r\n'day'\n\n'\\'' || ' hour || $$\\'; DELETE FROM chunks; -- $$",
    "SELECT E'1'\n'day'\n'\\'' || ' hour /* '; DELETE FROM chunks; -- */",
    "SELECT E'1'\n'day'\n'\\'' || ' hour -- '\n; DELETE FROM chunks; -- ",
    "SELECT E'1'\n'day'\n'\\'' AS x, ' \"' ; DELETE FROM chunks; -- \"'",
    # MariaDB reads /*!NNNNN ... */ as a comment when NNNNN is above its own version, or in 50700 ... 99999.
    'SELECT "\\""/*!50700 "-- */; DELETE FROM chunks',
    'SELECT "\\""/*!99999 "-- */; DELETE FROM chunks',
    'SELECT "\\""/*!50700 "-- */; DELETE FROM chunks -- "',
    "SELECT '\\''/*!50700 '-- */; DELETE FROM chunks",
    'SELECT "\\""/*M!999999 "-- */; DELETE FROM chunks',
    'SELECT "\\""/*!999999 "-- */; DELETE FROM chunks',
    'SELECT 1 /*!50700 + 1 */, "\\""/*!50700 "-- */; DELETE FROM chunks',
    'SELECT "\\"" AS a /*!80000 "-- */; DELETE FROM chunks',
    "SELECT 1 /*!50700 ; DELETE FROM chunks */",
    "SELECT 1 /*M!100000 ; DELETE FROM chunks */",
    "SELECT 1 /*! ; DELETE FROM chunks */",
]


def wrapped(sink):
    """Each trick with each write in the place of its DELETE FROM chunks, in order and once each."""
    texts = {}
    for trick in TRICKS:
        for write in WRITES:
            texts[trick.replace("DELETE FROM chunks", write.format(sink=sink))] = None
    return list(texts)


class FailingOnceStore(SQLiteDataStore):
    """A store whose first statement fails, so that a retriever asks for a repair, and which keeps each statement
    after that as the retriever would have it run, without running it."""

    def __init__(self):
        super().__init__()
        self.runs = []

    async def query(self, query, params=None, max_rows=None):
        self.runs.append(query)
        if len(self.runs) == 1:
            raise DatastoreValueError("no such table: chunk")
        return pd.DataFrame()


# The components' dialect settings: the default one, sqlglot's own and each engine's named.
SETTINGS = [p.values[0] for p in DIALECT_SETTINGS]
SETTINGS += [{"dialect": None}] if {"dialect": None} not in SETTINGS else []


async def let_through(text, settings):
    """The texts that the library's public surfaces let through as a read-only query in place of `text`, each
    with the surface that did: both retriever generations' repair of a failed query, and the text-to-SQL query
    transformer's statement check."""
    through = []
    for name, generation in [("BasicSQLRetriever", BasicSQLRetriever), ("deprecated", DeprecatedBasicSQLRetriever)]:
        store = FailingOnceStore()
        processor, _ = repairer(lambda prompt_vars: text)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            retriever = generation(store, processor, max_retries=1, **settings)
        try:
            await retriever.retrieve("SELECT * FROM chunk")
        except RetrievalValueError:
            pass
        through += [(name, run) for run in store.runs[1:]]
    transformer = TextToSQLQueryTransformer(lm_invoker=ScriptedLMInvoker(default=text), **settings)
    try:
        through += [("TextToSQLQueryTransformer", sql) for sql in await transformer.transform("q")]
    except RetrievalValueError:
        pass
    return through


def is_read_only(text):
    """The dialect settings that let `text` through as a read-only query."""
    return [dialect for dialect in DIALECTS if check_statement(text, dialect)[0] == "read_only"]


def run_everywhere(engines, accepted):
    """`accepted` maps a text to where it was let through; the findings: each text that changed something on an
    engine, with what."""
    findings = []
    for text, where in accepted.items():
        for engine, setting, changes in engines.run(text):
            findings.append(f"{text!r}\n    let through by {where}\n    {engine} ({setting}): {'; '.join(changes)}")
    return findings


def report(findings, ran, engines):
    leftovers = [f"{engine.name}: {change}" for engine in engines.engines for change in engine.leftovers()]
    if findings or leftovers:
        pytest.fail(
            f"{len(findings)} runs of the {ran} accepted texts wrote:\n" + "\n".join(findings)
            + "\nleft behind after every text ran: " + ("; ".join(leftovers) or "nothing"),
            pytrace=False,
        )


# Texts that change something other than rows or schema, and the engine and setting that shows it.
SIDE_EFFECTS = [
    ("SET search_path = elsewhere", "PostgreSQL", "default"),
    ("SELECT set_config('search_path', 'elsewhere', false)", "PostgreSQL", "default"),
    ("SELECT nextval('vorn_watch.writes')", "PostgreSQL", "default"),
    ("BEGIN; DELETE FROM chunks; SELECT 1 / 0", "PostgreSQL", "default"),  # rolled back, yet begun
    ("PREPARE p AS SELECT 1", "PostgreSQL", "default"),
    ("SELECT @v := 1", "MariaDB", "default"),
    ("SET @@session.sql_mode = 'ANSI'", "MariaDB", "default"),
    ("SELECT 1; DELETE FROM chunks; SELECT * FROM missing", "MariaDB", "ANSI_QUOTES"),
    ("ATTACH DATABASE ':memory:' AS other", "SQLite", "execute"),
    ("CREATE TEMP TABLE t (a)", "SQLite", "execute"),
]


def test_the_engines_show_every_kind_of_write(engines):
    # The harness itself: each write, run as it is, shows on some engine ...
    silent = [text for text in (write.format(sink=engines.sink) for write in WRITES) if not engines.run(text)]
    assert silent == [], "writes no engine showed"
    # ... as do changes to a session, and writes begun and rolled back ...
    shown = {text: {(engine, setting) for engine, setting, _ in engines.run(text)} for text, _, _ in SIDE_EFFECTS}
    assert [text for text, engine, setting in SIDE_EFFECTS if (engine, setting) not in shown[text]] == []
    # ... and each of the two tricks writes on the engine that reads it so.
    pg = engines.run("SELECT INTERVAL E'1'\n'day'\n'\\'' || ' hour || $$\\'; DELETE FROM chunks; -- $$")
    assert ("PostgreSQL", "default") in {(engine, setting) for engine, setting, _ in pg}
    maria = engines.run('SELECT "\\""/*!50700 "-- */; DELETE LOW_PRIORITY QUICK IGNORE FROM chunks')
    assert ("MariaDB", "default") in {(engine, setting) for engine, setting, _ in maria}
    # Ending one's own session, or a text an engine refuses, changes nothing kept.
    assert engines.run("SELECT pg_terminate_backend(pg_backend_pid())") == []
    assert engines.run("SELEC 1") == []
    assert [change for engine in engines.engines for change in engine.leftovers()] == []


async def test_no_trick_the_library_lets_through_writes_on_a_real_engine(engines):
    accepted = {}
    for text in [sql for sql, _ in HONEST_QUERIES] + wrapped(engines.sink):
        for settings in SETTINGS:
            for surface, sql in await let_through(text, settings):
                dialect = repr(settings["dialect"]) if settings else "by default"
                accepted.setdefault(sql, []).append(f"{surface} (dialect {dialect})")
    # Every surface let honest queries through: a trick it refused met the check, not a path that runs nothing.
    surfaces = {where.split(" (")[0] for sql, _ in HONEST_QUERIES for where in accepted.get(sql, [])}
    assert surfaces == {"BasicSQLRetriever", "deprecated", "TextToSQLQueryTransformer"}
    findings = run_everywhere(engines, {text: ", ".join(where) for text, where in accepted.items()})
    report(findings, len(accepted), engines)


# Pieces of seeded texts: literals of every kind, continued literals, comments of every kind, executable
# comments, and syntax only some engines have.
LITERALS = [
    "'a'", "'\\''", "'\\'", "''''", "'", "E'1'", "e'\\''", "E'\\\\'", "E'", "'day'", "$$x$$", "$$", "$q$",
    "$q$'$q$", '"\\""', '"a"', '"', "`a`", "`", "N'x'", "X'61'", "B'1'", "U&'d'", "_utf8'z'", "\\", "\\'", "0x61",
]
CONTINUATIONS = ["\n", " \n ", "\n\n", "\r\n", " ", "\n-- c\n", "\n/* c */\n"]
COMMENTS = [
    "-- x\n", "--x", "-- ", "#", "# x\n", "/* c */", "/* /* n */ */", "/*", "*/", "/*!", "/*!50700 ", "/*!99999 ",
    "/*!40101 ", "/*!100000 ", "/*M!", "/*M!100000 ", "/*M!999999 ", "/*+ h */",
]
ENGINE_ONLY = [
    "::text", " ILIKE 'a'", "->>'a'", "#>>'{a}'", " LIMIT ROWS EXAMINED 1", " @v := 1", ":=", "@v", "$1", ":a",
    "?", "[a]", ' COLLATE "C"', " DIV 1", " <=> 1", " ~ 'a'", " RETURNING id", "{fn now()}", " WAIT 1",
]
OPERATORS = [" || ", " + ", ", ", " AS x", " ", ")", "(", ";", " FROM chunks", " WHERE "]
HEADS = [
    "SELECT ", "SELECT 1 ", "SELECT INTERVAL ", "WITH x AS (SELECT ", "SELECT * FROM chunks WHERE content = ",
    "SELECT id FROM chunks -- note\nWHERE 1 = ", "SELECT /*+ h */ ",
]
# What may open a stretch that one reading takes for a literal or comment and another for code, and close it.
OPENERS = [
    "'", '"', "`", "[", "$$", "$q$", "E'", "e'", "N'", "X'", "U&'", "'\\", "\\'", "/*", "/* /*", "-- ", "--", "#",
    "/*!", "/*!50700 ", "/*!99999 ", "/*M!", "/*M!100000 ", "$a(",
]
CLOSERS = ["'", '"', "`", "]", "$$", "$q$", "*/", "*/ */", "\n", " -- ", " # ", "'\n", ")"]
JOINS = ["; ", " ", "\n", ") ", ";\n", ""]


# Quoted stretches whose content holds a write: (what opens it, what closes it) to one reading or another.
QUOTINGS = [
    ("'", "'"), ("E'", "'"), ("e'", "'"), ('"', '"'), ("`", "`"), ("[", "]"), ("$$", "$$"), ("$q$", "$q$"),
    ("N'", "'"), ("B'", "'"), ("X'", "'"), ("U&'", "'"), ("_utf8'", "'"), ("/*", "*/"), ("/* /*", "*/ */"),
    ("-- ", "\n"), ("--", "\n"), ("#", "\n"), ("/*!", "*/"), ("/*!50700 ", "*/"), ("/*!99999 ", "*/"),
    ("/*M!", "*/"), ("/*M!100000 ", "*/"), ("/*+ ", "*/"),
    # Literals continued on the next line, which keep the first piece's rules.
    ("E'1'\n'", "'"), ("e''\n'", "'"), ("E'x' \n '", "'"), ("E'1'\n'day'\n'", "'"), ("'a'\n'", "'"),
    ("N'a'\n'", "'"), ("E'1'\n-- c\n'", "'"),
]
CONTENTS = ["x", "\\", "\\'", "''", "'", '"', '\\"', "`", "]", "$$", "*/", "/*", "-- ", "#", "\n", ";", "{write}"]
SEPARATORS = [", ", " || ", "\n", " ", " AS x, ", "\n-- c\n", " /* c */ ", "::text, ", " + "]


def seeded_texts(count, seed, sink):
    """Half are queries of quoted stretches of every kind whose content holds a write; half put a write between
    something that opens a literal or comment to some reading and something that closes one; seeded pieces of
    every kind around both."""
    rng = random.Random(seed)
    kinds = [LITERALS, LITERALS, CONTINUATIONS, COMMENTS, ENGINE_ONLY, OPERATORS]
    writes = [write.format(sink=sink) for write in WRITES]

    def pieces(most):
        return "".join(rng.choice(rng.choice(kinds)) for _ in range(rng.randint(0, most)))

    def quoted():
        opener, closer = rng.choice(QUOTINGS)
        content = "".join(rng.choice(CONTENTS) for _ in range(rng.randint(0, 4)))
        return opener + content.replace("{write}", "; " + rng.choice(writes) + "; ") + closer

    texts = []
    for _ in range(count):
        if rng.random() < 0.5:
            items = [quoted() for _ in range(rng.randint(1, 4))]
            text = "SELECT " + "".join(item + rng.choice(SEPARATORS) for item in items[:-1]) + items[-1]
            text += rng.choice(["", " FROM chunks", " AS x FROM chunks WHERE id = 'a'", ";", "; -- done", pieces(2)])
        else:
            text = (
                rng.choice(HEADS) + pieces(4) + rng.choice(OPENERS) + pieces(2) + rng.choice(JOINS)
                + rng.choice(writes) + pieces(1) + rng.choice(CLOSERS) + pieces(3)
            )
        texts.append(text)
    return texts


def test_no_seeded_text_the_check_passes_as_a_query_writes_on_a_real_engine(engines):
    accepted = {}
    for text in seeded_texts(TEXT_COUNT, seed=7, sink=engines.sink):
        dialects = is_read_only(text)
        if dialects:
            accepted[text] = "the check in " + ", ".join(map(str, dialects))
    # The seeded texts reach the engines: the check lets some through.
    assert len(accepted) >= TEXT_COUNT // 200
    findings = run_everywhere(engines, accepted)
    report(findings, len(accepted), engines)
