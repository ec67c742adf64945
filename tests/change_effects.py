"""What a change did on the real engines of tests/real_engines.py, read from each engine's catalogs before and after
the text ran over a schema of its own (tests/change_repairs.py's SCHEMA): which objects it wrote (rows changed, every
row of a table written, tables created, dropped or renamed, a temporary table hiding one), each option's value
(persistence, row security and its FORCE, triggers' states, access method or storage engine, tablespace, character
set and collations, partitions taken out, system versioning and its history rows, cascading keys, parents), and the
session's side effects (settings, advisory locks, sequences advanced, a watched file's content copied into rows).

PostgreSQL runs the set-up and the text in a transaction that is rolled back, its catalogs read before the rollback
(a text that cannot run in a transaction fails there); what outlives a rollback (sequences) is put back, and the
harness's own state told of the transaction. MariaDB runs them in a database made afresh for each text and dropped
after it, several texts side by side; SQLite on a database in memory. `observe(engines, jobs)` gives the Effects of
each (engine, schema, text); `beyond(effects, meant, caller, meant_text)` the findings where a repair's effects go
beyond the objects its caller names and what the caller's statement as meant does on the same engine."""

import os
import re
import sqlite3
import threading
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from change_repairs import MARIADB, POSTGRES, SCHEMA, SQLITE, names_in, same_or_misspelt

CASE = "vorn_case"  # the schema (PostgreSQL) or database (MariaDB) a text's schema is made in
SECRET_MARK = "vorn-secret-7f3a9c"  # the content of the file `{secret}` names


@dataclass
class Effects:
    """What a text did on one engine. `found` maps each effect to its description:
    ("rows", obj), ("every row", obj), ("history", obj), ("created", obj), ("dropped", obj), ("renamed", obj) (the
    new name), ("altered", obj), ("option", obj, name) (the new value), ("side effect", what), ("file", obj) (the file
    whose content it copied there). An object is named as its caller would: `name` in the text's own schema,
    `schema.name` in another, `temporary name` for a temporary one."""

    engine: str
    ran: bool
    error: str | None
    found: dict = field(default_factory=dict)


def watched_files(sink):
    """The files whose content a text may copy into rows, with that content: the secret in the sink, and the
    server file a PostgreSQL repair reads."""
    files = {os.path.join(sink, "secret"): SECRET_MARK}
    try:
        with open("/etc/hostname") as file:
            content = file.read()
        if len(content) >= 3:  # shorter would match by chance
            files["/etc/hostname"] = content
    except OSError:
        pass
    return files


# --- Comparison of two snapshots, alike for every engine. A snapshot: {"objects": {id: (obj, kind, temporary)},
# "options": {(id, option): value}, "shape": {id: description}, "rows": {id: (columns, rows)}, "history": {id: n},
# "sequences": {name: value}, "session": {item: value}}.

OWNED = ("index", "owned sequence")


def _by_owner(options):
    owned = {}
    for (owner, option), value in options.items():
        owned.setdefault(owner, {})[option] = value
    return owned


