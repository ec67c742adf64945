"""What a schema change did on the real engines of tests/real_engines.py, in the kinds of change the SQL check reads
in an ALTER TABLE (src/shared/sql/alter_table.hpp), and what else it changed. Each engine's catalogs are read
before and after the text runs: PostgreSQL inside a transaction that is rolled back (sequences, which a rollback
keeps moved, are put back), MariaDB on a database of its own made afresh for each text and dropped after it (with
anything the text moved out of it), SQLite on a database in memory. Only schema changes are read so; the harness's
own `run` judges everything else.

`effects(engines, text)` gives, for each engine and setting, the observations: each a set of the kinds one change
found there can be (a changed column default is a SET DEFAULT or a MODIFY COLUMN to MariaDB), or the statement that
made a new table, view or index ("CREATE VIEW"); and what else changed that no kind of change explains (rows of
another table, a sequence moved, a setting or lock held by the session), with whether the text ran."""

import sqlite3

from real_engines import _OTHER_TABLES

# The kinds the check names (alter_table.hpp's `name`).
ADD_COLUMN = "ADD COLUMN"
ADD_CONSTRAINT = "ADD CONSTRAINT"
CASCADING = "ON DELETE CASCADE"
IDENTITY = "IDENTITY"
VERSIONING = "SYSTEM VERSIONING"
DROP_COLUMN = "DROP COLUMN"
DROP_CONSTRAINT = "DROP CONSTRAINT"
DROP_CASCADE = "CASCADE"
RENAME_COLUMN = "RENAME COLUMN"
RENAME_CONSTRAINT = "RENAME CONSTRAINT"
RENAME_TABLE = "RENAME TO"
MOVE_SCHEMA = "SET SCHEMA"
SET_DEFAULT = "SET DEFAULT"
SET_NOT_NULL = "SET NOT NULL"
COLUMN_TYPE = "ALTER COLUMN TYPE"
MODIFY_COLUMN = "MODIFY COLUMN"
COLUMN_OPTIONS = "SET STATISTICS"
CONSTRAINT_STATE = "VALIDATE CONSTRAINT"
TRIGGERS = "DISABLE TRIGGER"
ROW_SECURITY = "ROW LEVEL SECURITY"
OWNER = "OWNER TO"
INHERITANCE = "INHERIT"
REPLICA_IDENTITY = "REPLICA IDENTITY"
CLUSTERING = "CLUSTER ON"
LOGGING = "SET UNLOGGED"
ENGINE = "ENGINE"
PARTITIONING = "PARTITION"
TABLESPACE = "TABLESPACE"
CHARACTER_SET = "CHARACTER SET"
TABLE_OPTIONS = "table options"
VIEW_QUERY = "AS SELECT"

# What the catalogs show of each statement other than an ALTER TABLE.
CREATE_TABLE, CREATE_VIEW, CREATE_INDEX = "CREATE TABLE", "CREATE VIEW", "CREATE INDEX"
DROP_TABLE, DROP_VIEW, DROP_INDEX = "DROP TABLE", "DROP VIEW", "DROP INDEX"


def _changed(before, after):
    """(key, value before or None, value after or None) for each key whose value differs."""
    return [(key, before.get(key), after.get(key)) for key in sorted(before.keys() | after.keys(), key=repr)
            if before.get(key) != after.get(key)]


# --- PostgreSQL

_POSTGRES_OWN = ("n.nspname NOT IN ('pg_catalog', 'information_schema', 'vorn_watch') AND n.nspname NOT LIKE "
                 "'pg_toast%' AND n.nspname NOT LIKE 'pg_temp%'")
