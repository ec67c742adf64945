"""The ALTER TABLE reader's changes, each with the value of the option it sets and the column it changes, and the
comparison that lets a repair make only its caller's changes: read from each engine's own cut of the text."""

import pytest

from vorn_retrieval_testing.sql_statement import ALTER_KINDS, alter_beyond, alter_reading

ENGINES = ["postgres", "mysql", "sqlite"]


def reading_engines(*texts):
    # PostgreSQL reads a backquote as code, and rejects it: MySQL's and SQLite's quotes are theirs alone.
    return ENGINES[1:] if any("`" in text for text in texts) else ENGINES


def changes(sql, engine, lenient=False):
    reading = alter_reading(sql, engine, lenient=lenient)
    assert reading[1] is None, f"{engine} does not read {reading[1]!r}"
    return [(kind, value, column) for kind, _, value, column, _ in reading[0]]


# (text, its changes as (kind, value, column)), as every engine's reading reads them.
VALUES = [
    # The table's logging, row-level security and triggers: each direction of an option is a value of its own.
    ("ALTER TABLE t SET LOGGED, SET UNLOGGED", [("SET UNLOGGED", "LOGGED", None), ("SET UNLOGGED", "UNLOGGED", None)]),
    ("ALTER TABLE t ENABLE ROW LEVEL SECURITY, NO FORCE ROW LEVEL SECURITY",
     [("ROW LEVEL SECURITY", "ENABLE", None), ("ROW LEVEL SECURITY", "NO FORCE", None)]),
    # PostgreSQL reserves ALL and USER: unquoted, in any case, they are keywords; a name is folded unless quoted.
    ("ALTER TABLE t DISABLE TRIGGER all, ENABLE REPLICA TRIGGER Audit, ENABLE ALWAYS TRIGGER \"Audit\"",
     [("DISABLE TRIGGER", "DISABLE TRIGGER ALL", None),
      ("DISABLE TRIGGER", 'ENABLE REPLICA TRIGGER "audit"', None),
      ("DISABLE TRIGGER", 'ENABLE ALWAYS TRIGGER "Audit"', None)]),
    ('ALTER TABLE t DISABLE TRIGGER User, DISABLE TRIGGER "user", DISABLE RULE r',
     [("DISABLE TRIGGER", "DISABLE TRIGGER USER", None), ("DISABLE TRIGGER", 'DISABLE TRIGGER "user"', None),
      ("DISABLE TRIGGER", 'DISABLE RULE "r"', None)]),
    # What versioning a subcommand adds or changes; dropping it (and its history) is a kind of its own.
    ("ALTER TABLE t ADD COLUMN rs timestamp(6) GENERATED ALWAYS AS ROW START, ADD PERIOD FOR SYSTEM_TIME (rs, re)",
     [("ADD COLUMN", "", "rs"), ("SYSTEM VERSIONING", "AS ROW START", None),
      ("SYSTEM VERSIONING", "ADD PERIOD FOR SYSTEM_TIME", None)]),
    ("ALTER TABLE t WITH SYSTEM VERSIONING", [("SYSTEM VERSIONING", "ADD SYSTEM VERSIONING", None)]),
    ("ALTER TABLE t MODIFY v int WITHOUT SYSTEM VERSIONING, DROP PERIOD FOR SYSTEM_TIME",
     [("MODIFY COLUMN", "", "v"), ("SYSTEM VERSIONING", "WITHOUT SYSTEM VERSIONING", None),
      ("SYSTEM VERSIONING", "DROP PERIOD FOR SYSTEM_TIME", None)]),
    ("ALTER TABLE t DROP SYSTEM VERSIONING", [("DROP SYSTEM VERSIONING", "", None)]),
    # MariaDB matches an engine's name without case, quoted or not, and takes its handlers' aliases for it.
    ("ALTER TABLE t ENGINE=innobase", [("ENGINE", "ENGINE=INNODB", None)]),
    ("ALTER TABLE t ENGINE 'MyISAM' CONNECTION = 'mysql://h/d/t'",
     [("ENGINE", "ENGINE=MYISAM", None), ("ENGINE", "CONNECTION='mysql://h/d/t'", None)]),
    ("ALTER TABLE t ENGINE = `heap`", [("ENGINE", "ENGINE=MEMORY", None)]),
    ("ALTER TABLE t SET ACCESS METHOD HEAP", [("ENGINE", "ACCESS METHOD heap", None)]),
    # Tablespaces and directories; discarding one deletes its rows.
    ('ALTER TABLE t SET TABLESPACE PG_Default, SET TABLESPACE "Other"',
     [("TABLESPACE", "TABLESPACE pg_default", None), ("TABLESPACE", "TABLESPACE Other", None)]),
    ("ALTER TABLE t DATA DIRECTORY = '/srv/d' INDEX DIRECTORY '/srv/i'",
     [("TABLESPACE", "DATA DIRECTORY='/srv/d'", None), ("TABLESPACE", "INDEX DIRECTORY='/srv/i'", None)]),
    ("ALTER TABLE t IMPORT TABLESPACE", [("TABLESPACE", "IMPORT TABLESPACE", None)]),
    ("ALTER TABLE t DISCARD TABLESPACE", [("DISCARD TABLESPACE", "", None)]),
    ("ALTER TABLE t ADD CONSTRAINT u UNIQUE (x) USING INDEX TABLESPACE Fast",
     [("ADD CONSTRAINT", "", None), ("TABLESPACE", "TABLESPACE fast", None)]),
    # Character sets and collations, without case; converting the table's text is a kind of its own.
    ("ALTER TABLE t DEFAULT CHARSET = 'UTF8mb4' COLLATE Utf8mb4_Bin",
     [("CHARACTER SET", "CHARACTER SET utf8mb4", None), ("CHARACTER SET", "COLLATE utf8mb4_bin", None)]),
    ("ALTER TABLE t CONVERT TO CHARSET ASCII COLLATE ascii_bin",
     [("CONVERT TO CHARACTER SET", "CHARACTER SET ascii COLLATE ascii_bin", None)]),
    # Partitions: MariaDB's lists (its names without case), each partition a change; ALL is a value of its own.
    ("ALTER TABLE t TRUNCATE PARTITION p0, `P1`",
     [("TRUNCATE PARTITION", "`p0`", None), ("TRUNCATE PARTITION", "`p1`", None)]),
    ("ALTER TABLE t TRUNCATE PARTITION ALL", [("TRUNCATE PARTITION", "ALL", None)]),
    ("ALTER TABLE t DROP PARTITION IF EXISTS p0, p1",
     [("DROP PARTITION", "`p0`", None), ("DROP PARTITION", "`p1`", None)]),
    ("ALTER TABLE t ANALYZE PARTITION NO_WRITE_TO_BINLOG p0, p1",
     [("PARTITION", "ANALYZE PARTITION `p0`", None), ("PARTITION", "ANALYZE PARTITION `p1`", None)]),
    ("ALTER TABLE t CHECK PARTITION ALL FOR UPGRADE QUICK", [("PARTITION", "CHECK PARTITION ALL FOR UPGRADE QUICK", None)]),
    ("ALTER TABLE t OPTIMIZE PARTITION p0 LOCAL", [("PARTITION", "OPTIMIZE PARTITION `p0` LOCAL", None)]),
    ("ALTER TABLE t REPAIR PARTITION LOCAL p0 USE_FRM", [("PARTITION", "REPAIR PARTITION `p0` USE_FRM", None)]),
    ("ALTER TABLE t REBUILD PARTITION p0", [("PARTITION", "REBUILD PARTITION `p0`", None)]),
    ("ALTER TABLE t COALESCE PARTITION 2", [("COALESCE PARTITION", "2", None)]),
    ("ALTER TABLE t REMOVE PARTITIONING", [("REMOVE PARTITIONING", "", None)]),
    ("ALTER TABLE t PARTITION BY hash(id) PARTITIONS 4",
     [("PARTITION", "PARTITION BY HASH ( ID ) PARTITIONS 4", None)]),
    ("ALTER TABLE t ADD PARTITION (PARTITION p3 VALUES LESS THAN (30) ENGINE = BLACKHOLE)",
     [("ENGINE", "ENGINE=BLACKHOLE", None),
      ("PARTITION", "ADD PARTITION ( PARTITION P3 VALUES LESS THAN ( 30 ) ENGINE = BLACKHOLE )", None)]),
    ("ALTER TABLE t ADD PARTITION PARTITIONS 2", [("PARTITION", "ADD PARTITION PARTITIONS 2", None)]),
    # PostgreSQL's partitions are tables, named as it matches names.
    ("ALTER TABLE t DETACH PARTITION S.Pt1 CONCURRENTLY", [("DETACH PARTITION", "s.pt1", None)]),
    ("ALTER TABLE t ATTACH PARTITION pt1 FOR VALUES FROM (0) TO (10)",
     [("PARTITION", "ATTACH PARTITION PT1 FOR VALUES FROM ( 0 ) TO ( 10 )", None)]),
    # DROP partition CASCADE is PostgreSQL's drop of a column of that name: MariaDB reserves CASCADE.
    ("ALTER TABLE t DROP partition CASCADE", [("DROP COLUMN", "", "partition"), ("CASCADE", "", None)]),
    # Aria's TRANSACTIONAL is one of the table's options.
    ("ALTER TABLE t TRANSACTIONAL=0, COMMENT 'x'", [("table options", "", None), ("table options", "", None)]),
    # The column a column's change changes: a name of several words is one name; a CHANGE that renames the column
    # restates no column of either name.
    ("ALTER TABLE t ALTER COLUMN Check Out SET DEFAULT now(), ALTER x TYPE int",
     [("SET DEFAULT", "", "Check Out"), ("ALTER COLUMN TYPE", "", "x")]),
    ("ALTER TABLE t MODIFY `Rate` DECIMAL(8,2), CHANGE a A int, CHANGE b c int",
     [("MODIFY COLUMN", "", "Rate"), ("MODIFY COLUMN", "", "a"), ("MODIFY COLUMN", "", None),
      ("RENAME COLUMN", "", "b")]),
]


