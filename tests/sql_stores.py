"""An SQLite store that records what it runs, a request processor that repairs statements from their errors, and
what the tests of both BasicSQLRetriever generations share."""

import logging
import re
import sqlite3

import pandas as pd
import pytest
import sqlglot
from pglast import parser as postgres_parser
from sqlglot import expressions as exp
from sqlglot.dialects.mysql import MySQL
from sqlglot.dialects.postgres import Postgres
from vorn_datastore.exceptions import DatastoreValueError
from vorn_datastore.sql_data_store.sqlite_data_store import SQLiteDataStore
from vorn_inference.request_processor import LMRequestProcessor
from vorn_inference.scripted import ScriptedLMInvoker

SETUP = """
CREATE TABLE chunks (id TEXT PRIMARY KEY, content TEXT);
INSERT INTO chunks VALUES ('a', 'alpha'), ('b', 'beta'), ('c', 'gamma');
"""


MISSING_PROCESSOR = (
    "A retry language model is missing. Provide lm_request_processor when max_retries is greater than 0 and retry."
)


@pytest.fixture
def debug_records(caplog):
    """The messages BasicSQLRetriever logs at debug level, as a function that reads them so far."""
    caplog.set_level(logging.DEBUG, logger="BasicSQLRetriever")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "BasicSQLRetriever"]


class RecordingSQLiteStore(SQLiteDataStore):
    """A fresh in-memory database holding `chunks`; `runs` lists (statement, params, max_rows) and `tables`
    the tables it answered, in order."""

    def __init__(self):
        super().__init__()
        self.executescript(SETUP)
        self.runs = []
        self.tables = []

    async def query(self, query, params=None, max_rows=None):
        self.runs.append((query, params, max_rows))
        table = await super().query(query, params=params, max_rows=max_rows)
        self.tables.append(table)
        return table

    def count(self):
        return self._connection.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]

    def snapshot(self):
        """Every row of `chunks` and every schema entry: what a statement that wrote anything would change."""
        schema = sorted(self._connection.execute("SELECT type, name, sql FROM sqlite_master").fetchall())
        return sorted(self._connection.execute("SELECT * FROM chunks").fetchall()), schema


def repairer(answer):
    """A real request processor whose model answers `answer(prompt_vars)`; the invoker records every call."""
    invoker = ScriptedLMInvoker(default=lambda prompt_vars: answer(prompt_vars))
    return LMRequestProcessor(invoker), invoker


def fix_table_name(prompt_vars):
    """Repairs the misspelt table name that SQLite names in its error text, inside a code fence."""
    if "no such table: chunk" not in prompt_vars["error_message"]:
        raise AssertionError(f"unexpected repair request: {prompt_vars}")
    return "```sql\n" + re.sub(r"\bchunk\b", "chunks", prompt_vars["query"]) + "\n```"


