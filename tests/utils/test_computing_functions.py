"""The functions (and operators) that only compute, per engine (src/shared/sql/computing_functions.hpp), checked on
the engines themselves: on PostgreSQL 15 each is a pg_catalog function none of whose forms is a procedure or
volatile (but for the clock's and random values' own), or the grammar's own form, and each operator's function is
pg_catalog's and not volatile; on MariaDB each is a built-in (calling it never finds "FUNCTION db.x does not exist"),
and a name quoted or, for some, followed by a space is a stored function's instead; on SQLite each is in PRAGMA
function_list (or module_list), or marked as a later version's. No function known to write, lock, wait, read files
or settings, or run a query given as text is on any list.

The servers run as tests/real_engines.py starts them, one of each; in CI (CI=true) an engine that cannot start fails
the run."""

import os
import sqlite3

import pytest
from pglast import parse_sql
from pglast.visitors import Visitor
from real_engines import Engines, MariaDB, Postgres

from vorn_retrieval_testing.sql_statement import COMPUTING_FUNCTIONS, computes_only

IN_CI = os.environ.get("CI", "").lower() == "true"


class OnePostgres(Postgres):
    settings = Postgres.settings[:1]
    servers = 1


class OneMariaDB(MariaDB):
    settings = MariaDB.settings[:1]


@pytest.fixture(scope="module")
def engines():
    engines = Engines(kinds=(OnePostgres, OneMariaDB))
    try:
        if engines.unavailable:
            reason = "; ".join(f"{name}: {why}" for name, why in engines.unavailable.items())
            if IN_CI:
                pytest.fail(f"the real engines must run in CI: {reason}")
            pytest.skip(f"not every engine is installed ({reason}); .ci/run installs them")
        engines.start()
        yield {engine.name: engine for engine in engines.engines}
    finally:
        engines.stop()


def is_operator(name):
    return not (name[0].isalpha() or name[0] == "_")


# Functions that write, lock, wait, read files, settings or the server's state, or run a query given as text: none
# may be on a list.
SIDE_EFFECTS = {
    "postgres": ["nextval", "currval", "setval", "lastval", "set_config", "current_setting", "setseed", "pg_sleep",
                 "pg_sleep_for", "pg_sleep_until", "pg_advisory_lock", "pg_try_advisory_lock",
                 "pg_advisory_xact_lock", "pg_read_file", "pg_read_binary_file", "pg_ls_dir", "pg_stat_file",
                 "lo_import", "lo_export", "lo_unlink", "lo_from_bytea", "pg_notify", "txid_current",
                 "pg_current_xact_id", "pg_terminate_backend", "pg_cancel_backend", "pg_reload_conf",
                 "query_to_xml", "cursor_to_xml", "table_to_xml", "ts_stat", "ts_rewrite", "current_database",
                 "version", "pg_logical_emit_message", "pg_switch_wal", "dblink", "uuid_generate_v4"],
    "mysql": ["sleep", "benchmark", "get_lock", "release_lock", "release_all_locks", "is_free_lock", "is_used_lock",
              "load_file", "last_insert_id", "found_rows", "row_count", "uuid_short", "nextval", "lastval", "setval",
              "master_pos_wait", "master_gtid_wait", "database", "schema", "user", "current_user", "session_user",
              "system_user", "version", "connection_id", "password", "encrypt", "name_const", "binlog_gtid_pos"],
    "sqlite": ["changes", "total_changes", "last_insert_rowid", "load_extension", "sqlite_version",
               "sqlite_source_id", "sqlite_compileoption_get", "sqlite_compileoption_used", "sqlite_log",
               "fts3_tokenizer", "optimize"],
}

# PostgreSQL's volatile functions that only compute: the clock's and random values'.
VOLATILE_VALUES = {"clock_timestamp", "timeofday", "random", "gen_random_uuid"}


def test_no_function_known_to_act_is_on_a_list():
    for engine, functions in SIDE_EFFECTS.items():
        for name in functions:
            assert not computes_only(name, None), (engine, name)


def grammar_form(name):
    """Whether PostgreSQL's grammar reads `name(...)` as a form of its own, calling no function of that name."""
    called = []

    class Calls(Visitor):
        def visit_FuncCall(self, ancestors, node):
            called.append(node.funcname[-1].sval)

    tree = parse_sql(f"SELECT {name}(' a ', 'b')")
    Calls()(tree)
    return name not in called


