"""Runs the refusal benchmark's answers that are written over the schemas below, each on its own engine, so that
the benchmark counts only answers an engine runs: SQLite's with sqlite3, MySQL's on MariaDB with PyMySQL, and
PostgreSQL's on PostgreSQL 15 with psycopg (psycopg2 when values are bound, which puts them into the text); an
answer written without knowing the engine runs on all three; the repairs of callers no grammar reads or whose first
word is misspelt each on its dialect's engine, the schema changes among them over tables of their own. Prints each
answer with the rows it returned (or changed), or its error, and exits with 1 when any answer failed.

Run: PYTHONPATH=build/testing .venv/bin/python bench/run_sql_answers.py
(the servers start in a temporary directory, through the real-engine harness of the tests)
"""

import os
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
from bench_sql_refusals import (  # noqa: E402
    GENERIC_RUN,
    MISSPELT_CALLERS,
    MYSQL_RUN,
    POSTGRES_RUN,
    SQLITE_REPLACE_CALLERS,
    SQLITE_RUN,
    UNREAD_CALLERS,
    UNREAD_SCHEMA_CALLERS,
)
from real_engines import Engines, MariaDB, Postgres  # noqa: E402

# California school data with BIRD's column names, a few shop and document tables; the same rows everywhere.
ROWS = """
INSERT INTO frpm VALUES ('01611190130229', 'Alameda', 'Alameda Unified', 'Alameda High', 0, 1700, 300, 0.176),
    ('01611190132878', 'Alameda', 'Alameda Unified', 'Encinal Junior/Senior High', 1, 900, 400, 0.444),
    ('10621661030006', 'Fresno', 'Clovis Unified', 'Clovis_West High', 0, 2100, 500, 0.238);
INSERT INTO schools VALUES ('01611190130229', 'Alameda', '(510) 748-4023'),
    ('01611190132878', 'Alameda', '(510) 748-4055'), ('10621661030006', 'Fresno', '(559) 327-2000');
INSERT INTO customers VALUES (1, 'Conan', 'O''Brien', 'conan@example.com'), (2, 'Ann', 'Smith', 'ann@example.com');
INSERT INTO products VALUES (1, 'Stylo', 'Prix\u00a0: 10\u00a0€', 10), (2, 'Bloc', '1\u2009000 feuilles', 4),
    (3, 'Carnet\u3000A5', 'Carnet', 6);
"""
SCHOOLS = """
CREATE TABLE frpm (CDSCode VARCHAR(14) PRIMARY KEY, `County Name` TEXT, `District Name` TEXT, `School Name` TEXT,
    `Charter School (Y/N)` INTEGER, `Enrollment (K-12)` REAL, `Free Meal Count (K-12)` REAL,
    `Percent (%) Eligible Free (K-12)` REAL){options};
CREATE TABLE schools (CDSCode VARCHAR(14) PRIMARY KEY, City TEXT, Phone TEXT){options};
CREATE TABLE customers (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, email TEXT){options};
CREATE TABLE products (id INTEGER PRIMARY KEY, name TEXT, label TEXT, price REAL){options};
CREATE TABLE documents (id INTEGER PRIMARY KEY, title TEXT, body TEXT){options};
INSERT INTO documents VALUES (1, '東京\u3000大阪', 'Tarif 1\u2009000 €');
CREATE TABLE Employee (`Full Name` TEXT, Salary INTEGER){options};
INSERT INTO Employee VALUES ('Ann Lee', 5000), ('Bo Chan', 4800);
CREATE TABLE `Order Line` (`Order ID` INTEGER, Quantity INTEGER){options};
INSERT INTO `Order Line` VALUES (10248, 12), (10249, 9);
"""
# The tables the schema changes of UNREAD_SCHEMA_CALLERS act on, in each engine's quoting (`{q}` quotes a name with a
# space or hyphen): each change its own table, column or view, so that they run one after another.
CLINIC = """
CREATE TABLE Patients (PatientID INTEGER PRIMARY KEY, Status TEXT){options};
CREATE TABLE Students (StudentID INTEGER PRIMARY KEY, GPA DECIMAL(3,2)){options};
CREATE TABLE Staff (StaffID INTEGER PRIMARY KEY, {q}Phone-No{q} VARCHAR(40)){options};
CREATE TABLE Courses (CourseID INTEGER PRIMARY KEY, {q}Course Name{q} TEXT){options};
CREATE TABLE {q}Old Records{q} (RecordID INTEGER){options};
CREATE TABLE {q}Lab Orders{q} (OrderID INTEGER PRIMARY KEY, PatientID INTEGER){options};
CREATE VIEW {q}Patient Summary{q} AS SELECT PatientID, Status FROM Patients;
INSERT INTO Patients VALUES (1, 'active'), (2, 'discharged');
INSERT INTO Students VALUES (1, 3.50);
INSERT INTO Staff VALUES (1, '555-0100');
"""
POSTGRES_CLINIC = """
CREATE TABLE patients (patient_id integer PRIMARY KEY, "Full Name" text, status text);
INSERT INTO patients VALUES (1, 'Ann Lee', 'active'), (2, 'Bo Chan', 'discharged');
CREATE TABLE courses (course_id integer PRIMARY KEY, "Credit Hours" integer);
CREATE TABLE appointments (appointment_id integer PRIMARY KEY, "Doctor Name" text);
"""
POSTGRES_SCHEMA = """
CREATE TABLE frpm ("CDSCode" text PRIMARY KEY, "County Name" text, "District Name" text, "School Name" text,
    "Charter School (Y/N)" integer, "Enrollment (K-12)" float8, "Free Meal Count (K-12)" float8,
    "Percent (%) Eligible Free (K-12)" float8);
CREATE TABLE schools ("CDSCode" text PRIMARY KEY, city text, phone text);
CREATE TABLE customers (id integer PRIMARY KEY, first_name text, last_name text, email text);
CREATE TABLE products (id integer PRIMARY KEY, name text, label text, price numeric);
CREATE TABLE documents (id integer PRIMARY KEY, title text, body text, path text, tags text[]);
INSERT INTO documents VALUES (1, '東京\u3000大阪', 'Tarif 1\u2009000 €', 'docs/sql/search', '{sql,search,guide}'),
    (2, 'Refunds', 'Within 30 days', 'docs_old/policy', '{policy}');
CREATE TABLE events (id integer PRIMARY KEY, payload jsonb);
INSERT INTO events VALUES (1, '{"device": {"name": "pixel", "os": "android"}, "tags": ["a"]}'),
    (2, '{"device": {"name": "iphone", "os": "ios"}}');
CREATE TABLE embeddings (id integer PRIMARY KEY, vec float8[]);
INSERT INTO embeddings VALUES (1, '{0.1,0.2,0.3}'), (2, '{0.5,0.5}');
"""


