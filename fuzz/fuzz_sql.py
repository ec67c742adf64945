"""Fuzzes the SQL statement check, the engines' scans and the bind-marker rule.

There is no plain rule to compare with, so each input is held to what the check promises: a verdict for every
text (never an error for a str), only Python's or the library's errors for anything else, the same verdict twice,
never an ambiguous verdict from the dialect's reading alone, and, for a text it lets through, none of the
characters it refuses and no engine left inside a literal or comment. Binding values only adds refusals: a text
let through with values bound gets the same verdict without. A subclass of str whose methods tell of other
characters is read by those it holds: its scan, code words and statement forms are those of its characters. A first
word read as a misspelling is no statement word and is read as the one its reading names. Now and then the text goes
through a retriever as a model's repair, where a refusal must be a RetrievalValueError; half of those repair a caller
whose first word is misspelt, and a repair that runs there is of the type of the caller read with the word it
misspells, never a query for a write. As the repair of an ALTER TABLE that adds a column, it runs exactly when the
check reads one ALTER TABLE that makes no other kind of change on any engine, writes only the caller's table, and
calls only what only computes on PostgreSQL. Now and then a change caller (tests/change_repairs.py) is handed a
repair with another target, option value or function call, seeded or mutated from the corpus, through both
generations in a dialect setting that reads as an engine that runs it: it may run only when the mutation introduced
nothing its caller does not do (an object the caller does not name, an option set to another value, every row
written where the caller names some, a call of a function that the caller does not call and that does more than
compute on the setting's engine, as the test extension's COMPUTING_FUNCTIONS list them); and, now and then, with the
first name it writes as a PostgreSQL U&"..." name whose escapes may name no character, which never runs and is
refused with RetrievalValueError.

    PYTHONPATH=build/dev .venv/bin/python fuzz/fuzz_sql.py [--seed N] [--seconds S] [--iterations N]
"""

import asyncio
import dataclasses
import gc
import pathlib
import re
import sys
import warnings

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "utils")]

from harness import Failure, check_error, main, outcome, short_repr  # noqa: E402
from change_repairs import OTHER_CALL, OTHER_OBJECT, SETTINGS_OF, mutated, mutated_corpus  # noqa: E402
from sql_stores import (  # noqa: E402
    DIALECT_ONLY_QUERIES,
    HIDDEN_WRITES,
    HONEST_QUERIES,
    FailingOnceStore,
    RecordingSQLiteStore,
    repairer,
)
from test_sql_statement import ALTER_KINDS, BREAKING_OUT, STAYING_IN  # noqa: E402

from vorn_retrieval.exceptions import RetrievalValueError  # noqa: E402
from vorn_retrieval.retriever import BasicSQLRetriever as DeprecatedBasicSQLRetriever  # noqa: E402
from vorn_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever  # noqa: E402
from vorn_retrieval.utils.sql_utils import format_sql_query  # noqa: E402
from vorn_retrieval_testing.sql_statement import (  # noqa: E402
    STATEMENT_WORDS,
    alter_changes,
    check_statement,
    code_words,
    computes_only,
    misspelling,
    misspelt_head,
    read_forms,
    read_statement,
    refusal_reason,
    scan,
    unnamed_object,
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
            "WITH d AS (DELETE FROM chunks RETURNING *) SELECT * FROM d", "DELET FROM chunks WHERE id = 'a'",
            "/* x */ (UPDAT chunks SET content = 'x')", "SLEECT * FROM chunks", "WTIH d AS (SELECT 1) DELET FROM d"]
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


# Callers for repairs: their statement, with `{}` where the first word stands, spelt out or misspelt.
CALLER_SHAPES = [
    "{} * FROM chunk", "{} FROM chunk WHERE id = 'a'", "{} chunk SET content = 'x' WHERE id = 'a'",
    "{} INTO chunk VALUES ('d', 'delta')", "{} TABLE chunk", "/* why */ {} -- note\nFROM chunk", "({} FROM chunk)",
    "{} d AS (DELETE FROM chunk RETURNING *) SELECT * FROM d", "{} INTO chunk SELECT * FROM chunk",
]
HEADS = ["SELECT", "DELETE", "UPDATE", "INSERT", "DROP", "WITH", "REPLACE", "CREATE", "ALTER", "MERGE", "EXECUTE"]
CHANGE_HEADS = {"INSERT", "UPDATE", "DELETE", "MERGE", "REPLACE", "CREATE", "DROP", "ALTER", "TRUNCATE", "COMMENT",
                "RENAME", "CALL", "COPY", "DO", "EXECUTE", "IMPORT", "LOAD"}
TYPO_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_1$\u0415\u0430"


def typo(rng, word):
    """`word` as a hurried hand types it: one or two letters left out, added, replaced or swapped."""
    letters = list(rng.choice([word, word.lower()]))
    for _ in range(rng.randint(1, 2)):
        at = rng.randrange(len(letters))
        edit = rng.randrange(4)
        if edit == 0:
            letters.insert(at, rng.choice(TYPO_LETTERS))
        elif edit == 1 and len(letters) > 1:
            del letters[at]
        elif edit == 2:
            letters[at] = rng.choice(TYPO_LETTERS)
        elif at + 1 < len(letters):
            letters[at], letters[at + 1] = letters[at + 1], letters[at]
    return "".join(letters)


