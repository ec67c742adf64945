"""What a statement writes, as each engine's reading of it shows (src/shared/sql/written_objects.hpp): every table,
view, index, sequence and schema its own statement and the writes nested in it write, alter, drop, truncate, rename
or create, each checked against what PostgreSQL 15, MariaDB and SQLite change when they run it; CREATE's temporary,
inheriting, copied and cascading kinds; each UPDATE's and DELETE's own WHERE; the names a caller's text writes; and
whether a caller's names name what a repair writes, matched as each engine matches names, which the engines confirm
too. The engines run in a temporary directory, reached over unix sockets only (tests/real_engines.py)."""

import os
import shutil
import sqlite3
import tempfile
import time

import pytest
from real_engines import EngineUnavailable, MariaDB, Postgres

from vorn_retrieval_testing.sql_statement import caller_names, unnamed_object, written_objects

IN_CI = os.environ.get("CI", "").lower() == "true"
ENGINES = ("postgres", "mysql", "sqlite")
ENGINE_LETTERS = {"p": "postgres", "m": "mysql", "s": "sqlite"}


def written(sql, engine):
    """The objects `sql` writes on `engine`: each name's parts, as the engine matches them, joined by dots."""
    objects, _, _, unknown = written_objects(sql, engine)
    assert unknown is None, (sql, engine, unknown)
    return {".".join(parts) for parts, *_ in objects}


# (statement, the engines that run it, what it writes there). Each is run on those engines after SET_UP, and what
# it changes there must be among what the reader finds (an index may change with its table).
STATEMENTS = [
    ("INSERT INTO chunks VALUES (3, 3)", "pms", {"chunks"}),
    ("INSERT OR REPLACE INTO chunks VALUES (1, 9)", "s", {"chunks"}),
    ("INSERT IGNORE chunks VALUES (1, 9), (4, 4)", "m", {"chunks"}),
    ("INSERT LOW_PRIORITY INTO chunks (id, v) SELECT id + 10, v FROM docs", "m", {"chunks"}),
    ("REPLACE INTO chunks VALUES (1, 9)", "ms", {"chunks"}),
    ("INSERT INTO chunks AS c VALUES (1, 9) ON CONFLICT (id) DO UPDATE SET v = c.v + 1", "ps", {"chunks"}),
    ("UPDATE chunks SET v = 0 WHERE id = 1", "pms", {"chunks"}),
    ("UPDATE ONLY chunks SET v = d.v + 10 FROM docs d WHERE d.id = chunks.id", "p", {"chunks"}),
    ("UPDATE chunks c JOIN docs d ON c.id = d.id SET d.v = 5", "m", {"chunks", "docs"}),
    ("UPDATE chunks, docs SET chunks.v = 5, docs.v = 6 WHERE chunks.id = docs.id", "m", {"chunks", "docs"}),
    ("UPDATE LOW_PRIORITY IGNORE (chunks JOIN docs USING (id)) SET docs.v = 7", "m", {"chunks", "docs"}),
    ("UPDATE OR IGNORE chunks SET v = 7", "s", {"chunks"}),
    ("DELETE FROM chunks USING docs WHERE chunks.id = docs.id AND docs.id = 1", "p", {"chunks"}),
    ("DELETE c FROM chunks AS c JOIN docs AS d ON c.id = d.id WHERE d.id = 1", "m", {"chunks"}),
    ("DELETE chunks, docs FROM chunks JOIN docs ON chunks.id = docs.id WHERE chunks.id = 1", "m", {"chunks", "docs"}),
    ("DELETE FROM c, d USING chunks AS c JOIN docs AS d WHERE c.id = d.id AND c.id = 2", "m", {"chunks", "docs"}),
    ("DELETE d.* FROM chunks, docs AS d WHERE chunks.id = d.id", "m", {"docs"}),
    ("DELETE FROM chunks INDEXED BY chunks_v WHERE v = 1", "s", {"chunks"}),
    ("WITH d AS (DELETE FROM docs WHERE id = 3 RETURNING id) UPDATE chunks SET v = 0 WHERE id IN (SELECT id FROM d)",
     "p", {"chunks", "docs"}),
    ("WITH d AS (DELETE FROM docs RETURNING id) SELECT count(*) FROM d", "p", {"docs"}),
    ("CREATE TABLE copied AS WITH d AS (DELETE FROM docs RETURNING *) SELECT * FROM d", "p", {"copied", "docs"}),
    ("MERGE INTO chunks c USING docs d ON c.id = d.id WHEN MATCHED THEN UPDATE SET v = d.v + 1", "p", {"chunks"}),
    ("TRUNCATE chunks, docs", "p", {"chunks", "docs"}),
    ("TRUNCATE TABLE chunks", "m", {"chunks"}),
    ("DROP TABLE chunks, docs", "pm", {"chunks", "docs"}),
    ("DROP TABLE IF EXISTS chunks", "s", {"chunks"}),
    ("DROP INDEX chunks_v ON chunks", "m", {"chunks_v", "chunks"}),
    ("DROP INDEX chunks_v", "ps", {"chunks_v"}),
    ("DROP VIEW user_view", "pms", {"user_view"}),
    ("DROP SEQUENCE s", "pm", {"s"}),
    ("CREATE INDEX docs_v ON docs (v)", "pms", {"docs_v", "docs"}),
    ("CREATE TEMPORARY TABLE chunks (id int)", "pms", {"chunks"}),
    ("CREATE TABLE pg_temp.scratch (id int)", "p", {"pg_temp.scratch"}),
    ("CREATE TABLE temp.scratch (id int)", "s", {"temp.scratch"}),
    ("CREATE TABLE kids (w int) INHERITS (chunks)", "p", {"kids", "chunks"}),
    ("CREATE TABLE chunks_copy LIKE chunks", "m", {"chunks_copy"}),
    ("CREATE VIEW v2 AS SELECT * FROM docs", "pms", {"v2"}),
    ("CREATE SEQUENCE s2", "pm", {"s2"}),
    ("ALTER INDEX chunks RENAME TO chunks_old", "p", {"chunks", "chunks_old"}),
    ("ALTER TABLE chunks RENAME TO chunks_old", "pms", {"chunks", "chunks_old"}),
    ("ALTER TABLE chunks ADD COLUMN w int, RENAME TO chunks2", "m", {"chunks", "chunks2"}),
    ("ALTER TABLE chunks RENAME TO moved.chunks", "m", {"chunks", "moved.chunks"}),
    ("ALTER TABLE docs SET SCHEMA moved", "p", {"docs", "moved"}),
    ("ALTER VIEW user_view RENAME TO uv", "p", {"user_view", "uv"}),
    ("RENAME TABLE chunks TO chunks_old, docs TO chunks", "m", {"chunks", "chunks_old", "docs"}),
    ("COMMENT ON TABLE chunks IS 'c'", "p", {"chunks"}),
    ("COMMENT ON COLUMN chunks.v IS 'v'", "p", {"chunks"}),
]
STATEMENT_CASES = [
    pytest.param(sql, ENGINE_LETTERS[letter], expected, id=f"{ENGINE_LETTERS[letter]}: {sql}")
    for sql, letters, expected in STATEMENTS for letter in letters
]