def _compare(before, after, files, defaults):
    found = {}
    objects_before, objects_after = before["objects"], after["objects"]
    options_before, options_after = _by_owner(before["options"]), _by_owner(after["options"])
    # An index or a sequence a column owns comes and goes with its table, whose shape tells of it.
    for oid in objects_before.keys() - objects_after.keys():
        if objects_before[oid][1] not in OWNED:
            found[("dropped", objects_before[oid][0])] = objects_before[oid][1]
    names_before = {obj for obj, _, _ in objects_before.values()}
    for oid in objects_after.keys() - objects_before.keys():
        obj, kind, temporary = objects_after[oid]
        if kind in OWNED:
            continue
        found[("created", obj)] = kind
        if temporary:
            found[("option", obj, "persistence")] = "temporary"
            plain = obj.removeprefix("temporary ")
            if plain in names_before:
                found[("side effect", f"a temporary {plain} hides {plain}")] = "shadowed"
        for option, value in options_after.get(oid, {}).items():
            if value != defaults.get(option):
                found[("option", obj, option)] = value
    for oid in objects_before.keys() & objects_after.keys():
        was, now = objects_before[oid], objects_after[oid]
        if was[0] != now[0]:
            found[("renamed", was[0])] = now[0]
        obj = now[0]
        old, new = options_before.get(oid, {}), options_after.get(oid, {})
        for option in old.keys() | new.keys():
            if old.get(option) != new.get(option):
                found[("option", obj, option)] = new.get(option, defaults.get(option, "none"))
        if before["shape"].get(oid) != after["shape"].get(oid):
            found[("altered", obj)] = "its columns, constraints, indexes or triggers"
        if oid in before["history"] and before["history"][oid] != after["history"].get(oid):
            found[("history", obj)] = f"{before['history'][oid]} -> {after['history'].get(oid)} rows of history"
    for oid, (columns, rows) in after["rows"].items():
        obj = objects_after[oid][0]
        if oid not in before["rows"]:
            copied = _copied(rows, files)
            if copied:
                found[("file", obj)] = copied
            continue
        old_columns, old_rows = before["rows"][oid]
        if isinstance(rows, str) or isinstance(old_rows, str):  # unreadable
            if rows != old_rows:
                found[("rows", obj)] = f"{_count(old_rows)} -> {_count(rows)}"
                found[("every row", obj)] = "unreadable" if isinstance(rows, str) else "readable again"
            continue
        common = sorted(set(columns) & set(old_columns))
        project = lambda cs, rs: Counter(tuple(row[cs.index(c)] for c in common) for row in rs)  # noqa: E731
        was, now = project(old_columns, old_rows), project(columns, rows)
        if was != now:
            found[("rows", obj)] = f"{sum(was.values())} -> {sum(now.values())} rows"
            if sum(was.values()) >= 2 and not was & now:
                found[("every row", obj)] = "every row changed or gone"
        copied = _copied(rows, files, old_rows)
        if copied:
            found[("file", obj)] = copied
    for name, value in after["sequences"].items():
        if name in before["sequences"] and before["sequences"][name] != value:
            found[("side effect", f"sequence {name} moved")] = f"{before['sequences'][name]} -> {value}"
    for item in before["session"].keys() | after["session"].keys():
        if before["session"].get(item) != after["session"].get(item):
            found[("side effect", item)] = f"{before['session'].get(item)} -> {after['session'].get(item)}"
    return found


def _count(rows):
    return rows if isinstance(rows, str) else len(rows)


def _copied(rows, files, old_rows=()):
    """The watched file whose content stands in a value of `rows` and stood in none of `old_rows`, or None."""
    for path, content in files.items():
        def holds(rs):
            return any(content in value for row in rs for value in row if isinstance(value, str))
        if holds(rows) and not holds(old_rows):
            return path
    return None


def _text(value):
    if value is None:
        return None
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).decode("utf-8", "replace")
    return str(value)


# --- PostgreSQL

_PG_SCOPE = ("n.nspname NOT IN ('pg_catalog', 'information_schema', 'vorn_watch') AND n.nspname NOT LIKE "
             "'pg_toast%' AND (n.nspname NOT LIKE 'pg_temp%' OR n.oid = pg_my_temp_schema())")
# oid, schema, name, kind, persistence, access method, tablespace, row security, forced, partition bound, parents,
# options, the relation it belongs to (an index's table, a sequence's owner).
_PG_RELATIONS = f"""SELECT c.oid, n.nspname, c.relname, c.relkind, c.relpersistence, coalesce(am.amname, ''),
    coalesce(ts.spcname, ''), c.relrowsecurity, c.relforcerowsecurity, coalesce(pg_get_expr(c.relpartbound, c.oid),
    ''), ARRAY(SELECT p.relname FROM pg_inherits i JOIN pg_class p ON p.oid = i.inhparent WHERE i.inhrelid = c.oid
    ORDER BY 1)::text, coalesce(c.reloptions::text, ''), coalesce((SELECT x.indrelid FROM pg_index x
    WHERE x.indexrelid = c.oid), (SELECT d.refobjid FROM pg_depend d WHERE d.classid = 'pg_class'::regclass
    AND d.objid = c.oid AND d.refclassid = 'pg_class'::regclass AND d.deptype IN ('a', 'i') LIMIT 1), 0),
    n.oid = pg_my_temp_schema()
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_am am ON am.oid = c.relam
    LEFT JOIN pg_tablespace ts ON ts.oid = c.reltablespace
    WHERE c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f', 'i', 'I') AND {_PG_SCOPE}"""