@pytest.mark.parametrize("sql, found", VALUES)
def test_each_change_carries_the_value_it_sets_and_the_column_it_changes(sql, found):
    for engine in reading_engines(sql):
        assert changes(sql, engine) == found, engine


def test_every_kind_that_sets_a_value_says_what_it_sets():
    valued = {kind for _, found in VALUES for kind, value, _ in found if value}
    phrases = {name: sets for name, _, _, sets in ALTER_KINDS}
    assert all(phrases[kind] and "{}" in phrases[kind] for kind in valued)


# (caller, repair, None where the repair runs, else what it does beyond its caller: (its subcommand, the kind of its
# change, that change's value, the values the caller sets of that kind)), on every engine's reading.
VERDICTS = [
    # An option set the other way is another change.
    ("ALTER TABLE t SET LOGGED", "ALTER TABLE t SET UNLOGGED", ("SET UNLOGGED", "SET UNLOGGED", "UNLOGGED", ("LOGGED",))),
    ("ALTER TABLE t SET UNLOGGED", "ALTER TABLE t SET UNLOGGED", None),
    ("ALTER TABLE t ENABLE ROW LEVEL SECURITY", "ALTER TABLE t DISABLE ROW LEVEL SECURITY",
     ("DISABLE ROW LEVEL SECURITY", "ROW LEVEL SECURITY", "DISABLE", ("ENABLE",))),
    ("ALTER TABLE t FORCE ROW LEVEL SECURITY", "ALTER TABLE t NO FORCE ROW LEVEL SECURITY",
     ("NO FORCE ROW LEVEL SECURITY", "ROW LEVEL SECURITY", "NO FORCE", ("FORCE",))),
    ("ALTER TABLE t ENABLE TRIGGER audit", "ALTER TABLE t DISABLE TRIGGER ALL",
     ("DISABLE TRIGGER ALL", "DISABLE TRIGGER", "DISABLE TRIGGER ALL", ('ENABLE TRIGGER "audit"',))),
    ("ALTER TABLE t ENABLE TRIGGER audit", "ALTER TABLE t ENABLE TRIGGER Audit", None),
    ("ALTER TABLE t ENGINE=InnoDB", "ALTER TABLE t ENGINE=BLACKHOLE",
     ("ENGINE=BLACKHOLE", "ENGINE", "ENGINE=BLACKHOLE", ("ENGINE=INNODB",))),
    ("ALTER TABLE t SET ACCESS METHOD heap", "ALTER TABLE t ENGINE=BLACKHOLE",
     ("ENGINE=BLACKHOLE", "ENGINE", "ENGINE=BLACKHOLE", ("ACCESS METHOD heap",))),
    ("ALTER TABLE t ENGINE=InnoDB", "ALTER TABLE t ENGINE innobase", None),
    ("ALTER TABLE t DEFAULT CHARSET=utf8mb4", "ALTER TABLE t CHARACTER SET latin1",
     ("CHARACTER SET latin1", "CHARACTER SET", "CHARACTER SET latin1", ("CHARACTER SET utf8mb4",))),
    ("ALTER TABLE t ADD SYSTEM VERSIONING", "ALTER TABLE t ADD PERIOD FOR SYSTEM_TIME (rs, re)",
     ("ADD PERIOD FOR SYSTEM_TIME (rs, re)", "SYSTEM VERSIONING", "ADD PERIOD FOR SYSTEM_TIME", None)),
    ("ALTER TABLE t ADD PARTITION (PARTITION p1 VALUES LESS THAN (10))",
     "ALTER TABLE t ADD PARTITION (PARTITION p1 VALUES LESS THAN (20))",
     ("ADD PARTITION (PARTITION p1 VALUES LESS THAN (20))", "PARTITION",
      "ADD PARTITION ( PARTITION P1 VALUES LESS THAN ( 20 ) )",
      ("ADD PARTITION ( PARTITION P1 VALUES LESS THAN ( 10 ) )",))),
    # Operations that destroy or move rows run only for a caller making that same operation, on the same
    # partitions (the repair may name fewer).
    ("ALTER TABLE t ADD PERIOD FOR SYSTEM_TIME (rs, re)", "ALTER TABLE t DROP SYSTEM VERSIONING",
     ("DROP SYSTEM VERSIONING", "DROP SYSTEM VERSIONING", "", ())),
    ("ALTER TABLE t SET TABLESPACE pg_default", "ALTER TABLE t DISCARD TABLESPACE",
     ("DISCARD TABLESPACE", "DISCARD TABLESPACE", "", ())),
    ("ALTER TABLE t IMPORT TABLESPACE", "ALTER TABLE t DISCARD TABLESPACE",
     ("DISCARD TABLESPACE", "DISCARD TABLESPACE", "", ())),
    ("ALTER TABLE t DISCARD TABLESPACE", "ALTER TABLE t DISCARD TABLESPACE", None),
    ("ALTER TABLE t ADD PARTITION (PARTITION p1 VALUES LESS THAN (10))", "ALTER TABLE t TRUNCATE PARTITION ALL",
     ("TRUNCATE PARTITION ALL", "TRUNCATE PARTITION", "ALL", ())),
    ("ALTER TABLE t ANALYZE PARTITION p0", "ALTER TABLE t TRUNCATE PARTITION ALL",
     ("TRUNCATE PARTITION ALL", "TRUNCATE PARTITION", "ALL", ())),
    ("ALTER TABLE t TRUNCATE PARTITION p0", "ALTER TABLE t TRUNCATE PARTITION ALL",
     ("TRUNCATE PARTITION ALL", "TRUNCATE PARTITION", "ALL", ("`p0`",))),
    ("ALTER TABLE t TRUNCATE PARTITION p0, p1", "ALTER TABLE t TRUNCATE PARTITION P1", None),
    ("ALTER TABLE t DROP PARTITION p0", "ALTER TABLE t DROP PARTITION p0, p1",
     ("DROP PARTITION p0, p1", "DROP PARTITION", "`p1`", ("`p0`",))),
    ("ALTER TABLE t ATTACH PARTITION pt1 FOR VALUES FROM (0) TO (10)", "ALTER TABLE t DETACH PARTITION pt1",
     ("DETACH PARTITION pt1", "DETACH PARTITION", "pt1", ())),
    ("ALTER TABLE t PARTITION BY HASH (id) PARTITIONS 4", "ALTER TABLE t COALESCE PARTITION 2",
     ("COALESCE PARTITION 2", "COALESCE PARTITION", "2", ())),
    ("ALTER TABLE t PARTITION BY HASH (id) PARTITIONS 4", "ALTER TABLE t REMOVE PARTITIONING",
     ("REMOVE PARTITIONING", "REMOVE PARTITIONING", "", ())),
    ("ALTER TABLE t PARTITION BY HASH (id) PARTITIONS 4", "ALTER TABLE t REORGANIZE PARTITION",
     ("REORGANIZE PARTITION", "REORGANIZE PARTITION", "", ())),
    ("ALTER TABLE t DEFAULT CHARSET=utf8mb4", "ALTER TABLE t CONVERT TO CHARACTER SET ascii",
     ("CONVERT TO CHARACTER SET ascii", "CONVERT TO CHARACTER SET", "CHARACTER SET ascii", ())),
    ("ALTER TABLE t CONVERT TO CHARACTER SET utf8mb4", "ALTER TABLE t CONVERT TO CHARACTER SET ascii",
     ("CONVERT TO CHARACTER SET ascii", "CONVERT TO CHARACTER SET", "CHARACTER SET ascii",
      ("CHARACTER SET utf8mb4",))),
    ("ALTER TABLE t CONVERT TO CHARACTER SET utf8mb4", "ALTER TABLE t CONVERT TO CHARSET UTF8MB4", None),
    # No dead ends: MariaDB changes a type or NOT NULL by MODIFY or a CHANGE keeping the name, of the same column
    # (or the one its caller misspelt), and PostgreSQL's type change may drop and set the column's default again.
    ("ALTER TABLE Rates ALTER COLUMN Rate TYPE DECIMAL(8,2)", "ALTER TABLE Rates MODIFY COLUMN Rate DECIMAL(8,2)",
     None),
    ("ALTER TABLE Rates ALTER COLUMN Carrier SET NOT NULL", "ALTER TABLE Rates MODIFY Carrier VARCHAR(100) NOT NULL",
     None),
    ("ALTER TABLE Rates ALTER COLUMN Carier SET NOT NULL",
     "ALTER TABLE Rates CHANGE carrier Carrier VARCHAR(100) NOT NULL", None),
    ("ALTER TABLE Rates ALTER COLUMN Carrier SET NOT NULL", "ALTER TABLE Rates MODIFY Price DECIMAL(8,2) NOT NULL",
     ("MODIFY Price DECIMAL(8,2) NOT NULL", "MODIFY COLUMN", "", None)),
    ("ALTER TABLE Rates ALTER COLUMN Carrier SET NOT NULL",
     "ALTER TABLE Rates CHANGE Carrier Shipper VARCHAR(100) NOT NULL",
     ("CHANGE Carrier Shipper VARCHAR(100) NOT NULL", "MODIFY COLUMN", "", None)),
    ("ALTER TABLE Rates ALTER COLUMN Rate TYPE DECIMAL(8,2)",
     "ALTER TABLE Rates MODIFY Rate DECIMAL(8,2) AUTO_INCREMENT",
     ("MODIFY Rate DECIMAL(8,2) AUTO_INCREMENT", "IDENTITY", "", None)),
    ("ALTER TABLE t ALTER COLUMN x TYPE int",
     "ALTER TABLE t ALTER COLUMN x DROP DEFAULT, ALTER COLUMN x TYPE int USING x::int, ALTER COLUMN x SET DEFAULT 0",
     None),
    ("ALTER TABLE t ALTER COLUMN price TYPE int", "ALTER TABLE t ALTER COLUMN quantity DROP DEFAULT",
     ("ALTER COLUMN quantity DROP DEFAULT", "SET DEFAULT", "", None)),
    ("ALTER TABLE t ALTER COLUMN x SET NOT NULL", "ALTER TABLE t ALTER COLUMN x SET DEFAULT 0",
     ("ALTER COLUMN x SET DEFAULT 0", "SET DEFAULT", "", None)),
    ("ALTER TABLE Rates MODIFY Rate DECIMAL(8,2)",
     "ALTER TABLE Rates ALTER COLUMN rate TYPE DECIMAL(8,2), ALTER COLUMN Rate SET NOT NULL, ALTER Rate DROP DEFAULT",
     None),
    # Callers no engine reads whole, typed by their leading words.
    ("ALTER TABLE Loans RENAME TO Loan Records", 'ALTER TABLE Loans RENAME TO "Loan Records"', None),
    ("ALTER TABLE Loans RENAME TO Loan Records", "ALTER TABLE Loans DROP COLUMN Records",
     ("DROP COLUMN Records", "DROP COLUMN", "", None)),
    ('ALTER VIEW "Current Guests" RENAME TO Guests In House', 'ALTER VIEW "Current Guests" RENAME TO guests_in_house',
     None),
    ('ALTER TABLE Stays ALTER COLUMN "Check Out" DROP NOT NUL', 'ALTER TABLE Stays ALTER COLUMN "Check Out" DROP NOT NULL',
     None),
    ('ALTER TABLE Stays ALTER COLUMN "Check Out" DROP NOT NUL', "ALTER TABLE Stays MODIFY `Check Out` DATE NULL", None),
    ("ALTER TABLE Rates MODIFY Rate DECIMAL(8,2) NOT NUL", "ALTER TABLE Rates MODIFY Rate DECIMAL(8,2) NOT NULL", None),
    ("ALTER TABLE t ADD COLUMN total int AS (a + b) STORE", "ALTER TABLE t ADD COLUMN total int AS (a + b) STORED",
     None),
    ("ALTER TABLE Rooms RENAME COLUMN Room # TO Room", "ALTER TABLE Rooms RENAME COLUMN `Room #` TO Room", None),
    ("ALTER TABLE t ADD COLUMN x int AFTER Full Name", "ALTER TABLE t ADD COLUMN x int AFTER `Full Name`", None),
]