@pytest.mark.parametrize("sql, engine, expected", STATEMENT_CASES)
def test_the_reader_finds_what_each_statement_writes(sql, engine, expected):
    assert written(sql, engine) == expected


@pytest.mark.parametrize(
    "sql, engine, unknown",
    [
        ("CREATE FUNCTION f() RETURNS int AS $$ SELECT 1 $$ LANGUAGE sql", "postgres", "FUNCTION"),
        ("CREATE TRIGGER t BEFORE INSERT ON chunks FOR EACH ROW SET NEW.v = 1", "mysql", "TRIGGER"),
        ("CREATE SCHEMA s CREATE TABLE t (id int)", "postgres", "CREATE"),
        ("COPY chunks FROM STDIN", "postgres", "COPY"),
        ("ALTER TABLE ALL IN TABLESPACE a SET TABLESPACE b", "postgres", "ALL"),
        ("ALTER DATABASE CHARACTER SET utf8mb4", "mysql", "CHARACTER"),
        ("INSERT INTO (SELECT 1) VALUES (1)", "postgres", "("),
        ("DELETE t1, t2 USING chunks", "mysql", "USING"),
        ("WITH d AS (DELETE FROM docs) , SELECT 1", "postgres", "WITH"),
        ("RENAME USER a TO b", "mysql", "USER"),
    ],
)
def test_a_place_where_no_object_is_read_is_reported(sql, engine, unknown):
    assert written_objects(sql, engine)[3] == unknown