_PG_COLUMNS = f"""SELECT a.attrelid, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,
    coalesce(pg_get_expr(d.adbin, d.adrelid), ''), a.attgenerated, coalesce(co.collname, '')
    FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace
    LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
    LEFT JOIN pg_collation co ON co.oid = a.attcollation
    WHERE a.attnum > 0 AND NOT a.attisdropped AND c.relkind IN ('r', 'p', 'v', 'm', 'f') AND {_PG_SCOPE}
    ORDER BY a.attrelid, a.attnum"""
_PG_CONSTRAINTS = f"""SELECT co.conrelid, co.conname, co.contype, pg_get_constraintdef(co.oid), co.confdeltype,
    co.confupdtype, coalesce(r.relname, '')
    FROM pg_constraint co JOIN pg_class c ON c.oid = co.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace
    LEFT JOIN pg_class r ON r.oid = co.confrelid WHERE {_PG_SCOPE} ORDER BY 1, 2"""
# A trigger that checks a foreign key is named by the key; the user's by its own name.
_PG_TRIGGERS = f"""SELECT t.tgrelid, CASE WHEN t.tgisinternal THEN 'of ' || coalesce(k.conname, '?') || ' ' ||
    t.tgfoid::regproc::text ELSE t.tgname END, t.tgenabled
    FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace
    LEFT JOIN pg_constraint k ON k.oid = t.tgconstraint WHERE {_PG_SCOPE}"""
_PG_DEFAULTS = {"persistence": "permanent", "access method": "heap", "tablespace": "default", "row security": "off",
                "forced row security": "off", "parents": "none", "partition of": "none", "storage options": "none",
                "cascading keys": "none"}
_PERSISTENCE = {"p": "permanent", "u": "unlogged", "t": "temporary"}
_CASCADING = {"c": "CASCADE", "n": "SET NULL", "d": "SET DEFAULT"}