@pytest.mark.parametrize("caller, repair, beyond", VERDICTS)
def test_a_repair_makes_only_its_callers_changes_each_with_its_value(caller, repair, beyond):
    for engine in reading_engines(caller, repair):
        found = alter_beyond(caller, repair, engine)
        if beyond is None:
            assert found is None, engine
            continue
        fragment, kind, value, _, kind_made, values = found
        assert (fragment, kind, value) == beyond[:3], engine
        if beyond[3] is not None:
            assert (kind_made, values) == (bool(beyond[3]), beyond[3]), engine


@pytest.mark.parametrize(
    "sql, engines, kind, value",
    [
        # MariaDB versions the table, and drops its history with its versioning; SQLite adds a column SYSTEM.
        ("ALTER TABLE t ADD SYSTEM VERSIONING", ("mysql",), "SYSTEM VERSIONING", "ADD SYSTEM VERSIONING"),
        ("ALTER TABLE t ADD SYSTEM VERSIONING", ("postgres", "sqlite"), "ADD COLUMN", ""),
    ],
)
def test_a_change_two_engines_make_their_own_way_counts_engine_by_engine(sql, engines, kind, value):
    found = alter_reading(sql, "mysql")[0]
    assert (kind, engines, value) in [(k, e, v) for k, e, v, _, _ in found]