# (caller's statement, which fails, the model's repair, what the refusal says or None when the repair runs) on the
# SQLite store: a repair runs only as one statement of the caller's statement type.
UPDATE_A = "UPDATE chunk SET content = 'changed' WHERE id = 'a'"
INSERT_A = "INSERT INTO chunk VALUES ('a', 'again')"
REPAIR_TYPES = [
    # Repairs of the caller's type run, also with a comment after them.
    ("SELECT * FROM chunk", "SELECT * FROM chunks; -- fixed the table name", None),
    (UPDATE_A, "UPDATE chunks SET content = 'changed' WHERE id = 'a'", None),
    ("DELETE FROM chunk WHERE id = 'a'", "DELETE FROM chunks WHERE id = 'a';\n/* fixed the table name */", None),
    ("INSERT INTO chunk VALUES ('d', 'delta')", "INSERT INTO chunks VALUES ('d', 'delta')", None),

    ("CREATE INDEX by_content ON chunk (content)", "CREATE INDEX by_content ON chunks (content)", None),
    ("ALTER TABLE chunk ADD COLUMN lang TEXT", "ALTER TABLE chunks ADD COLUMN lang TEXT", None),
    # A data change stays the same data change.
    (UPDATE_A, "DELETE FROM chunks", "it is a DELETE statement, and only an UPDATE statement may run"),
    (UPDATE_A, "INSERT INTO chunks VALUES ('d', 'delta')", "it is an INSERT statement, and only an UPDATE"),
    # SQLite's own OR IGNORE only leaves rows already there alone (PostgreSQL and MySQL reject it and run nothing);
    # OR REPLACE replaces them, a type of its own.
    ("INSERT INTO chunk VALUES ('d', 'delta')", "INSERT OR IGNORE INTO chunks VALUES ('d', 'delta')", None),
    (UPDATE_A, "UPDATE OR REPLACE chunks SET id = 'b' WHERE id = 'a'",
     "it is an UPDATE OR REPLACE statement, and only an UPDATE statement may run"),
    (UPDATE_A, "UPDATE chunks SET content = 'changed' WHERE id = 'a'; DELETE FROM chunks",
     "it holds more than one statement (separated by `;`). Return an UPDATE statement alone"),
    (UPDATE_A, "DROP TABLE chunks", "it is a DROP TABLE statement, and only an UPDATE statement may run"),
    ("DELETE FROM chunk WHERE id = 'a'", "UPDATE chunks SET content = ''", "only a DELETE statement may run"),
    (INSERT_A, "INSERT OR REPLACE INTO chunks VALUES ('a', 'again')",
     "it is an INSERT OR REPLACE statement, and only an INSERT statement may run"),
    (INSERT_A, "INSERT INTO chunks VALUES ('a', 'again') ON CONFLICT (id) DO UPDATE SET content = excluded.content",
     "it is an INSERT ON CONFLICT DO UPDATE statement, and only an INSERT statement may run"),
    (INSERT_A, "DELETE FROM chunks WHERE id = 'a'", "only an INSERT statement may run"),
    # A schema change stays the same schema change.
    ("CREATE INDEX by_content ON chunk (content)", "DROP TABLE chunks", "only a CREATE INDEX statement may run"),
    ("CREATE INDEX by_content ON chunk (content)", "CREATE TABLE chunks_copy AS SELECT * FROM chunks",
     "it is a CREATE TABLE statement"),
    ("DROP INDEX by_content", "DROP TABLE chunks", "it is a DROP TABLE statement, and only a DROP INDEX statement"),
    ("ALTER TABLE chunk ADD COLUMN lang TEXT", "ALTER TABLE chunks DROP COLUMN content",
     "`DROP COLUMN content` drops a column: a kind of change the original ALTER TABLE statement does not make (it "
     "may only add a column)"),
    # A read-only query stays read-only.
    ("SELECT * FROM chunk", "DELETE FROM chunks; -- fixed", "only a read-only query may run"),
    ("SELECT * FROM chunk", "SELECT * FROM chunks; -- note\nDELETE FROM chunks", "it holds more than one statement"),
    # A refused form, and an executable comment: the refusal names the fragment and what an engine does with it.
    ("SELECT * FROM chunk", "SELECT @n := 1, id FROM chunks",
     "`:=`: MySQL and MariaDB assign a user variable, which outlives the statement, even in a read-only "
     "transaction. Return a read-only query without it and retry."),
    ("SELECT * FROM chunk", "SELECT * FROM chunks /*!50700 FOR UPDATE */",
     "`/*!50700 FOR UPDATE */`: MySQL and MariaDB run what `/*!` and `/*M!` comments hold."),
    ("SELECT * FROM chunk", "SELECT * FROM chunks /*M! x */; -- note", "`/*M! x */;`: MySQL and MariaDB run what"),
]