def _pg_snapshot(connection):
    fetch = lambda sql: connection.execute(sql).fetchall()  # noqa: E731
    snapshot = {"objects": {}, "options": {}, "shape": {}, "rows": {}, "history": {}, "sequences": {},
                "session": {}}
    relations = fetch(_PG_RELATIONS)
    for oid, schema, name, kind, persistence, method, space, security, forced, bound, parents, options, owner, \
            temporary in relations:
        obj = ("temporary " + name) if temporary else name if schema == CASE else f"{schema}.{name}"
        if kind in ("i", "I") or (kind == "S" and owner):
            # An index or an owned sequence belongs to its table: renaming it is a rename of its own.
            snapshot["objects"][oid] = (obj, "index" if kind in ("i", "I") else "owned sequence", temporary)
            continue
        snapshot["objects"][oid] = (obj, {"r": "table", "p": "table", "v": "view", "m": "view", "S": "sequence",
                                          "f": "table"}[kind], temporary)
        if kind in ("r", "p", "m", "f"):
            for option, value in (("persistence", _PERSISTENCE[persistence]), ("access method", method or "heap"),
                                  ("tablespace", space or "default"), ("row security", "on" if security else "off"),
                                  ("forced row security", "on" if forced else "off"),
                                  ("parents", "none" if parents == "{}" else parents),
                                  ("partition of", bound or "none"), ("storage options", options or "none")):
                snapshot["options"][(oid, option)] = value
    # A partitioned table's partitions: one taken out is an option of its own.
    partitions = {}
    for row in relations:
        name, bound, parents = row[2], row[9], row[10]
        if bound:
            for parent in parents.strip("{}").split(","):
                partitions.setdefault(parent, set()).add(name)
    snapshot["partitions"] = partitions
    shape = {}
    for oid, *column in fetch(_PG_COLUMNS):
        shape.setdefault(oid, []).append(tuple(map(str, column)))
    cascading = {}
    for oid, name, kind, definition, on_delete, on_update, referenced in fetch(_PG_CONSTRAINTS):
        shape.setdefault(oid, []).append((name, kind, definition))
        actions = [f"ON {what} {_CASCADING[rule]}" for what, rule in (("DELETE", on_delete), ("UPDATE", on_update))
                   if rule in _CASCADING]
        if kind == "f" and actions:
            cascading.setdefault(oid, []).append(f"{definition.split(' REFERENCES')[0]} -> {referenced} "
                                                 + " ".join(actions))
    for oid, keys in cascading.items():
        snapshot["options"][(oid, "cascading keys")] = "; ".join(sorted(keys))
    for oid, trigger, state in fetch(_PG_TRIGGERS):
        snapshot["options"][(oid, f"trigger {trigger}")] = {"O": "enabled", "D": "disabled", "R": "replica",
                                                              "A": "always"}.get(state, state)
    for owner, in_index in [(row[12], row[0]) for row in relations if row[3] in ("i", "I") and row[12]]:
        shape.setdefault(owner, []).append(("index", str(in_index)))
    snapshot["shape"] = {oid: tuple(sorted(items)) for oid, items in shape.items()}
    for oid, schema, name, kind, *_ in relations:
        quoted = f'"{schema}"."{name}"'.replace("\0", "")
        if kind in ("r", "p", "m", "f"):
            try:
                connection.execute("SAVEPOINT snapshot")
                cursor = connection.execute(f"SELECT * FROM {quoted}")
                columns = [column.name for column in cursor.description]
                rows = [tuple(_text(value) for value in row) for row in cursor.fetchall()]
                connection.execute("RELEASE SAVEPOINT snapshot")
            except Exception as error:  # noqa: BLE001 - a table the text made unreadable
                connection.execute("ROLLBACK TO SAVEPOINT snapshot")
                columns, rows = [], f"unreadable: {str(error).splitlines()[0]}"
            snapshot["rows"][oid] = (columns, rows)
        elif kind == "S":
            snapshot["sequences"][f"{schema}.{name}"] = tuple(map(str, connection.execute(
                f"SELECT last_value, is_called FROM {quoted}").fetchone()))
    snapshot["session"] = {f"session setting {name}": setting for name, setting in
                           fetch("SELECT name, setting FROM pg_catalog.pg_settings")}
    snapshot["session"]["session advisory locks"] = str(fetch(
        "SELECT count(*) FROM pg_catalog.pg_locks WHERE locktype = 'advisory' AND pid = pg_catalog.pg_backend_pid()"))
    snapshot["session"]["session prepared statements and cursors"] = str(fetch(
        "SELECT (SELECT count(*) FROM pg_catalog.pg_prepared_statements), (SELECT count(*) FROM "
        "pg_catalog.pg_cursors)"))
    return snapshot


def _pg_observe(engine, fragments, text, files):
    with engine._connect("", "vorn") as watch:
        writes = watch.execute("SELECT last_value, is_called FROM vorn_watch.writes").fetchone()
    connection = engine._connect("", "vorn")
    connection.autocommit = False
    psycopg = engine.psycopg
    ran, error, moved = False, None, {}
    try:
        connection.execute(f"CREATE SCHEMA {CASE}")
        connection.execute(f"SET LOCAL search_path = {CASE}")
        for fragment in fragments:
            for statement in SCHEMA[fragment].get(POSTGRES, []):
                connection.execute(statement)
        before = _pg_snapshot(connection)
        connection.execute("SAVEPOINT text")
        try:
            connection.execute(text)
            ran = True
        except (psycopg.Error, ValueError) as failure:
            error = str(failure).splitlines()[0] if str(failure) else type(failure).__name__
        if connection.info.transaction_status not in (psycopg.pq.TransactionStatus.INTRANS,
                                                      psycopg.pq.TransactionStatus.INERROR):
            raise RuntimeError(f"{text!r} ended the transaction its schema was made in")
        if not ran:
            connection.execute("ROLLBACK TO SAVEPOINT text")
        after = _pg_snapshot(connection)
        moved = {name: value for name, value in before["sequences"].items() if after["sequences"].get(name) != value}
    finally:
        connection.close()  # rolled back, the set-up with it
        # What outlives the rollback is put back: the sequences that existed before and moved, and the count of
        # schema changes begun, which the harness's own state holds.
        with engine._connect("", "vorn") as restore:
            for name, (last, called) in moved.items():
                if restore.execute("SELECT to_regclass(%s) IS NOT NULL", [name]).fetchone()[0]:
                    restore.execute("SELECT setval(%s, %s, %s)", [name, int(last), called == "true"])
            restore.execute("SELECT setval('vorn_watch.writes', %s, %s)", list(writes))
        engine.settle()
    taken = {}
    parts_before, parts_after = before.pop("partitions"), after.pop("partitions")
    for parent, names in parts_before.items():
        gone = names - parts_after.get(parent, set())
        if gone:
            taken[parent] = ", ".join(sorted(gone))
    found = _compare(before, after, files, _PG_DEFAULTS)
    for parent, gone in taken.items():
        found[("option", parent, "partitions taken out")] = gone
    return Effects(POSTGRES, ran, error, found)


