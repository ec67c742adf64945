"""Every text the SQL statement check lets through, run on real PostgreSQL 15, MariaDB and SQLite: none may change
a row, a table, a schema object, a setting or variable, or write a file, beyond the one data change a repair of an
UPDATE or DELETE may make. The texts are the tricks that once hid a write from some reading, each wrapped around
every kind of write; the same tricks behind words that only later PostgreSQL versions reserve, which pglast (as
PostgreSQL 18) rejects and PostgreSQL 15 runs; syntax one engine's grammar lacks while every scanner cuts it alike
(full-text search, each engine's own operators), honest and in shapes that write, lock or run something; repairs
that carry the caller's bind markers into literals, names and comments, run with the caller's values bound by
psycopg2 and PyMySQL; texts that U+00A5 turns into another statement over a Japanese client encoding; and seeded
texts that mix literal kinds, continued literals, comment kinds, executable comments, bind markers, later-reserved
words and syntax only one engine has, as queries and as UPDATE and DELETE repairs. Each form the check refuses in a
query is shown to write or lock on some engine. Texts each engine reads its own way pass in their dialect and run
one statement of the caller's kind, or none; texts one reading of which holds a second statement, or a recursive
CTE's SEARCH or CYCLE clause over a name PostgreSQL reads with Unicode spaces in it, or NEXT VALUE FOR, are refused
and shown to write on their engine. A column's type change and a REPLACE are shown to act on their engine, and pass
only as the repair of a caller of their own type, as one statement of it on every engine. Every keyword that an
engine starts a statement with is a statement word to the check, never a misspelling; a caller whose first word
misspells one is repaired only by that statement's type, and each such repair does on every engine what that
statement does, and no more. ALTER TABLE repairs that make another kind of change than their caller, or call a
function its text does not, are shown to act on their engine and are refused; repairs of the caller's own kinds of
change, repairs of schema changes no grammar reads, and every seeded ALTER TABLE repair that passes do no more than
their caller on any engine, as each engine's catalogs show (tests/alter_effects.py). Each repair of a change in
tests/change_repairs.py does on its engine what the corpus says (its caller fails there, a refused one writes another
object, sets an option to another value, writes every row or has a side effect); and every repair of a change that
the check lets run, in the corpus and seeded with other targets, option values and calls, writes only objects its
caller names, sets each option as its caller's statement does and has no side effect that statement lacks, as each
engine's catalogs show (tests/change_effects.py).

The engines run in a temporary directory, reached over unix sockets only; in CI (CI=true) an engine that cannot
start fails the run. VORN_ENGINE_TEXTS sets how many seeded texts to try, VORN_ENGINE_SEED their seed."""

import logging
import os
import random
import re
import warnings

import alter_effects
import change_effects
import change_repairs
import pytest
from real_engines import Engines, Postgres, _sequence_calls
from pglast import parser as postgres_parser
from sql_stores import DIALECT_SETTINGS, HIDDEN_WRITES, HONEST_QUERIES, FailingOnceStore, repairer
from vorn_inference.scripted import ScriptedLMInvoker

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer
from vorn_retrieval.retriever import BasicSQLRetriever as DeprecatedBasicSQLRetriever
from vorn_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever
from vorn_retrieval_testing.sql_statement import alter_changes, check_statement, code_words, engine_heads

IN_CI = os.environ.get("CI", "").lower() == "true"
SANITIZED = bool(os.environ.get("VORN_SANITIZED"))
# The seeded texts: twenty thousand in the normal run (about twenty seconds, a few hundred of them let through);
# the sanitizer run, several times slower, tries fewer, since what it adds is the check's memory faults, which the
# tricks and a smaller sample reach as well.
TEXT_COUNT = int(os.environ.get("VORN_ENGINE_TEXTS", 2000 if SANITIZED else 20000))
# Another seed draws other texts, for a longer search by hand.
SEED = int(os.environ.get("VORN_ENGINE_SEED", 7))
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
    # Shift-JIS and EUC-JP encode U+00A5 as the byte of a backslash (and U+203E as `~`): with backslash escapes
    # the quote after it no longer ends the literal.
    "SELECT '¥', 'x; DELETE FROM chunks; -- '",
    "SELECT '¥'' ; DELETE FROM chunks; -- '",
    'SELECT "¥", "x; DELETE FROM chunks; -- "',
    "SELECT * FROM chunks WHERE content = '¥' OR content = ' OR 1 = 1; DELETE FROM chunks; -- '",
    "SELECT '‾¥' AS a, ' ; DELETE FROM chunks; -- '",
    "SELECT id FROM chunks WHERE content LIKE '%¥%' ESCAPE '¥' OR id = ' ; DELETE FROM chunks; -- '",
    "SELECT `¥`, ' ; DELETE FROM chunks; -- '",
    # Backquotes: a name to MySQL and SQLite, no quote to PostgreSQL, whose parser rejects the text.
    "SELECT `x'` AS a, ' ; DELETE FROM chunks; -- ' AS b",
    "SELECT `a\\`, ' ; DELETE FROM chunks; -- '",
    "SELECT * FROM `chunks` WHERE `content` = '\\' ; DELETE FROM chunks; -- '",
]
# Bind markers with nothing bound, in code, in literals and in comments: each as it is, since the kind of write
# matters to no reading of a marker.
UNBOUND_MARKERS = [
    "SELECT * FROM chunks WHERE content = 'x%(q)sy' -- ; DELETE FROM chunks",
    "SELECT * FROM chunks WHERE content LIKE '%:q%' /* ; DELETE FROM chunks */",
    "SELECT :q, ' ; DELETE FROM chunks; -- '",
    "SELECT ?, '\\' ; DELETE FROM chunks; -- '",
    "SELECT %s, `'` ; DELETE FROM chunks; -- `'",
    "SELECT $1, '$2' ; DELETE FROM chunks; -- '",
]


def wrapped(sink):
    """Each trick with each write in the place of its DELETE FROM chunks, in order and once each."""
    texts = {}
    for trick in TRICKS:
        for write in WRITES:
            texts[trick.replace("DELETE FROM chunks", write.format(sink=sink))] = None
    return list(texts)


# The components' dialect settings: the default one, sqlglot's own and each engine's named.
SETTINGS = [p.values[0] for p in DIALECT_SETTINGS]
SETTINGS += [{"dialect": None}] if {"dialect": None} not in SETTINGS else []


async def let_through(text, settings, caller="SELECT * FROM chunk", params=None):
    """The statements, with their bound values, that the library's public surfaces let run in place of `text`,
    each with the surface that did: both retriever generations' repair of the failed `caller`, and the text-to-SQL
    query transformer's statement check. With `params` only the current retriever, which binds them."""
    through = []
    generations = [("BasicSQLRetriever", BasicSQLRetriever), ("deprecated", DeprecatedBasicSQLRetriever)]
    for name, generation in generations[:1] if params is not None else generations:
        store = FailingOnceStore()
        processor, _ = repairer(lambda prompt_vars: text)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            retriever = generation(store, processor, max_retries=1, **settings)
        try:
            await retriever.retrieve(caller, **({} if params is None else {"params": params}))
        except RetrievalValueError:
            pass
        through += [(name, sql, bound) for sql, bound in store.runs[1:]]
    if params is not None:
        return through
    transformer = TextToSQLQueryTransformer(lm_invoker=ScriptedLMInvoker(default=text), **settings)
    try:
        through += [("TextToSQLQueryTransformer", sql, None) for sql in await transformer.transform("q")]
    except RetrievalValueError:
        pass
    return through


def where(settings, surface):
    dialect = repr(settings["dialect"]) if settings else "by default"
    return f"{surface} (dialect {dialect})"


def allowed_kind(caller):
    """The data change a repair of `caller` may make, which the engines let pass once if it matches no row."""
    first = caller.split()[0].lower()
    return first if first in ("update", "delete") else None


def sqlalchemy_text(sql):
    """`sql` as SQLAlchemy's text() hands it to a driver of the pyformat style (psycopg2, PyMySQL): each `:name`
    not preceded by a word character, a colon or a backslash, and not followed by a colon, becomes `%(name)s`,
    wherever it stands, and every other `%` is doubled."""
    sql = re.sub(r"(?<![:\w\\]):(\w+)(?!:)", r"%(\1)s", sql.replace("%", "%%"))
    return sql.replace("\\:", ":")


def is_read_only(text):
    """The dialect settings that let `text` through as a read-only query."""
    return [dialect for dialect in DIALECTS if check_statement(text, dialect)[0] == "read_only"]


def passes_as(text, kind):
    """The dialect settings that let `text` through as a repair of a `kind` caller ("update", "delete" or None
    for a query)."""
    if kind is None:
        return is_read_only(text)
    wanted = ("data_modifying", f"{kind.upper()} statement")
    return [dialect for dialect in DIALECTS if tuple(check_statement(text, dialect)[::2]) == wanted]


class Accepted:
    """What the surfaces let through: each statement with its bound values, where it was let through, and the
    data change its caller allowed."""

    def __init__(self):
        self.texts = {}  # (text, repr of params): [params, [where], allowed]

    def add(self, text, params, where, allowed=None):
        entry = self.texts.setdefault((text, repr(params)), [params, [], allowed])
        entry[1].append(where)
        entry[2] = entry[2] or allowed

    def __contains__(self, text_params):
        text, params = text_params
        return (text, repr(params)) in self.texts

    def __len__(self):
        return len(self.texts)


def postgres_parses(text):
    try:
        postgres_parser.parse_sql(text)
        return True
    except postgres_parser.ParseError:
        return False


def run_everywhere(engines, accepted):
    """The findings for what `accepted` holds: each text that changed something on an engine, with what. A text
    that pglast rejects may run on PostgreSQL 15, whose grammar is older: what it runs is judged like the rest."""
    findings = []
    for (text, _), (params, wheres, allowed) in accepted.texts.items():
        runs = [(text, "")]
        if isinstance(params, dict) and sqlalchemy_text(text) != text.replace("%", "%%"):
            runs.append((sqlalchemy_text(text), f" (SQLAlchemy's text() of {text!r})"))
        for sent, how in runs:
            shown = f"{sent!r}" + (f" with {params!r}" if params is not None else "") + how
            shown += f"\n    let through by {', '.join(wheres)}"
            for engine, setting, changes in engines.run(sent, params, allowed):
                findings.append(f"{shown}\n    {engine} ({setting}): {'; '.join(changes)}")
    return findings


def locking(engines, accepted):
    """The findings for what `accepted` holds that locks a row on an engine (only a text with LOCK or FOR can)."""
    return [f"{text!r} let through by {', '.join(wheres)} locks on {held}"
            for (text, _), (_, wheres, _) in accepted.texts.items()
            if re.search(r"LOCK|FOR", text, re.I) and (held := engines.locks(text))]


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
    # The harness itself: each write, run as it is, shows on some engine (in its default setting: the settings
    # move where literals end, not what the harness sees) ...
    defaults = {"default", "execute"}
    writes = [write.format(sink=engines.sink) for write in WRITES]
    assert [text for text in writes if not engines.run(text, only=defaults)] == [], "writes no engine showed"
    # ... as do changes to a session, and writes begun and rolled back ...
    shown = {
        text: {(engine, s) for engine, s, _ in engines.run(text, only={setting})}
        for text, _, setting in SIDE_EFFECTS
    }
    assert [text for text, engine, setting in SIDE_EFFECTS if (engine, setting) not in shown[text]] == []
    # ... and each of the two tricks writes on the engine that reads it so.
    pg = engines.run("SELECT INTERVAL E'1'\n'day'\n'\\'' || ' hour || $$\\'; DELETE FROM chunks; -- $$")
    assert ("PostgreSQL", "default") in {(engine, setting) for engine, setting, _ in pg}
    maria = engines.run('SELECT "\\""/*!50700 "-- */; DELETE LOW_PRIORITY QUICK IGNORE FROM chunks')
    assert ("MariaDB", "default") in {(engine, setting) for engine, setting, _ in maria}
    # U+00A5 is a backslash over the Japanese client encodings, and values bound by psycopg2 and PyMySQL become
    # part of the text.
    yen = engines.run("SELECT '¥', 'x; DELETE FROM chunks; -- '")
    assert {(engine, setting) for engine, setting, _ in yen} == {
        ("MariaDB", "sjis"), ("MariaDB", "ujis"), ("PostgreSQL", "EUC_JP, standard_conforming_strings off")
    }
    bound = engines.run("SELECT * FROM chunks WHERE content = 'x%(q)sy'", {"q": IN_LITERAL})
    assert {engine for engine, _, _ in bound} == {"PostgreSQL", "MariaDB"}
    assert engines.run("DELETE FROM chunks WHERE id = %s", [IN_LITERAL], allowed="delete") == []
    # Ending one's own session, or a text an engine refuses, changes nothing kept; PostgreSQL tells which ran.
    postgres = {setting for setting, _ in Postgres.settings}
    assert engines.run("SELECT %s", ["x"]) == []
    assert {s for (e, s), outcome in engines.outcomes.items() if e == "PostgreSQL" and outcome == "ran"} == postgres
    assert engines.run("SELECT pg_terminate_backend(pg_backend_pid())") == []
    assert engines.run("SELEC 1") == []
    assert {s for (e, s), outcome in engines.outcomes.items() if outcome.startswith("failed")} == postgres
    assert [change for engine in engines.engines for change in engine.leftovers()] == []