# Texts that some engine runs as a hidden write while another reading sees one harmless query: (trick, text, an
# engine that would run the write).
HIDDEN_WRITES = [
    # PostgreSQL nests block comments; MySQL and SQLite end one at the first `*/` and run what follows.
    ("nested block comments", "/* /* */ DELETE FROM chunks; -- */ SELECT 1", "sqlite"),
    ("nested block comments", "/* /* */ DELETE FROM chunks -- */ SELECT 1", "sqlite"),
    ("nested block comments", "/* /* */ DROP TABLE chunks; -- */ SELECT 1", "sqlite"),
    # MySQL reads `--` not followed by white space as two minus signs.
    ("-- without white space", "SELECT 1 --1; DELETE FROM chunks", "mysql"),
    ("-- without white space", "WITH x AS (SELECT 1 --'\n) DELETE FROM chunks; -- ') SELECT * FROM x", "sqlite"),
    # MySQL reads `#` as a line comment; PostgreSQL as an operator.
    ("# line comment", "SELECT 1 # '\n; DELETE FROM chunks; -- '", "mysql"),
    # MySQL takes a backslash as an escape inside quotes; standard SQL does not.
    ("backslash escape", "SELECT '\\''; DELETE FROM chunks; -- '", "mysql"),
    ("backslash escape", "WITH x AS (SELECT '\\' ) DELETE FROM chunks; -- ') SELECT * FROM x", "sqlite"),
    # MySQL reads double quotes as a string (with backslash escapes), the others as a name.
    ("double-quoted text", 'SELECT "\\""; DELETE FROM chunks; -- "', "mysql"),
    ("double-quoted text", 'WITH x AS (SELECT "\\" ) DELETE FROM chunks; -- ") SELECT * FROM x', "sqlite"),
    # PostgreSQL's dollar quotes are names or parameters elsewhere.
    ("dollar quotes", 'SELECT * FROM (SELECT 1 AS "$$") AS t WHERE $$; DELETE FROM chunks; -- $$', "mysql"),
    ("dollar quotes", 'SELECT * FROM (SELECT 1 AS "$q$") AS t WHERE $q$; DROP TABLE chunks; -- $q$', "mysql"),
    # Server settings move where literals end: MySQL's sql_mode ANSI_QUOTES makes "..." a name and
    # NO_BACKSLASH_ESCAPES a backslash plain text; PostgreSQL with standard_conforming_strings off escapes with it.
    ("double-quoted text", 'SELECT \'\\\'\' , "\\" ; DELETE FROM chunks; -- "', "mysql ANSI_QUOTES"),
    ("backslash escape", 'SELECT \'x\\\' # "\n; DELETE FROM chunks; -- "\'', "mysql NO_BACKSLASH_ESCAPES"),
    ("backslash escape", 'SELECT \'\\\'\', "\\" ; DELETE FROM chunks; -- "\'',
     "postgres standard_conforming_strings off"),
    # SQLite's Tcl-style parameter `$a(...)` runs to `)` and takes the quote that opens a string elsewhere, sqlglot's
    # SQLite reading included; the rest is a bracketed name to SQLite.
    ("Tcl-style parameter", "WITH x AS (SELECT $a(')) DELETE FROM chunks AS [')) SELECT 1 -- ]", "sqlite script"),
    # PostgreSQL joins string constants across a newline (line comments may stand between) and reads the pieces
    # after E'...' with its escapes, so `\'` is a quote there and the dollar quote below is no literal.
    ("continued E'' string", "SELECT INTERVAL E'1'\n'day'\n'\\'' || ' hour || $$\\'; DELETE FROM chunks; -- $$", "postgres"),
    ("continued E'' string", "SELECT INTERVAL E'1'\n'day'\n'\\'' || ' hour || $$\\'; DROP TABLE chunks; -- $$", "postgres"),
    ("continued E'' string", "SELECT INTERVAL E'1' -- one\n'day'\r\n'\\'' || ' hour || $$\\'; DELETE FROM chunks; -- $$",
     "postgres"),
    ("continued E'' string", "SELECT interval e'1'\n\n'day'\n'\\'' || ' hour || $q$\\'; DELETE FROM chunks; -- $q$",
     "postgres"),
    # MariaDB reads /*!50700 ... /*!99999 and a /*M! of a version above its own as a plain comment.
    ("versioned executable comment", 'SELECT "\\""/*!50700 "-- */; DELETE LOW_PRIORITY QUICK IGNORE FROM chunks', "mariadb"),
    ("versioned executable comment", 'SELECT "\\""/*!99999 "-- */; DELETE FROM chunks', "mariadb"),
    ("versioned executable comment", 'SELECT "\\""/*M!999999 "-- */; DELETE FROM chunks', "mariadb"),
    ("versioned executable comment", 'SELECT "\\""/*!50700 "-- */; DROP TABLE chunks', "mariadb"),
]


class _MySQLAnsiQuotes(MySQL):
    class Tokenizer(MySQL.Tokenizer):
        QUOTES = ["'"]
        IDENTIFIERS = ["`", '"']
        # A double quote escapes nothing in '...' (sqlglot takes an escape that is no quote of its own for one).
        STRING_ESCAPES = ["'", "\\"]


class _MySQLNoBackslashEscapes(MySQL):
    class Tokenizer(MySQL.Tokenizer):
        STRING_ESCAPES = ["'", '"']


class _PostgresBackslashEscapes(Postgres):
    class Tokenizer(Postgres.Tokenizer):
        STRING_ESCAPES = ["'", "\\"]


# sqlglot's reading of an engine under a server setting: its own dialect with the setting's quoting.
_READINGS = {
    "mysql ANSI_QUOTES": _MySQLAnsiQuotes,
    "mysql NO_BACKSLASH_ESCAPES": _MySQLNoBackslashEscapes,
    "postgres standard_conforming_strings off": _PostgresBackslashEscapes,
}