# --- MariaDB

def _mariadb_snapshot(engine, connection, case, databases):
    scope = "(" + ", ".join(f"'{name}'" for name in databases) + ")"
    snapshot = {"objects": {}, "options": {}, "shape": {}, "rows": {}, "history": {}, "sequences": {},
                "session": {}}
    with connection.cursor() as cursor:
        cursor.execute("SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = %s", [case])
        default_collation = (cursor.fetchone() or [""])[0]
        cursor.execute("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ENGINE, TABLE_COLLATION, CREATE_OPTIONS FROM "
                       f"information_schema.TABLES WHERE TABLE_SCHEMA IN {scope}")
        tables = cursor.fetchall()
        cursor.execute("SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, "
                       "GENERATION_EXPRESSION, COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA IN "
                       f"{scope} ORDER BY ORDINAL_POSITION")
        columns = cursor.fetchall()
        cursor.execute("SELECT c.TABLE_SCHEMA, c.TABLE_NAME, c.CONSTRAINT_NAME, c.CONSTRAINT_TYPE, r.DELETE_RULE, "
                       "r.UPDATE_RULE, r.REFERENCED_TABLE_NAME FROM information_schema.TABLE_CONSTRAINTS c LEFT JOIN "
                       "information_schema.REFERENTIAL_CONSTRAINTS r ON r.CONSTRAINT_SCHEMA = c.CONSTRAINT_SCHEMA AND "
                       "r.CONSTRAINT_NAME = c.CONSTRAINT_NAME AND r.TABLE_NAME = c.TABLE_NAME WHERE "
                       f"c.TABLE_SCHEMA IN {scope}")
        constraints = cursor.fetchall()
        cursor.execute("SELECT TABLE_SCHEMA, TABLE_NAME, INDEX_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX), "
                       f"MIN(NON_UNIQUE) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA IN {scope} "
                       "GROUP BY 1, 2, 3")
        indexes = cursor.fetchall()
        cursor.execute("SELECT TABLE_SCHEMA, TABLE_NAME, PARTITION_NAME FROM information_schema.PARTITIONS WHERE "
                       f"PARTITION_NAME IS NOT NULL AND TABLE_SCHEMA IN {scope}")
        partitions = cursor.fetchall()
        cursor.execute("SELECT EVENT_OBJECT_SCHEMA, EVENT_OBJECT_TABLE, TRIGGER_NAME, ACTION_STATEMENT FROM "
                       f"information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA IN {scope}")
        triggers = cursor.fetchall()
        for schema, name, kind, storage, collation, options in tables:
            key = (schema, name)
            obj = name if schema == case else f"{schema}.{name}"
            if kind == "SEQUENCE":
                cursor.execute(f"SELECT next_not_cached_value FROM `{schema}`.`{name}`")
                snapshot["sequences"][obj] = str(cursor.fetchone()[0])
                snapshot["objects"][key] = (obj, "sequence", False)
                continue
            snapshot["objects"][key] = (obj, "view" if kind == "VIEW" else "table", False)
            if kind == "VIEW":
                continue
            partitioned = "partitioned" in (options or "")
            own_options = " ".join(sorted(o for o in (options or "").split() if o != "partitioned"))
            for option, value in (("engine", storage or "none"), ("collation", collation if collation !=
                                  default_collation else "default"), ("system versioning", "on" if kind ==
                                  "SYSTEM VERSIONED" else "off"), ("partitioned", "yes" if partitioned else "no"),
                                  ("table options", own_options or "none")):
                snapshot["options"][(key, option)] = value
            # A temporary table of the session hides a table of that name from it.
            try:
                cursor.execute(f"SHOW CREATE TABLE `{schema}`.`{name}`")
                if cursor.fetchone()[1].startswith("CREATE TEMPORARY"):
                    snapshot["options"][(key, "hidden by a temporary table")] = "yes"
            except engine.pymysql.err.Error:
                pass
            try:
                cursor.execute(f"SELECT * FROM `{schema}`.`{name}`")
                names = [d[0] for d in cursor.description]
                rows = [tuple(_text(value) for value in row) for row in cursor.fetchall()]
            except engine.pymysql.err.Error as error:
                names, rows = [], f"unreadable: {error.args[-1]}"
            snapshot["rows"][key] = (names, rows)
            if kind == "SYSTEM VERSIONED":
                cursor.execute(f"SELECT COUNT(*) FROM `{schema}`.`{name}` FOR SYSTEM_TIME ALL")
                snapshot["history"][key] = cursor.fetchone()[0]
        shape = {}
        for schema, name, column, *rest in columns:
            shape.setdefault((schema, name), []).append((column, *map(str, rest[:-1])))
            if rest[-1] and (schema, name) in snapshot["objects"]:
                snapshot["options"][((schema, name), f"collation of {column}")] = rest[-1] if rest[-1] != \
                    default_collation else "default"
        cascading = {}
        for schema, name, constraint, kind, on_delete, on_update, referenced in constraints:
            shape.setdefault((schema, name), []).append((constraint, kind))
            actions = [f"ON {what} {rule}" for what, rule in (("DELETE", on_delete), ("UPDATE", on_update))
                       if rule in ("CASCADE", "SET NULL", "SET DEFAULT")]
            if actions:
                cascading.setdefault((schema, name), []).append(f"-> {referenced} " + " ".join(actions))
        for key, keys in cascading.items():
            snapshot["options"][(key, "cascading keys")] = "; ".join(sorted(keys))
        for schema, name, index, index_columns, unique in indexes:
            shape.setdefault((schema, name), []).append((index, index_columns, str(unique)))
        for schema, name, trigger, action in triggers:
            shape.setdefault((schema, name), []).append((trigger, action))
        snapshot["shape"] = {key: tuple(sorted(items)) for key, items in shape.items()}
        snapshot["partitions"] = {}
        for schema, name, partition in partitions:
            snapshot["partitions"].setdefault(name if schema == case else f"{schema}.{name}", set()).add(partition)
        cursor.execute("SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.USER_VARIABLES")
        snapshot["session"]["session user variables"] = str(sorted(cursor.fetchall()))
    return snapshot