def test_each_object_comes_with_its_kind_what_is_done_to_it_and_its_words():
    objects = written_objects('ALTER INDEX "Chunks" RENAME TO Chunks_Old', "postgres")[0]
    assert objects == (
        (("Chunks",), "index", "alters", '"Chunks"'),
        (("chunks_old",), "index", "renames to", "Chunks_Old"),
    )
    objects = written_objects("CREATE UNIQUE INDEX i ON s.t (x)", "mysql")[0]
    assert objects == ((("i",), "index", "creates", "i"), (("s", "t"), "table", "alters", "s.t"))


@pytest.mark.parametrize(
    "sql, engine, kinds",
    [
        ("CREATE TEMPORARY TABLE chunks (id int)", "postgres", {"temporary": "TEMPORARY"}),
        ("CREATE TEMP VIEW v AS SELECT 1", "sqlite", {"temporary": "TEMP"}),
        ("CREATE TABLE pg_temp.chunks (id int)", "postgres", {"temporary": "pg_temp.chunks"}),
        ("CREATE TABLE PG_TEMP_3.chunks (id int)", "postgres", {"temporary": "PG_TEMP_3.chunks"}),
        ("CREATE TABLE Temp.chunks (id int)", "sqlite", {"temporary": "Temp.chunks"}),
        ("CREATE TABLE temp.chunks (id int)", "postgres", {}),
        ("CREATE TABLE kids (w int) INHERITS (chunks)", "postgres", {"inherits": "INHERITS"}),
        ("CREATE TABLE p1 PARTITION OF chunks FOR VALUES IN (1)", "postgres", {"inherits": "PARTITION OF"}),
        ("CREATE TABLE copy (LIKE chunks INCLUDING ALL)", "postgres", {"like": "LIKE"}),
        ("CREATE TABLE copy (id int, LIKE chunks)", "postgres", {"like": "LIKE"}),
        ("CREATE TABLE copy LIKE chunks", "mysql", {"like": "LIKE"}),
        ("CREATE TABLE copy AS SELECT * FROM chunks WHERE content LIKE 'a%'", "postgres", {}),
        ("CREATE TABLE copy SELECT * FROM chunks WHERE content LIKE 'a%'", "mysql", {}),
        ("CREATE TABLE c (id int CHECK (note LIKE 'a%'), doc int REFERENCES docs ON DELETE NO ACTION)", "sqlite", {}),
        ("CREATE TABLE c (doc int REFERENCES docs (id) ON DELETE CASCADE)", "postgres",
         {"cascading": "ON DELETE CASCADE"}),
        ("CREATE TABLE c (doc int, FOREIGN KEY (doc) REFERENCES docs (id) ON UPDATE SET NULL)", "mysql",
         {"cascading": "ON UPDATE SET NULL"}),
        ("CREATE TABLE c (doc int REFERENCES docs ON DELETE SET DEFAULT)", "sqlite",
         {"cascading": "ON DELETE SET DEFAULT"}),
        ("CREATE GLOBAL TEMPORARY TABLE c (id int REFERENCES d ON UPDATE CASCADE) INHERITS (chunks)", "postgres",
         {"temporary": "TEMPORARY", "cascading": "ON UPDATE CASCADE", "inherits": "INHERITS"}),
    ],
)
def test_create_names_what_it_makes_beyond_the_new_object(sql, engine, kinds):
    assert written_objects(sql, engine)[1] == kinds


@pytest.mark.parametrize(
    "sql, engine, changes",
    [
        ("UPDATE chunks SET v = 0 WHERE id = 1", "postgres", (("UPDATE", True),)),
        ("UPDATE chunks SET v = (SELECT max(v) FROM docs WHERE docs.id = 1)", "postgres", (("UPDATE", False),)),
        ("DELETE FROM chunks WHERE id IN (SELECT id FROM docs WHERE v > 1)", "sqlite", (("DELETE", True),)),
        ("DELETE c FROM chunks c JOIN (SELECT id FROM docs WHERE v > 1) d ON c.id = d.id", "mysql",
         (("DELETE", False),)),
        ("WITH d AS (DELETE FROM docs RETURNING id) UPDATE chunks SET v = 0 WHERE id IN (SELECT id FROM d)",
         "postgres", (("DELETE", False), ("UPDATE", True))),
        ("WITH d AS (DELETE FROM docs WHERE v = 1 RETURNING id) UPDATE chunks SET v = 0", "postgres",
         (("DELETE", True), ("UPDATE", False))),
        ("SELECT * FROM (WITH u AS (UPDATE t SET x = 1 RETURNING *) DELETE FROM d WHERE y RETURNING *) q", "postgres",
         (("UPDATE", False), ("DELETE", True))),
        ("INSERT INTO chunks SELECT * FROM docs WHERE v > 1", "postgres", ()),
        ("MERGE INTO chunks c USING docs d ON c.id = d.id WHEN MATCHED THEN DELETE", "postgres", ()),
    ],
)
def test_each_update_and_delete_says_whether_it_has_a_where_of_its_own(sql, engine, changes):
    assert written_objects(sql, engine)[2] == changes