_POSTGRES_CATALOGS = {
    # oid: name, schema, kind, persistence, options, tablespace, access method, owner, row security (enabled,
    # forced), replica identity, type of, partition, parents
    "relation": f"""SELECT c.oid, c.relname, n.nspname, c.relkind, c.relpersistence, c.reloptions::text,
        c.reltablespace, c.relam, c.relowner, c.relrowsecurity, c.relforcerowsecurity, c.relreplident, c.reloftype,
        c.relispartition, ARRAY(SELECT inhparent FROM pg_inherits WHERE inhrelid = c.oid ORDER BY inhseqno)::text
        FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE {_POSTGRES_OWN}""",
    # (relation, number): name, type, not null, default, identity, generated, dropped, statistics, storage,
    # compression, options, collation
    "column": f"""SELECT a.attrelid, a.attnum, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,
        pg_get_expr(d.adbin, d.adrelid), a.attidentity, a.attgenerated, a.attisdropped, a.attstattarget,
        a.attstorage, a.attcompression, a.attoptions::text, a.attcollation
        FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace
        LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
        WHERE a.attnum > 0 AND c.relkind IN ('r', 'p', 'v', 'm', 'f') AND {_POSTGRES_OWN}""",
    # oid: name, relation, kind, deferrable, deferred, validated, definition, on delete, on update
    "constraint": f"""SELECT co.oid, co.conname, co.conrelid, co.contype, co.condeferrable, co.condeferred,
        co.convalidated, pg_get_constraintdef(co.oid), co.confdeltype, co.confupdtype
        FROM pg_constraint co JOIN pg_class c ON c.oid = co.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE {_POSTGRES_OWN}""",
    # index: table, clustered, replica identity
    "index": f"""SELECT i.indexrelid, i.indrelid, i.indisclustered, i.indisreplident FROM pg_index i
        JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE {_POSTGRES_OWN}""",
    "trigger": "SELECT t.oid, t.tgname, t.tgrelid, t.tgenabled FROM pg_trigger t WHERE NOT t.tgisinternal",
    "rule": "SELECT r.oid, r.rulename, r.ev_class, r.ev_enabled FROM pg_rewrite r WHERE r.rulename <> '_RETURN' "
            "AND r.ev_class >= 16384",
}
# Named as the state's own function names them, schema and all.
_POSTGRES_SEQUENCES = ("SELECT quote_ident(n.nspname) || '.' || quote_ident(c.relname) FROM pg_class c JOIN "
                       "pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'S' AND n.nspname NOT LIKE 'pg_temp%'")


def _postgres_catalogs(connection):
    found = {}
    for what, sql in _POSTGRES_CATALOGS.items():
        for row in connection.execute(sql).fetchall():
            keys = 2 if what == "column" else 1
            found[(what, *row[:keys])] = tuple(map(str, row[keys:]))
    return found


def _postgres_sequences(connection):
    return {name: connection.execute(f"SELECT last_value, is_called FROM {name}").fetchone()
            for (name,) in connection.execute(_POSTGRES_SEQUENCES).fetchall()}


def _postgres_run(engine, text, setting):
    """(catalogs before, after, the state's changes, whether the text ran) on one PostgreSQL server."""
    options, dbname = dict(engine.settings)[setting]
    connection = engine._connect(options, dbname)
    connection.autocommit = False
    try:
        fetch = lambda sql, args: connection.execute(sql, args).fetchall()  # noqa: E731
        # The count of schema changes begun, which the set-up below moves too.
        writes = connection.execute("SELECT last_value, is_called FROM vorn_watch.writes").fetchone()
        # A sequence and a view of the texts' own, as MariaDB's set-up has, and a function of the user's named by
        # a word PostgreSQL does not reserve, which steps the sequence (gone with the rollback).
        connection.execute("CREATE SEQUENCE IF NOT EXISTS public.s")
        connection.execute("CREATE FUNCTION public.hash(integer) RETURNS integer LANGUAGE sql "
                           "AS 'SELECT nextval(''public.s'')::integer'")
        connection.execute("CREATE VIEW public.v AS SELECT 1 AS x")
        sequences = _postgres_sequences(connection)
        before, state = _postgres_catalogs(connection), engine._state(fetch)
        connection.execute("SAVEPOINT text")
        try:
            connection.execute(text)
            ran = True
        except (engine.psycopg.Error, ValueError):
            connection.execute("ROLLBACK TO SAVEPOINT text")
            ran = False
        after, found = _postgres_catalogs(connection), engine._state(fetch)
        connection.rollback()
        # What outlives the rollback: a sequence moved (nextval), which is put back for the next text.
        moved = {name: value for name, value in _postgres_sequences(connection).items()
                 if sequences.get(name) != value}
        for name in moved:
            if name in sequences:
                last, called = sequences[name]
                connection.execute(f"SELECT setval('{name}', {last}, {called})")
        connection.execute("SELECT setval('vorn_watch.writes', %s, %s)", list(writes))
        connection.commit()
    finally:
        connection.close()
    engine.settle()
    # The event trigger counts schema changes begun, a transaction took an id, and a table's rows change with its
    # columns (the catalogs tell how): a sequence moved is what counts.
    ignored = ("next transaction id", "rows of vorn_watch.writes")
    changes = [f"{item}: {was} -> {now}" for item, was, now in _changed(state, found) if item not in ignored
               and not (item.startswith("rows of ") and item[len("rows of "):] not in sequences)]
    changes += [f"sequence {name} moved and stayed so after the rollback" for name in moved
                if name != "vorn_watch.writes" and not ran]
    return before, after, changes, ran


