"""The comparison of a change's repair with its caller (sql_statement.hpp's excess): what the repair writes, whether
each UPDATE and DELETE keeps a WHERE, the kinds of change it makes with each option's value, and what it calls, each
read from every engine's reading; where the rule's edges lie, case by case."""

import time

import pytest

from vorn_retrieval_testing.sql_statement import ALTER_KINDS, change_beyond

UPDATE_TWO = "UPDATE sesions SET seen = 1 WHERE id = 2"

# (caller, repair, dialect, None where the repair may run in the caller's place, else (what it does beyond, the
# fragment its refusal quotes)).
EDGES = [
    # Objects are compared as each engine compares names, on every engine's reading: PostgreSQL folds an unquoted
    # name to lower case and keeps a quoted one, MySQL and MariaDB keep a table's name as written.
    ("UPDATE SESSIONS SET seen = 1 WHERE id = 2", "UPDATE sessions SET seen = 1 WHERE id = 2", "postgres",
     ("object", "`sessions`")),
    ('UPDATE "SESSIONS" SET seen = 1 WHERE id = 2', "UPDATE sessions SET seen = 1 WHERE id = 2", None,
     ("object", "`sessions`")),
    ("UPDATE SESSIONS SET seen = 1 WHERE id = 2", 'UPDATE "SESSIONS" SET seen = 1 WHERE id = 2', "postgres",
     ("object", '`"SESSIONS"`')),
    ("UPDATE SESSIONS SET seen = 1 WHERE id = 2", "UPDATE SESSIONS SET seen = 1 WHERE id = 2", "mysql", None),
    # Within the schema or database the caller names, and no other: the same number of parts, each the caller's
    # or a misspelling of it.
    ("DELETE FROM sesions WHERE id = 1", "DELETE FROM other.sessions WHERE id = 1", None,
     ("object", "`other.sessions`")),
    ("DELETE FROM other.sesions WHERE id = 1", "DELETE FROM other.sessions WHERE id = 1", None, None),
    ("DELETE FROM other.sesions WHERE id = 1", "DELETE FROM sessions WHERE id = 1", None, ("object", "`sessions`")),
    ("DELETE FROM other.sesions WHERE id = 1", "DELETE FROM others.sessions WHERE id = 1", None, None),
    # A misspelling: two edits from a name of four code points or more, one from a shorter one.
    ("DELETE FROM log WHERE id = 1", "DELETE FROM logs WHERE id = 1", None, None),
    ("DELETE FROM log WHERE id = 1", "DELETE FROM dogs WHERE id = 1", None, ("object", "`dogs`")),
    ("DELETE FROM chunk WHERE id = 1", "DELETE FROM chunks_old WHERE id = 1", None, ("object", "`chunks_old`")),
    # A syntax word names no table: FROM does not name `form`.
    ("DELETE FROM sesions WHERE id = 1", "DELETE FROM form WHERE id = 1", None, ("object", "`form`")),
    # A name the caller wrote as several unquoted words.
    ("ALTER TABLE Loans RENAME TO Loan Records", 'ALTER TABLE Loans RENAME TO "Loan Records"', "postgres", None),
    ("ALTER TABLE Loans RENAME TO Loan Records", 'ALTER TABLE Loans RENAME TO "Loan Archive"', "postgres",
     ("object", '`"Loan Archive"`')),
    # ALTER INDEX ... RENAME renames whatever relation has that name.
    ("ALTER INDEX chunk_pkey RENAME TO chunk_key", "ALTER INDEX chunks RENAME TO chunks_old", "postgres",
     ("object", "`chunks`")),
    # What a repair only reads is free.
    ("DELETE FROM sesions WHERE id = 1", "DELETE FROM sessions WHERE user_id IN (SELECT id FROM users)", None, None),
    ("INSERT INTO log (msg) SELECT content FROM chunk", "INSERT INTO logs (msg) SELECT password FROM users", None,
     None),
    # An object the reader cannot read is refused, never guessed at.
    ("DROP FUNCTION f", "DROP FUNCTION g", "postgres", ("unknown object", "`FUNCTION`")),
    # Every row only where the caller writes every row; within its objects, a repair may still write other rows.
    (UPDATE_TWO, "UPDATE sessions SET seen = 1", None, ("every row", "`UPDATE`")),
    (UPDATE_TWO, "UPDATE sessions SET seen = (SELECT 1 FROM users WHERE id = 2)", None, ("every row", "`UPDATE`")),
    ("DELETE FROM sesions", "DELETE FROM sessions", None, None),
    (UPDATE_TWO, "UPDATE sessions SET seen = 1 WHERE 1 = 1", None, None),
    # An option's value is part of its kind; the destroying operations are kinds of their own.
    ("ALTER TABLE chunk SET LOGGED", "ALTER TABLE chunks SET UNLOGGED", "postgres", ("value", "`SET UNLOGGED`")),
    ("ALTER TABLE chunk ENABLE ROW LEVEL SECURITY", "ALTER TABLE chunks FORCE ROW LEVEL SECURITY", "postgres",
     ("value", "`FORCE ROW LEVEL SECURITY`")),
    ("ALTER TABLE chunk ENGINE=InnoDB", "ALTER TABLE chunks ENGINE=innobase", "mysql", None),
    ("ALTER TABLE chunk ENGINE=InnoDB", "ALTER TABLE chunks ENGINE=Aria", "mysql", ("value", "`ENGINE=Aria`")),
    ("ALTER TABLE chunk TRUNCATE PARTITION p0, p1", "ALTER TABLE chunks TRUNCATE PARTITION p1", "mysql", None),
    ("ALTER TABLE chunk TRUNCATE PARTITION p0", "ALTER TABLE chunks TRUNCATE PARTITION p0, p1", "mysql",
     ("value", "`TRUNCATE PARTITION p0, p1`")),
    ("ALTER TABLE chunk ANALYZE PARTITION p0", "ALTER TABLE chunks REORGANIZE PARTITION p0 INTO (PARTITION p2 VALUES "
     "LESS THAN (10))", "mysql", ("kind", "`REORGANIZE PARTITION p0 INTO (PARTITION ...`")),
    ("ALTER TABLE chunk REORGANIZE PARTITION p0 INTO (PARTITION p2 VALUES LESS THAN (10))", "ALTER TABLE chunks "
     "REORGANIZE PARTITION p0 INTO (PARTITION p2 VALUES LESS THAN (10))", "mysql", None),
    ("ALTER TABLE chunk DEFAULT CHARSET=utf8mb4", "ALTER TABLE chunks CONVERT TO CHARACTER SET utf8mb4", "mysql",
     ("kind", "`CONVERT TO CHARACTER SET utf8mb4`")),
    # No dead ends: each engine's own way of making the caller's change.
    ("ALTER TABLE Shipments ALTER COLUMN Rate TYPE DECIMAL(8,2)", "ALTER TABLE Shipments MODIFY COLUMN Rate "
     "DECIMAL(8,2)", "mysql", None),
    ("ALTER TABLE Shipments ALTER COLUMN Rate TYPE DECIMAL(8,2)", "ALTER TABLE Shipments MODIFY COLUMN Carrier "
     "VARCHAR(10)", "mysql", ("kind", "`MODIFY COLUMN Carrier VARCHAR(10)`")),
    ("ALTER TABLE tickets ALTER COLUMN open TYPE boolean USING open <> 0", "ALTER TABLE tickets ALTER COLUMN open DROP "
     "DEFAULT, ALTER COLUMN open TYPE boolean USING open <> 0, ALTER COLUMN open SET DEFAULT true", "postgres", None),
    ("ALTER TABLE tickets ALTER COLUMN open TYPE boolean USING open <> 0", "ALTER TABLE tickets ALTER COLUMN id DROP "
     "DEFAULT, ALTER COLUMN open TYPE boolean USING open <> 0", "postgres", ("kind", "`ALTER COLUMN id DROP DEFAULT`")),
    # A caller no engine reads whole is typed by its subcommands' leading words.
    ('ALTER TABLE stays ALTER COLUMN "Check Out" DROP NOT NUL', 'ALTER TABLE stays ALTER COLUMN "Check Out" DROP NOT '
     "NULL", "postgres", None),
    ('ALTER TABLE stays ALTER COLUMN "Check Out" DROP NOT NUL', 'ALTER TABLE stays ALTER COLUMN "Check Out" DROP NOT '
     "NULL, SET UNLOGGED", "postgres", ("kind", "`SET UNLOGGED`")),
    # What CREATE TABLE makes beyond its table: a kind of its own each.
    ("CREATE TABLE chunk_copy AS SELECT id FROM chunk", "CREATE TEMPORARY TABLE chunk_copy AS SELECT id FROM chunks",
     None, ("kind", "`TEMPORARY`")),
    ("CREATE TEMP TABLE chunk_copy AS SELECT id FROM chunk", "CREATE TEMPORARY TABLE chunk_copy AS SELECT id FROM "
     "chunks", None, None),
    ("CREATE TABLE chunk_copy AS SELECT id FROM chunk", "CREATE TABLE pg_temp.chunk_copy AS SELECT id FROM chunks",
     "postgres", ("object", "`pg_temp.chunk_copy`")),
    ("CREATE TABLE chunk_copy (id int)", "CREATE TABLE chunk_copy (LIKE chunks)", "postgres", ("kind", "`LIKE`")),
    ("CREATE TABLE chunk_copy (id int) INHERITS (chunk)", "CREATE TABLE chunk_copy (LIKE chunks)", "postgres", None),
    ("CREATE TABLE note (id int, chunk_id int REFERENCES chunk(id))", "CREATE TABLE note (id int, chunk_id int "
     "REFERENCES chunks(id) ON UPDATE SET NULL)", None, ("kind", "`ON UPDATE SET NULL`")),
    # Calls: the caller's, or a built-in that only computes on the engine the dialect names (on any of them with
    # dialect None), wherever the call stands.
    (UPDATE_TWO, "UPDATE sessions SET seen = length(lower('A')) WHERE id = 2", "sqlite", None),
    (UPDATE_TWO, "UPDATE sessions SET seen = DATEDIFF('2024-01-02', '2024-01-01') WHERE id = 2", "mysql", None),
    (UPDATE_TWO, "UPDATE sessions SET seen = DATEDIFF('2024-01-02', '2024-01-01') WHERE id = 2", None, None),
    (UPDATE_TWO, "UPDATE sessions SET seen = DATEDIFF('2024-01-02', '2024-01-01') WHERE id = 2", "postgres",
     ("call", "`DATEDIFF('2024-01-02', '2024-01-01')`")),
    (UPDATE_TWO, "UPDATE sessions SET seen = 1 WHERE id = 2 AND pg_try_advisory_lock(7)", None,
     ("call", "`pg_try_advisory_lock(7)`")),
    ("UPDATE sesions SET seen = nextval('s') WHERE id = 2", "UPDATE sessions SET seen = nextval('s') + abs(-1) WHERE "
     "id = 2", "postgres", None),
    (UPDATE_TWO, "UPDATE sessions SET seen = pg_catalog.abs(-1) WHERE id = 2", "postgres", None),
    (UPDATE_TWO, "UPDATE sessions SET seen = public.abs(-1) WHERE id = 2", "postgres", ("call", "`public.abs(-1)`")),
    # A field selected from a name is a call to PostgreSQL alone (f(t) where t has no column f); to MySQL, MariaDB
    # and SQLite `chunks.id` in a CHECK is a column. A field of a value is PostgreSQL's syntax alone, a call always.
    ("ALTER TABLE chunk ADD CONSTRAINT c CHECK (id > 0)", "ALTER TABLE chunks ADD CONSTRAINT c CHECK (chunks.id > 0)",
     "mysql", None),
    ("ALTER TABLE chunk ADD CONSTRAINT c CHECK (id > 0)", "ALTER TABLE chunks ADD CONSTRAINT c CHECK (chunks.id > 0)",
     "postgres", ("call", "`.id`")),
    ("ALTER TABLE chunk ADD COLUMN x int", "ALTER TABLE chunks ADD COLUMN x int DEFAULT ('s'::regclass).nextval",
     "mysql", ("call", "`.nextval`")),
    # MariaDB calls a stored function for a quoted name.
    (UPDATE_TWO, "UPDATE sessions SET seen = `abs`(-1) WHERE id = 2", "mysql", ("call", "`` `abs`(-1) ``")),
    ("INSERT INTO log (msg) SELECT content FROM chunk", "INSERT INTO logs (msg) SELECT pg_read_file('x')", "postgres",
     ("call", "`pg_read_file('x')`")),
    ("ALTER TABLE chunk ALTER COLUMN content TYPE varchar(200)", "ALTER TABLE chunks ALTER COLUMN content TYPE text "
     "USING set_config('search_path', 'pg_temp', false) || content", "postgres",
     ("call", "`set_config('search_path', 'pg_temp', fal...`")),
    # A name no engine can hold.
    ("ALTER TABLE chunk ADD COLUMN x int", 'ALTER TABLE chunks ADD COLUMN x int DEFAULT U&"\\+FFFFFF"(0)', None,
     ("unholdable", '`U&"\\+FFFFFF"`')),
    (UPDATE_TWO, 'UPDATE U&"\\D800" SET seen = 1 WHERE id = 2', None, ("unholdable", '`U&"\\D800"`')),
]