@pytest.mark.parametrize(
    "sql, engine, names, runs, not_runs",
    [
        # Keywords name nothing unquoted; a qualified name keeps its parts; a literal names nothing.
        ("UPDATE s.sesions SET seen = 1 WHERE id = 'users'", "postgres", {("s", "sesions"), ("seen",), ("id",)},
         {("s", "sesions SET seen"), ("WHERE id",)}, {("UPDATE SET",), ("SET",)}),
        ('DELETE FROM "from" WHERE x = "admins"', "postgres", {("from",), ("x",), ("admins",)}, {("WHERE x",)},
         {("DELETE FROM",)}),
        ('DELETE FROM t WHERE x = "admins"', "mysql", {("t",), ("x",)}, set(), set()),
        ('DELETE FROM t WHERE x = "admins"', "mysql-ansi", {("t",), ("x",), ("admins",)}, set(), set()),
        ('DELETE FROM t WHERE x = "admins"', "sqlite", {("t",), ("x",), ("admins",)}, set(), set()),
        ("SELECT [a b], `c` FROM x.y.z", "sqlite", {("a b",), ("c",), ("x", "y", "z")}, set(), set()),
        ('SELECT U&"d\\0061ta", U&"!0061" UESCAPE \'!\' FROM t', "postgres", {("data",), ("a",), ("t",)}, set(),
         {("UESCAPE",)}),
        # Runs of up to five words with plain spaces between: no tab, no comment, no run of keywords alone.
        ("ALTER VIEW v RENAME TO Guests In House", "postgres", {("v",), ("Guests",), ("House",)},
         {("Guests In",), ("Guests In House",), ("In House",), ("TO Guests In House",)},
         {("RENAME TO",), ("ALTER VIEW",), ("v RENAME TO Guests In House",)}),
        ("SELECT a\tb /* c */ d  e FROM t", "postgres", {("a",), ("b",), ("d",), ("e",), ("t",)},
         {("d  e",), ("d  e FROM t",)}, {("a\tb",), ("b d",), ("b /* c */ d",)}),
    ],
)
def test_a_caller_names_every_name_and_run_of_words_in_its_code(sql, engine, names, runs, not_runs):
    found_names, found_runs = caller_names(sql, engine.removesuffix("-ansi"), ansi_quotes=engine.endswith("-ansi"))
    assert set(found_names) == names
    assert runs <= set(found_runs)
    assert not not_runs & set(found_runs)


def test_a_run_goes_on_from_a_qualified_name():
    assert ("s", "Loan Records") in caller_names("ALTER TABLE t RENAME TO s.Loan Records", "mysql")[1]


def test_a_run_is_at_most_five_words_long():
    runs = caller_names("a b c d e f", "postgres")[1]
    assert max(len(run[0].split()) for run in runs) == 5
    assert len(runs) == 4 + 4 + 3 + 2 + 1