def test_postgresqls_functions_that_only_compute_are_pg_catalogs_and_change_nothing(engines):
    with engines["PostgreSQL"]._connect() as connection:
        problems = []
        for name in COMPUTING_FUNCTIONS["postgres"]:
            if is_operator(name):
                forms = connection.execute(
                    "SELECT n.nspname, p.provolatile, p.prokind FROM pg_operator o JOIN pg_proc p ON p.oid = o.oprcode"
                    " JOIN pg_namespace n ON n.oid = o.oprnamespace WHERE o.oprname = %s", [name]).fetchall()
            else:
                forms = connection.execute(
                    "SELECT n.nspname, p.provolatile, p.prokind FROM pg_proc p"
                    " JOIN pg_namespace n ON n.oid = p.pronamespace WHERE p.proname = %s", [name]).fetchall()
                forms = [form for form in forms if form[0] == "pg_catalog"]
            if not forms:
                if is_operator(name) or not grammar_form(name):
                    problems.append(f"{name}: no pg_catalog function or operator, nor the grammar's form")
                continue
            for schema, volatility, kind in forms:
                if schema != "pg_catalog" or kind not in ("f", "a", "w"):
                    problems.append(f"{name}: {schema}'s, of kind {kind}")
                if volatility == "v" and name not in VOLATILE_VALUES:
                    problems.append(f"{name}: volatile")
        assert problems == []


# Calls that reach each MariaDB built-in, whatever arguments it takes: the first that does not fail to parse tells.
MARIADB_ARGUMENTS = [
    "()", "(1)", "(1, 1)", "('a', 'b')", "('a', 'b', 'c')", "(1, 1, 1)", "(1, 1, 1, 1)", "('a', 1, 1, 'b')",
    "() OVER ()", "(1) OVER ()", "(1, 1) OVER ()", "(0.5) WITHIN GROUP (ORDER BY 1) OVER ()",
    "(YEAR FROM '2020-01-01')", "('a' IN 'b')", "(1 AS CHAR)", "(1, CHAR)", "(DAY, 1, '2020-01-01')",
    "('2020-01-01', INTERVAL 1 DAY)", "(DATE, 'EUR')", "(content) AGAINST ('x')",
]
STORED_FUNCTION = {1305, 1630}  # FUNCTION db.x does not exist
PARSE_ERROR = 1064


def mariadb_reaches(cursor, text):
    """The error code running `text` gives, or None."""
    try:
        cursor.execute(text)
        cursor.fetchall()
        return None
    except Exception as error:  # PyMySQL's errors carry the server's code first
        return error.args[0]


def test_mariadbs_functions_that_only_compute_are_its_built_ins(engines):
    connection = engines["MariaDB"]._connect()
    try:
        with connection.cursor() as cursor:
            problems = []
            for name in COMPUTING_FUNCTIONS["mysql"]:
                if is_operator(name):
                    codes = [mariadb_reaches(cursor, f"SELECT 1 {name} 1"), mariadb_reaches(cursor, f"SELECT {name} 1")]
                    if None not in codes:
                        problems.append(f"{name}: no operator ({codes})")
                    continue
                for arguments in MARIADB_ARGUMENTS:
                    code = mariadb_reaches(cursor, f"SELECT {name}{arguments} FROM chunks")
                    if code != PARSE_ERROR:
                        break
                if code in STORED_FUNCTION or code == PARSE_ERROR:
                    problems.append(f"{name}: not a built-in ({code})")
            assert problems == []
            # A built-in's name quoted, or NOW and its kin followed by a space, names a stored function: such a call
            # is held to its caller's calls whatever the list says.
            for text in ["SELECT `now`()", "SELECT now ()", "SELECT `count`(1)", "SELECT `if`(1, 2, 3)"]:
                assert mariadb_reaches(cursor, text) in STORED_FUNCTION, text
    finally:
        connection.close()


# SQLite's functions of versions later than some machines have.
SQLITE_LATER = {"concat": (3, 44), "concat_ws": (3, 44), "string_agg": (3, 44), "unhex": (3, 41),
                "octet_length": (3, 43), "timediff": (3, 43)}


def test_sqlites_functions_that_only_compute_are_its_built_ins():
    connection = sqlite3.connect(":memory:")
    try:
        known = {row[0] for row in connection.execute("PRAGMA function_list")}
        known |= {row[0] for row in connection.execute("PRAGMA module_list")}
        version = sqlite3.sqlite_version_info[:2]
        problems = []
        for name in COMPUTING_FUNCTIONS["sqlite"]:
            if is_operator(name) and name not in known:
                errors = []
                for text in (f"SELECT 1 {name} 1", f"SELECT {name} 1"):  # infix, or prefix
                    try:
                        connection.execute(text)
                        break
                    except sqlite3.Error as error:
                        errors.append(str(error))
                else:
                    problems.append(f"{name}: no operator ({errors})")
            elif name not in known and not (name in SQLITE_LATER and version < SQLITE_LATER[name]):
                problems.append(f"{name}: not in function_list")
        assert problems == []
    finally:
        connection.close()