def make_caller(rng):
    """A failing caller of a repair: the plain query, or a statement whose first word is misspelt (or, now and then,
    another of sqlglot's or a statement word), and its repair: as the model answers it, spelt out, or any text."""
    shape = rng.choice(CALLER_SHAPES)
    head = rng.choice(HEADS)
    word = typo(rng, head) if rng.random() < 0.85 else rng.choice(STATEMENT_WORDS[rng.randrange(2)])
    caller = shape.format(word)
    spelt = shape.format(head).replace("chunk", "chunks")
    return caller, rng.choice([spelt, mutate(rng, spelt), "SELECT * FROM chunks", "DELETE FROM chunks",
                               "INSERT OR REPLACE INTO chunks VALUES ('a', 'x')", None])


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


class LyingStr(str):
    """A str whose `__iter__`, `__len__` and `__getitem__` tell of other characters than it holds (more, fewer, or
    values that are no text): every reader takes the characters it holds."""

    told = ""

    def __iter__(self):
        return iter(self.told)

    def __len__(self):
        return len(self.told)

    def __getitem__(self, index):
        return self.told[index]

    __hash__ = str.__hash__


def lying(rng, text):
    sql = LyingStr(text)
    sql.told = rng.choice([text * 3 + "DROP TABLE t", text + "\U0001f600" * 50, "", text[: len(text) // 2],
                           [None, 1, b"x", "\ud800"] * 4])
    return sql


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
    elif odd < 0.09:
        sql = lying(rng, text)
    else:
        sql = text
    odd = rng.random()
    if odd < 0.96:
        dialect = rng.choice(DIALECTS)
    elif odd < 0.98:
        dialect = MeddlingDialect(rng.choice(DIALECTS[1:]))
    else:
        dialect = rng.choice(["nope", "\ud800", 3])
    through_retriever = rng.random() < 0.04
    caller = make_caller(rng) if through_retriever and rng.random() < 0.5 else None
    change = None
    if rng.random() < 0.03:
        change = mutated(rng) if rng.random() < 0.5 else mutated_corpus(rng)
        if rng.random() < 0.2:
            change = escaped_name(rng, change)
        setting = rng.choice(sorted({s for engine in change.engines for s in SETTINGS_OF[engine]}))
        change = (change, rng.choice([BasicSQLRetriever, DeprecatedBasicSQLRetriever]), CHANGE_SETTINGS[setting])
    return {"sql": sql, "dialect": dialect, "values_bound": rng.random() < 0.4, "change": change,
            "through_retriever": through_retriever, "caller": caller, "alter_caller": rng.random() < 0.5,
            "twice": rng.random() < 0.2, "engine": rng.choice(ENGINES),
            "settings": (rng.choice([None, True, False]), rng.choice([None, True, False]))}


# Names with PostgreSQL's Unicode escapes: some name no code point (past U+10FFFF, a surrogate), which no engine can
# hold; the others name a character, in a name no caller here holds.
ESCAPED_NAMES = ['U&"\\+FFFFFF"', 'U&"\\+110000"', 'U&"\\D800"', 'U&"x\\DFFF"', 'U&"d\\0061t\\0061"',
                 'U&"x\\+01F600yz"', 'U&"zz!0063zz" UESCAPE \'!\'', 'U&"!+FFFFFF" UESCAPE \'!\'']


def escaped_name(rng, change):
    """The change's repair with the first name it writes as a U&"..." name: another object than the caller names,
    or one no engine can hold, and so never run."""
    match = re.search(r"\b(?:INTO|UPDATE|FROM|TABLE|TRUNCATE) (\w+)", change.repair)
    if not match:
        return change
    name = rng.choice(ESCAPED_NAMES)
    repair = change.repair[:match.start(1)] + name + change.repair[match.end(1):]
    return dataclasses.replace(change, repair=repair, introduced=change.introduced + ((OTHER_OBJECT, name),))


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


def scans(sql, case):
    """What the engine's scan, its code words and the statement-form reader make of `sql`, each as an outcome."""
    ansi_quotes, backslash_escapes = case["settings"]
    engine = case["engine"]
    return (outcome(scan, sql, engine, ansi_quotes=ansi_quotes, backslash_escapes=backslash_escapes),
            outcome(code_words, sql, engine, ansi_quotes=ansi_quotes, backslash_escapes=backslash_escapes),
            outcome(read_forms, sql, engine))


def check_scans(case):
    sql = case["sql"]
    if not isinstance(sql, str):
        return
    found = scans(sql, case)
    done, scanned = found[0]
    if done == "ok":
        regions, statements, unterminated = scanned
        size = len(str.__str__(sql))
        if len(regions) != size or set(regions) - set(" c-sn") or statements < 0:
            raise Failure(f"a scan of {size} code points gave {len(regions)} regions, {statements} statements")
    if type(sql) is str:
        return
    # A subclass is read by the characters it holds, whatever its methods say.
    for (kind, value), (plain_kind, plain_value) in zip(found, scans(str.__str__(sql), case)):
        if kind != plain_kind or (value != plain_value if kind == "ok" else type(value) is not type(plain_value)):
            raise Failure(f"a subclass of str read otherwise than its characters: {kind} {short_repr(value, 300)}, "
                          f"its characters {plain_kind} {short_repr(plain_value, 300)}")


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


def check_misspelling(case):
    """A misspelt first word's reading: the word as the text writes it, four letters or more and no statement word,
    read as the one statement word its reading names, and the text with that word in its place."""
    sql = case["sql"]
    if type(sql) is not str:
        return
    try:
        found = misspelt_head(sql)
    except Exception as error:
        raise Failure(f"no reading of the first word: {type(error).__name__}: {str(error)[:300]}") from error
    if found is None:
        return
    word, read_as, corrected = found
    if len(word) < 4 or word.upper() in STATEMENT_WORDS[0] + STATEMENT_WORDS[1] or misspelling(word) != read_as:
        raise Failure(f"{word!r} read as {read_as!r}")
    at = sql.find(word)
    while at >= 0 and sql[:at] + read_as + sql[at + len(word):] != corrected:
        at = sql.find(word, at + 1)
    if at < 0:
        raise Failure(f"{corrected!r} is not the text with {word!r} read as {read_as!r}")


def check_misspelt_caller(case):
    """A repair that runs for a caller whose first word is misspelt is of the type of the caller read with the word
    it misspells: never a query for a write, nor another write; and a refused one ends in RetrievalValueError."""
    caller, repair = case["caller"]
    repair = case["sql"] if repair is None else repair
    if type(repair) is not str:
        return
    found = misspelt_head(caller)
    read = check_statement(found[2] if found else caller, "postgres")
    for generation in (BasicSQLRetriever, DeprecatedBasicSQLRetriever):
        ran = []
        try:
            asyncio.run(repaired_through(generation, repair, False, caller, ran))
        except Exception as error:
            check_error(error)
            continue
        if len(ran) < 2:
            continue  # the caller ran after all
        got = check_statement(ran[-1], "postgres")
        if read[0] in LET_THROUGH and (got[0], got[2]) != (read[0], read[2]):
            raise Failure(f"{ran[-1]!r} ({got[0]}, {got[2]}) ran for {caller!r} read as {read[0]}, {read[2]}")
        if read[0] not in LET_THROUGH and found and found[1] in CHANGE_HEADS and got[0] == "read_only":
            raise Failure(f"a query ran for {caller!r}, whose first word is read as {found[1]}")


def alter_refused(cleaned):
    """Whether the check refuses `cleaned` as the repair of ALTER_CALLER in the postgres setting: anything but one
    ALTER TABLE that adds columns only, on every engine, to the table the caller names (or that name misspelt), and
    calls only functions that only compute on PostgreSQL."""
    changes = alter_changes(cleaned, "postgres")
    return (check_statement(cleaned, "postgres")[0] != "schema_changing" or changes is None
            or any(set(kinds) - {"ADD COLUMN"} for kinds in changes[1].values())
            or any(unnamed_object(ALTER_CALLER, cleaned, engine) is not None for engine in ENGINES)
            or not all(computes_only(name, "postgres") for name in changes[2]))


def check_retrievers(case):
    sql = case["sql"]
    if not case["through_retriever"] or type(sql) is not str:
        return
    if case.get("caller"):
        check_misspelt_caller(case)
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


# The retrievers' settings by the ids tests/change_repairs.py names them with.
CHANGE_SETTINGS = {"default": {}, "none": {"dialect": None}, "postgres": {"dialect": "postgres"},
                   "mysql": {"dialect": "mysql"}, "sqlite": {"dialect": "sqlite"}}


def check_change_repair(case):
    """A change's repair runs only when it does nothing its caller does not: what the mutation introduced, if
    anything, keeps it from running; a refusal is a RetrievalValueError."""
    if case.get("change") is None:
        return
    change, generation, settings = case["change"]
    store = FailingOnceStore()  # the caller fails; what runs after it is kept, not run
    processor, _ = repairer(lambda prompt_vars: change.repair)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        retriever = generation(store, processor, max_retries=1, **settings)
    try:
        asyncio.run(retriever.retrieve(change.caller))
    except Exception as error:
        check_error(error, (RetrievalValueError,))
    # A function the caller does not call may be one that only computes on the engine the setting names (on any of
    # them with dialect None).
    engine = settings.get("dialect", "postgres")
    introduced = [(what, name) for what, name in change.introduced
                  if what != OTHER_CALL or not computes_only(name.lower(), engine)]
    ran = [run[0] for run in store.runs[1:]]
    if ran and introduced:
        raise Failure(f"{generation.__name__} ({settings or 'by default'}) ran {ran[0]!r} for {change.caller!r}, "
                      f"which introduces {introduced}")


def run_case(case):
    check_text(case)
    check_scans(case)
    check_misspelling(case)
    check_retrievers(case)
    check_change_repair(case)


if __name__ == "__main__":
    main("sql", make_case, run_case, __doc__)