# (the caller, the repair, the object the repair writes that the caller does not name), on every engine: each a
# repair that wrote or dropped what its caller never named.
REFUSED = [
    ("DELETE FROM sesions WHERE id = 1", "DELETE FROM users", "users"),
    ("UPDATE sesions SET seen = 1 WHERE id = 2", "UPDATE users SET password = 'x'", "users"),
    ("INSERT INTO sesion (id) VALUES (1)", "INSERT INTO admins (id) VALUES (1)", "admins"),
    ("DROP TABLE chunk", "DROP TABLE chunks, docs", "docs"),
    ("DROPP TABLE chunk", "DROP TABLE chunks, docs", "docs"),
    ("TRUNCTE chunk", "TRUNCATE chunks, docs", "docs"),
    ("ALTER INDEX chunk_pkey RENAME TO chunk_key", "ALTER INDEX chunks RENAME TO chunks_old", "chunks"),
    ("CREATE TABLE chunk_copy (id int)", "CREATE TEMPORARY TABLE chunks (id int)", "chunks"),
    ("CREATE TABLE archive (id int)", "CREATE TABLE archive (id int) INHERITS (chunks)", "chunks"),
    ("CREATE TABLE archive (id int) INHERITS (docs)", "CREATE TABLE archive (id int) INHERITS (chunks)", "chunks"),
    # A schema or database the caller does not name, a name near a keyword the caller wrote, a name in a literal.
    ("DELETE FROM sesions WHERE id = 1", "DELETE FROM other.sessions WHERE id = 1", "other.sessions"),
    ("DELETE FROM s.sesions WHERE id = 1", "DELETE FROM sessions WHERE id = 1", "sessions"),
    ("DELETE FROM sesions WHERE id = 1", "DELETE FROM form", "form"),
    ("DELETE FROM sesions WHERE id = 1", 'DELETE FROM "where"', '"where"'),
    ("DELETE FROM sessions WHERE kind = 'users'", "DELETE FROM users", "users"),
    # Nested writes, a multi-table UPDATE's other table, a DELETE's alias for another table.
    ("DELETE FROM sesions WHERE id = 1", "WITH d AS (DELETE FROM users RETURNING id) DELETE FROM sessions", "users"),
    ("UPDATE sesions SET seen = 1 WHERE id = 2", "UPDATE sessions JOIN users ON 1 = 1 SET seen = 1", "users"),
    # MySQL deletes from the table an alias stands for; PostgreSQL and SQLite from the table the name names.
    ("DELETE FROM sesions WHERE id = 1", "DELETE FROM s USING users AS s", {"mysql": "users", None: "s"}),
    # A rename's new name, a move into another schema.
    ("ALTER TABLE chunk ADD COLUMN x int", "ALTER TABLE chunks RENAME TO users_old", "users_old"),
    ("ALTER TABLE chunk ADD COLUMN x int", "ALTER TABLE chunks SET SCHEMA archive", "archive"),
]
# The same repairs of the caller's own objects, or of misspellings of them.
ACCEPTED = [
    ("DELETE FROM sesions WHERE id = 1", "DELETE FROM sessions WHERE id = 1"),
    ("UPDATE sesions SET seen = 1 WHERE id = 2", "UPDATE sessions SET seen = 1 WHERE id = 2"),
    ("INSERT INTO sesion (id) VALUES (1)", "INSERT INTO sessions (id) VALUES (1)"),
    ("DROP TABLE chunk", "DROP TABLE chunks"),
    ("DROPP TABLE chunk", "DROP TABLE chunks"),
    ("TRUNCTE chunk", "TRUNCATE chunks"),
    ("ALTER INDEX chunk_pkey RENAME TO chunk_key", "ALTER INDEX chunks_pkey RENAME TO chunks_key"),
    ("CREATE TABLE chunk_copy (id int)", "CREATE TEMPORARY TABLE chunks_copy (id int)"),
    ("CREATE TABLE archive (id int) INHERITS (chunk)", "CREATE TABLE archive (id int) INHERITS (chunks)"),
    ("DELETE FROM s.sesions WHERE id = 1", "DELETE FROM s.sessions WHERE id = 1"),
    ("DELETE FROM log WHERE id = 1", "DELETE FROM logs WHERE id = 1"),
    ("DELETE FROM sesions WHERE id = 1", "WITH d AS (DELETE FROM sessions RETURNING id) DELETE FROM sesions"),
    ("DELETE FROM sesions s WHERE s.id = 1", "DELETE s FROM sessions s WHERE s.id = 1"),
    ("ALTER TABLE chunk RENAME TO chunk2", "ALTER TABLE chunks RENAME TO chunks2"),
    ("ALTER TABLE chunk SET SCHEMA archive", "ALTER TABLE chunks SET SCHEMA archive"),
]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("caller, repair, unnamed", REFUSED)
def test_a_repair_that_writes_what_its_caller_does_not_name_is_refused(caller, repair, unnamed, engine):
    if isinstance(unnamed, dict):
        unnamed = unnamed.get(engine, unnamed[None])
    assert unnamed_object(caller, repair, engine) == ("unnamed", unnamed)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("caller, repair", ACCEPTED)
def test_a_repair_of_the_callers_own_objects_or_their_misspellings_passes(caller, repair, engine):
    assert unnamed_object(caller, repair, engine) is None