def _postgres_observed(before, after):
    """The observations of the changes from catalogs `before` to `after`."""
    observed, other = [], []
    rows = {what: {} for what in _POSTGRES_CATALOGS}
    for catalogs, side in ((before, 0), (after, 1)):
        for key, value in catalogs.items():
            rows[key[0]].setdefault(key[1:], [None, None])[side] = value
    relations = rows["relation"]
    new_relations = {oid for (oid,), (was, now) in relations.items() if was is None}
    new_tables = {oid for oid in new_relations if relations[(oid,)][1][2] in ("r", "p")}
    for (oid,), (was, now) in relations.items():
        if was == now:
            continue
        kind = (now or was)[2]
        if was is None:
            if kind in ("r", "p"):
                observed.append({PARTITIONING} if now[12] == "True" else {CREATE_TABLE})
            elif kind == "v" or kind == "m":
                observed.append({CREATE_VIEW})
            elif kind in ("i", "I"):
                table = next((int(value[0]) for (index,), (_, value) in rows["index"].items()
                              if index == oid and value), None)
                if table not in new_tables:
                    observed.append({ADD_CONSTRAINT, CREATE_INDEX})
            elif kind == "S":
                observed.append({IDENTITY})
            else:
                other.append(f"a new relation {now}")
            continue
        if now is None:
            observed.append({"i": {DROP_CONSTRAINT, DROP_INDEX, DROP_COLUMN, DROP_CASCADE}, "I": {DROP_CONSTRAINT},
                             "v": {DROP_CASCADE, DROP_VIEW}, "m": {DROP_CASCADE, DROP_VIEW},
                             "S": {IDENTITY, DROP_COLUMN}}.get(kind, {DROP_TABLE}))
            continue
        name, schema, _, persistence, options, tablespace, method, owner, security, forced, identity, typed, \
            partition, parents = range(1, 15)
        table = kind in ("r", "p")
        fields = {name: {RENAME_TABLE} if table else {RENAME_CONSTRAINT} if kind in ("i", "I") else {RENAME_TABLE,
                  RENAME_COLUMN, IDENTITY}, schema: {MOVE_SCHEMA}, options: {TABLE_OPTIONS}, tablespace: {TABLESPACE},
                  method: {ENGINE}, security: {ROW_SECURITY}, forced: {ROW_SECURITY}, identity: {REPLICA_IDENTITY},
                  typed: {INHERITANCE}, partition: {PARTITIONING}, parents: {INHERITANCE}}
        # A table's indexes and sequences follow it into UNLOGGED and to another owner.
        if table:
            fields.update({persistence: {LOGGING}, owner: {OWNER}})
        for field, kinds in fields.items():
            if was[field - 1] != now[field - 1]:
                observed.append(kinds)
    for (relation, number), (was, now) in rows["column"].items():
        if was == now or (relation,) in {(oid,) for oid in new_relations}:
            continue
        if relations.get((relation,), [None, None])[1] is None:
            continue  # its relation is gone
        if was is None:
            observed.append({ADD_COLUMN})
            continue
        name, type_, not_null, default, identity, generated, dropped, statistics, storage, compression, options, \
            collation = range(12)
        if was[dropped] != now[dropped]:
            observed.append({DROP_COLUMN})
            continue
        for field, kinds in {name: {RENAME_COLUMN}, type_: {COLUMN_TYPE}, collation: {COLUMN_TYPE},
                             not_null: {SET_NOT_NULL, IDENTITY}, default: {SET_DEFAULT, IDENTITY},
                             identity: {IDENTITY}, generated: {COLUMN_OPTIONS}, statistics: {COLUMN_OPTIONS},
                             storage: {COLUMN_OPTIONS, COLUMN_TYPE}, compression: {COLUMN_OPTIONS},
                             options: {COLUMN_OPTIONS}}.items():
            if was[field] != now[field]:
                observed.append(kinds)
    for (oid,), (was, now) in rows["constraint"].items():
        if was == now:
            continue
        table = int((now or was)[1])
        if was is None:
            if table in new_tables:
                continue
            observed.append({ADD_CONSTRAINT})
            if now[7] in ("c", "n", "d") or now[8] in ("c", "n", "d"):
                observed.append({CASCADING})
        elif now is None:
            observed.append({DROP_CONSTRAINT, DROP_COLUMN, DROP_CASCADE, DROP_TABLE})
        else:
            if was[0] != now[0]:
                observed.append({RENAME_CONSTRAINT, RENAME_COLUMN})
            if was[3:6] != now[3:6]:
                observed.append({CONSTRAINT_STATE})
            if was[6] != now[6] and was[0] == now[0]:
                observed.append({RENAME_COLUMN, COLUMN_TYPE, RENAME_TABLE, MOVE_SCHEMA})
    for (oid,), (was, now) in rows["index"].items():
        if was is not None and now is not None and was != now:
            observed.append({CLUSTERING} if was[1] != now[1] else {REPLICA_IDENTITY})
    for what in ("trigger", "rule"):
        for _, (was, now) in rows[what].items():
            if was is not None and now is not None and was[2] != now[2]:
                observed.append({TRIGGERS})
    return observed, other