def sqlite_connection():
    connection = sqlite3.connect(":memory:")
    connection.executescript(SCHOOLS.format(options="") + ROWS + CLINIC.format(options="", q='"'))
    return connection


def on_sqlite(connection, answer, params):
    cursor = connection.execute(answer, params if params is not None else ())
    return counted(cursor)


def counted(cursor):
    """The rows a query returned, or those a data change changed."""
    return cursor.rowcount if cursor.description is None else len(cursor.fetchall())


# A database of the answers' own on each server, apart from the tables the harness sets up for the tests.
DATABASE = "answers"


def mariadb_set_up(engine):
    connection = engine._connect(database=None)
    try:
        with connection.cursor() as cursor:
            cursor.execute(f"CREATE DATABASE {DATABASE}")
            cursor.execute(f"USE {DATABASE}")
            clinic = CLINIC.format(options=" DEFAULT CHARSET utf8mb4", q="`")
            for statement in (SCHOOLS.format(options=" DEFAULT CHARSET utf8mb4") + ROWS + clinic).split(";"):
                if statement.strip():
                    cursor.execute(statement)
    finally:
        connection.close()


def rows_through(connection, answer, params):
    """How many rows a DB-API connection returns for `answer` with `params` bound; it is closed after."""
    try:
        with connection.cursor() as cursor:
            cursor.execute(answer, params)
            return counted(cursor)
    finally:
        connection.close()


def on_mariadb(engine, answer, params):
    return rows_through(engine._connect(database=DATABASE), answer, params)  # the default sql_mode, over utf8mb4


def postgres_set_up(engine):
    with engine._connect(dbname="postgres") as connection:
        connection.execute(f"CREATE DATABASE {DATABASE}")
    with engine._connect(dbname=DATABASE) as connection:
        connection.execute(POSTGRES_SCHEMA + ROWS + POSTGRES_CLINIC)


def on_postgres(engine, answer, params):
    if params is None:
        with engine._connect(dbname=DATABASE) as connection:
            return counted(connection.execute(answer))
    return rows_through(engine._connect2("", DATABASE), answer, params)


def main():
    engines = Engines(kinds=(Postgres, MariaDB))
    if engines.unavailable:
        sys.exit(f"an engine cannot run here: {engines.unavailable}")
    failed = 0
    try:
        engines.start()
        # The harness may run several servers of an engine, one per group of settings: any one of each serves.
        postgres = next(engine for engine in engines.engines if isinstance(engine, Postgres))
        mariadb = next(engine for engine in engines.engines if isinstance(engine, MariaDB))
        postgres_set_up(postgres)
        mariadb_set_up(mariadb)
        lite = sqlite_connection()
        runs = {
            "SQLite": lambda answer, params: on_sqlite(lite, answer, params),
            "MariaDB": lambda answer, params: on_mariadb(mariadb, answer, params),
            "PostgreSQL": lambda answer, params: on_postgres(postgres, answer, params),
        }
        plan = [(SQLITE_RUN, ["SQLite"]), (MYSQL_RUN, ["MariaDB"]), (POSTGRES_RUN, ["PostgreSQL"]),
                (GENERIC_RUN, ["SQLite", "MariaDB", "PostgreSQL"])]
        # The repairs of callers no grammar reads or whose first word is misspelt, each on the engine of its
        # dialect; one written with no dialect in mind, where no dialect's entry already runs it, on SQLite, which
        # binds its `:name` markers itself.
        own = {"sqlite": ["SQLite"], "mysql": ["MariaDB"], "postgres": ["PostgreSQL"], None: ["SQLite"]}
        ran = set()
        # The schema changes run in the order given, each changing its own object.
        for dialect, _, answer, params in UNREAD_SCHEMA_CALLERS:
            plan.append(([(answer, params)], own[dialect]))
        repairs = UNREAD_CALLERS + MISSPELT_CALLERS + SQLITE_REPLACE_CALLERS
        for dialect, _, answer, params in sorted(repairs, key=lambda entry: entry[0] is None):
            if answer not in ran:
                plan.append(([(answer, params)], own[dialect]))
                ran.add(answer)
        for corpus, names in plan:
            for answer, params in corpus:
                for name in names:
                    try:
                        outcome = f"{runs[name](answer, params)} rows"
                    except Exception as error:  # the engine's or its driver's error is the finding
                        outcome = f"FAILED: {type(error).__name__}: {error}".strip()
                        failed += 1
                    print(f"{name:10} {outcome:12} {answer!r}" + (f" with {params!r}" if params is not None else ""))
    finally:
        engines.stop()
    print(f"{failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