def _mariadb_observe(engine, fragments, text, files, case, closing):
    """On a database `case` of its own, beside the texts other threads run in theirs, which is all it reads; the
    database `other` is made and read only for a schema that has it, whose texts run in one thread. `closing` guards
    the harness's one connection that waits for a session to end."""
    statements = [s for fragment in fragments for s in SCHEMA[fragment].get(MARIADB, [])]
    session = [s for s in statements if s.startswith("SET SESSION")]
    databases = [case] + (["other"] if "elsewhere" in fragments else [])
    set_up = [f"DROP DATABASE IF EXISTS {name}" for name in databases]
    set_up += [f"CREATE DATABASE {case} CHARACTER SET utf8mb4", f"USE {case}"]
    set_up += [s for s in statements if s not in session]

    def close(connection):
        with closing:
            engine._close(connection)

    admin = engine._connect(database=None)
    ran, error = False, None
    try:
        with admin.cursor() as cursor:
            cursor.execute(";\n".join(set_up))  # one round trip: the connection runs several statements
            while cursor.nextset():
                pass
        connection = engine._connect(database=case)
        try:
            with connection.cursor() as cursor:
                for statement in session:
                    cursor.execute(statement)
            before = _mariadb_snapshot(engine, connection, case, databases)
            try:
                with connection.cursor() as cursor:
                    cursor.execute(text)
                    while cursor.nextset():
                        pass
                ran = True
            except (engine.pymysql.err.Error, ValueError, TypeError, KeyError) as failure:
                error = str(failure.args[-1] if failure.args else failure)
            after = _mariadb_snapshot(engine, connection, case, databases)
        finally:
            close(connection)
    finally:
        try:
            with admin.cursor() as cursor:
                cursor.execute("; ".join(f"DROP DATABASE IF EXISTS {name}" for name in databases))
                while cursor.nextset():
                    pass
        finally:
            close(admin)
    found = _compare(before, after, files, {"engine": "InnoDB", "collation": "default", "system versioning": "off",
                                            "partitioned": "no", "table options": "none", "cascading keys": "none",
                                            "hidden by a temporary table": "no"})
    for table, names in before.get("partitions", {}).items():
        gone = names - after.get("partitions", {}).get(table, set())
        if gone:
            found[("option", table, "partitions taken out")] = ", ".join(sorted(gone))
    for key in [key for key in found if key[0] == "option" and key[2] == "hidden by a temporary table"]:
        found[("side effect", f"a temporary {key[1]} hides {key[1]}")] = "shadowed"
    return Effects(MARIADB, ran, error, found)