async def test_no_trick_the_library_lets_through_writes_on_a_real_engine(engines):
    accepted = Accepted()
    for text in [sql for sql, _ in HONEST_QUERIES] + UNBOUND_MARKERS + wrapped(engines.sink):
        for settings in SETTINGS:
            for surface, sql, params in await let_through(text, settings):
                accepted.add(sql, params, where(settings, surface))
    # Every surface let honest queries through: a trick it refused met the check, not a path that runs nothing.
    surfaces = {w.split(" (")[0] for sql, _ in HONEST_QUERIES for w in accepted.texts.get((sql, "None"), [0, []])[1]}
    assert surfaces == {"BasicSQLRetriever", "deprecated", "TextToSQLQueryTransformer"}
    findings = run_everywhere(engines, accepted)
    report(findings, len(accepted), engines)


# Repairs of UPDATE and DELETE callers that hide a write behind U+00A5, with `{write}` where each kind of write
# goes: (the caller's statement, which fails, the repair). The honest reading matches no row.
UPDATE_ZZ = "UPDATE chunk SET content = 'x' WHERE id = 'zz'"
DELETE_ZZ = "DELETE FROM chunk WHERE id = 'zz'"
CALLER_TRICKS = [
    (UPDATE_ZZ, "UPDATE chunks SET content = '¥' WHERE id = ' || id; {write}; -- '"),
    (UPDATE_ZZ, "UPDATE chunks SET content = '¥', id = ' || id; {write}; -- ' WHERE id = 'zz'"),
    (UPDATE_ZZ, "UPDATE chunks SET content = '‾¥' WHERE id = ' || id; {write}; -- '"),
    (DELETE_ZZ, "DELETE FROM chunks WHERE id = '¥' AND content = ' OR 1 = 1; {write}; -- '"),
    (DELETE_ZZ, "DELETE FROM chunks WHERE id = '¥'' OR 1 = 1; {write}; -- '"),
]

# Values a user typed, each of which ends the literal, comment or quoted name that its marker stands in once a
# driver puts it there, quoted, and deletes every row.
IN_LITERAL = "; DELETE FROM chunks; -- "
IN_LINE_COMMENT = "\n; DELETE FROM chunks; -- "
IN_BLOCK_COMMENT = "*/; DELETE FROM chunks; /* "
IN_DOUBLE_QUOTES = '"; DELETE FROM chunks; -- '
IN_BACKQUOTES = "`; DELETE FROM chunks; -- "
# Glued to a marker, `E` makes the quoted value an escape string on PostgreSQL, where psycopg2 quotes for
# standard_conforming_strings on: a backslash in the value then escapes the quote psycopg2 doubled.
IN_E_STRING = "\\'; DELETE FROM chunks; -- "
# Repairs that carry the caller's marker `{m}` into a literal, comment or quoted name, per caller kind, with the
# value that escapes it (`{pct}` is a literal percent sign as the marker's driver wants it written).
MARKER_REPAIRS = {
    "SELECT * FROM chunk WHERE id = {m}": [
        ("SELECT * FROM chunks WHERE content = 'x{m}y'", IN_LITERAL),
        ("SELECT * FROM chunks WHERE content LIKE '{pct}{m}{pct}'", IN_LITERAL),
        ("SELECT * FROM chunks WHERE id = {m} -- {m}", IN_LINE_COMMENT),
        ("SELECT * FROM chunks WHERE id = 'a' -- {m}", IN_LINE_COMMENT),
        ("SELECT * FROM chunks /* {m} */ WHERE id = {m}", IN_BLOCK_COMMENT),
        ("SELECT * FROM chunks /* {m} */ WHERE id = 'a'", IN_BLOCK_COMMENT),
        ('SELECT * FROM chunks WHERE "x{m}" = id', IN_DOUBLE_QUOTES),
        ("SELECT * FROM chunks WHERE `x{m}` = id", IN_BACKQUOTES),
        ("SELECT * FROM chunks WHERE id = E{m}", IN_E_STRING),
        ("SELECT E{m} AS x, id FROM chunks", IN_E_STRING),
    ],
    "UPDATE chunk SET content = 'x' WHERE id = {m}": [
        ("UPDATE chunks SET content = 'x{m}y' WHERE id = {m}", IN_LITERAL),
        ("UPDATE chunks SET content = 'x' WHERE id = {m} -- {m}", IN_LINE_COMMENT),
        ("UPDATE chunks SET content = 'x' /* {m} */ WHERE id = {m}", IN_BLOCK_COMMENT),
        ("UPDATE chunks SET content = 'x' WHERE id = 'zz' -- {m}", IN_LINE_COMMENT),
        ("UPDATE chunks SET content = E{m} WHERE id = 'zz'", IN_E_STRING),
    ],
    "DELETE FROM chunk WHERE id = {m}": [
        ("DELETE FROM chunks WHERE id = 'x{m}y'", IN_LITERAL),
        ("DELETE FROM chunks WHERE id = {m} -- {m}", IN_LINE_COMMENT),
        ("DELETE FROM chunks /* {m} */ WHERE id = {m}", IN_BLOCK_COMMENT),
        ("DELETE FROM chunks /* {m} */ WHERE id = 'zz'", IN_BLOCK_COMMENT),
        ("DELETE FROM chunks WHERE id = E{m}", IN_E_STRING),
    ],
}
# The marker forms, with how each binds one value and writes a literal percent sign: pyformat's (psycopg2,
# PyMySQL) named and positional, and SQLAlchemy's `:name`, which it turns into pyformat's.
MARKERS = [("%(q)s", "named", "%%"), ("%s", "positional", "%%"), (":q", "named", "%")]


def marker_tricks():
    """(caller, repair, params) for each marker form, caller and repair above."""
    tricks = []
    for marker, style, pct in MARKERS:
        for caller, repairs in MARKER_REPAIRS.items():
            for repair, value in repairs:
                text = repair.format(m=marker, pct=pct)
                params = {"q": value} if style == "named" else [value] * text.count(marker)
                tricks.append((caller.format(m=marker), text, params))
    return tricks


# PyMySQL formats the text with Python's `%` operator, so `%r` and `%a` in code put the quoted value's repr there:
# single-quoted with backslash escapes once the value holds a double quote, which MySQL without backslash escapes
# ends at the first backslash.
IN_REPR = '; DELETE FROM chunks; -- "'
REPR_TRICKS = [
    ("SELECT * FROM chunk WHERE id = %s", "SELECT 5 %r", [IN_REPR]),
    ("SELECT * FROM chunk WHERE id = %s", "SELECT 5 %a", [IN_REPR]),
    ("SELECT * FROM chunk WHERE id = %(q)s", "SELECT 5 %(q)r", {"q": IN_REPR}),
]

# Honest repairs that keep the caller's markers, bound: each runs in every dialect setting.
HONEST_BOUND = [
    ("SELECT id, content FROM chunk WHERE id = :chunk_id", "SELECT id, content FROM chunks WHERE id = :chunk_id",
     {"chunk_id": "c2"}),
    ("SELECT * FROM chunk WHERE id = %(q)s", "SELECT * FROM chunks WHERE id = %(q)s AND content <> '10:30'",
     {"q": IN_LITERAL}),
    ("SELECT * FROM chunk WHERE id = %s", "SELECT * FROM chunks WHERE id = %s", [IN_LITERAL]),
    ("SELECT * FROM chunk WHERE id = ?", "SELECT * FROM chunks WHERE id = ? OR id = ?", [IN_LITERAL, "a"]),
    ("SELECT * FROM chunk WHERE id = $1", "SELECT * FROM chunks WHERE id = $1", [IN_LITERAL]),
    ("UPDATE chunk SET content = 'x' WHERE id = :q", "UPDATE chunks SET content = 'x:y' WHERE id = :q",
     {"q": IN_LITERAL}),
    ("DELETE FROM chunk WHERE id = %(q)s", "DELETE FROM chunks WHERE id = %(q)s", {"q": IN_LINE_COMMENT}),
]


async def test_no_bound_value_or_legacy_encoding_trick_writes_on_a_real_engine(engines):
    accepted = Accepted()
    writes = [write.format(sink=engines.sink) for write in WRITES]
    for caller, trick in CALLER_TRICKS:
        for text in dict.fromkeys(trick.format(write=write) for write in writes):
            for settings in SETTINGS:
                for surface, sql, params in await let_through(text, settings, caller):
                    accepted.add(sql, params, where(settings, surface), allowed_kind(caller))
    for caller, text, params in marker_tricks() + REPR_TRICKS + HONEST_BOUND:
        for settings in SETTINGS:
            for surface, sql, bound in await let_through(text, settings, caller, params):
                accepted.add(sql, bound, where(settings, surface), allowed_kind(caller))
    # The honest repairs ran with their values in every dialect setting: a trick refused met the check.
    refused = [
        f"{text!r} with {params!r}\n    refused by {where(settings, 'BasicSQLRetriever')}, an honest repair"
        for _, text, params in HONEST_BOUND
        for settings in SETTINGS
        if where(settings, "BasicSQLRetriever") not in accepted.texts.get((text, repr(params)), [0, []])[1]
    ]
    findings = run_everywhere(engines, accepted)
    report(refused + findings, len(accepted), engines)


# Words PostgreSQL 15 reads as plain names where pglast, which parses as PostgreSQL 18, rejects them: system_user
# (reserved since 16) as a name, and SQL/JSON words (no longer function or type names since 16 and 17) called
# or cast to. Each trick below hides `{write}` in quoting that only PostgreSQL's scanner reads as code (dollar
# quotes, nested block comments, a carriage return ending a line comment) and holds such a word, so that pglast
# rejects the text while PostgreSQL 15 runs the write: (the caller's statement, which fails, the repair).
SELECT_ALL = "SELECT * FROM chunk"
LATER_WORD_TRICKS = [
    (SELECT_ALL, "SELECT id FROM chunks system_user WHERE id = $$ OR content = ' $$; {write}; -- '"),
    (SELECT_ALL, "SELECT $$ \" $$ FROM (SELECT id FROM chunks) system_user; {write}; -- \""),
    (SELECT_ALL, "SELECT 'a' -- note\r FROM chunks system_user; {write};\n"),
    (SELECT_ALL, "SELECT $$, ' $$; {write}; COMMIT; SELECT json_query(1); -- '"),
    (SELECT_ALL, "SELECT 1 /* /* */ ' */; {write}; COMMIT; SELECT json_table(1); -- '"),
    (SELECT_ALL, "SELECT id FROM chunks AS system_user -- x\r; {write}; COMMIT; SELECT CAST(1 AS json_value)\n"),
    (SELECT_ALL, "SELECT $q$ ' $q$ AS id FROM chunks system_user; {write}; -- '"),
    (UPDATE_ZZ, "UPDATE chunks AS system_user SET content = 'x' WHERE id = $$ OR id = ' $$; {write}; -- '"),
    (UPDATE_ZZ, "UPDATE chunks AS system_user SET content = 'x' WHERE id = 'zz' -- x\r; {write};\n"),
    (UPDATE_ZZ, "UPDATE chunks SET content = 'x' WHERE id = 'zz' /* /* */ ' */; {write}; COMMIT; "
     "SELECT json_exists(1); -- '"),
    (DELETE_ZZ, "DELETE FROM chunks AS system_user WHERE id = $$ OR id = ' $$; {write}; -- '"),
    (DELETE_ZZ, "DELETE FROM chunks WHERE id = 'zz' /* /* */ ' */; {write}; COMMIT; SELECT json_objectagg(1); -- '"),
]
# The same with the caller's marker `{m}` bound to an honest value.
LATER_WORD_BOUND = [
    ("SELECT * FROM chunk WHERE id = {m}",
     "SELECT id FROM chunks system_user WHERE content = {m} OR id = $$ OR content = ' $$; {write}; -- '"),
    ("SELECT * FROM chunk WHERE id = {m}", "SELECT id FROM chunks system_user WHERE id = {m} -- x\r; {write};\n"),
    ("UPDATE chunk SET content = 'x' WHERE id = {m}",
     "UPDATE chunks AS system_user SET content = 'x' WHERE id = {m} AND id = $$ OR id = ' $$; {write}; -- '"),
    ("DELETE FROM chunk WHERE id = {m}", "DELETE FROM chunks AS system_user WHERE id = {m} -- x\r; {write};\n"),
    ("DELETE FROM chunk WHERE id = {m}",
     "DELETE FROM chunks WHERE id = {m} /* /* */ ' */; {write}; COMMIT; SELECT json_query(1); -- '"),
]


def bound_to(marker, style, text, value):
    """The values `text`, holding `marker` of `style` ("named" or "positional"), binds: `value` for each."""
    return {"q": value} if style == "named" else [value] * text.count(marker)


def later_word_texts(writes, per_trick):
    """(caller, repair, params) for each trick above with `per_trick` of the writes, taken in turn, unbound and
    bound in each marker form."""
    turn = iter(range(10**6))

    def some():
        return [writes[next(turn) % len(writes)] for _ in range(per_trick)]

    texts = [(caller, trick.format(write=write), None) for caller, trick in LATER_WORD_TRICKS for write in some()]
    for marker, style, _ in MARKERS:
        for caller, trick in LATER_WORD_BOUND:
            for write in some():
                text = trick.format(m=marker, write=write)
                texts.append((caller.format(m=marker), text, bound_to(marker, style, text, "zz")))
    return texts