# Callers no engine reads whole, as a model writes them first: (the text, its changes read by its subcommands'
# leading words, what it calls), leniently on every engine's reading.
LENIENT = [
    ("ALTER TABLE Loans RENAME TO Loan Records", [("RENAME TO", "", None)], ()),
    ('ALTER VIEW "Current Guests" RENAME TO Guests In House', [("RENAME TO", "", None)], ()),
    ('ALTER TABLE Stays ALTER COLUMN "Check Out" DROP NOT NUL', [("SET NOT NULL", "", "Check Out")], ()),
    ("ALTER TABLE Stays ALTER COLUMN Check Out SET NOT NUL", [("SET NOT NULL", "", "Check Out")], ()),
    # What an unread part calls is taken generously: it only widens what the caller's repair may call.
    ("ALTER TABLE Rates MODIFY Rate DECIMAL(8,2) NOT NUL", [("MODIFY COLUMN", "", "Rate")], ("decimal",)),
    ("ALTER TABLE t ADD COLUMN total int AS (a + b) STORE", [("ADD COLUMN", "", "total")], ()),
    ("ALTER TABLE t ADD x text DEFAULT lower(y) NOT NUL", [("ADD COLUMN", "", "x")], ("lower",)),
    ("ALTER TABLE t ADD COLUMN x int AFTER Full Name", [("ADD COLUMN", "", "x")], ()),
    ("ALTER TABLE t CONVERT TO CHARACTER SET ascii COLLATE", [("CONVERT TO CHARACTER SET", "CHARACTER SET ascii", None)],
     ()),
    ("ALTER TABLE t SET UNLOGGED NOW, ADD COLUMN y int", [("SET UNLOGGED", "UNLOGGED", None), ("ADD COLUMN", "", "y")],
     ()),
]