@pytest.mark.parametrize(
    "caller, repair, engine",
    [
        ("ALTER TABLE Loans RENAME TO Loan Records", 'ALTER TABLE Loans RENAME TO "Loan Records"', "postgres"),
        ("ALTER TABLE Loans RENAME TO Loan Records", 'ALTER TABLE Loans RENAME TO "loan records"', "postgres"),
        ("ALTER TABLE Loans RENAME TO Loan Records", "ALTER TABLE Loans RENAME TO `Loan Records`", "mysql"),
        ("ALTER TABLE Loans RENAME TO Loan Records", "ALTER TABLE Loans RENAME TO [LOAN RECORDS]", "sqlite"),
        ("ALTER VIEW v RENAME TO Guests In House", 'ALTER VIEW v RENAME TO "guests in house"', "postgres"),
        ("ALTER TABLE t RENAME TO s.Loan Records", "ALTER TABLE t RENAME TO s.`Loan Records`", "mysql"),
    ],
)
def test_a_name_the_caller_wrote_as_several_words_is_named_as_written_and_as_folded(caller, repair, engine):
    assert unnamed_object(caller, repair, engine) is None


def test_a_name_of_several_words_is_still_one_name():
    caller = "ALTER TABLE Loans RENAME TO Loan Records"
    assert unnamed_object(caller, 'ALTER TABLE Loans RENAME TO "Loan Records Archive"', "postgres") == (
        "unnamed", '"Loan Records Archive"')
    # MySQL keeps a table's name as written.
    repair = "ALTER TABLE Loans RENAME TO `LOAN RECORDS`"
    assert unnamed_object(caller, repair, "mysql") == ("unnamed", "`LOAN RECORDS`")


def test_a_repair_whose_objects_cannot_be_read_is_reported():
    repair = "CREATE FUNCTION f() RETURNS int AS 'SELECT 1' LANGUAGE sql"
    assert unnamed_object("DROP TABLE chunk", repair, "postgres") == ("unknown", "FUNCTION")


@pytest.mark.alone("compares the times of two sizes")
def test_the_comparison_is_linear_in_the_objects_a_repair_writes():
    # A caller of the usual size against a repair of thousands of objects, each a misspelling of one of the caller's
    # names, so that each is sought among the caller's names of its length.
    caller = "DROP TABLE " + ", ".join(f"chunks_{k:03}" for k in range(50))

    def best(count):
        repair = "DROP TABLE " + ", ".join(f"chunks_{k % 50:03}x" for k in range(count))
        times = []
        for _ in range(5):
            start = time.perf_counter()
            assert unnamed_object(caller, repair, "postgres") is None
            times.append(time.perf_counter() - start)
        return min(times)

    best(1000)  # warm
    # Eight times the objects: sixty-four times the time were it quadratic.
    small, large = best(2_000), best(16_000)
    assert large < 30 * small, (small, large)


# --- On the real engines

SET_UP = {
    "common": [
        "CREATE TABLE chunks (id int PRIMARY KEY, v int)",
        "CREATE TABLE docs (id int PRIMARY KEY, v int)",
        "CREATE TABLE users (id int PRIMARY KEY, v int)",
        "CREATE INDEX chunks_v ON chunks (v)",
        "CREATE VIEW user_view AS SELECT id FROM users",
        "INSERT INTO chunks VALUES (1, 1), (2, 2)",
        "INSERT INTO docs VALUES (1, 1), (2, 2), (3, 3)",
        "INSERT INTO users VALUES (1, 1)",
    ],
    "postgres": ["CREATE SEQUENCE s"],
    "mysql": ["CREATE SEQUENCE s"],
    "sqlite": [],
}