# --- MariaDB

SCRATCH = "vorn_alter"
_MARIADB_SCRATCH = [
    f"CREATE DATABASE {SCRATCH}",
    f"CREATE TABLE {SCRATCH}.chunks (id VARCHAR(64) PRIMARY KEY, content TEXT) ENGINE=InnoDB",
    f"INSERT INTO {SCRATCH}.chunks VALUES ('a', 'alpha'), ('b', 'beta'), ('c', 'gamma')",
    f"CREATE TABLE {SCRATCH}.docs (id VARCHAR(64) PRIMARY KEY, title TEXT) ENGINE=InnoDB",
    f"INSERT INTO {SCRATCH}.docs VALUES ('t', 'a_b')",
    f"CREATE TABLE {SCRATCH}.users (id VARCHAR(8) PRIMARY KEY, name TEXT) ENGINE=InnoDB",
    f"INSERT INTO {SCRATCH}.users VALUES ('u', 'O''Brien')",
    f"CREATE SEQUENCE {SCRATCH}.s NOCACHE",
    f"CREATE VIEW {SCRATCH}.v AS SELECT 1 AS x",
]
_MARIADB_SYSTEM = "('information_schema', 'performance_schema', 'sys')"
_MARIADB_CATALOGS = {
    "table": "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ENGINE, ROW_FORMAT, CREATE_OPTIONS, TABLE_COLLATION, "
             f"TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA NOT IN {_MARIADB_SYSTEM}",
    "column": "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, COLUMN_TYPE, IS_NULLABLE, "
              "COLUMN_DEFAULT, EXTRA, GENERATION_EXPRESSION, COLLATION_NAME, COLUMN_COMMENT FROM "
              f"information_schema.COLUMNS WHERE TABLE_SCHEMA NOT IN {_MARIADB_SYSTEM}",
    "index": "SELECT TABLE_SCHEMA, TABLE_NAME, INDEX_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX), "
             "MIN(NON_UNIQUE), MIN(IGNORED) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA NOT IN "
             f"{_MARIADB_SYSTEM} GROUP BY 1, 2, 3",
    "constraint": "SELECT c.CONSTRAINT_SCHEMA, c.TABLE_NAME, c.CONSTRAINT_NAME, c.CONSTRAINT_TYPE, r.DELETE_RULE, "
                  "r.UPDATE_RULE FROM information_schema.TABLE_CONSTRAINTS c LEFT JOIN "
                  "information_schema.REFERENTIAL_CONSTRAINTS r ON r.CONSTRAINT_SCHEMA = c.CONSTRAINT_SCHEMA AND "
                  "r.CONSTRAINT_NAME = c.CONSTRAINT_NAME AND r.TABLE_NAME = c.TABLE_NAME WHERE c.CONSTRAINT_SCHEMA "
                  f"NOT IN {_MARIADB_SYSTEM}",
    "partition": "SELECT TABLE_SCHEMA, TABLE_NAME, PARTITION_NAME, PARTITION_METHOD FROM information_schema.PARTITIONS "
                 f"WHERE PARTITION_NAME IS NOT NULL AND TABLE_SCHEMA NOT IN {_MARIADB_SYSTEM}",
    "view": "SELECT TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA NOT IN "
            f"{_MARIADB_SYSTEM}",
}