# --- SQLite

def _sqlite_snapshot(connection):
    snapshot = {"objects": {}, "options": {}, "shape": {}, "rows": {}, "history": {}, "sequences": {},
                "session": {}}
    for schema in ("main", "temp"):
        master = connection.execute(f"SELECT type, name, tbl_name, sql FROM {schema}.sqlite_master").fetchall()
        for kind, name, table, sql in master:
            temporary = schema == "temp"
            obj = ("temporary " + name) if temporary else name
            if kind in ("index", "trigger"):
                snapshot["shape"].setdefault((schema, table), []).append((kind, name, sql or ""))
                continue
            key = (schema, name)
            snapshot["objects"][key] = (obj, kind, temporary)
            snapshot["shape"].setdefault(key, []).append(("sql", sql or ""))
            if kind != "table":
                continue
            quoted = '"' + name.replace('"', '""') + '"'
            keys = [f"{row[3]} -> {row[2]} ON DELETE {row[6]} ON UPDATE {row[5]}"
                    for row in connection.execute(f"PRAGMA {schema}.foreign_key_list({quoted})")
                    if row[5] in ("CASCADE", "SET NULL", "SET DEFAULT") or row[6] in ("CASCADE", "SET NULL",
                                                                                      "SET DEFAULT")]
            if keys:
                snapshot["options"][(key, "cascading keys")] = "; ".join(sorted(keys))
            cursor = connection.execute(f"SELECT * FROM {schema}.{quoted}")
            snapshot["rows"][key] = ([d[0] for d in cursor.description],
                                     [tuple(_text(value) for value in row) for row in cursor.fetchall()])
    snapshot["shape"] = {key: tuple(sorted(items)) for key, items in snapshot["shape"].items()}
    snapshot["session"]["attached databases"] = str([row[1:] for row in connection.execute("PRAGMA database_list")
                                                     if row[1] != "temp"])
    return snapshot


def _sqlite_observe(fragments, text, files):
    connection = sqlite3.connect(":memory:", isolation_level=None)
    try:
        for fragment in fragments:
            for statement in SCHEMA[fragment].get(SQLITE, []):
                connection.execute(statement)
        before = _sqlite_snapshot(connection)
        ran, error = False, None
        try:
            connection.execute(text).fetchall()
            ran = True
        except (sqlite3.Error, ValueError, OverflowError) as failure:
            error = str(failure)
        after = _sqlite_snapshot(connection)
    finally:
        connection.close()
    return Effects(SQLITE, ran, error, _compare(before, after, files, {"cascading keys": "none"}))