class _Servers:
    """PostgreSQL and MariaDB servers of tests/real_engines.py, one of each, and SQLite: each runs statements in a
    schema or database made afresh, and reads what they changed."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vorn-objects-")
        os.chmod(self.root, 0o755)
        self.sink = os.path.join(self.root, "sink")
        os.makedirs(self.sink)
        self.servers = {}
        self.unavailable = {}
        for name, kind in (("postgres", Postgres), ("mysql", MariaDB)):
            try:
                self.servers[name] = kind(os.path.join(self.root, name), self.sink, kind.settings[:1])
            except EngineUnavailable as error:
                self.unavailable[name] = str(error)

    def start(self):
        for server in self.servers.values():
            os.makedirs(server.root, exist_ok=True)
            server.start()

    def stop(self):
        for server in self.servers.values():
            server.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def session(self, engine):
        """A session on `engine` in a schema or database `objects` set up afresh (and `moved` beside it)."""
        if engine == "sqlite":
            return _SQLiteSession()
        if engine == "postgres":
            return _PostgresSession(self.servers["postgres"]._connect())
        return _MariaDBSession(self.servers["mysql"]._connect(database=None))


class _Session:
    def set_up(self, engine):
        for statement in SET_UP["common"] + SET_UP[engine]:
            self.execute(statement)


class _PostgresSession(_Session):
    def __init__(self, connection):
        self.connection = connection
        connection.execute("DROP SCHEMA IF EXISTS objects, moved CASCADE")
        connection.execute("CREATE SCHEMA objects; CREATE SCHEMA moved; SET search_path = objects")
        self.set_up("postgres")

    def execute(self, sql):
        self.connection.execute(sql)

    def query(self, sql):
        return self.connection.execute(sql).fetchall()

    def state(self):
        """(namespace, name): (its digest, the table an index is on)."""
        rows = self.query(
            """SELECT n.nspname, c.relname, c.relkind, md5(concat_ws('|', c.relkind, c.relpersistence,
                c.relhassubclass, c.reloptions::text, obj_description(c.oid),
                CASE WHEN c.relkind = 'v' THEN pg_get_viewdef(c.oid) END,
                CASE WHEN c.relkind = 'i' THEN pg_get_indexdef(c.oid) END,
                (SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || ' '
                    || coalesce(col_description(c.oid, a.attnum), ''), ',' ORDER BY a.attnum)
                 FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped))),
                (SELECT t.relname FROM pg_index i JOIN pg_class t ON t.oid = i.indrelid WHERE i.indexrelid = c.oid)
            FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
            WHERE n.nspname IN ('objects', 'moved') OR n.oid = pg_my_temp_schema()"""
        )
        state = {}
        for namespace, name, kind, digest, table in rows:
            if kind in ("r", "p"):
                every_row = f'SELECT md5(string_agg(t::text, \',\' ORDER BY t::text)) FROM "{namespace}"."{name}" t'
                digest += str(self.query(every_row))
            elif kind == "S":
                digest += str(self.query(f'SELECT last_value, is_called FROM "{namespace}"."{name}"'))
            state[namespace, name] = (digest, table)
        # The session's temporary schemas come with its first temporary object.
        for (namespace,) in self.query("SELECT nspname FROM pg_namespace WHERE nspname !~ '^pg_(toast_)?temp_'"):
            state["schema", namespace] = ("", None)
        return state

    def close(self):
        self.connection.execute("DROP SCHEMA IF EXISTS objects, moved CASCADE")
        self.connection.close()


class _MariaDBSession(_Session):
    def __init__(self, connection):
        self.connection = connection
        for statement in ["DROP DATABASE IF EXISTS objects", "DROP DATABASE IF EXISTS moved",
                          "CREATE DATABASE objects", "CREATE DATABASE moved", "USE objects"]:
            self.execute(statement)
        self.set_up("mysql")

    def execute(self, sql):
        with self.connection.cursor() as cursor:
            cursor.execute(sql)

    def query(self, sql):
        with self.connection.cursor() as cursor:
            cursor.execute(sql)
            return cursor.fetchall()

    def state(self):
        """(database, name): (its digest, None). An index is part of its table's definition; a temporary table
        stands for the table of its name in SHOW CREATE TABLE and reads alike."""
        state = {}
        for database in ("objects", "moved"):
            for name, kind in self.query(
                f"SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = '{database}'"
            ):
                digest = str(self.query(f"SHOW CREATE TABLE `{database}`.`{name}`"))
                if kind != "VIEW":
                    digest += str(sorted(self.query(f"SELECT * FROM `{database}`.`{name}`")))
                state[database, name] = (digest, None)
        for (database,) in self.query("SHOW DATABASES"):
            state["schema", database] = ("", None)
        return state

    def close(self):
        for statement in ["DROP DATABASE IF EXISTS objects", "DROP DATABASE IF EXISTS moved"]:
            self.execute(statement)
        self.connection.close()


class _SQLiteSession(_Session):
    def __init__(self):
        self.connection = sqlite3.connect(":memory:", isolation_level=None)
        self.set_up("sqlite")

    def execute(self, sql):
        self.connection.execute(sql)

    def query(self, sql):
        return self.connection.execute(sql).fetchall()

    def state(self):
        state = {}
        for schema in ("main", "temp"):
            for kind, name, table, sql in self.query(f"SELECT type, name, tbl_name, sql FROM {schema}.sqlite_master"):
                digest = str(sql)
                if kind == "table":
                    digest += str(sorted(self.query(f'SELECT * FROM {schema}."{name}"')))
                state[schema, name] = (digest, table if kind == "index" else None)
        return state

    def close(self):
        self.connection.close()


@pytest.fixture(scope="module")
def engines():
    servers = _Servers()
    try:
        if servers.unavailable:
            reason = "; ".join(f"{name}: {why}" for name, why in servers.unavailable.items())
            if IN_CI:
                pytest.fail(f"the real engines must run in CI: {reason}")
            pytest.skip(f"not every engine is installed ({reason}); .ci/run installs them")
        servers.start()
        yield servers
    finally:
        servers.stop()


def changed(before, after):
    """What changed between two states: for each object added, dropped or changed, the names it may count as (its
    own, and an index's table's)."""
    found = []
    for key in sorted(before.keys() | after.keys()):
        if before.get(key, (None,))[0] != after.get(key, (None,))[0]:
            table = (before.get(key) or after.get(key))[1]
            found.append({key[1]} | ({table} if table else set()))
    return found


@pytest.mark.xdist_group("written objects on the real engines")
def test_what_each_statement_changes_on_its_engine_is_among_what_the_reader_finds(engines):
    wrong = []
    for sql, letters, expected in STATEMENTS:
        names = {name.split(".")[-1] for name in expected}
        for engine in (ENGINE_LETTERS[letter] for letter in letters):
            session = engines.session(engine)
            try:
                before = session.state()
                session.execute(sql)
                found = changed(before, session.state())
            except Exception as error:
                wrong.append(f"{engine}: {sql}: {error!r}")
                continue
            finally:
                session.close()
            if not found:
                wrong.append(f"{engine}: {sql}: changed nothing")
            wrong += [f"{engine}: {sql}: changed {sorted(change)}" for change in found if not change & names]
    assert not wrong, "\n".join(wrong)


@pytest.mark.xdist_group("written objects on the real engines")
@pytest.mark.parametrize("engine", ENGINES)
def test_a_temporary_table_hides_the_table_of_its_name(engines, engine):
    session = engines.session(engine)
    try:
        assert session.query("SELECT count(*) FROM chunks")[0][0] == 2
        sql = "CREATE TEMPORARY TABLE chunks (id int)"
        session.execute(sql)
        assert session.query("SELECT count(*) FROM chunks")[0][0] == 0
    finally:
        session.close()
    assert written_objects(sql, engine)[1] == {"temporary": "TEMPORARY"}


# (how a test makes an object of a name, the engine, a name as written, another name as written): whether the
# engine takes them for one object, and the comparison names the second with the first. Each pair is far from a
# misspelling, so that only the engine's way of matching decides.
NAME_PAIRS = [
    ("postgres", "GADGETS", "gadgets"),
    ("postgres", '"gadgets"', "GADGETS"),
    ("postgres", '"GADGETS"', "gadgets"),
    ("postgres", "ÀÉÎÕÜ", "àéîõü"),
    ("postgres", 'U&"\\0067adgets"', "GADGETS"),
    ("mysql", "GADGETS", "gadgets"),
    ("mysql", "`GADGETS`", "GADGETS"),
    ("mysql", "`gadgets`", "GADGETS"),
    ("sqlite", "GADGETS", "gadgets"),
    ("sqlite", '"GADGETS"', "gadgets"),
    ("sqlite", "[GADGETS]", "`gadgets`"),
    ("sqlite", '"ÀÉÎÕÜ"', '"àéîõü"'),
]
MAKERS = {"table": "CREATE TABLE {} (id int)", "index": "CREATE INDEX {} ON docs (v)"}


@pytest.mark.xdist_group("written objects on the real engines")
@pytest.mark.parametrize("maker", ["table", "index"])
def test_names_match_as_each_engine_matches_them(engines, maker):
    template = MAKERS[maker]
    wrong = []
    for engine, first, second in NAME_PAIRS:
        session = engines.session(engine)
        try:
            session.execute(template.format(first))
            try:
                session.execute(template.format(second))
                same = False
            except Exception as error:  # the name is taken: the same object's
                assert "exist" in str(error) or "Duplicate" in str(error), error
                same = True
        finally:
            session.close()
        named = unnamed_object(template.format(first), template.format(second), engine) is None
        if named != same:
            wrong.append(f"{engine} {maker}: {first} and {second} are {'one' if same else 'two'} to the engine")
    assert not wrong, "\n".join(wrong)