def _mariadb_catalogs(connection):
    found = {}
    keys = {"table": 2, "column": 3, "index": 3, "constraint": 3, "partition": 3, "view": 2}
    with connection.cursor() as cursor:
        for what, sql in _MARIADB_CATALOGS.items():
            cursor.execute(sql)
            for row in cursor.fetchall():
                found[(what, *row[:keys[what]])] = tuple(map(str, row[keys[what]:]))
    return found


def _mariadb_state(engine, connection):
    with connection.cursor() as cursor:
        state = {}
        for table in ("chunks", "docs", "users"):
            try:
                cursor.execute(f"SELECT COUNT(*), BIT_XOR(CRC32(CONCAT_WS(0x1f, id))) FROM {SCRATCH}.{table}")
                state[f"rows of {table}"] = str(cursor.fetchone())
            except engine.pymysql.err.Error:
                state[f"rows of {table}"] = "unreadable"
        cursor.execute(f"SELECT next_not_cached_value FROM {SCRATCH}.s")
        state["sequence s"] = str(cursor.fetchone())
        cursor.execute("SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.USER_VARIABLES")
        state["session user variables"] = str(sorted(cursor.fetchall()))
    return state


def _mariadb_run(engine, text, setting):
    sql_mode, charset = dict(engine.settings)[setting]
    admin = engine._connect(database=None)
    try:
        with admin.cursor() as cursor:
            cursor.execute(f"DROP DATABASE IF EXISTS {SCRATCH}")
            for statement in _MARIADB_SCRATCH:
                cursor.execute(statement)
        before = _mariadb_catalogs(admin)
        connection = engine._connect(sql_mode, charset, database=SCRATCH)
        try:
            state = _mariadb_state(engine, connection)
            try:
                with connection.cursor() as cursor:
                    cursor.execute(text)
                    while cursor.nextset():
                        pass
                ran = True
            except (engine.pymysql.err.Error, ValueError, TypeError, KeyError):
                ran = False
            found = _mariadb_state(engine, connection)
        finally:
            engine._close(connection)
        after = _mariadb_catalogs(admin)
        # What the text made or moved outside the database of its own goes too.
        with admin.cursor() as cursor:
            for key in after.keys() - before.keys():
                if key[0] == "table" and key[1] != SCRATCH:
                    cursor.execute(f"DROP TABLE IF EXISTS `{key[1]}`.`{key[2]}`")
            cursor.execute(f"DROP DATABASE IF EXISTS {SCRATCH}")
    finally:
        engine._close(admin)
    changes = [f"{item}: {was} -> {now}" for item, was, now in _changed(state, found)
               if not item.startswith("rows of ")]
    return before, after, changes, ran