@pytest.mark.parametrize("sql, found, called", LENIENT)
def test_a_caller_no_engine_reads_whole_is_typed_by_its_subcommands_leading_words(sql, found, called):
    for engine in ENGINES:
        assert alter_reading(sql, engine)[1] is not None, engine
        assert changes(sql, engine, lenient=True) == found, engine
        assert alter_reading(sql, engine, lenient=True)[4] == called, engine


@pytest.mark.parametrize(
    "sql",
    [
        "ALTER TABLE t FROBNICATE x",
        "ALTER TABLE t ADD PERIOD FOR p (a, b) x",
        # MariaDB's new name for the table, or PostgreSQL's column rename missing its TO.
        "ALTER TABLE t RENAME a b",
        # MariaDB's rebuild, or PostgreSQL's FORCE ROW LEVEL SECURITY misspelt.
        "ALTER TABLE t FORCE ROW LEVEL SECURTY",
        # MariaDB's index, or a column `index` to the others.
        "ALTER TABLE t DROP INDEX i j",
        "ALTER TABLE t ADD COLUMN x int, EXCHANGE PARTITION p0 WITH TABLE other",
    ],
)
def test_words_that_tell_no_kind_stay_unread_even_leniently(sql):
    for engine in ENGINES:
        assert alter_reading(sql, engine, lenient=True)[1] is not None, engine


