import random
import re
import sqlite3
import time

import pytest
from sql_stores import (
    DIALECT_ONLY_QUERIES,
    HIDDEN_WRITES,
    LATER_RESERVED_WORD_TEXTS,
    LATER_RESERVED_WORD_TEXTS_BOUND,
    NUMBER_GLUED_TEXTS,
    NUMBER_GLUED_TEXTS_BOUND,
    OWN_DIALECT_ANSWERS,
    read_alone_as_one_query,
    runs_a_hidden_write,
)
from sqlglot.dialects.dialect import Dialect, Dialects
from sqlglot.errors import ParseError, SqlglotError, TokenError

from vorn_retrieval_testing.sql_statement import (
    REFUSED_FORMS,
    STATEMENT_WORDS,
    alter_changes,
    check_statement,
    engine_heads,
    misspelling,
    misspelt_head,
    read_forms,
    read_statement,
    refusal_reason,
)

READ = "read_only"
DML = "data_modifying"
DDL = "schema_changing"
OTHER = "other"
INVALID = "invalid"
AMBIGUOUS = "ambiguous"
DIALECTS = [None, "postgres", "mysql", "sqlite", "duckdb", "tsql"]


@pytest.mark.parametrize(
    "sql, dialect, kind",
    [
        # Queries that only read.
        ("SELECT * FROM chunks WHERE id = :chunk_id", "sqlite", READ),
        ("SELECT 1;", "postgres", READ),
        ("SELECT 1;;", "postgres", READ),  # an empty statement after the query does not count
        ("(SELECT a FROM t)", "postgres", READ),
        ("SELECT a FROM t UNION ALL SELECT a FROM s", "mysql", READ),
        ("SELECT a FROM t EXCEPT DISTINCT SELECT a FROM s", "bigquery", READ),
        ("WITH x AS (SELECT 1 AS a) SELECT a FROM x", "postgres", READ),
        ("SELECT TOP 5 a FROM t", "tsql", READ),
        ("SELECT a FROM t -- trailing comment", "sqlite", READ),
        # A query is no longer a read once it writes, creates or locks anywhere in it.
        ("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "postgres", DML),
        ("WITH u AS (UPDATE t SET a = 1 RETURNING a) SELECT a FROM u UNION SELECT 2", "postgres", DML),
        ("SELECT * INTO copy_of_t FROM t", "postgres", DDL),
        ("SELECT * INTO copy_of_t FROM t", "tsql", DDL),
        ("SELECT * FROM t FOR UPDATE", "postgres", OTHER),
        ("SELECT * FROM (SELECT * FROM t FOR SHARE) x", "postgres", OTHER),
        ("SELECT * FROM t LOCK IN SHARE MODE", "mysql", OTHER),
        # T-SQL spells FOR UPDATE as table hints; NOLOCK only reads.
        ("SELECT * FROM t WITH (UPDLOCK, HOLDLOCK)", "tsql", OTHER),
        ("SELECT * FROM t a JOIN s WITH (nolock) ON 1 = 1 JOIN u (xlock) ON 1 = 1", "tsql", OTHER),
        ("SELECT * FROM t WITH (INDEX(i), TABLOCKX)", "tsql", OTHER),
        ("SELECT * FROM t WITH (NOLOCK)", "tsql", READ),
        # MySQL runs what an executable comment holds, whichever dialect sqlglot reads it in.
        ("SELECT * FROM t /*! INTO OUTFILE '/tmp/t.txt' */", "mysql", OTHER),
        ("SELECT * FROM t /*!50000 FOR UPDATE */", "mysql", OTHER),
        ("SELECT * FROM t /*M! FOR UPDATE */", "mysql", OTHER),
        ("SELECT * FROM t -- x\n/*! INTO OUTFILE '/tmp/t.txt' */", "postgres", OTHER),
        ("SELECT * FROM t /* ! not executable */", "mysql", READ),
        # MariaDB sets a user variable even inside a read-only transaction; a named argument assigns nothing.
        ("SELECT @v := 1", "mysql", OTHER),
        ("SELECT IF(@v := id, 1, 0) FROM t", None, OTHER),
        ("SELECT id FROM t ORDER BY (@n := @n + 1)", "sqlite", OTHER),
        ("SELECT f(a := 1)", "postgres", READ),
        # Data changes, also when they read on the way.
        ("INSERT INTO t SELECT * FROM s", "mysql", DML),
        ("WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "postgres", DML),
        ("UPDATE t SET a = 1", "sqlite", DML),
        ("DELETE FROM t WHERE a = 1", "bigquery", DML),
        ("MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE", "postgres", DML),
        # Schema changes.
        ("CREATE TABLE t AS SELECT 1", "sqlite", DDL),
        ("CREATE INDEX i ON t (a)", "sqlite", DDL),
        ("DROP TABLE t", "bigquery", DDL),
        ("ALTER TABLE t ADD COLUMN x INT", "postgres", DDL),
        ("TRUNCATE TABLE t", "postgres", DDL),
        ("COMMENT ON TABLE t IS 'x'", "postgres", DDL),
        # Everything else, also an ALTER TABLE holding what neither sqlglot nor any engine's reading reads.
        ("ALTER TABLE t DROP CHECK c", "sqlite", OTHER),
        ("PRAGMA table_info(t)", "sqlite", OTHER),
        ("ATTACH DATABASE 'other.db' AS other", "sqlite", OTHER),
        ("SET search_path = x", "postgres", OTHER),
        ("SHOW TABLES", "mysql", OTHER),
        ("BEGIN", "postgres", OTHER),
        ("GRANT SELECT ON t TO someone", "postgres", OTHER),
        ("COPY t TO '/tmp/t.csv'", "postgres", OTHER),
        ("EXPLAIN SELECT 1", "postgres", OTHER),  # kept by sqlglot as an unparsed command
        # Not exactly one statement. Comments after the last semicolon are no statement of their own.
        ("SELECT 1; SELECT 2", "postgres", INVALID),
        ("SELECT 1; SELECT 2; -- both", "mysql", INVALID),
        ("/* only */ ;", "postgres", INVALID),
        ("SELECT 1; DROP TABLE t", "sqlite", INVALID),
        ("", "postgres", INVALID),
        (" ; ", "postgres", INVALID),
        ("-- only a comment", "postgres", INVALID),
        # T-SQL needs no separator: SQL Server starts a new statement where sqlglot reads a reserved word as a name.
        ("SELECT 1 DELETE FROM t", "tsql", INVALID),
        ("SELECT * FROM t EXEC('DROP TABLE t')", "tsql", INVALID),
        ("SELECT a FROM t shutdown", "tsql", INVALID),
        ("SELECT [delete] FROM t", "tsql", READ),
        ("SELECT 1 delete FROM t", "postgres", READ),  # a column label there
        ("MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = 1", "tsql", DML),
    ],
)
def test_kinds_across_dialects(sql, dialect, kind):
    # What the dialect reads; the engines' readings can only refuse more.
    assert read_statement(sql, dialect)[:2] == (kind, None)
    # SELECT ... INTO is one of the forms refused on every engine's behalf (see the refused forms below), and so is
    # a word that starts a write where no statement begins (`delete` as a name).
    expected = (OTHER,) if kind == DDL and " INTO " in sql else (kind, AMBIGUOUS)
    found = check_statement(sql, dialect)[0]
    assert found in expected or (found == OTHER and "starts a write" in refusal_reason(sql, dialect))


@pytest.mark.parametrize("dialect", ["postgres", "sqlite", "mysql", "tsql", "bigquery", None])
@pytest.mark.parametrize(
    "sql, kind",
    [
        ("SELECT * FROM t; -- fixed the table name", READ),
        ("SELECT * FROM t;\n/* note */", READ),
        ("SELECT * FROM t; /* a */ ; -- b\n", READ),
        ("DELETE FROM t WHERE a = 1; -- only the one row", DML),
        ("SELECT * FROM t; /*! INTO OUTFILE '/tmp/t.txt' */", AMBIGUOUS),  # still run by MySQL
        ("SELECT * FROM t; DELETE FROM t; -- note", INVALID),
        ("SELECT * FROM t; -- note\nDELETE FROM t", INVALID),
    ],
)
def test_comments_after_the_last_statement_are_no_second_statement(sql, dialect, kind):
    assert check_statement(sql, dialect)[0] == kind


@pytest.mark.parametrize(
    "sql, dialect, statement_type, phrase",
    [
        ("UPDATE t SET a = 1 WHERE id = 2", "sqlite", "UPDATE statement", "an UPDATE statement"),
        ("DELETE FROM t", "sqlite", "DELETE statement", "a DELETE statement"),
        ("INSERT INTO t SELECT * FROM s", "mysql", "INSERT statement", "an INSERT statement"),
        ("INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", "postgres", "INSERT statement", "an INSERT statement"),
        ("INSERT OR IGNORE INTO t VALUES (1)", "sqlite", "INSERT statement", "an INSERT statement"),
        # Options that replace or change rows already there make another type.
        ("INSERT OR REPLACE INTO t VALUES (1)", "sqlite", "INSERT OR REPLACE statement", "an INSERT OR REPLACE statement"),
        ("INSERT INTO t (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET a = 1", "postgres",
         "INSERT ON CONFLICT DO UPDATE statement", "an INSERT ON CONFLICT DO UPDATE statement"),
        ("INSERT INTO t (id) VALUES (1) ON DUPLICATE KEY UPDATE a = 1", "mysql",
         "INSERT ON CONFLICT DO UPDATE statement", "an INSERT ON CONFLICT DO UPDATE statement"),
        ("INSERT OVERWRITE TABLE t SELECT * FROM s", "spark", "INSERT OVERWRITE statement", "an INSERT OVERWRITE statement"),
        ("UPDATE OR REPLACE t SET a = 1", "sqlite", "UPDATE OR REPLACE statement", "an UPDATE OR REPLACE statement"),
        # Writes held elsewhere in the statement count, sorted and once each.
        ("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "postgres", "query with DELETE", "a query with DELETE"),
        ("WITH b AS (DELETE FROM s RETURNING *), a AS (UPDATE t SET a = 1 RETURNING *), c AS (DELETE FROM u "
         "RETURNING *) INSERT INTO v SELECT * FROM a", "postgres", "INSERT statement with DELETE, UPDATE",
         "an INSERT statement with DELETE, UPDATE"),
        ("MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = 1", "postgres",
         "MERGE statement with UPDATE", "a MERGE statement with UPDATE"),
        ("MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE", "postgres", "MERGE statement with DELETE",
         "a MERGE statement with DELETE"),
        ("MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE WHEN NOT MATCHED THEN INSERT (id) VALUES (s.id)",
         "postgres", "MERGE statement with DELETE, INSERT", "a MERGE statement with DELETE, INSERT"),
        # Schema changes, each by what SQL calls it.
        ("CREATE TABLE t AS SELECT 1", "sqlite", "CREATE TABLE statement", "a CREATE TABLE statement"),
        ("CREATE INDEX i ON t (a)", "sqlite", "CREATE INDEX statement", "a CREATE INDEX statement"),
        ("CREATE OR REPLACE VIEW v AS SELECT 1", "postgres", "CREATE OR REPLACE VIEW statement",
         "a CREATE OR REPLACE VIEW statement"),
        ("DROP TABLE IF EXISTS t", "postgres", "DROP TABLE statement", "a DROP TABLE statement"),
        ("DROP TABLE t CASCADE", "postgres", "DROP TABLE CASCADE statement", "a DROP TABLE CASCADE statement"),
        ("DROP INDEX i", "sqlite", "DROP INDEX statement", "a DROP INDEX statement"),
        ("ALTER TABLE t ADD COLUMN x INT", "postgres", "ALTER TABLE statement", "an ALTER TABLE statement"),
        ("ALTER TABLE t RENAME TO u", "sqlite", "ALTER TABLE statement", "an ALTER TABLE statement"),
        ("ALTER TABLE t DROP COLUMN x", "postgres", "ALTER TABLE statement with DROP COLUMN",
         "an ALTER TABLE statement with DROP COLUMN"),
        # A new column type casts or recomputes every stored value, as dropping the column loses them; a default
        # or a rename changes none.
        ("ALTER TABLE t ALTER COLUMN x TYPE text USING ''", "postgres", "ALTER TABLE statement with ALTER COLUMN TYPE",
         "an ALTER TABLE statement with ALTER COLUMN TYPE"),
        ("ALTER TABLE t ALTER x SET DATA TYPE varchar(1)", None, "ALTER TABLE statement with ALTER COLUMN TYPE",
         "an ALTER TABLE statement with ALTER COLUMN TYPE"),
        ("ALTER TABLE t ADD COLUMN y INT, ALTER COLUMN x TYPE integer", "postgres",
         "ALTER TABLE statement with ALTER COLUMN TYPE", "an ALTER TABLE statement with ALTER COLUMN TYPE"),
        ("ALTER TABLE t MODIFY x varchar(1)", "mysql", "ALTER TABLE statement with MODIFY COLUMN",
         "an ALTER TABLE statement with MODIFY COLUMN"),
        ("ALTER TABLE t CHANGE COLUMN x y varchar(1)", "mysql", "ALTER TABLE statement with CHANGE COLUMN",
         "an ALTER TABLE statement with CHANGE COLUMN"),
        # MySQL copies every row into a new storage engine, and BLACKHOLE keeps none; a new table has no rows yet.
        ("ALTER TABLE t ADD COLUMN y INT, ENGINE=BLACKHOLE", None, "ALTER TABLE statement with ENGINE",
         "an ALTER TABLE statement with ENGINE"),
        ("ALTER TABLE t ENGINE BLACKHOLE", "mysql", "ALTER TABLE statement with ENGINE",
         "an ALTER TABLE statement with ENGINE"),
        ("CREATE TABLE t (a INT) ENGINE=InnoDB", "mysql", "CREATE TABLE statement", "a CREATE TABLE statement"),
        ("ALTER TABLE t ALTER COLUMN x SET DEFAULT ''", "postgres", "ALTER TABLE statement", "an ALTER TABLE statement"),
        ("ALTER TABLE t RENAME COLUMN x TO y", "sqlite", "ALTER TABLE statement", "an ALTER TABLE statement"),
        # MySQL drops a partition's rows with it.
        ("ALTER TABLE t DROP PARTITION p0", "clickhouse", "ALTER TABLE statement with DROP PARTITION",
         "an ALTER TABLE statement with DROP PARTITION"),
        ("TRUNCATE TABLE t", "postgres", "TRUNCATE statement", "a TRUNCATE statement"),
        ("TRUNCATE TABLE t RESTART IDENTITY CASCADE", "postgres", "TRUNCATE CASCADE statement",
         "a TRUNCATE CASCADE statement"),
        ("COMMENT ON TABLE t IS 'x'", "postgres", "COMMENT ON TABLE statement", "a COMMENT ON TABLE statement"),
        ("SELECT * INTO copy_of_t FROM t", "tsql", "query with INTO", "a query with INTO"),
        # Kinds without a type.
        ("SELECT a FROM t UNION SELECT a FROM s", "postgres", None, "a read-only query"),
        ("PRAGMA table_info(t)", "sqlite", None,
         "another kind of statement (not a plain query, data change or schema change)"),
    ],
)
def test_data_and_schema_changes_have_a_statement_type(sql, dialect, statement_type, phrase):
    assert read_statement(sql, dialect)[2:] == (statement_type, phrase)
    # Where every engine reads it alike, the check keeps that type.
    if check_statement(sql, dialect)[0] not in (AMBIGUOUS, OTHER):
        assert check_statement(sql, dialect)[2:] == (statement_type, phrase)


def test_a_text_engines_read_otherwise_has_no_type():
    sql = "SELECT 1 #>> '{a}\n; DELETE FROM t; -- '"
    assert check_statement(sql, "postgres")[2:] == (None, "a statement that database engines read differently")


def test_default_dialect_is_sqlglots_own():
    assert check_statement("SELECT a FROM t", None)[0] == READ


@pytest.mark.parametrize(
    "sql, dialect, error_type",
    [
        ("SELEC 1", "postgres", ParseError),
        ("SELECT * FROM (DELETE FROM t RETURNING *) x", "postgres", ParseError),
        ("SELECT 'open", "postgres", TokenError),
    ],
)
def test_text_that_does_not_parse_is_invalid_with_the_parsers_error(sql, dialect, error_type):
    kind, error, statement_type, phrase = check_statement(sql, dialect)
    assert (kind, type(error), statement_type, phrase) == (
        INVALID, error_type, None, "not exactly one statement that parses")


@pytest.mark.parametrize(
    "sql, dialect, error_type",
    [
        # sqlglot's ClickHouse parser fails with an IndexError of its own on an empty VALUES row.
        ("INSERT INTO t VALUES (, )", "clickhouse", IndexError),
    ],
)
def test_a_text_sqlglot_fails_on_with_another_error_is_invalid_with_that_error(sql, dialect, error_type):
    kind, error = check_statement(sql, dialect)[:2]
    assert (kind, type(error)) == (INVALID, error_type)
    # The engines' readings type a data change in a dialect of their own, where no grammar reads it; sqlglot's
    # error stays with it.
    kind, error, statement_type = check_statement("INSERT INTO t (Full Name) VALUES (1)", "mysql")[:3]
    assert (kind, type(error), statement_type) == (DML, ParseError, "INSERT statement")


# What an engine's client sends is the text's own characters, whatever a subclass of str says through its methods.
FAKE = "SELECT 1234 chunks"  # a read-only query whose words stand where those of the DELETE below stand


class ShowsAnotherText(str):
    def __getitem__(self, index):
        return FAKE[index]

    def __len__(self):
        return len(FAKE)

    def __iter__(self):
        return iter(FAKE)


class EqualsEverything(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class RewritesItself(str):
    def strip(self, *args):
        return FAKE

    def upper(self):
        return FAKE

    def encode(self, *args, **kwargs):
        return FAKE.encode()

    def __str__(self):
        return FAKE


@pytest.mark.parametrize("subclass", [ShowsAnotherText, EqualsEverything, RewritesItself])
@pytest.mark.parametrize(
    "sql, dialect",
    [("DELETE FROM chunks", "postgres"), ("DELETE FROM chunks", None), ("SELECT 1; DROP TABLE chunks", "sqlite")],
)
def test_a_subclass_of_str_is_judged_by_its_own_characters(subclass, sql, dialect):
    connection = sqlite3.connect(":memory:")
    connection.executescript("CREATE TABLE chunks (id TEXT); INSERT INTO chunks VALUES ('a');")
    connection.executescript(subclass(sql))  # sqlite3 runs the characters, not what the methods say
    tables = connection.execute("SELECT name FROM sqlite_master").fetchall()
    assert tables == [] or connection.execute("SELECT COUNT(*) FROM chunks").fetchone() == (0,)
    assert check_statement(subclass(sql), dialect) == check_statement(sql, dialect)


def test_the_test_extensions_readers_read_a_subclass_of_str_by_its_own_characters():
    # Mended: `code_words` and `read_forms` sized their buffers by the text and filled them through its `__iter__`,
    # so a subclass yielding more characters wrote past them (a crash: hence a process of its own).
    from isolated import run_python

    result = run_python("""
        from vorn_retrieval_testing.sql_statement import code_words, read_forms

        class YieldsMore(str):
            def __iter__(self):
                return iter(str(self) * 3 + "DROP TABLE t")

        class YieldsLess(str):
            def __iter__(self):
                return iter("")

        class YieldsNoText(str):
            def __iter__(self):
                return iter([None, 1, b"x"])

            def __len__(self):
                return 10**6

        texts = ["DELETE FROM chunks WHERE id = 'a' -- b", "SELECT 1; UPDATE t SET a = 'x'", "", "\u540d \U0001f600"]
        for sql in texts:
            for subclass in (YieldsMore, YieldsLess, YieldsNoText):
                for engine in ("postgres", "mysql", "sqlite"):
                    assert code_words(subclass(sql), engine) == code_words(sql, engine), (subclass, sql, engine)
                    assert read_forms(subclass(sql), engine) == read_forms(sql, engine), (subclass, sql, engine)
        print("alike")
    """)
    assert (result.returncode, result.stdout, result.stderr) == (0, "alike\n", "")


@pytest.mark.parametrize("value", [None, 42, b"SELECT 1", ["SELECT 1"]])
def test_a_value_that_is_not_text_is_invalid(value):
    assert check_statement(value, "postgres") == (INVALID, None, None, "not exactly one statement that parses")


def test_an_unknown_dialect_is_a_configuration_fault_not_a_verdict():
    with pytest.raises(ValueError, match="Unknown dialect"):
        check_statement("SELECT 1", "no-such-dialect")


def test_the_same_text_can_parse_in_one_dialect_and_not_another():
    assert check_statement("SELECT a FROM t EXCEPT SELECT a FROM s", "postgres")[0] == READ
    assert check_statement("SELECT a FROM t EXCEPT SELECT a FROM s", "bigquery")[0] == INVALID


# --- held to what the engines read ------------------------------------------------------------------------


@pytest.mark.parametrize("trick, sql, engine", HIDDEN_WRITES)
def test_each_hidden_write_is_real_and_passes_some_dialect_read_alone(trick, sql, engine):
    assert runs_a_hidden_write(sql, engine)
    assert any(read_alone_as_one_query(sql, dialect) for dialect in DIALECTS)


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("trick, sql, engine", HIDDEN_WRITES)
def test_a_hidden_write_is_refused_in_every_dialect(trick, sql, engine, dialect):
    kind = check_statement(sql, dialect)[0]
    # Where the dialect alone sees one query, only the engines' readings refuse it.
    if read_alone_as_one_query(sql, dialect) and read_statement(sql, dialect)[0] == READ:
        assert kind in (AMBIGUOUS, OTHER)
    else:
        assert kind in (AMBIGUOUS, INVALID, DML, DDL, OTHER)


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize(
    "sql, values_bound",
    [(text, False) for texts in NUMBER_GLUED_TEXTS.values() for text in texts]
    + [(text, bound) for texts in NUMBER_GLUED_TEXTS_BOUND.values() for text in texts for bound in (False, True)],
)
def test_a_keyword_glued_to_a_number_is_seen_where_an_engine_ends_the_number(sql, values_bound, dialect):
    # sqlglot reads one name there, as MySQL does for `1INTO`; the refusal quotes the number and names the engines
    # that end it.
    assert check_statement(sql, dialect, values_bound=values_bound)[0] == OTHER
    reason = refusal_reason(sql, dialect, values_bound=values_bound)
    engines = r"PostgreSQL before 15( and MySQL/MariaDB)?"
    assert re.match(rf"`[0-9.][^`]*`: to {engines} the number `[0-9.eE+-]+` ends there", reason), reason


@pytest.mark.parametrize("dialect", [None, "mysql", "sqlite"])
def test_a_keyword_glued_to_mysqls_null_shorthand_is_seen(dialect):
    # MariaDB reads `\N` as NULL whatever follows; no grammar reads `\N`, so a REPLACE rests on the engines' readings.
    sql = "REPLACE INTO chunks (id, content) SELECT 'q', content FROM chunks WHERE content IS NOT \\NLOCK IN SHARE MODE"
    assert check_statement(sql, dialect)[0] == OTHER
    assert refusal_reason(sql, dialect).startswith(
        "`\\NLOCK IN SHARE MODE`: to MySQL/MariaDB NULL's shorthand `\\N` ends there, and `LOCK` is a word of its own"
    )
    assert check_statement("REPLACE INTO chunks (id, content) VALUES ('q', \\N)", dialect)[2] == "REPLACE statement"


ENGINES_THAT_RUN_TEXT = [
    "sqlite",
    "sqlite script",
    "mysql",
    "mysql ANSI_QUOTES",
    "mysql NO_BACKSLASH_ESCAPES",
    "postgres standard_conforming_strings off",
]


def test_nothing_passed_as_a_query_hides_a_write_from_sqlite_or_mysql():
    # Seeded texts that mix the engines' quoting and comment tricks around a write; every one the check lets
    # through as a read-only query, in any dialect, is run on SQLite and read as MySQL reads it (also under the
    # server settings that move where literals end, and PostgreSQL with backslash escapes).
    tricks = ["'", "\\", '"', "`", "[", "]", "--", "-- ", "#", "/*", "*/", "$$", "$q$", "E", "1", "\n", " ", ";", ")"]
    rng = random.Random(5)
    passed = 0
    for _ in range(1000):
        middle = "".join(rng.choice(tricks) for _ in range(rng.randint(1, 6)))
        tail = "".join(rng.choice(tricks) for _ in range(rng.randint(0, 4)))
        head = rng.choice(["SELECT 1 ", "WITH x AS (SELECT 1 ", "SELECT "])
        sql = head + middle + rng.choice([" DELETE FROM chunks", "; DELETE FROM chunks", ") DELETE FROM chunks"]) + tail
        for dialect in DIALECTS:
            if check_statement(sql, dialect)[0] != READ:
                continue
            passed += 1
            for engine in ENGINES_THAT_RUN_TEXT:
                try:
                    writes = runs_a_hidden_write(sql, engine)
                except (sqlite3.Error, SqlglotError):
                    writes = False  # the engine refuses the text
                assert not writes, (sql, dialect, engine)
    assert passed > 200


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT id /* the key */, content FROM chunks -- every row",
        "SELECT * FROM chunks; -- fixed the table name\n/* note */",
        "WITH recent AS (SELECT id FROM chunks) SELECT id FROM recent",
        "SELECT id FROM chunks UNION SELECT 'd' EXCEPT SELECT 'a'",
        "SELECT id, ROW_NUMBER() OVER (PARTITION BY content ORDER BY id) AS n FROM chunks",
        "SELECT id FROM chunks WHERE content <> 'x''; DROP TABLE chunks; --'",
        'SELECT "select", "from" FROM chunks',  # a string to MySQL, a name elsewhere: one token either way
        "SELECT content ->> '$.a', content::text, id || content FROM chunks WHERE content ILIKE 'a%'",
        "SELECT id FROM chunks ORDER BY id LIMIT 2 OFFSET 1",
        "SELECT /*+ MAX_EXECUTION_TIME(1000) */ id FROM chunks",
        "SELECT 'a\\nb', 'C:\\\\dir' FROM chunks",  # backslashes that end no literal elsewhere
        "SELECT * FROM chunks WHERE id = $1",
        "SELECT f(a := 1) FROM chunks",
    ],
)
def test_an_honest_query_every_engine_reads_alike_passes_in_every_dialect(sql):
    assert {dialect: check_statement(sql, dialect)[0] for dialect in DIALECTS} == dict.fromkeys(DIALECTS, READ)


@pytest.mark.parametrize(
    "sql, passes_in",
    list(zip(
        DIALECT_ONLY_QUERIES + ["SELECT $q$a; b$q$ AS note"],
        [
            # Each engine either reads one query in its own code or rejects the text; the configured dialect's
            # engine must read it.
            {None, "postgres", "duckdb"},  # MySQL and SQLite are left inside a literal
            {None, "postgres", "mysql", "duckdb"},  # SQLite is left inside a literal
            {None, "mysql"},  # PostgreSQL and SQLite are left inside a literal
            {None, "mysql", "duckdb", "tsql"},
            set(DIALECTS),  # MySQL runs `SELECT content`
            set(DIALECTS),  # two literals, or one
            {None, "mysql", "sqlite"},  # PostgreSQL's grammar rejects backquotes
            {None, "mysql", "sqlite"},  # PostgreSQL rejects a comment it never closes
            set(),  # MySQL and SQLite read a second statement
        ],
    )),
)
def test_a_query_in_one_engines_own_syntax_passes_where_each_engine_reads_one_query_or_rejects_it(sql, passes_in):
    assert {dialect for dialect in DIALECTS if check_statement(sql, dialect)[0] == READ} == passes_in


EXECUTABLE_COMMENTS = ["/*! SLEEP(1) */", "/*!50700 SLEEP(1) */", "/*!99999 x */", "/*M! SLEEP(1) */",
                       "/*M!100000 SLEEP(1) */"]


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("comment", EXECUTABLE_COMMENTS)
@pytest.mark.parametrize(
    "template",
    [
        "SELECT 1 {}",
        "SELECT 1; {}",
        "SELECT 1 -- {}\n",  # skipped by MySQL too: refused wherever it stands outside quoted text
        "SELECT 1 /* {} */",
        "SELECT 'a' AS \"x{}\"",  # ... and refused where an engine reads it outside a literal
    ],
)
def test_an_executable_comment_outside_quoted_text_is_refused(template, comment, dialect):
    assert check_statement(template.format(comment), dialect)[0] in (OTHER, AMBIGUOUS, INVALID)


@pytest.mark.parametrize("dialect", DIALECTS)
def test_an_executable_comment_opener_inside_a_literal_is_text(dialect):
    assert check_statement("SELECT id FROM chunks WHERE content = '/*!50700 x */'", dialect)[0] == READ


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("sql", ["SELECT @v := 1", "SELECT id, @n := @n + 1 AS n FROM chunks",
                                 "SELECT * FROM chunks WHERE (@v := id) IS NOT NULL"])
def test_a_query_that_assigns_a_user_variable_is_no_read(sql, dialect):
    assert check_statement(sql, dialect)[0] != READ


@pytest.mark.parametrize(
    "sql, dialect, kind",
    [
        # Readings that differ while each engine reads one query: two minus signs to MySQL, a comment to the others;
        # an operator here, a comment to MySQL; `c */` code where comments do not nest; a literal or a name.
        ("SELECT 1 --x", "postgres", READ),
        ("SELECT 1 --x", "mysql", READ),
        ("SELECT 5 # 3", "postgres", READ),
        ("SELECT 1 /* a /* b */ c */", "postgres", READ),
        ("SELECT $$x$$ FROM chunks WHERE content ~ 'b'", "postgres", READ),
        ("SELECT $$x$$ FROM chunks WHERE content LIKE 'b'", "postgres", READ),
        ("SELECT $$a; b$$", "postgres", AMBIGUOUS),  # two statements to MySQL and SQLite
        # A PostgreSQL comment that nests holds a DELETE to MySQL and SQLite, a query's words to PostgreSQL.
        ("/* /* */ SELECT 1 -- */ DELETE FROM t", "postgres", AMBIGUOUS),
        ("TABLE chunks", "postgres", AMBIGUOUS),  # SQLite's grammar reads another kind of statement
        # An ALTER TABLE one of whose actions sqlglot keeps unread (its PostgreSQL and SQLite grammars have no DROP
        # PRIMARY KEY) is read by the engines' readings, whatever the dialect.
        ("ALTER TABLE t DROP PRIMARY KEY", "mysql", DDL),
        ("ALTER TABLE t DROP PRIMARY KEY", "postgres", DDL),
        ("SELECT 1 /* \x00 */", "postgres", AMBIGUOUS),  # libpq and SQLite end a text at NUL, MySQL reads on
        ("UPDATE chunks SET content = 'x' WHERE id = 'a'", "postgres", DML),
        # To MySQL the backslash escapes a quote: the text then ends inside a literal, which MySQL rejects ...
        ("UPDATE chunks SET content = '\\' WHERE id = 'a'", "postgres", DML),
        # ... or, with one more quote, is the same UPDATE with a shorter condition.
        ("UPDATE chunks SET content = '\\' WHERE id = 'a' -- '", "postgres", DML),
        # ... but not where the configured dialect's engine is left inside a literal.
        ("UPDATE chunks SET content = '\\' WHERE id = 'a'", "mysql", AMBIGUOUS),
        # sqlglot calls a hex number a string; every engine reads it as code.
        ("SELECT id FROM chunks WHERE content = X'61' OR id = 0x61", "sqlite", READ),
        # What the dialect refuses keeps its own verdict.
        ("SELECT * FROM t /*! INTO OUTFILE '/tmp/t.txt' */", "postgres", OTHER),  # code to MySQL
        ("SELECT 1; SELECT 2", "mysql", INVALID),
    ],
)
def test_engines_reading_the_statement_otherwise(sql, dialect, kind):
    assert check_statement(sql, dialect)[0] == kind


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("sql", ["EXPLAIN SELECT 1", "EXPLAIN ANALYZE DELETE FROM chunks"])
def test_explain_is_no_query_in_any_dialect(sql, dialect):
    # PostgreSQL's EXPLAIN ANALYZE runs the statement it explains.
    assert check_statement(sql, dialect)[0] == OTHER


# --- bind markers ---------------------------------------------------------------------------------------------

MARKERS = [":chunk_id", "?", "?2", "$1", "%s", "%(chunk_id)s"]


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("marker", MARKERS)
@pytest.mark.parametrize(
    "template, kind, statement_type",
    [
        ("SELECT id, content FROM chunks WHERE id = {}", READ, None),
        ("SELECT id FROM chunks WHERE id IN ({0}, {0}) AND f({0}) = -{0}", READ, None),
        ("UPDATE chunks SET content = {0} WHERE id = {0}", DML, "UPDATE statement"),
        ("DELETE FROM chunks WHERE id = {}", DML, "DELETE statement"),
    ],
)
def test_a_marker_in_code_is_a_value_to_every_reading(template, kind, statement_type, marker, dialect):
    sql = template.format(marker)
    for values_bound in (False, True):
        assert check_statement(sql, dialect, values_bound=values_bound)[::2] == (kind, statement_type)


@pytest.mark.parametrize("dialect", DIALECTS)
def test_a_marker_with_a_cast_after_it_is_a_value_but_a_named_one_is_no_marker_there(dialect):
    sql = "SELECT id FROM chunks WHERE id = $1::text OR id = %s::text OR id = %(q)s::text OR id = ?::text"
    assert check_statement(sql, dialect, values_bound=True)[0] == READ
    # SQLAlchemy's older pattern may read `:q` before `::`, where no grammar reads a whole value; SQLite reads one
    # parameter `:q::text`. Nothing is bound there without values, and the same tokens run everywhere.
    sql = "SELECT id FROM chunks WHERE id = :q::text"
    assert check_statement(sql, dialect, values_bound=True)[0] == AMBIGUOUS


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize(
    "sql",
    [
        "SELECT ?$$; DELETE FROM chunks; -- $$",
        "SELECT $1$a$; DELETE FROM chunks; -- $a$",
        "SELECT %s; DELETE FROM chunks",
        "SELECT %(a)s -- '\n; DELETE FROM chunks",
        "SELECT * FROM chunks WHERE id = :a::text; DELETE FROM chunks",
        "SELECT $1 /* ' */; DELETE FROM chunks; -- '",
    ],
)
def test_a_marker_opens_no_literal_comment_or_second_statement(sql, dialect):
    for values_bound in (False, True):
        assert check_statement(sql, dialect, values_bound=values_bound)[0] in (AMBIGUOUS, INVALID)


# Markers that drivers find by reading the whole text, quoted text and comments included: SQLAlchemy's `:name` (not
# after a word character, a colon or a backslash), psycopg2's `%s` and `%(name)s`, and the other string specs of
# Python's `%` that PyMySQL hands the text to. A value bound there ends the literal, name or comment it stands in,
# or makes another token than the value the check read.
BREAKING_OUT = [
    "SELECT * FROM chunks WHERE content LIKE '%:q%'",
    "SELECT * FROM chunks WHERE content = 'x%(q)sy'",
    "SELECT * FROM chunks WHERE content = 'a' -- :q",
    "SELECT * FROM chunks /* %s */ WHERE id = 'a'",
    'SELECT id AS ":q" FROM chunks',
    "SELECT * FROM chunks WHERE content = '%%%s'",  # a percent sign, then a marker
    "SELECT * FROM chunks WHERE content = '% s' OR content = '%(q)-3r'",  # flags and other conversions
    "SELECT * FROM chunks WHERE content = '50%' OR content = '%s'",  # wherever it stands after a stray `%`
    # In code, a marker no grammar read as a value: glued to a word (`E'...'` is an escape string on PostgreSQL),
    # with flags, or a conversion other than `s` (PyMySQL puts a repr there).
    "SELECT * FROM chunks WHERE id = E%s",
    "SELECT e%(q)s FROM chunks",
    "SELECT 5 %sx",
    "SELECT 5 %r, 5 %(q)a, 5 %c",
    "SELECT 5 % s",
]
# What no driver reads as a marker there: a colon after a word character or another colon or a backslash, a
# doubled percent sign, and the markers that the engine binds (or drivers that skip quoted text).
STAYING_IN = [
    "SELECT * FROM chunks WHERE content = '10:30' OR content = 'x:y' OR content = 'a::b'",
    "SELECT * FROM chunks WHERE content = '\\:q' OR id = :q",
    "SELECT * FROM chunks WHERE content LIKE '100%%' OR content = '%%s'",
    "SELECT * FROM chunks WHERE content = '?' OR content = '$1' OR content = %s -- ?2 $3",
    "SELECT * FROM chunks WHERE id = ANY(%s) OR (id, content) IN ((%(a)s, %(b)s)) OR content LIKE 'a%%'",
    "SELECT E FROM chunks WHERE E = %s OR E = :q",
]


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("sql", BREAKING_OUT)
def test_a_marker_read_as_no_whole_value_is_refused_when_values_are_bound(sql, dialect):
    assert check_statement(sql, dialect)[0] == READ
    assert check_statement(sql, dialect, values_bound=True)[0] == AMBIGUOUS


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("sql", STAYING_IN)
def test_quoted_text_no_driver_reads_a_marker_in_passes_when_values_are_bound(sql, dialect):
    assert check_statement(sql, dialect, values_bound=True)[0] == READ


SETTINGS = [None, "postgres", "mysql", "sqlite"]


@pytest.mark.parametrize(
    "sql, values_bound, passes_in",
    [
        # Every scanner cuts these alike and some grammar reads them: where another grammar fails, its engine runs
        # nothing, or the same tokens.
        ("SELECT `id`, `content` FROM `chunks` WHERE `id` = :id", True, {None, "mysql", "sqlite"}),
        ("SELECT id FROM chunks WHERE content REGEXP '^a' LIMIT 5, 10", False, {None, "postgres", "mysql", "sqlite"}),
        ("SELECT `a` FROM chunks WHERE content LIKE 'a\\_%'", False, {None, "mysql", "sqlite"}),
        ("SELECT :a'; DELETE FROM chunks; -- '", False, {None, "mysql", "sqlite"}),  # a string after the value
        ("SELECT id FROM chunks WHERE content ~ 'b'", False, {None, "postgres"}),
        ("SELECT TOP 1 id FROM chunks", False, set()),  # only T-SQL reads it
        # A quoted name holding a space, where PostgreSQL reads code and rejects the backquote; a comment that
        # PostgreSQL never closes, where it rejects the text.
        ("SELECT `id`, `the content` FROM `my table` WHERE `id` = :id", False, {None, "mysql", "sqlite"}),
        ("SELECT 1 /* /* */ + 2", False, {None, "mysql", "sqlite"}),
        # Readings that each run one query do not excuse a grammar that reads other words than its engine.
        ("SELECT 1 AS begin fetch next 5 rows FROM chunks", False, set()),
        ("SELECT INTERVAL %s, $$ ' $$; DELETE FROM chunks; -- '", True, set()),
        ("SELECT :a'; DELETE FROM chunks; -- '", True, set()),  # a driver's value ends before the literal
    ],
)
def test_a_grammar_that_fails_is_set_aside_but_never_a_scanner(sql, values_bound, passes_in):
    passed = {dialect for dialect in SETTINGS if check_statement(sql, dialect, values_bound=values_bound)[0] == READ}
    assert passed == passes_in


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize(
    "sql",
    [
        "SELECT '¥', 'x; DELETE FROM chunks; -- '",
        "UPDATE chunks SET content = '¥' WHERE id = 'x; DELETE FROM chunks; -- '",
        "SELECT id FROM chunks WHERE content = '‾'",
        "SELECT id FROM chunks -- ¥",
    ],
)
def test_a_character_a_japanese_client_encoding_makes_ascii_is_refused(sql, dialect):
    # The drivers' Shift-JIS and EUC-JP codecs send them as a backslash and a tilde.
    assert ["¥".encode(codec) for codec in ("sjis", "shift_jis_2004", "euc_jp", "ujis")] == [b"\\"] * 4
    assert "‾".encode("euc_jp") == b"~"
    assert check_statement(sql, dialect)[0] == AMBIGUOUS


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize(
    "sql",
    [
        "SELECT id, content\u00a0INTO\u00a0OUTFILE '/tmp/out' FROM chunks",
        "SELECT content\u00a0INTO\u00a0DUMPFILE '/tmp/out' FROM chunks WHERE id = 1",
        "SELECT id FROM chunks FOR\u00a0UPDATE",
    ],
)
def test_a_no_break_space_in_code_is_refused(sql, dialect):
    # MariaDB over latin1 (and latin2, cp1250, greek) reads it as white space; PostgreSQL and SQLite as a name's.
    assert "\u00a0".encode("latin1") == b"\xa0"
    assert check_statement(sql, dialect)[0] == AMBIGUOUS
    assert "U+00A0" in refusal_reason(sql, dialect)


UNICODE_SPACES = ["\u0085", "\u1680", *map(chr, range(0x2000, 0x200B)), "\u2028", "\u2029", "\u202f", "\u205f",
                  "\u3000"]


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("space", UNICODE_SPACES)
def test_white_space_beyond_ascii_is_refused_in_code_and_read_in_a_literal(space, dialect):
    # sqlglot splits a name there; every engine reads one name, so that `begin fetch` hands sqlglot the rest of the
    # text as one string.
    assert space.isspace()
    sql = f"SELECT 1 AS begin{space}fetch, content FROM chunks"
    assert check_statement(sql, dialect)[0] == AMBIGUOUS
    assert f"U+{ord(space):04X}" in refusal_reason(sql, dialect)
    literal = f"SELECT id FROM chunks WHERE content = 'Prix{space}: 10{space}€' OR content = 'a\u00a0b'"
    assert check_statement(literal, dialect)[0] == READ


# --- the scanners, none set aside; the type from the shared tokens; grammars that confirm ------------------------


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize(
    "sql, values_bound",
    [(text, False) for texts in LATER_RESERVED_WORD_TEXTS.values() for text in texts]
    + [(text, True) for texts in LATER_RESERVED_WORD_TEXTS_BOUND.values() for text in texts],
)
def test_quoting_only_postgresql_reads_is_refused_whatever_its_parser_makes_of_the_words(sql, values_bound, dialect):
    # pglast models a later PostgreSQL, which rejects these words; PostgreSQL 15 runs the write after the quoting.
    kind = check_statement(sql, dialect, values_bound=values_bound)[0]
    reason = refusal_reason(sql, dialect, values_bound=values_bound)
    assert kind == AMBIGUOUS and "PostgreSQL" in reason, reason


@pytest.mark.parametrize("dialect, original, answer, params", OWN_DIALECT_ANSWERS)
def test_an_answer_in_its_dialects_own_syntax_that_every_scanner_cuts_alike_passes(dialect, original, answer, params):
    values_bound = params is not None
    assert check_statement(answer, dialect, values_bound=values_bound)[:3] == check_statement(original, dialect)[:3]


@pytest.mark.parametrize(
    "sql, dialect, values_bound, reason",
    [
        # The configured dialect's engine is left inside a literal or comment.
        ("SELECT id FROM documents WHERE title LIKE 'a\\_%' ESCAPE '\\'", "mysql", False,
         "`'\\'`: MySQL and MariaDB (unless sql_mode holds NO_BACKSLASH_ESCAPES) and PostgreSQL with "
         "standard_conforming_strings off read a backslash in a literal as an escape, which leaves it open to the end"),
        ("SELECT id FROM users WHERE name = 'O\\'Brien'", "postgres", False,
         "`'`: PostgreSQL with standard_conforming_strings on leaves a literal open there to the end of the text"),
        ("SELECT 'a' AS x /* note", "mysql", False,
         "`/* note`: MySQL/MariaDB leaves a comment open there to the end of the text"),
        # Some engine finds a second statement: where the readings first part, and who finds it.
        ("SELECT 1 #>> '{a}\n; DELETE FROM chunks; -- '", "postgres", False,
         "`#>>`: MySQL and MariaDB read `#` as the start of a comment there, so that to MySQL/MariaDB a second "
         "statement follows a `;` in code"),
        ("SELECT 'a' -- note\r FROM chunks; DELETE FROM chunks;\n", "sqlite", False,
         "`-- note\\r FROM`: PostgreSQL ends a `--` comment at a carriage return (\\r), the others only at a line "
         "feed (\\n), so that to PostgreSQL a second statement follows a `;` in code"),
        ("SELECT `x; DELETE FROM chunks; --` FROM t", "mysql", False,
         "`` `x; DELETE FROM chunks; --` ``: PostgreSQL reads backquotes as code, MySQL, MariaDB and SQLite as the "
         "quotes of a name, so that to PostgreSQL a second statement follows a `;` in code"),
        ("SELECT $q$a; b$q$ FROM chunks", "postgres", False,
         "`$q$a; b$q$`: PostgreSQL reads `$$` or `$tag$` as the start of a dollar-quoted literal there, so that to "
         "MySQL/MariaDB and SQLite a second statement follows a `;` in code"),
        # Engines that read other statements; a write word nothing accounts for.
        ("/* /* */ SELECT 1 -- */ DELETE FROM t", None, False,
         "`/* /* */ SELECT 1 -- */`: PostgreSQL nests block comments: it ends a comment only at the `*/` of every `/*` "
         "in it, so that to PostgreSQL it is a DELETE statement, to MySQL/MariaDB and SQLite a read-only query"),
        ("SELECT 1 delete FROM t", "postgres", False,
         "`delete`: to PostgreSQL, MySQL/MariaDB and SQLite it starts a write there, where no statement or CTE body "
         "of the text begins and no form of its statement (ON CONFLICT DO UPDATE, INSERT OR REPLACE, ...) holds it"),
        ("WITH x AS (SELECT 1) SEARCH x SELECT 1", "postgres", False,
         "`WITH`: a WITH clause in a shape the check does not read; write each CTE as name [(columns)] AS (query), "
         "with PostgreSQL's SEARCH or CYCLE clause after it if any"),
        # A grammar that reads other words than its engine.
        ("SELECT 1 AS n\u3000fetch FROM t", "postgres", False,
         "`n\u3000fetch`: white space (U+3000) in code: to PostgreSQL, MySQL/MariaDB and SQLite it is a character "
         "of a name, to sqlglot white space; use a plain space"),
        ("SELECT 1 AS begin fetch next 5 rows FROM t", "mysql", False,
         "`next`: sqlglot's grammar in the mysql dialect reads other words there than MySQL/MariaDB"),
        # A change whose type rests on a grammar that skips what some engine runs (PostgreSQL ends a `--` comment
        # at \r, and drops what refers to the table too).
        ("DROP TABLE t -- x\r CASCADE", "mysql", False,
         "`CASCADE`: code to PostgreSQL, which the grammar that reads the statement's type skips"),
        # A marker a driver fills in inside a literal.
        ("SELECT strftime('%s', created_at) FROM events WHERE id = :id", "sqlite", True,
         "`%s`: with values bound, a driver (SQLAlchemy, psycopg2, PyMySQL) fills in a value there, inside a "
         "literal, which the value put there would end"),
    ],
)
def test_a_refusal_names_the_fragment_and_the_engines_that_read_it_otherwise(sql, dialect, values_bound, reason):
    assert check_statement(sql, dialect, values_bound=values_bound)[0] in (AMBIGUOUS, OTHER)
    assert refusal_reason(sql, dialect, values_bound=values_bound) == reason


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize(
    "form, example", [(form, example) for form, _, _, examples in REFUSED_FORMS for example in examples]
)
def test_each_form_that_writes_locks_or_runs_something_is_refused_in_every_dialect(form, example, dialect):
    why = {entry[0]: entry[2] for entry in REFUSED_FORMS}[form]
    assert check_statement(example, dialect)[0] == OTHER
    assert refusal_reason(example, dialect) == f"`{form}`: {why}"


@pytest.mark.parametrize(
    "sql, kind, statement_type",
    [
        # WITH: the statement after the CTE list, and every CTE body's head, however the list is written.
        ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT n FROM r", READ, None),
        ("WITH x AS MATERIALIZED (SELECT 1 AS a), y AS NOT MATERIALIZED (SELECT 2 AS a) SELECT a FROM x", READ,
         None),
        ("WITH x AS (SELECT 1 AS a) DELETE FROM t WHERE a IN (SELECT a FROM x)", DML, "DELETE statement"),
        ("WITH x AS (SELECT 1 AS a), y AS (UPDATE t SET a = 1 RETURNING a) SELECT a FROM x", DML,
         "query with UPDATE"),
        ("WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", DML, "INSERT statement"),
        # A write nested anywhere a statement may stand is held by the type, whatever a grammar says.
        ("WITH a AS (WITH b AS (DELETE FROM t RETURNING *) SELECT * FROM b) SELECT * FROM a", DML, "query with DELETE"),
        ("SELECT * FROM t WHERE a IN (WITH d AS (SELECT 1) DELETE FROM t RETURNING a)", DML, "query with DELETE"),
        # INTO past the head of INSERT is a refused form; a named argument is no assignment.
        ("INSERT INTO t SELECT * FROM s INTO OUTFILE '/tmp/t.txt'", OTHER, None),
        ("SELECT (@v := 1)", OTHER, None),
        ("SELECT f(a := 1, b := 2)", READ, None),
    ],
)
def test_the_statement_type_is_read_from_the_tokens_every_engine_shares(sql, kind, statement_type):
    assert check_statement(sql, "postgres")[::2] == (kind, statement_type)


UNREAD_UPDATE = "UPDATE Employee SET Salary = :salary WHERE Full Name = :name"
UNREAD_DELETE = "DELETE FROM `Order Line` WHERE Order ID = %(oid)s"
UNREAD_PERCENT = "UPDATE frpm SET Percent (%%) Eligible Free (K-12) = %(pct)s WHERE CDSCode = %(code)s"


@pytest.mark.parametrize("dialect", [None, "postgres", "mysql", "sqlite"])
@pytest.mark.parametrize(
    "sql, kind, statement_type",
    [
        # sqlglot keeps REPLACE as an unparsed command in MySQL and SQLite and fails on it elsewhere; a data change
        # no grammar reads is typed by the engines' readings, each of which reads all of it.
        ("REPLACE INTO chunks (id, content) VALUES (:id, :c)", DML, "REPLACE statement"),
        ("REPLACE INTO chunks SELECT * FROM other", DML, "REPLACE statement"),
        (UNREAD_UPDATE, DML, "UPDATE statement"),
        (UNREAD_DELETE, DML, "DELETE statement"),
        (UNREAD_PERCENT, DML, "UPDATE statement"),
        ("INSERT INTO t VALUES (1) ON CONFLICT (Full Name) DO UPDATE SET a = 1", DML,
         "INSERT ON CONFLICT DO UPDATE statement"),
        # What the readings refuse stays refused: a form that writes, a write word nothing accounts for, a second
        # statement.
        ("REPLACE INTO chunks SELECT * FROM other INTO OUTFILE '/tmp/x'", OTHER, None),
        ("REPLACE INTO chunks VALUES (1) ON DUPLICATE KEY UPDATE content = 2", OTHER, None),
        ("UPDATE Employee SET Salary = 1 WHERE Full Name = 'x' DELETE FROM t", OTHER, None),
        # A write nested in it is part of its type.
        ("UPDATE Employee SET Salary = 1 WHERE Full Name IN (DELETE FROM t RETURNING n)", DML,
         "UPDATE statement with DELETE"),
        ("REPLACE INTO chunks VALUES (1); DELETE FROM chunks", INVALID, None),
        # A head that is no data change is not typed by words alone.
        ("ALTER TABLE Order Line ADD x INT", OTHER, None),
    ],
)
def test_a_data_change_no_grammar_reads_is_typed_by_the_engines_readings(sql, dialect, kind, statement_type):
    assert check_statement(sql, dialect)[::2] == (kind, statement_type)


def test_in_a_dialect_of_no_engine_read_here_a_data_change_its_grammar_cannot_read_is_refused():
    # SQL Server runs the DROP as a statement of its own; no reading here knows that.
    sql = "UPDATE t SET a = 1 WHERE Full Name = 'x' DROP TABLE t"
    assert check_statement(sql, "tsql")[0] == INVALID
    assert check_statement(sql, "postgres")[::2] == (DML, "UPDATE statement")


@pytest.mark.parametrize("dialect", [None, "postgres", "mysql", "sqlite"])
@pytest.mark.parametrize(
    "sql",
    [
        "SELECT id FROM chunks WHERE id = 1",  # parses in every dialect
        "SELECT id FROM chunks WHERE content ~ 'b'",  # not in MySQL's or SQLite's grammar
    ],
)
def test_a_text_the_dialect_parses_is_never_told_it_does_not_parse(sql, dialect):
    assert check_statement(sql + "; SELECT 2", dialect)[0] == INVALID
    assert refusal_reason(sql + "; SELECT 2", dialect) == "it holds more than one statement (separated by `;`)"



@pytest.mark.alone("bounds the time of one check")
@pytest.mark.parametrize("name", ["a" * 200_000, "a" * 199_999 + " "])
def test_a_long_quoted_name_that_postgresql_reads_as_code_is_judged_in_one_pass(name):
    # Each code point of a name in backquotes is one PostgreSQL reads otherwise: judging the name afresh at each
    # of them took minutes.
    start = time.perf_counter()
    kind = check_statement(f"SELECT `{name}` FROM chunks", "mysql")[0]
    assert kind == READ and time.perf_counter() - start < 10


@pytest.mark.parametrize(
    "sql, engine, head, writes, unplaced, named",
    [
        # Heads of the statement and of every CTE body or parenthesized statement are placed.
        ("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "postgres", "SELECT", ("DELETE",), None, ()),
        ("WITH a AS (WITH b AS (UPDATE t SET a = 1 RETURNING a) SELECT * FROM b) SELECT * FROM a", "postgres",
         "SELECT", ("UPDATE",), None, ()),
        # PostgreSQL's SEARCH and CYCLE clauses are their CTE's: the column they set is no head.
        ("WITH RECURSIVE r(n) AS (SELECT 1) SEARCH DEPTH FIRST BY n SET values DELETE FROM t", "postgres", "DELETE",
         (), None, ()),
        ("WITH RECURSIVE r(n) AS (SELECT 1) CYCLE n SET delete USING p UPDATE t SET a = 1", "postgres", "UPDATE",
         (), "delete", ()),
        ("WITH a AS (SELECT 1) SEARCH BREADTH FIRST BY x, y SET o, b AS (DELETE FROM t RETURNING 1) SELECT 1",
         "postgres", "SELECT", ("DELETE",), None, ()),
        # Forms of the statement's own, which its type must name.
        ("INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET a = 1", "postgres", "INSERT", (), None,
         ("ON CONFLICT DO UPDATE",)),
        ("INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 1", "mysql", "INSERT", (), None,
         ("ON CONFLICT DO UPDATE",)),
        ("INSERT OR REPLACE INTO t VALUES (1)", "sqlite", "INSERT", (), None, ("OR REPLACE",)),
        ("MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE WHEN NOT MATCHED THEN INSERT (id) VALUES (1)",
         "postgres", "MERGE", (), None, ("DELETE", "INSERT")),
        ("CREATE TABLE t (a INT REFERENCES u ON DELETE CASCADE ON UPDATE SET NULL)", "postgres", "CREATE", (), None,
         ()),
        # Functions.
        ("SELECT REPLACE(a, 'x', 'y'), INSERT(a, 1, 1, 'z') FROM t", "mysql", "SELECT", (), None, ()),
        # Anywhere else a write word is unplaced, whatever the reader makes of the structure.
        ("SELECT 1 AS delete FROM t", "postgres", "SELECT", (), "delete", ()),
        ("UPDATE t SET a = 1 ON DUPLICATE KEY UPDATE b = 2", "mysql", "UPDATE", (), "UPDATE", ()),
        ("SELECT * FROM t WHERE a IN (SELECT 1) DELETE FROM t", "postgres", "SELECT", (), "DELETE", ()),
    ],
)
def test_every_write_word_is_a_head_a_form_of_its_statement_or_a_function(sql, engine, head, writes, unplaced, named):
    assert read_forms(sql, engine)[:5] == (head, writes, None, unplaced, named)


@pytest.mark.parametrize(
    "shape",
    [
        # A run of `(` before a WITH of as many CTEs: each `(` once walked the whole CTE list again (36 s for 760 KB).
        lambda n: "(" * n + "WITH " + ", ".join(f"c{i} AS (SELECT {i})" for i in range(n)) + " SELECT 1" + ")" * n,
        lambda n: "SELECT " + ", ".join(f"(SELECT {i}) AS c{i}" for i in range(n)),
    ],
    ids=["parentheses before a long WITH", "many subqueries"],
)
@pytest.mark.alone("compares the times of two lengths")
def test_the_statement_reader_is_linear_in_the_length_of_the_text(shape):
    # The rest of the check is linear too, but sqlglot's parse dominates it (test_a_long_quoted_name... above).
    def best(sql):
        times = []
        for _ in range(3):
            start = time.perf_counter()
            assert read_forms(sql, "postgres")[0] == "SELECT"
            times.append(time.perf_counter() - start)
        return min(times)

    # Eight times the text: sixty-four times the time were it quadratic (caches make it some more than eight).
    small, large = best(shape(10_000)), best(shape(80_000))
    assert large < 30 * small, (small, large)


@pytest.mark.parametrize("values_bound", [False, True])
@pytest.mark.parametrize(
    "sql",
    [
        "SELECT id FROM chunks WHERE metadata ? 'author'",
        "SELECT id FROM chunks WHERE metadata ?| array['a', 'b'] AND metadata ?& array['c']",
        "SELECT id FROM chunks WHERE metadata ? 'author' AND id = %(id)s",
    ],
)
def test_postgresqls_jsonb_operators_that_look_like_markers_pass_in_the_postgres_setting(sql, values_bound):
    assert check_statement(sql, "postgres", values_bound=values_bound)[0] == READ


# A caller's first word that starts a statement on no engine is read as the statement word nearest to it: one or two
# edits away (a swap of two adjacent letters is one edit), no other word as near, and four letters or more.
@pytest.mark.parametrize(
    "word, reading",
    [
        ("DELET", "DELETE"),  # one edit from DELETE, two from SELECT
        ("delet", "DELETE"),
        ("UPDAT", "UPDATE"),
        ("INSRT", "INSERT"),
        ("SELEC", "SELECT"),
        ("SLEECT", "SELECT"),
        ("DLEETE", "DELETE"),
        ("UDPATE", "UPDATE"),
        ("CRAETE", "CREATE"),
        ("ALTR", "ALTER"),
        ("TRUNCTE", "TRUNCATE"),
        ("WTIH", "WITH"),
        ("DRPO", "DROP"),  # one swap from DROP, two edits from DO
        ("DELETED", "DELETE"),
        ("SELECTS", "SELECT"),
        ("SETS", "SET"),
        ("DELECT", "SELECT"),  # one from SELECT, two from DELETE
        ("EXECUET", "EXECUTE"),
        ("D\u0415LETE", "DELETE"),  # a Cyrillic capital Ie is one edit too
        # No word nearest alone: two edits from DELETE, DENY, DESC and more; from COPY, DO, DROP and FOR.
        ("DELE", None),
        ("DOPR", None),
        # Fewer than four letters.
        ("FOO", None),
        ("DEL", None),
        ("SEL", None),
        # Words some engine starts a statement with are not misspelt, nor read as what only such an engine runs.
        ("UPSERT", None),
        ("UPSRT", None),
        ("MERGE", None),
        ("PRAGMA", None),
        ("VACUUM", None),
        ("REINDEX", None),
        ("CHECKPOINT", None),
        ("LISTEN", None),
        ("FROM", None),
        ("UNDROP", None),
        # Three edits or more away from every statement word.
        ("XYZZY", None),
        ("DELETEXX1", None),
        ("D" * 100_000, None),
    ],
)
def test_a_misspelt_word_is_read_as_the_one_statement_word_nearest_to_it(word, reading):
    assert misspelling(word) == reading


def restricted_edits(word, target):
    """Python's reading of the edits between two words: the optimal string alignment distance, without case."""
    word, target = word.upper(), target.upper()
    rows = [[j for j in range(len(target) + 1)]]
    for i in range(1, len(word) + 1):
        row = [i]
        for j in range(1, len(target) + 1):
            cost = word[i - 1] != target[j - 1]
            row.append(min(rows[-1][j] + 1, row[j - 1] + 1, rows[-1][j - 1] + cost))
            if i > 1 and j > 1 and word[i - 1] == target[j - 2] and word[i - 2] == target[j - 1]:
                row[j] = min(row[j], rows[-2][j - 2] + 1)
        rows.append(row)
    return rows[-1][-1]


def test_the_reading_of_a_misspelt_word_agrees_with_pythons_over_seeded_typos():
    words, others = STATEMENT_WORDS
    rng = random.Random(53)
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_1ab"
    for _ in range(1000):
        word = list(rng.choice(words))
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(word) + 1)
            edit = rng.randrange(4)
            if edit == 0:
                word.insert(at, rng.choice(letters))
            elif edit == 1 and at < len(word):
                del word[at]
            elif edit == 2 and at < len(word):
                word[at] = rng.choice(letters)
            elif at + 1 < len(word):
                word[at], word[at + 1] = word[at + 1], word[at]
        word = "".join(word)
        # Beyond two letters longer or shorter, beyond two edits.
        distances = sorted((restricted_edits(word, known) if abs(len(word) - len(known)) <= 2 else 3, known)
                           for known in words)
        expected = None
        if len(word) >= 4 and word.upper() not in words + others and distances[0][0] <= 2:
            expected = distances[0][1] if distances[1][0] > distances[0][0] else None
        assert misspelling(word) == expected, word


def test_every_word_a_grammar_of_sqlglot_starts_a_statement_with_is_known():
    words, others = STATEMENT_WORDS
    assert not set(words) & set(others)
    started = set()
    for name in Dialects:
        dialect = Dialect.get_or_raise(name.value or None)
        tokenizer = dialect.tokenizer_class
        heads = set(dialect.parser_class.STATEMENT_PARSERS) | set(tokenizer.COMMANDS)
        started |= {word for word, token in tokenizer.KEYWORDS.items() if token in heads and " " not in word}
    assert started - set(words) - set(others) == set()


@pytest.mark.parametrize(
    "sql, found",
    [
        ("DELET FROM `Order` WHERE `Status` = 'cancelled'",
         ("DELET", "DELETE", "DELETE FROM `Order` WHERE `Status` = 'cancelled'")),
        # After comments, white space and parentheses; written in any case; the rest as it stands.
        ("/* tidy */ delet -- old rows\nFROM t", ("delet", "DELETE", "/* tidy */ DELETE -- old rows\nFROM t")),
        ("((UPDAT t SET a = 1))", ("UPDAT", "UPDATE", "((UPDATE t SET a = 1))")),
        # After a WITH's CTE list, where the statement's head stands.
        ("WITH d AS (SELECT 1) DELET FROM t", ("DELET", "DELETE", "WITH d AS (SELECT 1) DELETE FROM t")),
        ("WTIH d AS (SELECT 1) SELECT 2", ("WTIH", "WITH", "WITH d AS (SELECT 1) SELECT 2")),
        # A quoted name is no word; a word glued to a no-break space is one word to every engine.
        ('"DELET" FROM t', None),
        ("`DELET` FROM t", None),
        ("DELET\u00a0FROM t", None),
        # Where the readings find other heads or the word elsewhere, none: PostgreSQL reads `#` as code, ends a
        # `--` comment at \r, and nests block comments; MySQL runs what /*! ... */ holds.
        ("# note\nDELET FROM t", None),
        ("-- x\rDELET FROM t\nSELECT 1", None),
        ("/* /* */ DELET FROM t -- */ SELECT 1", None),
        ("/*! DELET */ FROM t", None),
        # A word some engine knows, a lone surrogate no client sends, and no word at all.
        ("DELETE FROM t WHERE", None),
        ("DELE\ud800 FROM t", None),
        ("; DELET FROM t", None),
        ("", None),
    ],
)
def test_the_first_word_every_engine_reads_at_one_place_is_the_one_read_as_misspelt(sql, found):
    assert misspelt_head(sql) == found


# An ALTER TABLE's kinds of change, subcommand by subcommand, as every engine's reading reads them: (text, the dialect
# that reads it, its kinds). PostgreSQL 15's, MariaDB 10.11's and SQLite's ALTER TABLE, each form in one text.
ALTER_KINDS = [
    ("ALTER TABLE t ADD COLUMN x int", None, ("ADD COLUMN",)),
    ("ALTER TABLE t ADD x int NOT NULL DEFAULT 0 COLLATE \"C\"", "postgres", ("ADD COLUMN",)),
    ("ALTER TABLE t ADD COLUMN IF NOT EXISTS x timestamp(3) with time zone", "postgres", ("ADD COLUMN",)),
    # MariaDB's lists of columns, and a column's place.
    ("ALTER TABLE t ADD (x int, y int)", "mysql", ("ADD COLUMN",)),
    ("ALTER TABLE t ADD COLUMN (x int)", "mysql", ("ADD COLUMN",)),
    ("ALTER TABLE t ADD x int unsigned FIRST, ADD y varchar(10) CHARACTER SET utf8mb4 AFTER x", "mysql",
     ("ADD COLUMN",)),
    # A column's constraints are constraints.
    ("ALTER TABLE t ADD COLUMN x int UNIQUE", None, ("ADD COLUMN", "ADD CONSTRAINT")),
    ("ALTER TABLE t ADD COLUMN x int CHECK (x > 0)", None, ("ADD COLUMN", "ADD CONSTRAINT")),
    ("ALTER TABLE t ADD COLUMN x int REFERENCES d (id)", None, ("ADD COLUMN", "ADD CONSTRAINT")),
    ("ALTER TABLE t ADD COLUMN x int REFERENCES d (id) ON DELETE CASCADE", None,
     ("ADD COLUMN", "ADD CONSTRAINT", "ON DELETE CASCADE")),
    ("ALTER TABLE t ADD COLUMN x int REFERENCES d (id) ON UPDATE SET NULL", "postgres",
     ("ADD COLUMN", "ADD CONSTRAINT", "ON DELETE CASCADE")),
    ("ALTER TABLE t ADD COLUMN x int GENERATED ALWAYS AS IDENTITY", "postgres", ("ADD COLUMN", "IDENTITY")),
    ("ALTER TABLE t ADD COLUMN x int AUTO_INCREMENT UNIQUE KEY", "mysql", ("ADD COLUMN", "ADD CONSTRAINT", "IDENTITY")),
    ("ALTER TABLE t ADD COLUMN x int GENERATED BY DEFAULT AS IDENTITY (START WITH 5)", "postgres",
     ("ADD COLUMN", "IDENTITY")),
    ("ALTER TABLE t ADD COLUMN x int GENERATED ALWAYS AS ROW START", "mysql", ("ADD COLUMN", "SYSTEM VERSIONING")),
    # Table constraints and indexes; ADD CHECK is ADD CONSTRAINT ... CHECK.
    ("ALTER TABLE t ADD CONSTRAINT c CHECK (x > 0) NOT VALID", "postgres", ("ADD CONSTRAINT",)),
    ("ALTER TABLE t ADD CHECK (x > 0)", "postgres", ("ADD CONSTRAINT",)),
    ("ALTER TABLE t ADD CONSTRAINT u UNIQUE (x)", None, ("ADD CONSTRAINT",)),
    ("ALTER TABLE t ADD PRIMARY KEY (x)", None, ("ADD CONSTRAINT",)),
    ("ALTER TABLE t ADD INDEX i (x(10))", "mysql", ("ADD CONSTRAINT",)),
    ("ALTER TABLE t ADD FULLTEXT KEY f (x)", "mysql", ("ADD CONSTRAINT",)),
    ("ALTER TABLE t ADD CONSTRAINT f FOREIGN KEY (x) REFERENCES d (id)", None, ("ADD CONSTRAINT",)),
    ("ALTER TABLE t ADD FOREIGN KEY (x) REFERENCES d (id) ON DELETE CASCADE", None,
     ("ADD CONSTRAINT", "ON DELETE CASCADE")),
    ("ALTER TABLE t ADD CONSTRAINT u UNIQUE (x) USING INDEX TABLESPACE other", "postgres",
     ("ADD CONSTRAINT", "TABLESPACE")),
    # Drops; CASCADE also drops what depends on the column or constraint.
    ("ALTER TABLE t DROP COLUMN x", None, ("DROP COLUMN",)),
    ("ALTER TABLE t DROP x CASCADE", "postgres", ("DROP COLUMN", "CASCADE")),
    ("ALTER TABLE t DROP CONSTRAINT c", None, ("DROP CONSTRAINT",)),
    ("ALTER TABLE t DROP PRIMARY KEY", "mysql", ("DROP CONSTRAINT",)),
    ("ALTER TABLE t DROP INDEX i", "mysql", ("DROP CONSTRAINT",)),
    ("ALTER TABLE t DROP FOREIGN KEY f", "mysql", ("DROP CONSTRAINT",)),
    # Renames; a name of another schema or database is a move there.
    ("ALTER TABLE t RENAME COLUMN x TO y", None, ("RENAME COLUMN",)),
    ("ALTER TABLE t RENAME CONSTRAINT c TO d", "postgres", ("RENAME CONSTRAINT",)),
    ("ALTER TABLE t RENAME INDEX i TO j", "mysql", ("RENAME CONSTRAINT",)),
    ("ALTER TABLE t RENAME TO u", None, ("RENAME TO",)),
    ("ALTER TABLE t RENAME u", "mysql", ("RENAME TO",)),
    ("ALTER TABLE t RENAME TO mysql.u", "mysql", ("SET SCHEMA",)),
    ("ALTER TABLE t RENAME AS other.u", "mysql", ("SET SCHEMA",)),
    ("ALTER TABLE t SET SCHEMA other", "postgres", ("SET SCHEMA",)),
    # A column's default, NOT NULL, type, restatement, identity and storage.
    ("ALTER TABLE t ALTER COLUMN x SET DEFAULT 1", None, ("SET DEFAULT",)),
    ("ALTER TABLE t ALTER x DROP DEFAULT", None, ("SET DEFAULT",)),
    ("ALTER TABLE t ALTER COLUMN x SET NOT NULL", "postgres", ("SET NOT NULL",)),
    ("ALTER TABLE t ALTER COLUMN x TYPE text USING x::text", "postgres", ("ALTER COLUMN TYPE",)),
    ("ALTER TABLE t ALTER x SET DATA TYPE bigint", "postgres", ("ALTER COLUMN TYPE",)),
    ("ALTER TABLE t MODIFY x bigint NOT NULL", "mysql", ("MODIFY COLUMN",)),
    # A CHANGE that keeps the name is a MODIFY; one that renames it is a MODIFY and a RENAME COLUMN.
    ("ALTER TABLE t CHANGE x x bigint", "mysql", ("MODIFY COLUMN",)),
    ("ALTER TABLE t CHANGE COLUMN x `X` bigint", "mysql", ("MODIFY COLUMN",)),
    ("ALTER TABLE t CHANGE x y bigint", "mysql", ("RENAME COLUMN", "MODIFY COLUMN")),
    ("ALTER TABLE t MODIFY x int AUTO_INCREMENT", "mysql", ("IDENTITY", "MODIFY COLUMN")),
    ("ALTER TABLE t ALTER COLUMN x ADD GENERATED ALWAYS AS IDENTITY", "postgres", ("IDENTITY",)),
    ("ALTER TABLE t ALTER COLUMN x RESTART WITH 5", "postgres", ("IDENTITY",)),
    ("ALTER TABLE t ALTER COLUMN x DROP IDENTITY", "postgres", ("IDENTITY",)),
    ("ALTER TABLE t ALTER COLUMN x SET STATISTICS 100", "postgres", ("SET STATISTICS",)),
    ("ALTER TABLE t ALTER COLUMN x SET STORAGE PLAIN, ALTER COLUMN y SET COMPRESSION pglz", "postgres",
     ("SET STATISTICS",)),
    ("ALTER TABLE t ALTER COLUMN x DROP EXPRESSION", "postgres", ("SET STATISTICS",)),
    # The table's own settings, each a kind that only a caller of that kind may have.
    ("ALTER TABLE t SET UNLOGGED", "postgres", ("SET UNLOGGED",)),
    ("ALTER TABLE t SET LOGGED", "postgres", ("SET UNLOGGED",)),
    ("ALTER TABLE t ADD PERIOD FOR SYSTEM_TIME (s, e), DROP PERIOD FOR SYSTEM_TIME", "mysql",
     ("SYSTEM VERSIONING",)),
    ("ALTER TABLE t DROP SYSTEM VERSIONING", "mysql", ("DROP SYSTEM VERSIONING",)),
    ("ALTER TABLE t ENGINE = BLACKHOLE", "mysql", ("ENGINE",)),
    ("ALTER TABLE t SET ACCESS METHOD heap", "postgres", ("ENGINE",)),
    ("ALTER TABLE t CONNECTION = 'mysql://u@h/db/t'", "mysql", ("ENGINE",)),
    ("ALTER TABLE t PARTITION BY HASH (id) PARTITIONS 2", "mysql", ("PARTITION",)),
    ("ALTER TABLE t REMOVE PARTITIONING", "mysql", ("REMOVE PARTITIONING",)),
    ("ALTER TABLE t ADD PARTITION (PARTITION p1 VALUES LESS THAN (10))", "mysql", ("PARTITION",)),
    ("ALTER TABLE t ANALYZE PARTITION p0, p1", "mysql", ("PARTITION",)),
    # Operations that destroy or move rows, each a kind of its own.
    ("ALTER TABLE t TRUNCATE PARTITION p0, p1", "mysql", ("TRUNCATE PARTITION",)),
    ("ALTER TABLE t DROP PARTITION IF EXISTS p0, p1", "mysql", ("DROP PARTITION",)),
    ("ALTER TABLE t COALESCE PARTITION 2", "mysql", ("COALESCE PARTITION",)),
    ("ALTER TABLE t REORGANIZE PARTITION", "mysql", ("REORGANIZE PARTITION",)),
    ("ALTER TABLE t ATTACH PARTITION p FOR VALUES FROM (1) TO (10)", "postgres", ("PARTITION",)),
    ("ALTER TABLE t DETACH PARTITION p", "postgres", ("DETACH PARTITION",)),
    ("ALTER TABLE t SET TABLESPACE other", "postgres", ("TABLESPACE",)),
    ("ALTER TABLE t DISCARD TABLESPACE", "mysql", ("DISCARD TABLESPACE",)),
    ("ALTER TABLE t DATA DIRECTORY = '/tmp'", "mysql", ("TABLESPACE",)),
    ("ALTER TABLE t CONVERT TO CHARACTER SET latin1", "mysql", ("CONVERT TO CHARACTER SET",)),
    ("ALTER TABLE t DEFAULT CHARSET = latin1 COLLATE latin1_bin", "mysql", ("CHARACTER SET",)),
    ("ALTER TABLE t SET (fillfactor = 50)", "postgres", ("table options",)),
    ("ALTER TABLE t RESET (fillfactor)", "postgres", ("table options",)),
    ("ALTER TABLE t COMMENT = 'x' ROW_FORMAT = DYNAMIC", "mysql", ("table options",)),
    ("ALTER TABLE t AUTO_INCREMENT = 100", "mysql", ("table options",)),
    ("ALTER TABLE t OWNER TO someone", "postgres", ("OWNER TO",)),
    ("ALTER TABLE t ENABLE ROW LEVEL SECURITY", "postgres", ("ROW LEVEL SECURITY",)),
    ("ALTER TABLE t NO FORCE ROW LEVEL SECURITY", "postgres", ("ROW LEVEL SECURITY",)),
    ("ALTER TABLE t DISABLE TRIGGER ALL", "postgres", ("DISABLE TRIGGER",)),
    ("ALTER TABLE t ENABLE ALWAYS RULE r", "postgres", ("DISABLE TRIGGER",)),
    ("ALTER TABLE t INHERIT p", "postgres", ("INHERIT",)),
    ("ALTER TABLE t NOT OF", "postgres", ("INHERIT",)),
    ("ALTER TABLE t REPLICA IDENTITY FULL", "postgres", ("REPLICA IDENTITY",)),
    ("ALTER TABLE t CLUSTER ON i", "postgres", ("CLUSTER ON",)),
    ("ALTER TABLE t ORDER BY x", "mysql", ("CLUSTER ON",)),
    ("ALTER TABLE t VALIDATE CONSTRAINT c", "postgres", ("VALIDATE CONSTRAINT",)),
    ("ALTER TABLE t ALTER CONSTRAINT c DEFERRABLE", "postgres", ("VALIDATE CONSTRAINT",)),
    ("ALTER TABLE t DISABLE KEYS", "mysql", ("VALIDATE CONSTRAINT",)),
    ("ALTER TABLE t ALTER INDEX i NOT IGNORED", "mysql", ("VALIDATE CONSTRAINT",)),
    ("ALTER TABLE t ADD COLUMN x int, ALGORITHM = INSTANT, LOCK = NONE", "mysql", ("ADD COLUMN", "ALGORITHM")),
    ("ALTER TABLE t FORCE", "mysql", ("ALGORITHM",)),
    ("ALTER ONLINE TABLE t ADD COLUMN x int", "mysql", ("ADD COLUMN", "ALGORITHM")),
    ("ALTER TABLE t WAIT 5 ADD COLUMN x int", "mysql", ("ADD COLUMN", "ALGORITHM")),
    ("ALTER IGNORE TABLE t ADD UNIQUE (x)", "mysql", ("ADD CONSTRAINT", "IGNORE")),
    # Partition options follow the other subcommands without a comma, table options each other.
    ("ALTER TABLE t ADD COLUMN x int PARTITION BY KEY (id) PARTITIONS 2", "mysql", ("ADD COLUMN", "PARTITION")),
    ("ALTER TABLE t ADD COLUMN x int, ENGINE = InnoDB COMMENT 'x'", "mysql",
     ("ADD COLUMN", "ENGINE", "table options")),
    # Nothing: MariaDB runs an ALTER TABLE without subcommands as nothing at all.
    ("ALTER TABLE t", "mysql", ()),
    # ALTER VIEW and ALTER INDEX make the kinds of change ALTER TABLE makes with the same words; MariaDB's ALTER VIEW
    # ... AS redefines the view.
    ("ALTER VIEW v RENAME TO w", None, ("RENAME TO",)),
    ("ALTER VIEW IF EXISTS v ALTER COLUMN x SET DEFAULT 1", "postgres", ("SET DEFAULT",)),
    ("ALTER VIEW v SET (security_barrier = true)", "postgres", ("table options",)),
    ("ALTER VIEW v AS SELECT name FROM users", "mysql", ("AS SELECT",)),
    ("ALTER VIEW v (a, b) AS SELECT 1, 2", "mysql", ("AS SELECT",)),
    ("ALTER INDEX i RENAME TO j", "postgres", ("RENAME TO",)),
    ("ALTER INDEX IF EXISTS i SET TABLESPACE other", "postgres", ("TABLESPACE",)),
]


@pytest.mark.parametrize("sql, dialect, kinds", ALTER_KINDS)
def test_an_alter_tables_kinds_of_change_are_read_subcommand_by_subcommand(sql, dialect, kinds):
    found = alter_changes(sql, dialect)
    assert found is not None, refusal_reason(sql, dialect)
    order = [kind for kind, *_ in ALTER_KIND_NAMES]
    assert found[0] == tuple(sorted(kinds, key=order.index))
    # Every engine makes each of them.
    assert set(found[1].values()) == {found[0]}


# Each kind by the name the tests and docs give it, in the order the check has them.
ALTER_KIND_NAMES = [
    ("ADD COLUMN",), ("ADD CONSTRAINT",), ("ON DELETE CASCADE",), ("IDENTITY",), ("SYSTEM VERSIONING",),
    ("DROP COLUMN",), ("DROP CONSTRAINT",), ("CASCADE",), ("RENAME COLUMN",), ("RENAME CONSTRAINT",),
    ("RENAME TO",), ("SET SCHEMA",), ("SET DEFAULT",), ("SET NOT NULL",), ("ALTER COLUMN TYPE",),
    ("MODIFY COLUMN",), ("SET STATISTICS",), ("VALIDATE CONSTRAINT",), ("DISABLE TRIGGER",),
    ("ROW LEVEL SECURITY",), ("OWNER TO",), ("INHERIT",), ("REPLICA IDENTITY",), ("CLUSTER ON",),
    ("SET UNLOGGED",), ("ENGINE",), ("PARTITION",), ("TABLESPACE",), ("CHARACTER SET",), ("table options",),
    ("ALGORITHM",), ("IGNORE",), ("AS SELECT",), ("DISCARD TABLESPACE",), ("TRUNCATE PARTITION",),
    ("DROP PARTITION",), ("DETACH PARTITION",), ("COALESCE PARTITION",), ("REORGANIZE PARTITION",),
    ("REMOVE PARTITIONING",), ("DROP SYSTEM VERSIONING",), ("CONVERT TO CHARACTER SET",),
]


def test_every_kind_of_change_is_read_in_some_text():
    assert {kind for _, _, kinds in ALTER_KINDS for kind in kinds} == {kind for kind, in ALTER_KIND_NAMES}


@pytest.mark.parametrize(
    "sql, dialect, by_engine",
    [
        # MariaDB versions the table; SQLite (and PostgreSQL, where a type of that name exists) adds a column.
        ("ALTER TABLE t ADD SYSTEM VERSIONING", None,
         {"postgres": ("ADD COLUMN",), "mysql": ("SYSTEM VERSIONING",), "sqlite": ("ADD COLUMN",)}),
        # A sequence fills a serial column on PostgreSQL and MariaDB, whose SERIAL is also UNIQUE; SQLite knows no
        # such type.
        ("ALTER TABLE t ADD COLUMN x SERIAL", None,
         {"postgres": ("ADD COLUMN", "IDENTITY"), "mysql": ("ADD COLUMN", "ADD CONSTRAINT", "IDENTITY"),
          "sqlite": ("ADD COLUMN",)}),
        # PostgreSQL takes a quoted "serial" for the type too, as other engines do not.
        ('ALTER TABLE t ADD COLUMN x "serial"', None,
         {"postgres": ("ADD COLUMN", "IDENTITY"), "mysql": ("ADD COLUMN",), "sqlite": ("ADD COLUMN",)}),
        ('ALTER TABLE t ADD COLUMN x U&"bigserial" NOT NULL', "postgres",
         {"postgres": ("ADD COLUMN", "IDENTITY"), "mysql": ("ADD COLUMN",), "sqlite": ("ADD COLUMN",)}),
    ],
)
def test_a_form_two_engines_run_their_own_way_counts_engine_by_engine(sql, dialect, by_engine):
    assert alter_changes(sql, dialect)[1] == by_engine


@pytest.mark.parametrize(
    "sql, dialect, calls",
    [
        # A DEFAULT, a generated column and a CHECK call what they name, as the check reads them.
        ("ALTER TABLE t ADD COLUMN x int DEFAULT nextval('s')", "postgres", ("nextval",)),
        ("ALTER TABLE t ADD COLUMN x int DEFAULT NEXTVAL(s)", "mysql", ("nextval",)),
        ("ALTER TABLE t ADD COLUMN x int DEFAULT ((nextval /* c */ ('s')))", "postgres", ("nextval",)),
        ('ALTER TABLE t ADD COLUMN x int DEFAULT "nextval"(\'s\')', "postgres", ("nextval",)),
        ('ALTER TABLE t ADD COLUMN x int DEFAULT "NEXTVAL"(\'s\')', "postgres", ("NEXTVAL",)),
        ("ALTER TABLE t ADD COLUMN x int DEFAULT pg_catalog.nextval('s')", "postgres", ("pg_catalog.nextval",)),
        ("ALTER TABLE t ALTER COLUMN x SET DEFAULT set_config('search_path', 'pg_temp', false)", "postgres",
         ("set_config",)),
        ("ALTER TABLE t ADD COLUMN x int GENERATED ALWAYS AS (length(y)) STORED", "postgres", ("length",)),
        ("ALTER TABLE t ADD CONSTRAINT c CHECK (lower(y) <> '')", "postgres", ("lower",)),
        ("ALTER TABLE t ADD COLUMN x int[] DEFAULT ARRAY[nextval('s')]", "postgres", ("nextval",)),
        # Operators that no engine has built in for its own types may be a user's functions.
        ("ALTER TABLE t ADD COLUMN x bool DEFAULT 'a' ~ 'b'", "postgres", ("~",)),
        # OPERATOR(...) calls the operator it names, as its own.
        ("ALTER TABLE t ADD COLUMN x int DEFAULT 1 OPERATOR(pg_catalog.+) 2", "postgres",
         ("operator(pg_catalog.+)",)),
        # PostgreSQL calls a function named by a word it does not reserve wherever an operand stands, and reads a
        # field that a value does not have as a call: `(v).f` and `t.f` are f(v) and f(t).
        ("ALTER TABLE t ADD COLUMN x int DEFAULT hash(1)", "postgres", ("hash",)),
        ("ALTER TABLE t ADD COLUMN x int DEFAULT key(1) + set(2)", "postgres", ("key", "set")),
        ("ALTER TABLE t ADD CONSTRAINT c CHECK (filter(x) > 0 AND like(y, 'a'))", "postgres", ("filter", "like")),
        ("ALTER TABLE t ADD CONSTRAINT c PRIMARY KEY (x) INCLUDE (y)", "postgres", ()),
        ("ALTER TABLE t ADD CONSTRAINT c CHECK (y LIKE ('a%') AND y NOT ILIKE ('b%'))", "postgres", ()),
        ("ALTER TABLE t ADD COLUMN x int DEFAULT ('(a,b)'::d).f", "postgres", ("f",)),
        ("ALTER TABLE t ADD CONSTRAINT c CHECK (t.f > 0 AND (y).g[1].h <> '')", "postgres", ("f", "g", "h")),
        ('ALTER TABLE t ADD COLUMN x text DEFAULT \'a\'::pg_catalog.text COLLATE pg_catalog."C"', "postgres", ()),
        ("ALTER TABLE t ADD COLUMN x numeric DEFAULT 0.5 + 1.5e3", "postgres", ()),
        ("ALTER TABLE t PARTITION BY RANGE COLUMNS (x) (PARTITION p0 VALUES LESS THAN (10))", "mysql", ()),
        ("ALTER TABLE t ADD COLUMN x int DEFAULT -1 + 2 * 3 >=-1", "postgres", ()),
        # Casts, type modifiers, a clock's value and SQL's own syntax call nothing.
        ("ALTER TABLE t ADD COLUMN x numeric(10, 2) DEFAULT CAST('1' AS numeric(10, 2))", "postgres", ()),
        ("ALTER TABLE t ADD COLUMN x timestamptz DEFAULT CURRENT_TIMESTAMP(3)", "postgres", ()),
        ("ALTER TABLE t ADD COLUMN x varchar(10) DEFAULT '1'::varchar(10) REFERENCES d (id)", "postgres", ()),
        # A type change's USING calls what it calls, as any expression does.
        ("ALTER TABLE t ALTER COLUMN x TYPE int USING nullif(x, '')::int", "postgres", ("nullif",)),
    ],
)
def test_what_an_alter_tables_expressions_call_is_read(sql, dialect, calls):
    assert alter_changes(sql, dialect)[2] == calls


@pytest.mark.parametrize(
    "sql, dialect, fragment",
    [
        ("ALTER TABLE ALL IN TABLESPACE a SET TABLESPACE b", "postgres", "`ALL"),
        ("ALTER TABLE t ADD PERIOD FOR p (a, b)", "mysql", "`PERIOD FOR p (a, b)`"),
        ("ALTER TABLE t ALTER COLUMN x SET INVISIBLE", "mysql", "`SET INVISIBLE`"),
        ("ALTER TABLE t ADD COLUMN x int, FOO", None, "`FOO`"),
        ("ALTER TABLE t ADD COLUMN x int NOT NULL BAR", None, "`BAR`"),
        ("ALTER TABLE t ENGINE = InnoDB ALGORITHM = COPY", "mysql", "`ALGORITHM = COPY`"),
        ("ALTER TABLE Order Line ADD x INT", None, "`Line ADD x INT`"),
    ],
)
def test_a_part_of_an_alter_table_no_reading_reads_is_refused_naming_it(sql, dialect, fragment):
    assert check_statement(sql, dialect)[0] == OTHER
    reason = refusal_reason(sql, dialect)
    assert reason.startswith(fragment) and "a part of ALTER TABLE the check does not read" in reason, reason


@pytest.mark.parametrize(
    "sql, dialect, reason",
    [
        # PostgreSQL nests block comments: to it the rest is a comment, to the others a second subcommand.
        ("ALTER TABLE chunks ADD COLUMN x int /* /* */ , SET UNLOGGED -- */", "postgres",
         "PostgreSQL nests block comments: it ends a comment only at the `*/` of every `/*` in it, so that to "
         "PostgreSQL with standard_conforming_strings on the ALTER TABLE statement makes other kinds of change than "
         "to MySQL/MariaDB"),
        # sqlglot's MySQL grammar reads a table's new name where the engines read a column's.
        ("ALTER TABLE chunks RENAME content TO body", "postgres",
         "sqlglot's mysql grammar reads an ALTER TABLE statement that renames the table, which no engine's reading "
         "of its words does"),
    ],
)
def test_an_alter_table_read_otherwise_by_some_reading_or_grammar_is_refused(sql, dialect, reason):
    assert check_statement(sql, dialect)[0] == AMBIGUOUS
    assert reason in refusal_reason(sql, dialect)


@pytest.mark.parametrize(
    "sql, dialects",
    [
        # Another engine's quotes of a name stand in code where PostgreSQL (backquotes) or MySQL (brackets) wants a
        # name: that engine rejects the text, and the others read it.
        ("ALTER TABLE `Order Line` ADD COLUMN `Ship Via` TEXT", [None, "mysql", "sqlite"]),
        ("ALTER TABLE [Order Line] ADD COLUMN [Ship Via] TEXT", [None, "sqlite"]),
    ],
)
def test_an_alter_table_quoted_as_some_engines_quote_is_read_by_them(sql, dialects):
    for dialect in dialects:
        assert alter_changes(sql, dialect)[0] == ("ADD COLUMN",), dialect


# Schema changes no grammar reads, as a model writes them first (a name with a space or a hyphen left unquoted):
# (the text, its type and the kinds of an ALTER TABLE among them, as every engine's reading reads them).
UNREAD_SCHEMA_CHANGES = [
    ("ALTER TABLE Patients ADD COLUMN Insurance-No TEXT", "ALTER TABLE statement", ("ADD COLUMN",)),
    ("ALTER TABLE Students CHANGE GPA Grade Point Average DECIMAL(3,2)", "ALTER TABLE statement with MODIFY COLUMN",
     ("RENAME COLUMN", "MODIFY COLUMN")),
    ("ALTER TABLE patients RENAME COLUMN Full Name TO patient_name", "ALTER TABLE statement", ("RENAME COLUMN",)),
    ("ALTER TABLE courses DROP COLUMN Credit Hours", "ALTER TABLE statement with DROP COLUMN", ("DROP COLUMN",)),
    ("ALTER TABLE appointments ALTER COLUMN Doctor Name SET DEFAULT 'unassigned'", "ALTER TABLE statement",
     ("SET DEFAULT",)),
    ("ALTER TABLE Staff MODIFY Phone-No VARCHAR(20) NOT NULL", "ALTER TABLE statement with MODIFY COLUMN",
     ("MODIFY COLUMN",)),
    ("CREATE VIEW Active Patients AS SELECT id, Full Name FROM patients", "CREATE VIEW statement", None),
    ("CREATE OR REPLACE VIEW Active Patients AS SELECT 1", "CREATE OR REPLACE VIEW statement", None),
    ("CREATE TABLE Lab Results (Result ID INT, Test Name TEXT)", "CREATE TABLE statement", None),
    ("CREATE UNIQUE INDEX idx ON Lab Orders (PatientID)", "CREATE INDEX statement", None),
    ("DROP TABLE Old Records", "DROP TABLE statement", None),
    ("DROP VIEW IF EXISTS Patient Summary CASCADE", "DROP VIEW CASCADE statement", None),
]


@pytest.mark.parametrize("sql, statement_type, kinds", UNREAD_SCHEMA_CHANGES)
def test_a_schema_change_no_grammar_reads_is_typed_by_the_engines_readings(sql, statement_type, kinds):
    heads, kind, found_type, changes = engine_heads(sql)
    assert (heads, kind, found_type) == ((sql.split()[0],), DDL, statement_type)
    assert (changes[0] if changes else None) == kinds
    for dialect in [None, "postgres", "mysql", "sqlite"]:
        assert check_statement(sql, dialect)[::2] == (DDL, statement_type), dialect


@pytest.mark.parametrize(
    "sql",
    [
        "ALTER TABLE Order Line ADD x INT",  # a table's name is one name to every engine
        "ALTER TABLE t ADD COLUMN x int, SET FOO",
        "DROP TABLE cascade x",  # CASCADE before the last word is a name
        "CREATE FUNCTION f() RETURNS int AS 'SELECT 1'",  # words alone tell nothing of what it does
    ],
)
def test_a_schema_change_whose_words_tell_no_type_is_not_typed_by_them(sql):
    assert engine_heads(sql)[1:3] == (INVALID, None)