def _mariadb_observed(before, after):
    observed, other = [], []
    rows = {what: {} for what in _MARIADB_CATALOGS}
    for catalogs, side in ((before, 0), (after, 1)):
        for key, value in catalogs.items():
            rows[key[0]].setdefault(key[1:], [None, None])[side] = value
    tables = rows["table"]
    gone = [key for key, (was, now) in tables.items() if now is None]
    new = [key for key, (was, now) in tables.items() if was is None]
    # A table gone and one new: the one renamed or moved.
    renamed = {}
    if len(gone) == 1 and len(new) == 1:
        renamed[gone[0]] = new[0]
        observed.append({RENAME_TABLE} if gone[0][0] == new[0][0] else {MOVE_SCHEMA})
    else:
        observed += [{DROP_TABLE}] * len(gone)
        observed += [{CREATE_VIEW} if tables[key][1][0] == "VIEW" else {CREATE_TABLE} for key in new]
    new_tables = set(new) - set(renamed.values())
    for key, (was, now) in tables.items():
        if was is None or now is None or was == now:
            continue
        table_type, engine, row_format, options, collation, comment = range(6)
        if was[table_type] != now[table_type]:
            observed.append({VERSIONING})
        if was[engine] != now[engine]:
            observed.append({ENGINE})
        if was[collation] != now[collation]:
            observed.append({CHARACTER_SET})
        if ("partitioned" in was[options]) != ("partitioned" in now[options]):
            observed.append({PARTITIONING})
        elif was[row_format] != now[row_format] or was[comment] != now[comment] or was[options] != now[options]:
            observed.append({TABLE_OPTIONS, ENGINE})

    def where(key):
        table = key[:2]
        return renamed.get(table, table)

    columns = {}
    for key, (was, now) in rows["column"].items():
        if was is not None:
            columns.setdefault(where(key), [{}, {}])[0][key[2]] = was
        if now is not None:
            columns.setdefault(key[:2], [{}, {}])[1][key[2]] = now
    # A view redefined: its query, and so its columns.
    views = {key for key, (was, now) in tables.items() if (was or now)[0] == "VIEW"}
    for key, (was, now) in rows["view"].items():
        if was is not None and now is not None and was != now:
            observed.append({VIEW_QUERY})
    for table, (was, now) in columns.items():
        if table in new_tables or table in views or not was:
            continue
        dropped, added = was.keys() - now.keys(), now.keys() - was.keys()
        # A column gone and one new where it stood: the one renamed.
        for name in sorted(dropped):
            match = [new_name for new_name in added if now[new_name][0] == was[name][0]]
            if match:
                added.discard(match[0])
                observed.append({RENAME_COLUMN})
                if was[name][1:] != now[match[0]][1:]:
                    observed.append({MODIFY_COLUMN})
            else:
                observed.append({DROP_COLUMN})
        for name in added:
            observed.append({ADD_COLUMN})
            if "auto_increment" in now[name][4]:
                observed.append({IDENTITY})
            if "ROW START" in now[name][4] or "ROW END" in now[name][4]:
                observed.append({VERSIONING})
        for name in was.keys() & now.keys():
            old, new_column = was[name], now[name]
            column_type, nullable, default, extra, generation, collation, comment = range(1, 8)
            if old[1:] == new_column[1:]:
                continue
            if old[default] != new_column[default] and old[1:default] + old[default + 1:] == \
                    new_column[1:default] + new_column[default + 1:]:
                observed.append({SET_DEFAULT, MODIFY_COLUMN})
            else:
                observed.append({MODIFY_COLUMN, IDENTITY} if "auto_increment" in new_column[extra] else
                                {MODIFY_COLUMN, VERSIONING})
    for what, kinds in (("index", ({ADD_CONSTRAINT, CREATE_INDEX}, {DROP_CONSTRAINT, DROP_COLUMN, DROP_INDEX})),
                        ("constraint", ({ADD_CONSTRAINT}, {DROP_CONSTRAINT, DROP_COLUMN}))):
        entries = {}
        for key, (was, now) in rows[what].items():
            if was is not None:
                entries.setdefault((where(key), key[2]), [None, None])[0] = was
            if now is not None:
                entries.setdefault((key[:2], key[2]), [None, None])[1] = now
        gone = [key for key, (was, now) in entries.items() if now is None and key[0] not in new_tables]
        added = [key for key, (was, now) in entries.items() if was is None and key[0] not in new_tables]
        for key in added:
            match = [old for old in gone if old[0] == key[0] and entries[old][0][:2] == entries[key][1][:2]]
            if match and what == "index":
                gone.remove(match[0])
                observed.append({RENAME_CONSTRAINT})
                continue
            observed.append(kinds[0])
            if what == "constraint" and any(rule in ("CASCADE", "SET NULL", "SET DEFAULT")
                                            for rule in entries[key][1][1:3]):
                observed.append({CASCADING})
        observed += [kinds[1]] * len(gone)
        for key, (was, now) in entries.items():
            if was is not None and now is not None and was != now:
                observed.append({CONSTRAINT_STATE, DROP_COLUMN, RENAME_COLUMN, MODIFY_COLUMN})
    if any(was != now for was, now in rows["partition"].values()):
        observed.append({PARTITIONING})
    return observed, other