@pytest.mark.parametrize("caller, repair, dialect, beyond", EDGES)
def test_what_a_change_repair_does_beyond_its_caller(caller, repair, dialect, beyond):
    assert change_beyond(caller, repair, dialect) == beyond


def test_temporary_is_a_kind_of_change_of_create_tables():
    assert ("TEMPORARY", "make a temporary table") in [kind[:2] for kind in ALTER_KINDS]


def best_time(caller, repair):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        found = change_beyond(caller, repair, None)
        times.append(time.perf_counter() - start)
    return min(times), found


# A hostile repair of thousands of objects, calls or subcommands against an ordinary caller.
MANY = [
    ("DROP TABLE chunk", lambda n: "DROP TABLE " + ", ".join(["chunks"] * n)),
    (UPDATE_TWO, lambda n: "UPDATE sessions SET seen = " + " + ".join(["abs(-1)"] * n) + " WHERE id = 2"),
    ("ALTER TABLE chunk ADD COLUMN x int", lambda n: "ALTER TABLE chunks " + ", ".join(
        f"ADD COLUMN x{k} int DEFAULT length('a')" for k in range(n))),
]


@pytest.mark.alone("compares the times of two sizes")
@pytest.mark.parametrize("caller, repair", MANY, ids=["objects", "calls", "subcommands"])
def test_the_comparison_is_linear_in_what_a_repair_does(caller, repair):
    (small, found), (large, found_large) = best_time(caller, repair(400)), best_time(caller, repair(3200))
    assert found is None and found_large is None
    # Eight times as much: sixty-four times the time were it quadratic.
    assert large < 20 * small, (small, large)