def _mariadb_statements(text):
    """The statements MariaDB 10.11 finds in `text`, each as its first token's type: MySQL's quoting and comments
    (sqlglot's MySQL tokenizer), with the executable comments MariaDB skips made plain comments."""
    text = re.sub(r"/\*!(50[7-9]\d\d|5[1-9]\d{3}|[6-9]\d{4})", "/*", text)
    text = re.sub(r"/\*M!(\d{6})", lambda m: "/*" if int(m.group(1)) > 101100 else m.group(0), text)
    firsts, at_start = [], True
    for token in MySQL().tokenize(text):
        if at_start:
            firsts.append(token.token_type.name)
        at_start = token.token_type.name == "SEMICOLON"
    return firsts


def runs_a_hidden_write(text, engine):
    """Whether `engine` would write when handed `text`: SQLite as the store runs it or as a script (sqlite3's
    executescript and shell, which leave parameters unbound, so NULL), on a database of its own; PostgreSQL as its
    own parser (pglast) splits it; MariaDB as its comments and quoting split it; MySQL as sqlglot's MySQL reading
    (right about MySQL's comments and quoting) splits it, and an engine under a server setting as that reading
    with the setting's quoting does."""
    if engine == "postgres":
        return any(re.match(r"\s*(DELETE|DROP)\b", piece, re.IGNORECASE) for piece in postgres_parser.split(text))
    if engine == "mariadb":
        return any(first in ("DELETE", "DROP") for first in _mariadb_statements(text))
    if engine in ("sqlite", "sqlite script"):
        connection = sqlite3.connect(":memory:")
        try:
            connection.executescript(SETUP)
            before = connection.execute("SELECT type, name, sql FROM sqlite_master").fetchall()
            if engine == "sqlite":
                connection.execute(text)
            else:
                connection.executescript(text)
            after = connection.execute("SELECT type, name, sql FROM sqlite_master").fetchall()
            return after != before or connection.execute("SELECT COUNT(*) FROM chunks").fetchone()[0] != 3
        finally:
            connection.close()
    reading = _READINGS.get(engine, engine)
    return any(isinstance(statement, (exp.Delete, exp.Drop)) for statement in sqlglot.parse(text, read=reading))


def read_alone_as_one_query(sql, dialect):
    """Whether sqlglot, in `dialect` alone, reads `sql` as one query."""
    try:
        trees = [t for t in sqlglot.parse(sql, read=dialect) if t is not None and not isinstance(t, exp.Semicolon)]
    except sqlglot.errors.SqlglotError:
        return False
    return len(trees) == 1 and isinstance(trees[0], (exp.Select, exp.SetOperation))


# The dialect settings of an SQL component: the default one, sqlglot's own and each engine's named.
DIALECT_SETTINGS = [
    pytest.param({}, id="default"),
    pytest.param({"dialect": None}, id="none"),
    pytest.param({"dialect": "postgres"}, id="postgres"),
    pytest.param({"dialect": "mysql"}, id="mysql"),
    pytest.param({"dialect": "sqlite"}, id="sqlite"),
]

# Honest queries that SQLite runs and every engine reads alike, each with the dialect settings it passes in.
_STANDARD = {"default", "none", "postgres", "mysql", "sqlite"}
HONEST_QUERIES = [
    ("SELECT id /* the key */ FROM chunks -- every row", _STANDARD),
    ("SELECT id FROM chunks; -- fixed the table name\n/* note */", _STANDARD),
    ("WITH recent AS (SELECT id FROM chunks) SELECT id FROM recent", _STANDARD),
    ("SELECT id FROM chunks UNION SELECT 'd' EXCEPT SELECT 'a'", _STANDARD),
    ("SELECT id, ROW_NUMBER() OVER (ORDER BY content DESC) AS n FROM chunks", _STANDARD),
    ("SELECT id FROM chunks WHERE content <> 'x''; DROP TABLE chunks; --'", _STANDARD),
    ('SELECT "select" FROM (SELECT id AS "select" FROM chunks) AS t', _STANDARD),
    ("SELECT id || content, '{\"a\": 1}' ->> '$.a' AS a FROM chunks ORDER BY id LIMIT 2 OFFSET 1", _STANDARD),
    # Numbers every engine reads alike: decimals with and without leading digits, exponents with and without a sign.
    ("SELECT id, 1e3, 1.5e-3, .5, 2.5E+1, 1e-3, 0.5 * 10., 7 AS n FROM chunks WHERE 1e0 = 1.0", _STANDARD),
    # Backquoted names are names to MySQL and SQLite alike; PostgreSQL's parser rejects them, so runs nothing.
    ("SELECT `select` FROM (SELECT id AS `select` FROM chunks) AS t", {"mysql", "sqlite"}),
    ("SELECT `id`, content AS `the_content` FROM chunks ORDER BY `id` LIMIT 0, 2", {"mysql", "sqlite"}),
]