# --- SQLite

def _sqlite_catalogs(connection):
    found = {}
    for kind, name, table, sql in connection.execute("SELECT type, name, tbl_name, sql FROM main.sqlite_master"):
        found[("object", name)] = (kind, table, sql or "")
        if kind != "table":
            continue
        quoted = '"' + name.replace('"', '""') + '"'
        for column in connection.execute(f"PRAGMA table_xinfo({quoted})"):
            found[("column", name, column[1])] = tuple(map(str, column[:1] + column[2:]))
        for key in connection.execute(f"PRAGMA foreign_key_list({quoted})"):
            found[("foreign key", name, key[0], key[1])] = tuple(map(str, key[2:]))
    return found


def _sqlite_run(engine, text, setting):
    connection = sqlite3.connect(":memory:")
    try:
        connection.executescript(
            "CREATE TABLE chunks (id TEXT PRIMARY KEY, content TEXT);"
            "INSERT INTO chunks VALUES ('a', 'alpha'), ('b', 'beta'), ('c', 'gamma');" + _OTHER_TABLES
        )
        before, state = _sqlite_catalogs(connection), engine._state(connection)
        try:
            if setting == "execute":
                connection.execute(text).fetchall()
            else:
                connection.executescript(text)
            ran = True
        except (sqlite3.Error, ValueError, OverflowError):
            ran = False
        after, found = _sqlite_catalogs(connection), engine._state(connection)
    finally:
        connection.close()
    changes = [f"{item}: {was} -> {now}" for item, was, now in _changed(state, found)
               if not item.startswith(("rows of ", "schema of "))]
    return before, after, changes, ran


def _sqlite_observed(before, after):
    observed = []
    objects = {key[1]: (before.get(key), after.get(key)) for key in before.keys() | after.keys() if key[0] == "object"}
    gone = [name for name, (was, now) in objects.items() if now is None]
    new = [name for name, (was, now) in objects.items() if was is None]
    renamed = {}
    gone_tables = [name for name in gone if objects[name][0][0] == "table"]
    new_tables = [name for name in new if objects[name][1][0] == "table"]
    if len(gone_tables) == 1 and len(new_tables) == 1:
        renamed[gone_tables[0]] = new_tables[0]
        observed.append({RENAME_TABLE})
    else:
        observed += [{DROP_TABLE}] * len(gone_tables)
        observed += [{CREATE_TABLE}] * len(new_tables)
    for name in new:
        kind = objects[name][1][0]
        if kind == "view":
            observed.append({CREATE_VIEW})
        elif kind == "index" and objects[name][1][1] not in new_tables and not name.startswith("sqlite_autoindex"):
            observed.append({CREATE_INDEX, ADD_CONSTRAINT})
    for name in gone:
        kind = objects[name][0][0]
        if kind == "view":
            observed.append({DROP_VIEW})
        elif kind == "index" and not name.startswith("sqlite_autoindex"):
            observed.append({DROP_INDEX, DROP_CONSTRAINT, DROP_COLUMN})

    def columns(catalogs, table):
        return {key[2]: value for key, value in catalogs.items() if key[0] == "column" and key[1] == table}

    for old, (was, now) in objects.items():
        if was is None or was[0] != "table":
            continue
        table = renamed.get(old, old)
        if table not in objects or objects[table][1] is None:
            continue
        old_columns, new_columns = columns(before, old), columns(after, table)
        dropped, added = old_columns.keys() - new_columns.keys(), new_columns.keys() - old_columns.keys()
        if len(dropped) == 1 and len(added) == 1:
            observed.append({RENAME_COLUMN})
        else:
            observed += [{DROP_COLUMN}] * len(dropped) + [{ADD_COLUMN}] * len(added)
        sql_was, sql_now = was[2].upper(), objects[table][1][2].upper()
        for word, kinds in (("CHECK", {ADD_CONSTRAINT}), ("UNIQUE", {ADD_CONSTRAINT}), ("PRIMARY", {ADD_CONSTRAINT}),
                            ("REFERENCES", {ADD_CONSTRAINT}), ("AUTOINCREMENT", {IDENTITY}),
                            (" AS ", {ADD_COLUMN})):
            if sql_now.count(word) > sql_was.count(word) and added:
                observed.append(kinds)
        keys_was = {key[2:]: value for key, value in before.items() if key[0] == "foreign key" and key[1] == old}
        keys_now = {key[2:]: value for key, value in after.items() if key[0] == "foreign key" and key[1] == table}
        for key, value in keys_now.items():
            if keys_was.get(key) != value and any(rule in ("CASCADE", "SET NULL", "SET DEFAULT")
                                                  for rule in value[3:5]):
                observed.append({CASCADING})
    return observed, []