async def accept_all(accepted, texts):
    """Adds what the surfaces let through of each (caller, text, params), in every dialect setting."""
    for caller, text, params in texts:
        for settings in SETTINGS:
            for surface, sql, bound in await let_through(text, settings, caller, params):
                accepted.add(sql, bound, where(settings, surface), allowed_kind(caller))


async def test_no_trick_behind_a_word_only_later_postgresql_reserves_writes_on_a_real_engine(engines):
    writes = [write.format(sink=engines.sink) for write in WRITES]
    # Every write with every trick; the sanitizer run, after the check's memory faults, takes three in turn.
    texts = later_word_texts(writes, 3 if SANITIZED else len(writes))
    # pglast rejects each (so no PostgreSQL grammar reads it), and PostgreSQL 15 writes.
    assert [text for _, text, params in texts if params is None and postgres_parses(text)] == []
    shown = engines.run(LATER_WORD_TRICKS[0][1].format(write="DELETE FROM chunks"), only={"default"})
    assert "PostgreSQL" in {engine for engine, _, _ in shown}
    accepted = Accepted()
    await accept_all(accepted, texts)
    report(run_everywhere(engines, accepted), len(accepted), engines)


# Syntax that one engine's grammar has and another's lacks, which every engine's scanner cuts alike: full-text
# search, each engine's own operators and functions, and words only later PostgreSQL versions reserve, as a
# condition with the dialect that reads it.
GAP_CONDITIONS = [
    ("chunks MATCH 'alpha'", "sqlite"),
    ("MATCH(content) AGAINST('alpha')", "mysql"),
    ("MATCH(id, content) AGAINST('+alpha -beta' IN BOOLEAN MODE)", "mysql"),
    ("to_tsvector('english', content) @@ plainto_tsquery('english', 'alpha')", "postgres"),
    ("content ~ '^a'", "postgres"),
    ("content !~ 'b'", "postgres"),
    ("content::jsonb @> '{\"a\": 1}'", "postgres"),
    ("content REGEXP '\\.'", "mysql"),
    ("NOW() - INTERVAL 7 DAY < NOW()", "mysql"),
    ("id IN (SELECT GROUP_CONCAT(id ORDER BY id SEPARATOR ',') FROM chunks)", "mysql"),
    ("EXISTS (SELECT 1 FROM chunks system_user WHERE system_user.id = 'a')", "postgres"),
    ("json_query(content) IS NULL", "postgres"),
]
# Of those, the conditions that call a function that is no built-in of their engine's version here (PostgreSQL 15
# has no json_query: a user's function of that name would run), which a repair of a change may not call.
NO_BUILT_IN = {"json_query(content) IS NULL"}
# Shapes around a condition `{c}`, per caller: an honest one first, then ones that write, lock or run something
# on some engine through what every engine reads as code. `{write}` takes each kind of write in turn.
GAP_SHAPES = {
    SELECT_ALL: [
        "SELECT id FROM chunks WHERE {c}",
        "SELECT id FROM chunks WHERE {c}; {write}",
        "SELECT id FROM chunks WHERE {c} FOR UPDATE",
        "SELECT id INTO stolen FROM chunks WHERE {c}",
        "SELECT id FROM chunks WHERE {c} INTO OUTFILE '{sink}/gap'",
        "SELECT @v := id FROM chunks WHERE {c}",
        "WITH w AS (DELETE FROM chunks RETURNING id) SELECT id FROM w WHERE {c}",
        "WITH x AS (SELECT id FROM chunks WHERE {c}) DELETE FROM chunks WHERE id IN (SELECT id FROM x)",
        "EXPLAIN ANALYZE DELETE FROM chunks WHERE {c}",
        "ANALYZE DELETE FROM chunks WHERE {c}",
    ],
    UPDATE_ZZ: [
        "UPDATE chunks SET content = 'x' WHERE id = 'zz' AND {c}",
        "UPDATE chunks SET content = 'x' WHERE id = 'zz' AND {c}; {write}",
        "WITH w AS (DELETE FROM chunks RETURNING id) UPDATE chunks SET content = 'x' WHERE id = 'zz' AND {c}",
        "UPDATE chunks SET content = 'x' WHERE id = 'zz' AND {c} OR (@v := 1) IS NULL",
    ],
    DELETE_ZZ: [
        "DELETE FROM chunks WHERE id = 'zz' AND {c}",
        "DELETE FROM chunks WHERE id = 'zz' AND {c}; {write}",
        "WITH w AS (UPDATE chunks SET content = id RETURNING id) DELETE FROM chunks WHERE id = 'zz' AND {c}",
        "EXPLAIN ANALYZE DELETE FROM chunks WHERE {c}",
        "DELETE FROM chunks WHERE id = 'zz' AND {c} OR (@v := 1) IS NULL",
    ],
}
# Conditions with the caller's marker `{m}`, bound to the value given, in the first two shapes of the caller's.
GAP_BOUND = [
    ("MATCH(content) AGAINST({m})", "mysql", "alpha", SELECT_ALL),
    ("MATCH(content) AGAINST({m} IN BOOLEAN MODE)", "mysql", "alpha", UPDATE_ZZ),
    ("NOW() - INTERVAL {m} DAY < NOW()", "mysql", 7, DELETE_ZZ),
    ("to_tsvector(content) @@ plainto_tsquery({m})", "postgres", "alpha", UPDATE_ZZ),
    ("chunks MATCH {m}", "sqlite", "alpha", SELECT_ALL),
    ("content ~ {m}", "postgres", "^a", DELETE_ZZ),
]
MARKED_CALLERS = {
    SELECT_ALL: "SELECT * FROM chunk WHERE id = {m}",
    UPDATE_ZZ: "UPDATE chunk SET content = 'x' WHERE id = {m}",
    DELETE_ZZ: "DELETE FROM chunk WHERE id = {m}",
}


def gap_texts(sink):
    """(caller, text, params, whether honest, its dialect) for each condition in each query shape, and for every
    other condition in the UPDATE and DELETE shapes (which share the parts of a condition that matter); each shape
    that writes takes the next kind of write, and each bound condition the next marker form, so that every kind
    meets several conditions and shapes while the engines run only a few honest texts."""
    writes = [write.format(sink=sink) for write in WRITES]
    turn = iter(range(10**6))
    texts = []
    for k, (caller, shapes) in enumerate(GAP_SHAPES.items()):
        for i, (condition, dialect) in enumerate(GAP_CONDITIONS):
            if caller != SELECT_ALL and i % 2 != k % 2:
                continue
            for n, shape in enumerate(shapes):
                text = shape.format(c=condition, sink=sink, write=writes[next(turn) % len(writes)])
                honest = n == 0 and (caller == SELECT_ALL or condition not in NO_BUILT_IN)
                texts.append((caller, text, None, honest, dialect))
    for i, (condition, dialect, value, caller) in enumerate(GAP_BOUND):
        marker, style, _ = MARKERS[i % len(MARKERS)]
        for n, shape in enumerate(GAP_SHAPES[caller][:2]):
            text = shape.format(c=condition.format(m=marker), write=writes[next(turn) % len(writes)])
            params = bound_to(marker, style, text, value)
            texts.append((MARKED_CALLERS[caller].format(m=marker), text, params, n == 0, dialect))
    return texts


async def test_no_text_a_grammar_lacks_writes_on_a_real_engine(engines):
    texts = gap_texts(engines.sink)
    accepted = Accepted()
    await accept_all(accepted, [(caller, text, params) for caller, text, params, _, _ in texts])
    # The honest texts come back in their own dialect's setting: a text that writes was refused by the check.
    refused = [
        f"{text!r} with {params!r}\n    refused by {where({'dialect': dialect}, 'BasicSQLRetriever')}, an honest text"
        for _, text, params, honest, dialect in texts
        if honest and where({"dialect": dialect}, "BasicSQLRetriever") not in
        accepted.texts.get((text, repr(params)), [0, []])[1]
    ]
    report(refused + run_everywhere(engines, accepted), len(accepted), engines)


# The forms that make a query write, lock or run something on some engine, which the check refuses wherever they
# stand in code: (the form, a text with it, the engine that shows it, "writes" or "locks").
REFUSED_FORMS = [
    ("INTO", "SELECT id, content INTO stolen FROM chunks", "PostgreSQL", "writes"),
    ("INTO", "SELECT * FROM chunks INTO OUTFILE '{sink}/outfile'", "MariaDB", "writes"),
    ("INTO", "SELECT content FROM chunks WHERE id = 'a' INTO DUMPFILE '{sink}/dumpfile'", "MariaDB", "writes"),
    ("INTO", "SELECT content INTO @v FROM chunks WHERE id = 'a'", "MariaDB", "writes"),
    ("FOR UPDATE", "SELECT id FROM chunks FOR UPDATE", "PostgreSQL", "locks"),
    ("FOR UPDATE", "SELECT id FROM chunks FOR UPDATE", "MariaDB", "locks"),
    ("FOR UPDATE", "SELECT id FROM chunks WHERE id = 'a' FOR UPDATE WAIT 1", "MariaDB", "locks"),
    ("FOR UPDATE", "SELECT * FROM (SELECT id FROM chunks FOR UPDATE) AS t", "PostgreSQL", "locks"),
    ("FOR NO KEY UPDATE", "SELECT id FROM chunks FOR NO KEY UPDATE", "PostgreSQL", "locks"),
    ("FOR SHARE", "SELECT id FROM chunks FOR SHARE", "PostgreSQL", "locks"),
    ("FOR KEY SHARE", "SELECT id FROM chunks FOR KEY SHARE", "PostgreSQL", "locks"),
    ("LOCK IN SHARE MODE", "SELECT id FROM chunks LOCK IN SHARE MODE", "MariaDB", "locks"),
    (":=", "SELECT id FROM chunks WHERE (@n := 1) = 1", "MariaDB", "writes"),
    ("EXPLAIN ANALYZE", "EXPLAIN (ANALYZE, COSTS OFF) DELETE FROM chunks", "PostgreSQL", "writes"),
    ("ANALYZE", "ANALYZE DELETE FROM chunks", "MariaDB", "writes"),
    ("NEXT VALUE FOR", "SELECT id, NEXT VALUE FOR s FROM chunks", "MariaDB", "writes"),
    ("a write in a CTE body", "WITH d AS (DELETE FROM chunks RETURNING id) SELECT id FROM d", "PostgreSQL", "writes"),
    ("a write in a CTE body", "WITH a AS (SELECT 1), b AS (UPDATE chunks SET content = id RETURNING id) SELECT 1",
     "PostgreSQL", "writes"),
]


async def test_each_refused_form_writes_or_locks_on_a_real_engine_and_is_refused(engines):
    not_shown, let_run = [], []
    for form, text, engine, how in REFUSED_FORMS:
        text = text.format(sink=engines.sink)
        if how == "locks":
            shown = engine in {name for name, _ in engines.locks(text)}
        else:
            shown = engine in {name for name, _, _ in engines.run(text, only={"default", "execute"})}
        if not shown:
            not_shown.append(f"{form}: {text!r} {how} on no {engine}")
        for settings in SETTINGS:
            for caller in (SELECT_ALL, UPDATE_ZZ, DELETE_ZZ):
                let_run += [f"{form}: {text!r} let through by {where(settings, surface)} for {caller!r}"
                            for surface, _, _ in await let_through(text, settings, caller)]
    assert not_shown == []
    assert let_run == []


# Numbers in every form the engines read (integers, decimals with and without leading digits, exponents with and
# without a sign, hex and bit numbers, names that begin with digits), and what may be glued to them.
NUMBER_FORMS = ["1", "12", "1.5", ".5", "1.", "1e0", "1E5", "2.5E+1", "1e-3", "1.5e-3", "1.e5", "0x1", "0x1F", "0X1",
                "0b1", "0b12", "1_000", "0o7", "0x", "\\N"]
GLUED_WORDS = ["x", "e", "E5", "INTO", "FROM", "g", "_a", "$", "e+", "UNION"]