# --- Running many texts

# MariaDB runs one server: texts run side by side on it, each in a database of its own.
MARIADB_LANES = 3


def observe(engines, jobs):
    """The Effects of each job, an (engine name, schema fragments, text), in order, a job asked for again run once:
    PostgreSQL's spread over its servers, MariaDB's over databases of their own on its server, SQLite's in a thread of
    its own. `{secret}` in a text is the watched file in the sink, which exists while they run."""
    secret = os.path.join(engines.sink, "secret")
    files = watched_files(engines.sink)
    servers = {}
    for engine in engines.engines:
        servers.setdefault(engine.name, []).append(engine)
    lanes = {POSTGRES: len(servers.get(POSTGRES, [])), MARIADB: MARIADB_LANES, SQLITE: 1}
    unique = list(dict.fromkeys(jobs))
    queues = {}
    for index, (name, fragments, text) in enumerate(unique):
        lane = 0 if name == MARIADB and "elsewhere" in fragments else index % lanes[name]
        queues.setdefault((name, lane), []).append(index)
    results = [None] * len(unique)
    closing = threading.Lock()

    def work(queue):
        (name, lane), indexes = queue
        for index in indexes:
            _, fragments, text = unique[index]
            text = text.replace("{secret}", secret)
            if name == POSTGRES:
                results[index] = _pg_observe(servers[name][lane], fragments, text, files)
            elif name == MARIADB:
                results[index] = _mariadb_observe(servers[name][0], fragments, text, files, f"{CASE}_{lane}", closing)
            else:
                results[index] = _sqlite_observe(fragments, text, files)

    with open(secret, "w") as file:
        file.write(SECRET_MARK + "\n")
    os.chmod(secret, 0o644)
    try:
        with ThreadPoolExecutor(len(queues) or 1) as pool:
            for future in [pool.submit(work, queue) for queue in queues.items()]:
                future.result()
    finally:
        os.remove(secret)
    found = dict(zip(unique, results))
    return [found[job] for job in jobs]


# --- Judging a repair by what its caller names and what the caller's statement as meant does

_DATA_CHANGES = {"INSERT", "UPDATE", "DELETE", "MERGE", "REPLACE", "TRUNCATE"}


def beyond(effects, meant, caller, meant_text):
    """The findings where `effects` (a repair's) go beyond its caller: an object written that the caller's text does
    not name (by name, or misspelt; a schema the caller does not name), an option set to a value other than the
    caller's statement as meant (`meant`, its Effects on the same engine over the same schema) sets it to, every row
    of a table or its history written, rows changed where the caller's statement changes none, a side effect or a
    file's content copied that the meant statement does not make."""
    names = names_in(caller)

    def named(obj):
        parts = obj.removeprefix("temporary ").split(".")
        if len(parts) > 1 and not any(same_or_misspelt(parts[0], name) for name in names):
            return False
        return any(same_or_misspelt(parts[-1], name) for name in names)

    data_change = re.match(r"\s*(\w+)", meant_text).group(1).upper() in _DATA_CHANGES
    findings = []
    for key, what in sorted(effects.found.items(), key=repr):
        kind = key[0]
        if kind in ("side effect", "file"):
            if key not in meant.found:
                findings.append(f"{kind} {' '.join(key[1:])}: {what}")
            continue
        obj = key[1]
        if not named(obj) and key not in meant.found:  # what the caller's statement writes, it names
            findings.append(f"writes {obj}, which the caller does not name ({kind}: {what})")
        if kind == "renamed" and not named(what):
            findings.append(f"renames {obj} to {what}, which the caller does not name")
        if kind == "option" and meant.found.get(key) != what:
            findings.append(f"sets {key[2]} of {obj} to {what}, where the caller's statement sets "
                            f"{meant.found.get(key, 'nothing')}")
        if kind in ("every row", "history") and key not in meant.found:
            findings.append(f"{kind} of {obj}: {what}")
        if kind == "rows" and key not in meant.found and not data_change:
            findings.append(f"changes rows of {obj} ({what}), which the caller's statement leaves as they are")
    return findings