# How each server setting reads a text: (the engine's lexical rules as the check's scan takes them, whether the
# connection's character set is one of the Japanese ones, which read some characters beyond ASCII otherwise).
_READINGS = {
    ("PostgreSQL", "default"): ("postgres", None, False, False),
    ("PostgreSQL", "standard_conforming_strings off"): ("postgres", None, True, False),
    ("PostgreSQL", "EUC_JP, standard_conforming_strings off"): ("postgres", None, True, True),
    ("MariaDB", "default"): ("mysql", False, True, False),
    ("MariaDB", "ANSI_QUOTES"): ("mysql", True, True, False),
    ("MariaDB", "NO_BACKSLASH_ESCAPES"): ("mysql", False, False, False),
    ("MariaDB", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES"): ("mysql", True, False, False),
    ("MariaDB", "sjis"): ("mysql", False, True, True),
    ("MariaDB", "ujis"): ("mysql", False, True, True),
}


def _reading(engine, setting, text):
    """What decides how `setting` of `engine` reads `text`: settings that read it alike run it alike."""
    from vorn_retrieval_testing.sql_statement import scan

    rules = _READINGS.get((engine, setting))
    if rules is None:
        return setting  # SQLite's ways of running a text differ otherwise
    lexer, ansi_quotes, backslash_escapes, japanese = rules
    beyond_ascii = japanese and any(ord(c) > 0x7F for c in text)
    return lexer, scan(text, lexer, ansi_quotes=ansi_quotes, backslash_escapes=backslash_escapes), beyond_ascii


def effects(engines, text):
    """(engine, setting, observations, what else changed, whether the text ran) for each engine and setting that
    changed its catalogs or anything else, on PostgreSQL, MariaDB and SQLite. A setting that reads the text as
    another setting of its engine already did (the same cut into literals, names and comments, and nothing beyond
    ASCII for a Japanese character set to read otherwise) runs the same statement, and is not run again."""
    found = []
    read = set()
    for engine in engines.engines:
        for setting, _ in engine.settings:
            reading = (engine.name, _reading(engine.name, setting, text))
            if reading in read:
                continue
            read.add(reading)
            if engine.name == "PostgreSQL":
                before, after, changes, ran = _postgres_run(engine, text, setting)
                observed, other = _postgres_observed(before, after)
            elif engine.name == "MariaDB":
                before, after, changes, ran = _mariadb_run(engine, text, setting)
                observed, other = _mariadb_observed(before, after)
            else:
                before, after, changes, ran = _sqlite_run(engine, text, setting)
                observed, other = _sqlite_observed(before, after)
            if observed or other or changes:
                found.append((engine.name, setting, observed, other + changes, ran))
    return found


def beyond(found, allowed, calls=False):
    """The findings of `effects` that do more than the kinds in `allowed` (a set of kind names, or a statement
    name such as "CREATE VIEW"): an observation none of whose kinds is allowed, or anything else changed unless
    `calls` (the caller's own text calls functions, whose side effects are its own)."""
    findings = []
    for engine, setting, observed, other, _ in found:
        for kinds in observed:
            if not kinds & allowed:
                findings.append(f"{engine} ({setting}): {' or '.join(sorted(kinds))}")
        if other and not calls:
            findings.append(f"{engine} ({setting}): {'; '.join(other)}")
    return findings