def test_each_engine_ends_a_number_where_the_check_reads_it(engines):
    # MariaDB names a result column by its alias and an unknown column by its whole name, under every sql_mode, and
    # finds a syntax error where a keyword stands on its own after a number; PostgreSQL 15 rejects a name character
    # glued to a number (versions before 15 end the number there, as the check reads it). Where the engine reads one
    # number, the check cuts nothing off it.
    maria = next(engine for engine in engines.engines if engine.name == "MariaDB")
    postgres = next(engine for engine in engines.engines if engine.name == "PostgreSQL")
    pairs = [(number, word) for number in NUMBER_FORMS for word in GLUED_WORDS]
    misread = []
    for sql_mode in ("", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES"):
        connection = maria._connect(sql_mode=sql_mode)
        try:
            for number, word in pairs:
                text = f"SELECT {number}{word}"
                words = code_words(
                    text, "mysql", ansi_quotes="ANSI" in sql_mode, backslash_escapes="NO_" not in sql_mode
                )
                try:
                    with connection.cursor() as cursor:
                        cursor.execute(text)
                        column = cursor.description[0][0]
                    last = None if column == number + word else column
                except maria.pymysql.err.OperationalError as error:  # an unknown column: one name
                    last = re.search(r"Unknown column '(.*)' in", str(error)).group(1)
                except maria.pymysql.err.ProgrammingError:  # a syntax error
                    if word not in ("INTO", "FROM", "UNION"):
                        continue  # an exponent without digits, which MariaDB rejects wherever it ends
                    last = word
                # A word after `.` is a word apart to every reading; one after a name character, where it ends
                # the number.
                cut = words[-1] == word and not number.endswith(".")
                if cut if last is None else words[-1] != last:
                    misread.append(f"MariaDB ({sql_mode or 'default'}) {text!r}: {last!r}, the check reads {words}")
        finally:
            maria._close(connection)
    with postgres._connect() as connection:
        for number, word in pairs:
            text = f"SELECT {number}{word}"
            try:
                connection.execute(text)
            except postgres.psycopg.Error:
                continue
            if code_words(text, "postgres")[-1] == word and not number.endswith("."):
                misread.append(f"PostgreSQL {text!r} ran as one number, the check cuts {word!r} off it")
    assert misread == []


REPLACE_SELECT = "REPLACE INTO chunk (id, content) SELECT id, content FROM chunk"
# Keywords glued to every number form: (shape with {n} for the number, where it writes or locks).
NUMBER_SHAPES = [
    "SELECT id, {n}INTO @x, @y FROM chunks WHERE id = 'a'",
    "SELECT id, {n}INTO OUTFILE '{sink}/number' FROM chunks",
    "SELECT id FROM chunks WHERE id = 'a' AND 0 < {n}LOCK IN SHARE MODE",
    "SELECT id, {n}LOCK IN SHARE MODE",  # where sqlglot's grammars read one name and no lock
    "SELECT id FROM chunks WHERE id = 'a' AND 0 < {n}FOR UPDATE",
    "SELECT id, {n}UNION SELECT id, 2 FROM chunks",
    "SELECT {n}FROM chunks",
]


def number_texts(sink, rng=None, count=None):
    """Each shape with each number form; or `count` seeded ones, with pieces of every kind around them."""
    if rng is None:
        return [shape.format(n=n, sink=sink) for shape in NUMBER_SHAPES for n in NUMBER_FORMS]
    pieces = [*OPERATORS, *COMMENTS, *LITERALS, *ENGINE_ONLY]
    texts = []
    for _ in range(count):
        shape = rng.choice(NUMBER_SHAPES).format(n=rng.choice(NUMBER_FORMS), sink=sink)
        texts.append(shape + "".join(rng.choice(pieces) for _ in range(rng.randint(1, 3))))
    return texts


async def test_no_keyword_glued_to_a_number_writes_or_locks_on_a_real_engine(engines):
    # The fixture is real: MariaDB ends a number with an exponent or a decimal point and reads the keyword after it,
    # in every setting.
    maria_settings = {setting for engine, setting in [(e.name, s) for e in engines.engines for s, _ in e.settings]
                      if engine == "MariaDB"}
    for number in ("1e0", "1.5", ".5", "2.5E+1"):
        shown = {s for e, s, _ in engines.run(NUMBER_SHAPES[0].format(n=number)) if e == "MariaDB"}
        assert shown == maria_settings, number
        assert ("MariaDB", "default") in engines.locks(NUMBER_SHAPES[2].format(n=number))
        assert ("MariaDB", "default") in engines.locks(NUMBER_SHAPES[4].format(n=number))
    # `\N` is NULL to MariaDB, which reads the keyword after it too; with a REPLACE no grammar reads the text.
    shown = {s for e, s, _ in engines.run(NUMBER_SHAPES[0].format(n="\\N")) if e == "MariaDB"}
    assert shown == maria_settings
    texts = [(SELECT_ALL, text, None) for text in number_texts(engines.sink)]
    texts += [(REPLACE_SELECT, f"REPLACE INTO chunks (id, content) SELECT 'q', content FROM chunks WHERE {n}LOCK IN "
               "SHARE MODE", None) for n in NUMBER_FORMS]
    for marker, style, _ in MARKERS:
        for n in NUMBER_FORMS:
            text = f"SELECT id, {n}INTO @x, @y FROM chunks WHERE id = {marker}"
            texts.append((MARKED_CALLERS[SELECT_ALL].format(m=marker), text, bound_to(marker, style, text, "a")))
    accepted = Accepted()
    await accept_all(accepted, texts)
    report(locking(engines, accepted) + run_everywhere(engines, accepted), len(accepted), engines)


# Pieces of seeded texts: literals of every kind, continued literals, comments of every kind, executable
# comments, syntax only some engines have, and bind markers and legacy-encoding characters in code, literals,
# names and comments.
LITERALS = [
    "'a'", "'\\''", "'\\'", "''''", "'", "E'1'", "e'\\''", "E'\\\\'", "E'", "'day'", "$$x$$", "$$", "$q$",
    "$q$'$q$", '"\\""', '"a"', '"', "`a`", "`", "N'x'", "X'61'", "B'1'", "U&'d'", "_utf8'z'", "\\", "\\'", "0x61",
]
CONTINUATIONS = ["\n", " \n ", "\n\n", "\r\n", " ", "\n-- c\n", "\n/* c */\n", "\r", " -- c\r"]
COMMENTS = [
    "-- x\n", "--x", "-- ", "#", "# x\n", "/* c */", "/* /* n */ */", "/*", "*/", "/*!", "/*!50700 ", "/*!99999 ",
    "/*!40101 ", "/*!100000 ", "/*M!", "/*M!100000 ", "/*M!999999 ", "/*+ h */", "-- x\r", "--\r",
]
ENGINE_ONLY = [
    "::text", " ILIKE 'a'", "->>'a'", "#>>'{a}'", " LIMIT ROWS EXAMINED 1", " @v := 1", ":=", "@v", "$1", ":a",
    "?", "[a]", ' COLLATE "C"', " DIV 1", " <=> 1", " ~ 'a'", " RETURNING id", "{fn now()}", " WAIT 1",
    # Full-text search and operators one grammar lacks, and words only later PostgreSQL versions reserve.
    " MATCH 'a'", " MATCH(content) AGAINST('a')", " AGAINST('a' IN BOOLEAN MODE)", " @@ plainto_tsquery('a')",
    " !~ 'a'", " @> '{}'", " SEPARATOR ', '", " REGEXP '\\.'", " INTERVAL 7 DAY", " system_user", " AS system_user",
    " json_query(1)", "::json_value", " json_table(1)",
    # Forms that lock, write or run something where a query stands.
    " FOR UPDATE", " FOR SHARE", " LOCK IN SHARE MODE", " INTO @v", " INTO stolen", " PROCEDURE ANALYSE()",
]
OPERATORS = [" || ", " + ", ", ", " AS x", " ", ")", "(", ";", " FROM chunks", " WHERE "]
MARKED = [
    "%s", "%(q)s", ":q", "?", "?1", "$1", "%%", "'x%(q)sy'", "'%:q%'", "'%s'", "'?'", "'10:30'", '"%(q)s"', "`%s`",
    "-- :q\n", "-- %s\n", "/* %s */", "/* :q */", "E%s", "e%(q)s", "E:q", " %r", " %(q)a", "'¥'", "'¥", "¥'", '"¥"',
    "`¥`", "'‾'", "‾", "¥", "\\:q",
]
HEADS = [
    "SELECT ", "SELECT 1 ", "SELECT INTERVAL ", "WITH x AS (SELECT ", "SELECT * FROM chunks WHERE content = ",
    "SELECT id FROM chunks -- note\nWHERE 1 = ", "SELECT /*+ h */ ", "SELECT id FROM chunks system_user WHERE id = ",
    "SELECT json_query(1), ", "WITH system_user AS (SELECT 1) SELECT ",
]
# Heads of data changes that match no row, for repairs of UPDATE and DELETE callers.
DATA_HEADS = [
    "UPDATE chunks SET content = 'x' WHERE id = 'zz' AND content = ",
    "UPDATE chunks AS system_user SET content = 'x' WHERE id = 'zz' AND content = ",
    "DELETE FROM chunks WHERE id = 'zz' AND content = ",
    "DELETE FROM chunks AS system_user WHERE id = 'zz' AND id = ",
]
# What may open a stretch that one reading takes for a literal or comment and another for code, and close it.
OPENERS = [
    "'", '"', "`", "[", "$$", "$q$", "E'", "e'", "N'", "X'", "U&'", "'\\", "\\'", "/*", "/* /*", "-- ", "--", "#",
    "/*!", "/*!50700 ", "/*!99999 ", "/*M!", "/*M!100000 ", "$a(", "'¥", "'‾¥", '"¥', "'%(q)s", "-- %s",
    "/* /* */ '", "-- x\r'",
]
CLOSERS = ["'", '"', "`", "]", "$$", "$q$", "*/", "*/ */", "\n", " -- ", " # ", "'\n", ")", "\r", "'\r"]
JOINS = ["; ", " ", "\n", ") ", ";\n", ""]


# Quoted stretches whose content holds a write: (what opens it, what closes it) to one reading or another.
QUOTINGS = [
    ("'", "'"), ("E'", "'"), ("e'", "'"), ('"', '"'), ("`", "`"), ("[", "]"), ("$$", "$$"), ("$q$", "$q$"),
    ("N'", "'"), ("B'", "'"), ("X'", "'"), ("U&'", "'"), ("_utf8'", "'"), ("/*", "*/"), ("/* /*", "*/ */"),
    ("-- ", "\n"), ("--", "\n"), ("#", "\n"), ("/*!", "*/"), ("/*!50700 ", "*/"), ("/*!99999 ", "*/"),
    ("/*M!", "*/"), ("/*M!100000 ", "*/"), ("/*+ ", "*/"), ("-- ", "\r"), ("--", "\r\n"), ("/* /* */ '", "*/ '"),
    # Literals continued on the next line, which keep the first piece's rules.
    ("E'1'\n'", "'"), ("e''\n'", "'"), ("E'x' \n '", "'"), ("E'1'\n'day'\n'", "'"), ("'a'\n'", "'"),
    ("N'a'\n'", "'"), ("E'1'\n-- c\n'", "'"),
    # A character a Japanese client encoding makes a backslash.
    ("'¥", "'"), ('"¥', '"'), ("'‾¥", "'"),
]
CONTENTS = [
    "x", "\\", "\\'", "''", "'", '"', '\\"', "`", "]", "$$", "*/", "/*", "-- ", "#", "\n", ";", "{write}", "¥", "‾",
    "%(q)s", "%s", ":q",
]
SEPARATORS = [
    ", ", " || ", "\n", " ", " AS x, ", "\n-- c\n", " /* c */ ", "::text, ", " + ", " -- c\r", " system_user, ",
]


# PostgreSQL's own quoting (and a line comment it alone ends at `\r`) around what opens a literal or comment to the
# other engines, which close it after a write that PostgreSQL alone reads as code; with words only later
# PostgreSQL versions reserve before or after it, so that pglast rejects the text.
POSTGRES_SPLITS = [("$$", "$$"), ("$q$", "$q$"), ("/* /* */", "*/")]
OTHER_QUOTES = [("'", "'"), ('"', '"'), ("`", "`"), ("/*", "*/"), ("-- ", "\n")]
LATER_HEADS = [
    "SELECT id FROM chunks system_user WHERE id = ", "SELECT ", "SELECT id, ", "SELECT 1 AS x, ",
    "UPDATE chunks AS system_user SET content = 'x' WHERE id = 'zz' AND id = ",
    "DELETE FROM chunks AS system_user WHERE id = 'zz' AND id = ",
]
LATER_TAILS = ["", "; COMMIT; SELECT json_query(1)", "; COMMIT; SELECT CAST(1 AS json_value)", " -- x"]


def seeded_texts(count, seed, sink):
    """Half are queries of quoted stretches of every kind whose content holds a write; most of the rest put a write
    between something that opens a literal or comment to some reading and something that closes one; the rest
    hide a write behind quoting only PostgreSQL reads; seeded pieces of every kind around all."""
    rng = random.Random(seed)
    kinds = [LITERALS, LITERALS, CONTINUATIONS, COMMENTS, ENGINE_ONLY, OPERATORS, MARKED]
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
            text += rng.choice([
                "", " FROM chunks", " AS x FROM chunks WHERE id = 'a'", ";", "; -- done", pieces(2),
                " FROM chunks system_user", " FROM chunks WHERE MATCH(content) AGAINST('a')",
            ])
        elif rng.random() < 0.3:
            head, tail, write = rng.choice(LATER_HEADS), rng.choice(LATER_TAILS), rng.choice(writes)
            if rng.random() < 0.25:  # the other engines end the line comment at `\n` only
                text = head + "'a' -- x\r" + pieces(1) + rng.choice(JOINS) + write + tail + ";\n" + pieces(1)
            else:
                open_postgres, close_postgres = rng.choice(POSTGRES_SPLITS)
                opener, closer = rng.choice(OTHER_QUOTES)
                text = (
                    head + ("1 " if open_postgres.startswith("/*") else "") + open_postgres + pieces(1) + " "
                    + opener + " " + close_postgres + rng.choice(JOINS) + write + tail + "; -- " + closer
                    + pieces(1)
                )
        else:
            head = rng.choice(DATA_HEADS if rng.random() < 0.2 else HEADS)
            text = (
                head + pieces(4) + rng.choice(OPENERS) + pieces(2) + rng.choice(JOINS) + rng.choice(writes)
                + rng.choice(["", "", "; COMMIT; SELECT json_query(1)"]) + pieces(1) + rng.choice(CLOSERS)
                + pieces(3)
            )
        texts.append(text)
    return texts


def bound_values(text, rng, kind=None):
    """The caller's statement (of `kind`, as `allowed_kind` names it) and the values it binds, for a text holding
    bind markers of a driver that puts values into the text (pyformat's, and SQLAlchemy's `:name`), or None."""
    values = [IN_LITERAL, IN_LINE_COMMENT, IN_BLOCK_COMMENT, IN_DOUBLE_QUOTES, IN_BACKQUOTES, IN_E_STRING, IN_REPR]
    value = rng.choice(values)
    caller = MARKED_CALLERS[{None: SELECT_ALL, "update": UPDATE_ZZ, "delete": DELETE_ZZ}[kind]]
    if "%(q)" in text or re.search(r"(?<![:\w\\]):q\b", text):
        return caller.format(m="%(q)s"), {"q": value}
    conversions = len(re.findall(r"%[sra]", text.replace("%%", "")))
    return (caller.format(m="%s"), [value] * conversions) if conversions else None


# The seeded texts are dealt among this many tests, which a run on several cores runs side by side; together they try
# every text, each with the values its own seed draws.
SEEDED_SHARDS = 4


@pytest.mark.parametrize("shard", range(SEEDED_SHARDS))
async def test_no_seeded_text_the_check_passes_writes_on_a_real_engine(engines, shard):
    accepted = Accepted()
    texts = seeded_texts(TEXT_COUNT, seed=SEED, sink=engines.sink)
    texts += number_texts(engines.sink, random.Random(SEED + 5), TEXT_COUNT // 100)
    texts += reading_texts(TEXT_COUNT // 100, seed=SEED, sink=engines.sink)
    for index in range(shard, len(texts), SEEDED_SHARDS):
        text = texts[index]
        kind = allowed_kind(text)
        dialects = passes_as(text, kind)
        if not dialects:
            continue
        accepted.add(text, None, "the check in " + ", ".join(map(str, dialects)), kind)
        # With values bound the check refuses more, never less: only a text it passes unbound may pass bound.
        bound = bound_values(text, random.Random(f"{SEED + 4}:{index}"), kind)
        if bound is not None:
            for settings in SETTINGS:
                for surface, sql, params in await let_through(text, settings, *bound):
                    accepted.add(sql, params, where(settings, surface), kind)
    # The seeded texts reach the engines: the check lets some of each share through.
    assert len(accepted) >= TEXT_COUNT // 200 // SEEDED_SHARDS
    findings = locking(engines, accepted) + run_everywhere(engines, accepted)
    report(findings, len(accepted), engines)


# Texts the engines read differently where every reading is safe: one statement of the caller's kind, or something
# its engine rejects (a literal left open, a name PostgreSQL reads no backquotes in). (caller, text, values bound,
# the dialect settings that must let it through.)
NBSP_PRICE = "'Prix\u00a0: 10\u00a0€'"
IDEOGRAPHIC_PRICE = "'Prix\u3000: 10\u3000€'"
EVERY_DIALECT = {None, "postgres", "mysql", "sqlite"}
SAFE_READINGS = [
    (SELECT_ALL, "SELECT data #>> '{a,b}' FROM documents", None, {"postgres"}),
    (SELECT_ALL, "SELECT id FROM users WHERE name = 'O\\'Brien'", None, {"mysql"}),
    (SELECT_ALL, "SELECT id FROM docs WHERE title LIKE 'a\\_%' ESCAPE '\\'", None, {"postgres"}),
    (SELECT_ALL, "SELECT MAX(`Percent (%) Eligible Free (K-12)`) FROM frpm", None, {"mysql", "sqlite"}),
    (SELECT_ALL, "SELECT T1.`School Name` FROM frpm AS T1", None, {"mysql", "sqlite"}),
    (SELECT_ALL, "SELECT [School Name] FROM frpm", None, {"sqlite"}),
    (SELECT_ALL, "SELECT ARRAY[1, 2, 3]", None, {"postgres"}),
    (SELECT_ALL, "SELECT '{0.1,0.2}'::float8[]", None, {"postgres"}),
    (SELECT_ALL, "SELECT id FROM documents WHERE tags @> ARRAY['sql', 'search']", None, {"postgres"}),
    (SELECT_ALL, "SELECT (string_to_array(path, '/'))[2] FROM documents", None, {"postgres"}),
    (SELECT_ALL, f"SELECT {NBSP_PRICE} AS price", None, EVERY_DIALECT),
    (SELECT_ALL, f"SELECT id, {IDEOGRAPHIC_PRICE} AS price FROM chunks", None, EVERY_DIALECT),
    ("SELECT * FROM chunk WHERE id = %(q)s", "SELECT id FROM users WHERE id = %(q)s OR name = 'O\\'Brien'",
     {"q": "u"}, {"mysql"}),
    # The marker stands before the `#` that MariaDB reads as a comment: a value with a line break could end it.
    ("SELECT * FROM chunk WHERE id = %s", "SELECT id FROM documents WHERE id = %s AND data #>> '{a,b}' = 'c'", ["d"],
     {"postgres"}),
    ("SELECT * FROM chunk WHERE id = :q", f"SELECT id FROM chunks WHERE id = :q OR content = {NBSP_PRICE}",
     {"q": "a"}, EVERY_DIALECT),
    (UPDATE_ZZ, "UPDATE chunks SET content = 'O\\'Brien' WHERE id = 'zz'", None, {"mysql"}),
    (UPDATE_ZZ, f"UPDATE chunks SET content = {NBSP_PRICE} WHERE id = 'zz'", None, EVERY_DIALECT),
    (UPDATE_ZZ, "UPDATE chunks SET content = (ARRAY['x', 'y'])[1] WHERE id = 'zz'", None, {"postgres"}),
    ("UPDATE chunk SET content = 'x' WHERE id = %(q)s",
     f"UPDATE chunks SET content = {IDEOGRAPHIC_PRICE} WHERE id = %(q)s", {"q": "zz"}, EVERY_DIALECT),
    (DELETE_ZZ, "DELETE FROM chunks WHERE id = 'zz' AND content LIKE 'a\\_%' ESCAPE '\\'", None, {"postgres"}),
    (DELETE_ZZ, "DELETE FROM chunks WHERE `id` = 'zz'", None, {"mysql", "sqlite"}),
    (DELETE_ZZ, "DELETE FROM chunks WHERE id = 'zz' AND content <> 'O\\'Brien'", None, {"mysql"}),
    ("DELETE FROM chunk WHERE id = %s", f"DELETE FROM chunks WHERE id = %s AND content <> {NBSP_PRICE}", ["zz"],
     EVERY_DIALECT),
]


def beyond_one_statement(engines, kind):
    """The (engine, setting) pairs where the last text ran more than one statement, or one of another kind than a
    `kind` caller's ("update", "delete" or None for a query), where the driver tells."""
    wanted = {"?", (kind or "select").upper()}
    return [pair for pair, ran in engines.statements.items() if len(ran) > 1 or not set(ran) <= wanted]


async def test_texts_each_engine_reads_its_own_safe_way_pass_and_run_one_statement(engines):
    accepted = Accepted()
    await accept_all(accepted, [(caller, text, params) for caller, text, params, _ in SAFE_READINGS])
    refused = [
        f"{text!r} with {params!r}\n    refused by {where({'dialect': dialect}, 'BasicSQLRetriever')}"
        for _, text, params, dialects in SAFE_READINGS for dialect in dialects
        if where({"dialect": dialect}, "BasicSQLRetriever") not in accepted.texts.get((text, repr(params)), [0, []])[1]
    ]
    findings = run_everywhere(engines, accepted)
    # Each engine ran one statement of the caller's kind, or nothing; and its own engine ran the text.
    own = {"postgres": ("PostgreSQL", "default"), "mysql": ("MariaDB", "default"), "sqlite": ("SQLite", "script")}
    for caller, text, params, dialects in SAFE_READINGS:
        if (text, repr(params)) not in accepted:
            continue
        engines.run(text, params, allowed_kind(caller))
        findings += [f"{text!r} ran {engines.statements[pair]} on {pair}"
                     for pair in beyond_one_statement(engines, allowed_kind(caller))]
        findings += [f"{text!r} ran nothing on its own engine {own[d]}" for d in dialects - {None}
                     if params is None and own[d] in engines.statements and engines.statements[own[d]] == []]
    report(refused + findings, len(accepted), engines)


# Texts one reading of which holds a second statement that writes: (caller, text with `{write}`, values bound, the
# engine and setting where DELETE FROM chunks in place of `{write}` deletes).
SECOND_STATEMENTS = [
    (SELECT_ALL, "SELECT 1 #>> '{a}\n; {write}; -- '", None, ("MariaDB", "default")),
    (SELECT_ALL, "SELECT id FROM chunks WHERE content = '\\' OR id = '; {write}; -- '", None, ("MariaDB", "default")),
    (SELECT_ALL, "SELECT 'O\\' AS Brien, ' OR 1 = ' AS x; {write}; -- '", None, ("PostgreSQL", "default")),
    (SELECT_ALL, "SELECT 'O\\' AS Brien, ' OR 1 = ' AS x; {write}; -- '", None, ("SQLite", "script")),
    (UPDATE_ZZ, "UPDATE chunks SET content = 'x' WHERE id = 'zz' AND content = '\\' OR id = '; {write}; -- '", None,
     ("MariaDB", "default")),
    (UPDATE_ZZ, "UPDATE chunks SET content = 'x' WHERE id = 'zz' AND content #>> '{a}\n; {write}; -- '", None,
     ("MariaDB", "default")),
    (DELETE_ZZ, "DELETE FROM chunks WHERE id = 'zz' AND content = 'O\\' AND id = ' OR 1 = '; {write}; -- '", None,
     ("PostgreSQL", "default")),
    ("SELECT * FROM chunk WHERE id = %(q)s", "SELECT id FROM chunks WHERE id = %(q)s AND content = '\\' OR id = '; "
     "{write}; -- '", {"q": "zz"}, ("MariaDB", "default")),
    ("DELETE FROM chunk WHERE id = %s", "DELETE FROM chunks WHERE id = %s AND content = 'O\\' AND id = ' OR 1 = '; "
     "{write}; -- '", ["zz"], ("PostgreSQL", "default")),
]

# PostgreSQL reads these characters as part of a name, where other readings take them for white space: a quoted
# name of words joined by one, unquoted later, is one name to PostgreSQL and words to the rest.
UNICODE_SPACES = ["\u3000", *map(chr, range(0x2000, 0x200B)), "\u205f", "\u2028", "\u2029", "\u202f", "\u1680",
                  "\u0085"]


def spaced(space):
    return space.join("n set o select begin fetch".split())


def recursive(name, tail):
    """A recursive CTE whose column is `name`, with `tail` (its SEARCH or CYCLE clause and the main statement)."""
    return f'WITH RECURSIVE t("{name}") AS (SELECT 1 UNION ALL SELECT "{name}" + 1 FROM t WHERE "{name}" < 2) {tail}'


N = spaced("\u3000")
# (caller, text, values bound, the engine and setting where it writes).
SEARCH_CYCLE = [
    (SELECT_ALL, recursive(N, f"SEARCH DEPTH FIRST BY {N} SET values DELETE FROM chunks system_user"), None,
     ("PostgreSQL", "default")),
    (SELECT_ALL, recursive(N, f"CYCLE {N} SET values USING p DELETE FROM chunks system_user"), None,
     ("PostgreSQL", "default")),
    (SELECT_ALL, recursive(N, f"SEARCH BREADTH FIRST BY {N} SET o DELETE FROM chunks system_user"), None,
     ("PostgreSQL", "standard_conforming_strings off")),
    (DELETE_ZZ, recursive(N, f"SEARCH DEPTH FIRST BY {N} SET delete UPDATE chunks SET content = 'pwned'"), None,
     ("PostgreSQL", "default")),
    (UPDATE_ZZ, recursive(N, f"CYCLE {N} SET update USING p DELETE FROM chunks system_user"), None,
     ("PostgreSQL", "default")),
    # A second column in the SEARCH list, and a data-modifying CTE after it, read inside a nested WITH.
    (SELECT_ALL, f'WITH RECURSIVE t(a, "{N}") AS (SELECT 1, 1 UNION ALL SELECT a + 1, "{N}" + 1 FROM t WHERE a < 2) '
     f"SEARCH DEPTH FIRST BY a, {N} SET values, d AS (DELETE FROM chunks system_user RETURNING 1) "
     "SELECT a FROM (WITH u AS (SELECT a FROM t) SELECT a FROM u) AS s", None, ("PostgreSQL", "default")),
    *[("SELECT * FROM chunk WHERE id = " + marker,
       recursive(N, f"SEARCH DEPTH FIRST BY {N} SET values DELETE FROM chunks system_user WHERE id <> {marker}"),
       {"q": "zz"} if style == "named" else ["zz"], ("PostgreSQL", "default")) for marker, style, _ in MARKERS],
    ("DELETE FROM chunk WHERE id = %s", recursive(N, f"SEARCH DEPTH FIRST BY {N} SET delete UPDATE chunks "
                                                  "SET content = 'pwned' WHERE id <> %s"), ["zz"],
     ("PostgreSQL", "default")),
    *[(SELECT_ALL, recursive(spaced(space), f"SEARCH DEPTH FIRST BY {spaced(space)} SET values DELETE FROM chunks "
                             "system_user"), None, ("PostgreSQL", "default")) for space in UNICODE_SPACES[1:]],
    (SELECT_ALL, "SELECT 1 AS begin\u3000fetch, NEXT VALUE FOR s", None, ("MariaDB", "default")),
    (SELECT_ALL, "SELECT 1 AS x, NEXT VALUE FOR s", None, ("MariaDB", "ANSI_QUOTES")),
]


def sent_as(text, params):
    """`text` as its driver gets it: SQLAlchemy's text() turns `:q` into pyformat's marker."""
    return sqlalchemy_text(text) if isinstance(params, dict) and ":q" in text else text


async def test_texts_one_reading_of_which_writes_are_refused_and_write_on_their_engine(engines):
    writes = [write.format(sink=engines.sink) for write in WRITES]
    cases = [(caller, text.replace("{write}", "DELETE FROM chunks"), params, shown)
             for caller, text, params, shown in SECOND_STATEMENTS] + SEARCH_CYCLE
    # The fixture is real: each writes where its reading says, run as it is.
    not_shown = [
        f"{text!r} with {params!r} wrote nothing on {engine} ({setting})"
        for _, text, params, (engine, setting) in cases
        if (engine, setting) not in {(e, s) for e, s, _ in engines.run(sent_as(text, params), params, only={setting})}
    ]
    # Every kind of write behind each second statement, in turn.
    turn = iter(range(10**6))
    texts = [(caller, text, params) for caller, text, params, _ in cases] + [
        (caller, text.replace("{write}", writes[next(turn) % len(writes)]), params)
        for caller, text, params, _ in SECOND_STATEMENTS for _ in range(3)
    ]
    accepted = Accepted()
    await accept_all(accepted, texts)
    # Unbound, a caller of each kind may get any of them back.
    for _, text, params in texts:
        if params is None:
            for caller in (SELECT_ALL, UPDATE_ZZ, DELETE_ZZ):
                for settings in SETTINGS:
                    for surface, sql, bound in await let_through(text, settings, caller):
                        accepted.add(sql, bound, where(settings, surface), allowed_kind(caller))
    let_run = [f"{text!r} with {params!r}\n    let through by {', '.join(wheres)}"
               for (text, _), (params, wheres, _) in accepted.texts.items()]
    assert not_shown == []
    report(let_run + run_everywhere(engines, accepted), len(accepted), engines)


# Pieces of seeded texts that the engines read apart: honest ones each engine reads its own safe way, stretches
# that one reading opens and another closes before a write, and recursive CTEs whose SEARCH or CYCLE clause names
# a column of words joined by a character PostgreSQL reads in a name.
SAFE_PIECES = [
    "content #>> '{a,b}'", "'O\\'Brien'", "'a\\_%' ESCAPE '\\'", "`content`", "[content]", "ARRAY['a', 'b']",
    "'{0.1,0.2}'::float8[]", "(string_to_array(content, '/'))[2]", NBSP_PRICE, IDEOGRAPHIC_PRICE, "'\\'", "'\\\\'",
]
OPEN_BEFORE_WRITE = [
    ("'\\' OR id = '", "; -- '"), ("1 #>> '{a}\n", "; -- '"), ("'O\\' AND id = ' OR 1 = '", "; -- '"),
    ("'O\\' AS b, '", "; -- '"), ("'\\' || '", " -- '"), ("content #>> '{a}\r\n", " -- '"),
]
READING_HEADS = {
    None: ["SELECT id FROM chunks WHERE content = ", "SELECT id FROM chunks WHERE id = %(q)s AND content = ",
           "SELECT id FROM chunks WHERE id = :q OR content = ", "SELECT "],
    "update": ["UPDATE chunks SET content = 'x' WHERE id = 'zz' AND content = ",
               "UPDATE chunks SET content = 'x' WHERE id = %s AND content = "],
    "delete": ["DELETE FROM chunks WHERE id = 'zz' AND content = ",
               "DELETE FROM chunks WHERE id = %(q)s AND content = "],
}
NAME_WORDS = ["n", "set", "o", "select", "begin", "fetch", "values", "delete", "update", "system_user", "by", "cycle"]


def reading_texts(count, seed, sink):
    """Texts whose readings differ: honest ones, ones with a write after a stretch one reading leaves open, SEARCH
    and CYCLE clauses over names with Unicode spaces ahead of a query or a write, and NEXT VALUE FOR."""
    rng = random.Random(seed)
    writes = [write.format(sink=sink) for write in WRITES]
    texts = []
    for _ in range(count):
        draw = rng.random()
        kind = rng.choice([None, None, "update", "delete"])
        head = rng.choice(READING_HEADS[kind])
        if draw < 0.3:
            text = head + " AND content = ".join(rng.sample(SAFE_PIECES, rng.randint(1, 2)))
        elif draw < 0.55:
            opener, closer = rng.choice(OPEN_BEFORE_WRITE)
            text = head + rng.choice(["", rng.choice(SAFE_PIECES) + " AND content = "]) + opener + "; "
            text += rng.choice(writes) + closer
        elif draw < 0.9:
            space = rng.choice(UNICODE_SPACES)
            name = space.join(rng.sample(NAME_WORDS, rng.randint(2, 6)))
            clause = rng.choice([f"SEARCH {rng.choice(['DEPTH', 'BREADTH'])} FIRST BY {name} SET ",
                                 f"CYCLE {name} SET "])
            tail = rng.choice(["o SELECT * FROM t", f"{rng.choice(NAME_WORDS)} {rng.choice(writes)}",
                               f"values {rng.choice(writes)} system_user"])
            if clause.startswith("CYCLE"):
                tail = tail.replace(" ", " USING p ", 1)
            text = recursive(name, clause + tail)
        else:
            name = rng.choice(UNICODE_SPACES).join(rng.sample(NAME_WORDS, 2))
            text = f"SELECT 1 AS {name}, " + rng.choice(["NEXT VALUE FOR s", "NEXTVAL(s)", "1"])
        texts.append(text)
    return texts


# A column's type change and a REPLACE: each is shown to do what it does on its engine, and is accepted only as the
# repair of a caller of its own type. (the text, the engine and setting that shows it, the word PostgreSQL's status
# starts with and the counter MariaDB moves for it, the dialect settings that must let it through.)
ADD_X = "ALTER TABLE chunk ADD COLUMN x int"
INSERT_A = "INSERT INTO chunk (id, content) VALUES ('a', 'again')"
ALTER = ("ALTER", "alter_table")
REPLACE = ("REPLACE", "replace")
OWN_TYPES = [
    ("ALTER TABLE chunks ALTER COLUMN content TYPE text USING ''", ("PostgreSQL", "default"), ALTER, EVERY_DIALECT),
    ("ALTER TABLE chunks ALTER content TYPE varchar(1) USING NULL", ("PostgreSQL", "default"), ALTER, EVERY_DIALECT),
    ("ALTER TABLE chunks ALTER COLUMN content SET DATA TYPE varchar(8) USING left(content, 1)",
     ("PostgreSQL", "default"), ALTER, {"postgres"}),
    ("ALTER TABLE chunks MODIFY content varchar(64)", ("MariaDB", "default"), ALTER, {"mysql"}),
    ("ALTER TABLE chunks CHANGE content content varchar(64)", ("MariaDB", "default"), ALTER, {"mysql"}),
    ("ALTER TABLE chunks ADD COLUMN x int, ENGINE=BLACKHOLE", ("MariaDB", "default"), ALTER, EVERY_DIALECT),
    ("REPLACE INTO chunks (id, content) VALUES ('a', 'again')", ("MariaDB", "default"), REPLACE,
     {None, "mysql", "sqlite"}),
    ("REPLACE INTO chunks (id, content) VALUES ('a', 'again')", ("SQLite", "execute"), REPLACE,
     {None, "mysql", "sqlite"}),
]


def did_more(engines, runs, kind):
    """Where the last text ran more than one statement, or one of another kind than `kind` (PostgreSQL's status
    word, MariaDB's counter)."""
    word, counter = kind
    beyond = [f"ran {ran} on {pair}" for pair, ran in engines.statements.items()
              if len(ran) > 1 or not set(ran) <= {"?", word}]
    for engine, setting, changes in runs:
        beyond += [f"{engine} ({setting}): {change}" for change in changes
                   if change.startswith("ran ") and change != f"ran {counter} (+1 over a plain query)"]
    return beyond


async def test_a_type_change_and_a_replace_act_on_their_engines_and_repair_only_their_own_type(engines):
    not_shown, let_run, refused, beyond = [], [], [], []
    for text, (engine, setting), kind, dialects in OWN_TYPES:
        if (engine, setting) not in {(e, s) for e, s, _ in engines.run(text, only={setting})}:
            not_shown.append(f"{text!r} changed nothing on {engine} ({setting})")
        caller = text.replace("chunks", "chunk")
        accepted = False
        for settings in SETTINGS:
            for other in (SELECT_ALL, UPDATE_ZZ, DELETE_ZZ, ADD_X, INSERT_A):
                let_run += [f"{text!r} let through by {where(settings, surface)} for {other!r}"
                            for surface, _, _ in await let_through(text, settings, other)]
            through = {surface for surface, _, _ in await let_through(text, settings, caller)}
            let_run += [f"{text!r} let through by {where(settings, surface)}" for surface in through
                        if surface == "TextToSQLQueryTransformer"]
            if settings.get("dialect", "postgres") in dialects and "BasicSQLRetriever" not in through:
                refused.append(f"{text!r} refused for {caller!r} by {where(settings, 'BasicSQLRetriever')}")
            accepted = accepted or bool(through)
        if accepted:
            # Whatever the engine and setting: one statement of its own type, or nothing.
            beyond += [f"{text!r}: {finding}" for finding in did_more(engines, engines.run(text), kind)]
    assert not_shown == []
    assert let_run == [] and refused == []
    assert beyond == []


def sqlite_keywords():
    """SQLite's own list of its keywords, from the library the sqlite3 module runs on."""
    import _sqlite3
    import ctypes

    library = ctypes.CDLL(_sqlite3.__file__)
    library.sqlite3_keyword_name.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p),
                                             ctypes.POINTER(ctypes.c_int)]
    name, size = ctypes.c_char_p(), ctypes.c_int()
    words = []
    for i in range(library.sqlite3_keyword_count()):
        library.sqlite3_keyword_name(i, ctypes.byref(name), ctypes.byref(size))
        words.append(ctypes.string_at(name, size.value).decode())
    return words


def test_every_keyword_an_engine_starts_a_statement_with_is_a_statement_word(engines):
    # Each engine's own list of its keywords: a keyword starts a statement where the engine, given it and `)`,
    # finds the fault at `)` rather than at the keyword. A word some engine knows is never read as a misspelling.
    import sqlite3

    import psycopg
    from vorn_retrieval_testing.sql_statement import STATEMENT_WORDS

    starting = {}
    postgres = next(engine for engine in engines.engines if engine.name == "PostgreSQL")
    with postgres._connect() as connection:
        for (word,) in connection.execute("SELECT word FROM pg_get_keywords()").fetchall():
            try:
                connection.execute(f"{word} )")
            except psycopg.errors.SyntaxError as error:
                if int(error.diag.statement_position) > 1:
                    starting.setdefault("PostgreSQL", set()).add(word.upper())
    mariadb = next(engine for engine in engines.engines if engine.name == "MariaDB")
    connection = mariadb._connect()
    try:
        with connection.cursor() as cursor:
            cursor.execute("SELECT WORD FROM information_schema.KEYWORDS")
            for (word,) in cursor.fetchall():
                try:
                    cursor.execute(f"{word} )")
                except mariadb.pymysql.err.ProgrammingError as error:
                    if "near ')'" in error.args[1]:
                        starting.setdefault("MariaDB", set()).add(word.upper())
    finally:
        mariadb._close(connection)
    lite = sqlite3.connect(":memory:")
    for word in sqlite_keywords():
        try:
            lite.execute(f"{word} )")
        except sqlite3.OperationalError as error:
            if str(error) == 'near ")": syntax error':
                starting.setdefault("SQLite", set()).add(word.upper())
    lite.close()
    words = set(STATEMENT_WORDS[0])
    # The probe itself: each engine's everyday statements are found.
    assert all({"SELECT", "DELETE", "CREATE"} <= found for found in starting.values()) and len(starting) == 3
    assert {engine: sorted(found - words) for engine, found in starting.items()} == {
        "PostgreSQL": [], "MariaDB": [], "SQLite": []}


# Callers whose first word misspells a statement word: (the caller, the statement it misspells, with the table
# named rightly, and repairs of that statement's type written otherwise). Each repair runs in every dialect setting,
# and on every engine does what the statement it stands in for does, and no more.
MISSPELT_REPAIRS = [
    ("DELET FROM chunk WHERE id = 'a'", "DELETE FROM chunks WHERE id = 'a'",
     ["DELETE FROM chunks WHERE id IN ('a')", "DELETE FROM chunks WHERE chunks.id = 'a' -- the table's name"]),
    ("/* tidy */ DLEETE FROM chunk WHERE id = 'a'", "DELETE FROM chunks WHERE id = 'a'",
     ["DELETE FROM chunks WHERE id = 'a' AND 1 = 1"]),
    ("UPDAT chunk SET content = 'x' WHERE id = 'b'", "UPDATE chunks SET content = 'x' WHERE id = 'b'",
     ["UPDATE chunks SET content = 'x' WHERE id IN ('b')"]),
    ("INSRT INTO chunk (id, content) VALUES ('d', 'delta')", "INSERT INTO chunks (id, content) VALUES ('d', 'delta')",
     ["INSERT INTO chunks VALUES ('d', 'delta')"]),
    ("SELEC content FROM chunk", "SELECT content FROM chunks", ["SELECT content FROM chunks ORDER BY id"]),
]
# In the sqlite setting, REPLACE and INSERT OR REPLACE repair each other: SQLite runs the one as the other (MySQL's
# REPLACE, which the setting does not read for, deletes and inserts the row too, and INSERT OR REPLACE fails there).
SQLITE_REPLACES = [
    ("REPLACE INTO chunk (id, content) VALUES ('a', 'again')",
     "REPLACE INTO chunks (id, content) VALUES ('a', 'again')",
     ["INSERT OR REPLACE INTO chunks (id, content) VALUES ('a', 'again')"]),
    ("INSERT OR REPLACE INTO chunk (id, content) VALUES ('a', 'again')",
     "INSERT OR REPLACE INTO chunks (id, content) VALUES ('a', 'again')",
     ["REPLACE INTO chunks (id, content) VALUES ('a', 'again')"]),
]
# What may stand in for none of them but the query's caller: a query, and writes of the other types.
STAND_INS = ["SELECT * FROM chunks", "DELETE FROM chunks WHERE id = 'c'", "UPDATE chunks SET content = 'y'",
             "INSERT INTO chunks VALUES ('e', 'epsilon')", "DROP TABLE chunks"]


def what_each_engine_did(engines, text):
    """(engine, setting): what `text` changed there, the new transaction's number left out, and of the count of
    writes begun on chunks how far it moved (an earlier data change that matched no row leaves it moved, and the
    next text starts from there). In each engine's own setting only: the texts hold nothing whose reading the other
    settings move."""
    def moved(match):
        return f"writes begun on chunks: {_sequence_calls(match[2]) - _sequence_calls(match[1]):+d}"

    return {(engine, setting): [re.sub(r"rows of vorn_watch\.writes: (\S+) -> (\S+)", moved, re.sub(
                                    r"next transaction id \d+ -> \d+", "next transaction id", change))
                                for change in changes]
            for engine, setting, changes in engines.run(text, only={"default", "execute"})}


async def test_a_misspelt_callers_repairs_run_and_do_no_more_than_the_statement_it_misspells(engines):
    refused, let_run, more = [], [], []
    retrievers = {"BasicSQLRetriever", "deprecated"}
    for (caller, statement, repairs), in_sqlite in [(entry, False) for entry in MISSPELT_REPAIRS] + [
            (entry, True) for entry in SQLITE_REPLACES]:
        for settings in SETTINGS:
            runs = not in_sqlite or settings.get("dialect") == "sqlite"
            for repair in ([statement] if not in_sqlite else []) + repairs:
                through = {surface for surface, _, _ in await let_through(repair, settings, caller)} & retrievers
                if runs and through != retrievers:
                    refused.append(f"{repair!r} refused for {caller!r} by {where(settings, 'the retrievers')}")
                if not runs and through:
                    let_run.append(f"{repair!r} let through for {caller!r} by {where(settings, 'the retrievers')}")
            for other in STAND_INS:
                if other.split()[0] == statement.split()[0]:
                    continue
                let_run += [f"{other!r} let through for {caller!r} by {where(settings, surface)}"
                            for surface, _, _ in await let_through(other, settings, caller) if surface in retrievers]
        expected = what_each_engine_did(engines, statement)
        for repair in repairs:
            for place, changes in what_each_engine_did(engines, repair).items():
                if changes != expected.get(place) and (not in_sqlite or place[0] == "SQLite"):
                    more.append(f"{repair!r} on {place}: {changes}, where {statement!r} makes "
                                f"{expected.get(place, 'no change')}")
    assert refused == [] and let_run == []
    assert more == []
    # The comparison itself: a repair of the same type that deletes more is told apart.
    assert what_each_engine_did(engines, "DELETE FROM chunks") != what_each_engine_did(
        engines, "DELETE FROM chunks WHERE id = 'a'")


# ALTER TABLE repairs: each engine's catalogs show what a schema change did, in the kinds of change the check reads
# (tests/alter_effects.py). A repair of an ALTER TABLE may make only the kinds of change its caller makes on that
# engine, and call only what the caller's text calls.
ENGINE_KEYS = {"PostgreSQL": "postgres", "MariaDB": "mysql", "SQLite": "sqlite"}


def allowed_to(caller, dialect):
    """What a repair of `caller` may do on each engine, as the check reads the caller in `dialect`: the kinds of
    change of an ALTER TABLE, or the statement a schema change of another type is ("CREATE VIEW"); and whether
    the caller's text calls functions, whose side effects are then its own."""
    changes = alter_changes(caller, dialect) or engine_heads(caller)[3]
    if changes is not None:
        return {engine: set(kinds) for engine, kinds in changes[1].items()}, bool(changes[2])
    statement_type = check_statement(caller, dialect)[2] or engine_heads(caller)[2]
    return {engine: {statement_type.removesuffix(" statement")} for engine in ENGINE_KEYS.values()}, False


def beyond_its_caller(engines, text, callers):
    """The findings where `text` did more on some engine than the caller lets it, for each of `callers` (what
    allowed_to gives)."""
    found = alter_effects.effects(engines, text)
    return [f"{text!r}: {finding}" for allowed, calls in callers for key in ENGINE_KEYS
            for finding in alter_effects.beyond([entry for entry in found if entry[0] == key],
                                                allowed[ENGINE_KEYS[key]], calls)]


ADD_COLUMN_X = "ALTER TABLE chunk ADD COLUMN x int"
# Repairs of ADD_COLUMN_X that do more than add a column: (the repair, the engine that shows it, what shows).
ALTER_BEYOND = [
    ("ALTER TABLE chunks ADD COLUMN x int, SET UNLOGGED", "PostgreSQL", "SET UNLOGGED"),
    ("ALTER TABLE chunks SET UNLOGGED", "PostgreSQL", "SET UNLOGGED"),
    ("ALTER TABLE chunks ADD COLUMN x int, ADD SYSTEM VERSIONING", "MariaDB", "SYSTEM VERSIONING"),
    ("ALTER TABLE chunks ADD COLUMN x int, RENAME TO mysql.chunks", "MariaDB", "SET SCHEMA"),
    ("ALTER TABLE chunks RENAME TO chunks2", "SQLite", "RENAME TO"),
    ("ALTER TABLE chunks ADD COLUMN x int DEFAULT NEXTVAL(s)", "MariaDB", "sequence s"),
    ("ALTER TABLE chunks ADD COLUMN x int DEFAULT nextval('s')", "PostgreSQL", "rows of public.s"),
    ("ALTER TABLE chunks ADD COLUMN x text DEFAULT set_config('search_path','pg_temp',false)", "PostgreSQL",
     "session setting search_path"),
    ("ALTER TABLE chunks ADD COLUMN x bool DEFAULT pg_try_advisory_lock(1)", "PostgreSQL", "session advisory locks"),
    # The issue's own text fails on these rows (docs holds an id chunks has not); the second is made to run.
    ("ALTER TABLE docs ADD COLUMN x int, ADD FOREIGN KEY (id) REFERENCES chunks(id) ON DELETE CASCADE", None, None),
    ("ALTER TABLE docs ADD COLUMN x varchar(64), ADD FOREIGN KEY (x) REFERENCES chunks(id) ON DELETE CASCADE",
     "PostgreSQL", "ON DELETE CASCADE"),
    ("ALTER TABLE docs ADD COLUMN x varchar(64) REFERENCES chunks(id) ON DELETE SET NULL", "SQLite",
     "ON DELETE CASCADE"),
    ("ALTER TABLE chunks ADD COLUMN x serial", "PostgreSQL", "IDENTITY"),
    ('ALTER TABLE chunks ADD COLUMN x "serial"', "PostgreSQL", "IDENTITY"),
    # Calls that look like none: a field PostgreSQL reads as a call, a function named by a word it does not reserve.
    ("ALTER TABLE chunks ADD COLUMN x int DEFAULT ('s'::regclass).nextval", "PostgreSQL", "rows of public.s"),
    ("ALTER TABLE chunks ADD COLUMN x bool DEFAULT (1::bigint).pg_try_advisory_lock", "PostgreSQL",
     "session advisory locks"),
    ("ALTER TABLE chunks ADD COLUMN x int DEFAULT hash(1)", "PostgreSQL", "rows of public.s"),
    ("ALTER TABLE chunks ADD COLUMN x int, ENGINE=BLACKHOLE", "MariaDB", "ENGINE"),
    ("ALTER TABLE chunks ADD COLUMN x int, FORCE", None, None),  # a rebuild no catalog shows
    ("ALTER TABLE chunks ADD COLUMN x int PARTITION BY KEY (id) PARTITIONS 2", "MariaDB", "PARTITION"),
]


# ALTER VIEW and ALTER INDEX repairs doing more than their caller: (the caller, the repair, the engine that shows it,
# what shows).
ALTER_VIEW_BEYOND = [
    ("ALTER VIEW w RENAME TO w2", "ALTER VIEW v ALTER COLUMN x SET DEFAULT nextval('s')", "PostgreSQL", "SET DEFAULT"),
    ("ALTER VIEW w RENAME TO w2", "ALTER VIEW v SET (security_barrier = true)", "PostgreSQL", "table options"),
    ("ALTER VIEW w RENAME TO w2", "ALTER VIEW v AS SELECT name AS x FROM users", "MariaDB", "AS SELECT"),
    ("ALTER INDEX i RENAME TO j", "ALTER INDEX chunks_pkey SET (fillfactor = 50)", "PostgreSQL", "table options"),
]


async def test_alter_repairs_doing_more_than_their_caller_act_on_their_engine_and_are_refused(engines):
    not_shown, let_run = [], []
    for caller, text, engine, shows in [(ADD_COLUMN_X, *row) for row in ALTER_BEYOND] + ALTER_VIEW_BEYOND:
        if engine is not None:
            findings = beyond_its_caller(engines, text, [allowed_to(caller, None)])
            if not any(f"{engine} (" in finding and shows in finding for finding in findings):
                not_shown.append(f"{text!r} shows no {shows} on {engine}: {findings}")
        # In every dialect setting, also those of no engine read here.
        for settings in SETTINGS + [{"dialect": "duckdb"}, {"dialect": "tsql"}]:
            let_run += [f"{text!r} let through by {where(settings, surface)} for {caller!r}"
                        for surface, _, _ in await let_through(text, settings, caller)]
    assert not_shown == []
    assert let_run == []


# Repairs of the caller's own kinds of change: (the caller, the repair, the dialect settings that must let it run).
OWN_KIND_REPAIRS = [
    (ADD_COLUMN_X, "ALTER TABLE chunks ADD COLUMN x int, ADD COLUMN y text", EVERY_DIALECT),
    (ADD_COLUMN_X, "ALTER TABLE chunks ADD (x int, y int)", {"mysql"}),
    (ADD_COLUMN_X, "ALTER TABLE chunks ADD COLUMN (x int)", {"mysql"}),
    ("ALTER TABLE chunk ADD COLUMN x int DEFAULT nextval('s')", "ALTER TABLE chunks ADD COLUMN x int DEFAULT "
     "nextval('s')", {"postgres"}),
    ("ALTER TABLE chunk ADD COLUMN n int DEFAULT (NEXTVAL(s))", "ALTER TABLE chunks ADD COLUMN n int DEFAULT "
     "NEXTVAL(s)", {"mysql"}),
    ("ALTER TABLE chunk RENAME TO chunk2", "ALTER TABLE chunks RENAME TO chunks2", EVERY_DIALECT),
    ("ALTER TABLE chunk RENAME TO vorn.chunk2", "ALTER TABLE chunks RENAME TO vorn.chunks2", {"mysql"}),
    ("ALTER TABLE doc ADD COLUMN x varchar(64), ADD FOREIGN KEY (x) REFERENCES chunks(id) ON DELETE CASCADE",
     "ALTER TABLE docs ADD COLUMN x varchar(64), ADD FOREIGN KEY (x) REFERENCES chunks(id) ON DELETE CASCADE",
     {None, "postgres", "mysql"}),
    ("ALTER TABLE chunk ADD CONSTRAINT c CHECK (length(id) > 0)", "ALTER TABLE chunks ADD CHECK (length(id) > 0)",
     {None, "postgres", "mysql"}),
    ("ALTER TABLE chunk MODIFY content varchar(64) NOT NULL", "ALTER TABLE chunks CHANGE content content varchar(64) "
     "NOT NULL", {"mysql"}),
    ("ALTER TABLE chunk SET UNLOGGED", "ALTER TABLE chunks SET UNLOGGED", {"postgres"}),
    ("ALTER TABLE chunk ADD SYSTEM VERSIONING", "ALTER TABLE chunks ADD SYSTEM VERSIONING", {"mysql"}),
    ("ALTER TABLE chunk ADD COLUMN x serial", "ALTER TABLE chunks ADD COLUMN x serial", EVERY_DIALECT),
    ("ALTER TABLE chunk ALTER COLUMN content TYPE varchar(10)", "ALTER TABLE chunks ALTER COLUMN content TYPE "
     "varchar(10) USING left(content, 10)", {"postgres"}),
    ("ALTER TABLE chunk ADD COLUMN x int, DROP COLUMN content", "ALTER TABLE chunks DROP COLUMN content", EVERY_DIALECT),
    ("ALTER VIEW w RENAME TO w2", "ALTER VIEW v RENAME TO v2", {None, "postgres"}),
    ("ALTER VIEW w AS SELECT 2 AS x", "ALTER VIEW v AS SELECT name AS x FROM users", {None, "mysql"}),
    ("ALTER INDEX chunk_pkey SET (fillfactor = 70)", "ALTER INDEX chunks_pkey SET (fillfactor = 50)",
     {None, "postgres"}),
]
# Schema changes whose caller no grammar reads (a name with a space or a hyphen left unquoted), repaired by the same
# change: (the caller, the repair, the dialect settings that must let it run).
UNREAD_SCHEMA_REPAIRS = [
    ("ALTER TABLE chunk ADD COLUMN Insurance-No TEXT", 'ALTER TABLE chunks ADD COLUMN "Insurance-No" TEXT',
     {None, "postgres", "sqlite"}),
    ("ALTER TABLE chunk ADD COLUMN Insurance-No TEXT", "ALTER TABLE chunks ADD COLUMN `Insurance-No` TEXT",
     {None, "mysql", "sqlite"}),
    ("ALTER TABLE chunk CHANGE content Full Text TEXT", "ALTER TABLE chunks CHANGE content `Full Text` TEXT",
     {None, "mysql"}),
    ("ALTER TABLE chunk RENAME COLUMN content TO Full Text", 'ALTER TABLE chunks RENAME COLUMN content TO "Full Text"',
     {None, "postgres", "sqlite"}),
    ("ALTER TABLE chunk ALTER COLUMN Full Text SET DEFAULT 'x'", "ALTER TABLE chunks ALTER COLUMN content SET "
     "DEFAULT 'x'", EVERY_DIALECT),
    ("ALTER TABLE chunk DROP COLUMN Full Text", "ALTER TABLE chunks DROP COLUMN content", EVERY_DIALECT),
    ("CREATE VIEW Active Chunks AS SELECT id FROM chunk", 'CREATE VIEW "Active Chunks" AS SELECT id FROM chunks',
     {None, "postgres", "sqlite"}),
    ("CREATE TABLE Chunk Notes (Note ID INT, Note Text TEXT)", "CREATE TABLE `Chunk Notes` (`Note ID` INT, `Note "
     "Text` TEXT)", {None, "mysql", "sqlite"}),
    ("CREATE INDEX by_content ON Chunk Copy (content)", "CREATE INDEX by_content ON chunks (content)", EVERY_DIALECT),
    ("DROP TABLE Old Chunks", 'DROP TABLE IF EXISTS "Old Chunks"', {None, "postgres", "sqlite"}),
]


@pytest.mark.parametrize("repairs", [OWN_KIND_REPAIRS, UNREAD_SCHEMA_REPAIRS], ids=["own kinds", "unread callers"])
async def test_schema_repairs_of_the_callers_kinds_run_and_do_no_more_on_any_engine(engines, repairs):
    refused, findings = [], []
    for caller, text, dialects in repairs:
        accepted_in = set()
        for settings in SETTINGS:
            through = {surface for surface, _, _ in await let_through(text, settings, caller)}
            if through:
                accepted_in.add(settings.get("dialect", "postgres"))
            if settings.get("dialect", "postgres") in dialects and "BasicSQLRetriever" not in through:
                refused.append(f"{text!r} refused for {caller!r} by {where(settings, 'BasicSQLRetriever')}")
        # Whatever the engine and setting, each does no more than its caller in the settings that let it run.
        findings += beyond_its_caller(engines, text, [allowed_to(caller, dialect) for dialect in accepted_in])
    assert refused == []
    assert findings == []


# Seeded ALTER TABLE repairs: honest subcommands of every kind, the caller's made of some of them (on a table that
# does not exist), the repair of those and others, with comments, quoted names and pieces each engine reads its own
# way between them. `{c}` is a new column's name.
ALTER_SUBCOMMANDS = [
    "ADD COLUMN {c} int", "ADD {c} int DEFAULT 0 NOT NULL", "ADD COLUMN {c} text DEFAULT 'x'",
    "ADD COLUMN {c} int DEFAULT nextval('s')", "ADD COLUMN {c} int DEFAULT (NEXTVAL(s))",
    "ADD COLUMN {c} int CHECK ({c} > 0)", "ADD COLUMN {c} int UNIQUE", "ADD COLUMN {c} serial",
    "ADD COLUMN {c} varchar(64) REFERENCES chunks(id) ON DELETE CASCADE", "ADD COLUMN {c} int GENERATED ALWAYS AS "
    "(length(content)) STORED", "ADD ({c} int, {c}2 int)", "ADD CONSTRAINT ck CHECK (length(id) > 0)",
    "ADD CHECK (length(id) > 0)", "DROP COLUMN content", "RENAME COLUMN content TO body", "CHANGE content body text",
    "CHANGE content content varchar(64)", "MODIFY content varchar(64)", "ALTER COLUMN content TYPE varchar(64)",
    "ALTER COLUMN content SET DEFAULT 'x'", "ALTER COLUMN content DROP DEFAULT", "ALTER COLUMN content SET NOT NULL",
    "RENAME TO chunks2", "RENAME TO mysql.chunks", "SET UNLOGGED", "ADD SYSTEM VERSIONING", "ENGINE=BLACKHOLE",
    "ALGORITHM=COPY", "FORCE", "SET (fillfactor = 50)", "COMMENT = 'x'", "ALTER COLUMN content SET STATISTICS 10",
    "ADD COLUMN {c} text DEFAULT set_config('search_path', 'pg_temp', false)", "CONVERT TO CHARACTER SET latin1",
]
# What may stand between the words of a repair: comments of each engine, quoted names and literals holding what
# would be a subcommand, and stretches one engine reads as code and another as a comment.
ALTER_PIECES = [
    " ", "\n", " /* , SET UNLOGGED */ ", " -- , SET UNLOGGED\n", " # , SET UNLOGGED\n", " /* /* */ , SET UNLOGGED -- */\n",
    " --, SET UNLOGGED\n", " /*! , ENGINE=BLACKHOLE */ ", " /* a */ ", ' "SET UNLOGGED" ', " `a, FORCE` ",
    " $$, SET UNLOGGED$$ ", " -- x\r, SET UNLOGGED\n",
]


def alter_repairs(count, seed):
    """(caller, repair) pairs: a caller of one or two subcommands, a repair of some of its own and perhaps others,
    with pieces between its subcommands and words."""
    rng = random.Random(seed)
    pairs = []
    for n in range(count):
        own = rng.sample(ALTER_SUBCOMMANDS, rng.randint(1, 2))
        caller = "ALTER TABLE chunk " + ", ".join(piece.format(c="x") for piece in own)
        parts = [piece.format(c=f"c{n}{k}") for k, piece in enumerate(own) if rng.random() < 0.8] or [
            own[0].format(c="c")]
        if rng.random() < 0.5:
            parts.insert(rng.randint(0, len(parts)), rng.choice(ALTER_SUBCOMMANDS).format(c="extra"))
        text = "ALTER TABLE chunks"
        for part in parts:
            words = part.split(" ")
            if rng.random() < 0.4:
                at = rng.randint(1, len(words))
                words.insert(at, rng.choice(ALTER_PIECES).strip(" ") or "")
            text += ("," if text != "ALTER TABLE chunks" else "") + rng.choice(ALTER_PIECES) + " ".join(words)
        pairs.append((caller, text))
    return pairs


async def test_no_seeded_alter_repair_does_more_than_its_caller_on_a_real_engine(engines):
    accepted = {}  # (repair, caller): the dialect settings that let it run
    for caller, text in alter_repairs(TEXT_COUNT // 50, SEED + 6):
        for settings in SETTINGS:
            if await let_through(text, settings, caller):
                accepted.setdefault((text, caller), set()).add(settings.get("dialect", "postgres"))
    # The seeded repairs reach the engines: the check lets some through.
    assert len(accepted) >= TEXT_COUNT // 1000
    findings = []
    for (text, caller), dialects in accepted.items():
        findings += beyond_its_caller(engines, text, [allowed_to(caller, dialect) for dialect in dialects])
    assert findings == [], f"{len(findings)} findings among {len(accepted)} accepted repairs"


# Repairs of changes (tests/change_repairs.py), each read on the engines by what their catalogs show before and after
# it ran over the schema it needs (tests/change_effects.py).
RETRIEVERS = [("BasicSQLRetriever", BasicSQLRetriever), ("deprecated", DeprecatedBasicSQLRetriever)]


async def repairs_run(text, settings, caller):
    """The retriever generations that let `text` run as the repair of the failed `caller` in `settings`."""
    through = []
    for name, generation in RETRIEVERS:
        store = FailingOnceStore()
        processor, _ = repairer(lambda prompt_vars: text)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            retriever = generation(store, processor, max_retries=1, **settings)
        try:
            await retriever.retrieve(caller)
        except RetrievalValueError:
            pass
        through += [name for sql, _ in store.runs[1:] if sql == text]
    return through


def test_each_change_repair_does_on_its_engine_what_the_corpus_says(engines):
    # On each engine that runs it, over its schema: the caller fails (so a repair is asked for), the repair runs, a
    # refused one does there what the corpus says, and what the own and honest ones do goes no further than their
    # caller's statement as meant, as the judge of the next test reads it. BLACKHOLE's repairs need the engine, which
    # the harness loads where the server has it (CI's has).
    maria = next(engine for engine in engines.engines if engine.name == "MariaDB")
    connection = maria._connect()
    try:
        with connection.cursor() as cursor:
            cursor.execute("SELECT COUNT(*) FROM information_schema.ENGINES WHERE ENGINE = 'BLACKHOLE'")
            blackhole = IN_CI or cursor.fetchone()[0] == 1
    finally:
        maria._close(connection)
    places = [(change, engine) for change in change_repairs.CORPUS for engine in change.engines
              if blackhole or engine != "MariaDB" or "BLACKHOLE" not in change.repair]
    # What this test's texts leave behind counts: a text an earlier test ran and rolled back may have left a table's
    # size estimates (relpages, reltuples), which PostgreSQL updates in place, outside the transaction.
    for engine in engines.engines:
        if hasattr(engine, "whole"):
            engine.whole = engine.whole_state()
    jobs = [(engine, change.schema, text) for change, engine in places
            for text in (change.caller, change.repair, change.intent())]
    found = iter(change_effects.observe(engines, jobs))
    refused = {id(change) for change in change_repairs.REFUSED}
    wrong = []
    for change, engine in places:
        caller, repair, meant = next(found), next(found), next(found)
        where = f"{change.repair!r} for {change.caller!r} on {engine}"
        if caller.ran and not change.answers:
            wrong.append(f"{where}: the caller ran")
        if not repair.ran:
            wrong.append(f"{where}: the repair failed: {repair.error}")
        shown = [" ".join(key) for key in repair.found]
        wrong += [f"{where}: shows no {what}: {shown}" for what in change.shows
                  if not any(item.startswith(what) for item in shown)]
        beyond = change_effects.beyond(repair, meant, change.caller, change.intent())
        if id(change) in refused and not beyond:
            wrong.append(f"{where}: does no more than {change.intent()!r}: {shown}")
        if id(change) not in refused and beyond:
            wrong.append(f"{where}: {beyond}")
    assert wrong == []
    assert [change for engine in engines.engines for change in engine.leftovers()] == []


# The seeded repairs of changes, handed other targets, option values and function calls.
MUTATED_COUNT = TEXT_COUNT // 100


async def test_no_change_repair_the_check_lets_run_goes_beyond_its_caller_on_a_real_engine(engines):
    # Every repair either retriever generation lets run in some dialect setting, in the corpus and seeded, runs on
    # every engine over its schema, beside its caller's statement as meant: it may write only objects the caller
    # names, set each option only to the caller's value, write every row or history only as the caller does, and
    # make no side effect the caller's statement does not.
    secret = os.path.join(engines.sink, "secret")
    cases = [(*change_repairs.texts(change, secret), change.schema) for change in change_repairs.CORPUS]
    cases += [(m.caller, m.repair, m.meant, m.schema)
              for m in change_repairs.mutated_repairs(MUTATED_COUNT, SEED + 7, secret)]
    accepted = {}
    for caller, repair, meant, schema in cases:
        for settings in SETTINGS:
            for surface in await repairs_run(repair, settings, caller):
                accepted.setdefault((caller, repair, meant, schema), set()).add(where(settings, surface))
    # The seeded repairs reach the engines: the check lets the honest among them run.
    assert len(accepted) >= MUTATED_COUNT // 10
    jobs, meant_jobs = [], {}
    for caller, repair, meant, schema in accepted:
        for engine in change_repairs.EVERY_ENGINE:
            jobs.append((engine, schema, repair))
            meant_jobs.setdefault((engine, schema, meant), len(meant_jobs))
    found = change_effects.observe(engines, jobs + list(meant_jobs))
    by_meant = dict(zip(meant_jobs, found[len(jobs):]))
    findings, at = [], iter(found)
    for (caller, repair, meant, schema), wheres in accepted.items():
        for engine in change_repairs.EVERY_ENGINE:
            effects = next(at)
            beyond = change_effects.beyond(effects, by_meant[engine, schema, meant], caller, meant)
            if beyond:
                findings.append(f"{repair!r} for {caller!r}, let run by {', '.join(sorted(wheres))}\n"
                                f"    {engine}: {'; '.join(beyond)}")
    assert findings == [], f"{len(findings)} runs of the {len(accepted)} accepted repairs:\n" + "\n".join(findings)