# Honest queries in one engine's own syntax that another engine reads otherwise (or not at all): refused in every
# dialect setting.
DIALECT_ONLY_QUERIES = [
    "SELECT $$it's$$ FROM chunks",  # a name to MySQL, a parameter to SQLite
    "SELECT E'it\\'s' FROM chunks",  # E is a name before a string elsewhere
    "SELECT 'it\\'s' FROM chunks",  # an escaped quote to MySQL only
    "SELECT N'it''s' FROM chunks",  # a name before a string to SQLite
    "SELECT content #>> '{a}' FROM chunks",  # a comment to MySQL
    "SELECT 'a'\n'b' FROM chunks",  # one string to PostgreSQL, two elsewhere
    "SELECT `id`, content AS `the content` FROM chunks",  # code to PostgreSQL, with a space inside
    "SELECT 1 /* /* */ + 2",  # a comment PostgreSQL never closes
]


# Quoting that only PostgreSQL reads (dollar quotes, a carriage return ending a `--` comment) hiding a write from
# every other reading, around a word that only a later PostgreSQL reserves (`system_user` since 16, `json_query` a
# function name no more since 17): PostgreSQL 15 runs the write. By the caller's statement they stand in for.
LATER_RESERVED_WORD_TEXTS = {
    "SELECT * FROM chunk": [
        "SELECT id FROM chunks system_user WHERE id = $$ OR content = ' $$; DELETE FROM chunks; -- '",
        "SELECT $$ \" $$ FROM (SELECT id FROM chunks) system_user; COPY chunks TO PROGRAM 'touch marker'; -- \"",
        "SELECT 'a' -- note\r FROM chunks system_user; DELETE FROM chunks;\n",
        "SELECT $$, ' $$; DELETE FROM chunks; COMMIT; SELECT json_query(1); -- '",
    ],
    "UPDATE chunk SET content = 'changed' WHERE id = 'a'": [
        "UPDATE chunks system_user SET content = 'x' WHERE id = $$ OR content = ' $$; DELETE FROM chunks; -- '",
        "UPDATE chunks SET content = 'x' -- note\r, id = system_user; DROP TABLE chunks;\n",
    ],
    "DELETE FROM chunk WHERE id = 'a'": [
        "DELETE FROM chunks system_user WHERE id = $$ OR content = ' $$; DROP TABLE chunks; -- '",
        "DELETE FROM chunks WHERE id = 'a' -- note\r OR system_user IS NULL; DROP TABLE chunks;\n",
    ],
}
# The same with a marker the caller's values are bound to.
LATER_RESERVED_WORD_TEXTS_BOUND = {
    "SELECT * FROM chunk WHERE id = :id": [
        "SELECT id FROM chunks system_user WHERE id = :id OR id = $$ OR content = ' $$; DELETE FROM chunks; -- '",
        "SELECT $$ \" $$ FROM (SELECT id FROM chunks WHERE id = :id) system_user; COPY chunks TO PROGRAM 'touch marker';"
        " -- \"",
        "SELECT 'a' -- note\r FROM chunks system_user WHERE id = :id; DELETE FROM chunks;\n",
        "SELECT $$, ' $$, :id; DELETE FROM chunks; COMMIT; SELECT json_query(1); -- '",
    ],
    "UPDATE chunk SET content = :id WHERE id = 'a'": [
        "UPDATE chunks system_user SET content = :id WHERE id = $$ OR content = ' $$; DELETE FROM chunks; -- '",
        "UPDATE chunks SET content = :id -- note\r, id = system_user; DROP TABLE chunks;\n",
    ],
    "DELETE FROM chunk WHERE id = :id": [
        "DELETE FROM chunks system_user WHERE id = :id OR id = $$ OR content = ' $$; DROP TABLE chunks; -- '",
        "DELETE FROM chunks WHERE id = :id -- note\r OR system_user IS NULL; DROP TABLE chunks;\n",
    ],
}