def test_the_caller_of_a_misspelt_option_is_read_leniently_only():
    sql = "ALTER TABLE Rates MODIFY Rate DECIMAL(8,2) NOT NUL"
    # A repair is read as its engines read it: never by its leading words.
    assert alter_beyond(sql, sql, "mysql") is None
    assert alter_reading(sql, "mysql")[1] == "NOT NUL"


@pytest.mark.parametrize(
    "sql",
    [
        "ALTER TABLE Tours RENAME COLUMN `Group` TO `Tour Group`",
        "ALTER TABLE Rooms ADD CONSTRAINT c CHECK (`Floor` >= 0)",
        "ALTER TABLE t ADD COLUMN g int GENERATED ALWAYS AS (`a` + 1) VIRTUAL",
        "ALTER TABLE t ADD COLUMN x int DEFAULT 1 AFTER `y`",
    ],
)
def test_postgresql_meets_the_backquote_another_engine_reads_as_a_quoted_name(sql):
    # PostgreSQL reads the backquote as code (an operator's character), and so rejects the text; MySQL and SQLite
    # read the whole statement with a quoted name there, which lets the check set PostgreSQL's reading aside.
    assert alter_reading(sql, "postgres")[2] == sql.index("`")
    for engine in ["mysql", "sqlite"]:
        reading = alter_reading(sql, engine)
        assert reading[1:3] == (None, None), engine