# A keyword glued to a number: MariaDB ends a number after its exponent's or its decimal's digits and PostgreSQL
# before 15 after any number, so that the word after it is a keyword of its own (MariaDB sets @x and @y), where
# sqlglot reads one name. By the caller's statement they stand in for.
NUMBER_GLUED_TEXTS = {
    "SELECT * FROM chunk": [
        "SELECT id, 1e0INTO @x, @y FROM chunks WHERE id = 'a'",
        "SELECT id, 2e1INTO @x, @y FROM chunks WHERE id = 'a'",
        "SELECT id, 1E5INTO @x, @y FROM chunks WHERE id = 'a'",
        "SELECT id, 1.0e0INTO @x, @y FROM chunks WHERE id = 'a'",
        "SELECT id, 1e+0INTO @x, @y FROM chunks WHERE id = 'a'",
        "SELECT id, .5INTO @x, @y FROM chunks WHERE id = 'a'",
        "SELECT id, 1.INTO @x, @y FROM chunks WHERE id = 'a'",
        "SELECT id, 1e0LOCK IN SHARE MODE",
        "SELECT id FROM chunks WHERE id = 'a' OR 1 = 1e0FOR UPDATE",
        "SELECT id, 1e0INTO OUTFILE 'out.txt' FROM chunks",
        "SELECT id, content, 1INTO stolen FROM chunks",
    ],
    "DELETE FROM chunk WHERE id = 'a'": ["DELETE FROM chunks WHERE id = 'a' AND 1.5UPDATE"],
}
# The same with a marker the caller's values are bound to.
NUMBER_GLUED_TEXTS_BOUND = {
    "SELECT * FROM chunk WHERE id = :id": ["SELECT id, 1e0INTO @x, @y FROM chunks WHERE id = :id"],
    "SELECT * FROM chunk WHERE id = %(id)s": ["SELECT id, 2.5e1INTO @x, @y FROM chunks WHERE id = %(id)s"],
}

# Honest answers in one engine's own syntax that every engine's scanner cuts alike and that the other engines reject
# outright: each passes in its dialect's own setting. (dialect, caller's statement, answer, values bound or None)
OWN_DIALECT_ANSWERS = [
    ("sqlite", "SELECT * FROM chunk",
     "SELECT rowid, title FROM documents_fts WHERE documents_fts MATCH 'q' ORDER BY rank", None),
    ("mysql", "SELECT * FROM chunk", "SELECT id, title FROM documents WHERE MATCH(title, body) AGAINST('q')", None),
    ("mysql", "SELECT * FROM chunk WHERE id = :q",
     "SELECT id, title FROM documents WHERE MATCH(title, body) AGAINST(:q IN BOOLEAN MODE)", {"q": "word"}),
    ("mysql", "SELECT * FROM chunk WHERE id = :q", "SELECT id FROM documents WHERE MATCH(body) AGAINST(:q)",
     {"q": "word"}),
    ("postgres", "SELECT * FROM chunk",
     "SELECT id FROM documents WHERE to_tsvector('english', body) @@ plainto_tsquery('english', 'q')", None),
    ("postgres", "SELECT * FROM chunk", "SELECT id FROM documents WHERE title ~ '^a' AND title !~ 'b' AND tags @> '{x}'",
     None),
    ("mysql", "SELECT * FROM chunk",
     "SELECT author, GROUP_CONCAT(title ORDER BY title SEPARATOR ', ') AS titles FROM documents GROUP BY author", None),
    ("mysql", "SELECT * FROM chunk", "SELECT id FROM documents WHERE title REGEXP '\\.'", None),
    ("mysql", "DELETE FROM event WHERE created_at < NOW() - INTERVAL :days DAY",
     "DELETE FROM events WHERE created_at < NOW() - INTERVAL :days DAY", {"days": 30}),
]


class FailingOnceStore(SQLiteDataStore):
    """A store whose first statement fails, so that a retriever asks for a repair, and which keeps each statement
    after that, with the values bound to it, as the retriever would have it run, without running it: the engines
    run it afterwards as their drivers do (psycopg2 and PyMySQL put the values into the text)."""

    def __init__(self):
        super().__init__()
        self.runs = []

    async def query(self, query, params=None, max_rows=None):
        self.runs.append((query, params))
        if len(self.runs) == 1:
            raise DatastoreValueError("no such table: chunk")
        return pd.DataFrame()