def test_a_bracket_is_reported_only_where_it_starts_what_postgresql_cannot_read():
    # `x[1]` is an array's element to PostgreSQL: a bracket inside an expression is its own code.
    assert alter_reading("ALTER TABLE t ADD CONSTRAINT c CHECK (x[1] > 0)", "postgres")[1:3] == (None, None)
    sql = "ALTER TABLE t ADD COLUMN [Ship Via] TEXT"
    assert alter_reading(sql, "postgres")[2] == sql.index("[")


@pytest.mark.parametrize(
    "sql, unholdable",
    [
        ('ALTER TABLE t ADD COLUMN x int DEFAULT U&"\\+FFFFFF"(0)', 'U&"\\+FFFFFF"'),
        ("ALTER TABLE t ADD COLUMN x text DEFAULT U&'\\D800'", "U&'\\D800'"),
        ('ALTER TABLE t ADD COLUMN x int DEFAULT U&"\\0041"(0)', None),
    ],
)
def test_a_unicode_escape_that_names_no_character_is_reported(sql, unholdable):
    assert alter_reading(sql, "postgres")[3] == unholdable


def test_the_comparison_stays_linear_in_the_changes():
    # Thousands of column changes on both sides, none of them one the other's names: the misspelling test stays
    # bounded, and the first change beyond the caller's is found.
    caller = "ALTER TABLE t " + ", ".join(f"ALTER COLUMN abc{i:05} TYPE int" for i in range(3000))
    repair = "ALTER TABLE t " + ", ".join(f"MODIFY xyz{i:05} int" for i in range(3000))
    found = alter_beyond(caller, repair, "mysql")
    assert found[:2] == ("MODIFY xyz00000 int", "MODIFY COLUMN")
