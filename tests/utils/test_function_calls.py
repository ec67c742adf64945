"""What a statement calls, as each engine's reading of it tells (src/shared/sql/function_calls.hpp): every function
named before `(` but syntax's, operators other than the plain ones, and fields PostgreSQL selects from a value; never
the name of an object (`INSERT INTO t (a)`, `CREATE TABLE t (...)`, `REFERENCES t (id)`, a CTE's or an alias's column
list, an index's key list), while a table function in FROM is a call. The reader is held to the engines' own grammars:
over a corpus written by hand and a generated one, what it finds on PostgreSQL's reading covers every FuncCall and
operator of pglast's parse tree (PostgreSQL's own parser), and on MySQL's and SQLite's readings every function node
of sqlglot's, and it finds no call where those trees hold none (pglast) or hold an object's name (sqlglot). Whether a
call only computes (src/shared/sql/computing_functions.hpp) is told with it; the lists themselves are checked on the
real engines in test_computing_functions.py."""

import random
import time

import pytest
import sqlglot
from pglast import ast, enums, parse_sql
from pglast.visitors import Visitor
from sqlglot import exp
from sqlglot.dialects.dialect import Dialect
from sqlglot.tokens import TokenType

from vorn_retrieval_testing.sql_statement import alter_calls, alter_changes, computes_only, function_calls

ENGINES = ("postgres", "mysql", "sqlite")


def names(sql, engine="postgres", **options):
    return tuple(call[0] for call in function_calls(sql, engine, **options))


@pytest.mark.parametrize(
    "sql, engines, expected",
    [
        # Objects' names before `(` call nothing: tables and their column lists, MySQL's INSERT without INTO,
        # views', CTEs' and aliases' column lists, indexes' key lists and a table's definitions.
        ("INSERT INTO s.t (a, b) VALUES (lower('A'), now())", "pms", ("lower", "now")),
        ("INSERT t (a) VALUES (1)", "m", ()),
        ("INSERT IGNORE t (a) VALUES (1)", "m", ()),
        ("REPLACE INTO t (a) VALUES (1)", "ms", ()),
        ("REPLACE t (a) SELECT REPLACE(x, 'a', 'b') FROM u", "m", ("replace",)),
        ("INSERT OR REPLACE INTO t (a) VALUES (1)", "s", ()),
        ("CREATE TABLE t (a int, b text)", "pms", ()),
        ("CREATE TABLE IF NOT EXISTS t (a int)", "pms", ()),
        ("CREATE VIEW v (a) AS SELECT f(x) FROM t", "pms", ("f",)),
        ("CREATE INDEX i ON t (a, b)", "pms", ()),
        ("CREATE INDEX i ON t USING gin (col)", "p", ()),
        ("CREATE TABLE t (a int REFERENCES u (id), FOREIGN KEY (a) REFERENCES s.u (id))", "pms", ()),
        ("WITH c (a, b) AS (SELECT 1, 2) SELECT a FROM c", "pms", ()),
        ("SELECT * FROM (VALUES (1)) AS x (a), generate_series(1, 3) g (n)", "p", ("generate_series",)),
        ("SELECT * FROM t PARTITION (p0)", "m", ()),
        ("INSERT INTO t PARTITION (p0) (a) VALUES (1)", "m", ()),
        ("CREATE TABLE t (a varchar(20), KEY k (a), UNIQUE KEY u (a), INDEX (a), FULLTEXT KEY f (a))", "m", ()),
        ("CREATE TABLE t (a varchar(20), KEY k (a(10)))", "m", ()),
        ("CREATE INDEX i ON t (name(10))", "m", ()),
        ("INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET a = excluded.a", "ps", ()),
        ("CREATE VIRTUAL TABLE f USING fts5(a, b)", "s", ()),
        # A table function in FROM, JOIN or a DELETE's USING is a call.
        ("SELECT * FROM generate_series(1, 10)", "p", ("generate_series",)),
        ("SELECT j.value FROM t, json_each(t.j) AS j", "ps", ("json_each",)),
        ("SELECT * FROM t JOIN LATERAL unnest(t.a) u (v) ON true", "p", ("unnest",)),
        ("DELETE FROM t USING generate_series(1, 3) g WHERE t.id = g", "p", ("generate_series",)),
        ("SELECT * FROM ROWS FROM (generate_series(1, 2), f(3)) AS r (a, b)", "p", ("generate_series", "f")),
        # Syntax before `(` calls nothing; a word PostgreSQL does not reserve names a function where an operand
        # stands.
        ("SELECT CAST(x AS numeric(10, 2)), x::varchar(10), EXISTS (SELECT 1), ARRAY(SELECT 1), ROW(1, 2) FROM t",
         "p", ()),
        ("SELECT count(*) FILTER (WHERE a > 1) OVER (PARTITION BY b), percentile_cont(0.5) WITHIN GROUP (ORDER BY c)"
         " FROM t GROUP BY CUBE (a), ROLLUP (b)", "p", ("count", "percentile_cont")),
        ("SELECT DISTINCT ON (a) f(x) FROM t", "p", ("f",)),
        ("SELECT hash(1), key(2), left(s, 2), like(a, b) FROM t WHERE a LIKE ('x') AND b NOT ILIKE ('y')", "p",
         ("hash", "key", "left", "like")),
        ("UPDATE t SET (a, b) = (1, 2) WHERE c IN (1)", "p", ()),
        # After OPERATOR(...) and DISTINCT ON (...) an operand starts; PostgreSQL's UPDATE may name a column.
        ("SELECT DISTINCT ON (a) left(b, 1), a OPERATOR(pg_catalog.||) left(c, 1) FROM t", "p",
         ("left", "operator(pg_catalog.||)", "left")),
        ("SELECT * FROM t WHERE update = 1 AND f(x)", "p", ("f",)),
        ("WITH x AS (SELECT 1) UPDATE t SET a = 1 FROM u g (n) WHERE f(1)", "p", ("f",)),
        # MariaDB's periods: FROM ... TO ... bound them with expressions.
        ("DELETE FROM t FOR PORTION OF p FROM f(1) TO g(2) WHERE h(3)", "m", ("f", "g", "h")),
        ("SELECT * FROM t FOR SYSTEM_TIME AS OF TIMESTAMP now() - INTERVAL 1 DAY", "m", ("now",)),
        ("SELECT SQL_NO_CACHE LEFT(a, 1) FROM t", "m", ("left",)),
        ("SELECT MATCH(a) AGAINST ('x'), a MOD (2), MOD(a, 2), CONVERT(x, DECIMAL(10, 2)) FROM t", "m",
         ("match", "mod", "convert")),
        ("SELECT x AT TIME ZONE 'UTC', COLLATION FOR ('a'), extract(year FROM now()) FROM t", "p",
         ("pg_collation_for", "extract", "now")),
        ("MERGE INTO t USING (SELECT 1 AS id) s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = g(x)"
         " WHEN NOT MATCHED THEN INSERT (id, a) VALUES (s.id, h(x))", "p", ("g", "h")),
        # Operators other than the plain ones, and what PostgreSQL's OPERATOR names; a named argument's `=>` is
        # no operator.
        ("SELECT a ~ 'b', j ->> 'k', 1 OPERATOR(pg_catalog.+) 2, a || b, f(x => 1) FROM t", "p",
         ("~", "->>", "operator(pg_catalog.+)", "f")),
        # Nested calls, each once, outermost first.
        ("SELECT f(g(h(1)), k(2)) FROM t", "pms", ("f", "g", "h", "k")),
        # Qualified and quoted names as the engines match them.
        ('SELECT s.f(1), "F"(2), pg_catalog.lower(x) FROM t', "p", ("s.f", "F", "pg_catalog.lower")),
        # A whole statement's `t.col` is a column; PostgreSQL selects a field from a value as a call, and where no
        # table is in scope (a table's definition) reads `t.f` as f(t).
        ("SELECT t.a, (v).f FROM t", "p", ("f",)),
        ("CREATE TABLE t (a int CHECK (t.f > 0))", "p", ("f",)),
        ("CREATE TABLE t (a int CHECK (t.f > 0))", "ms", ()),
        # A statement that fills a table calls what its query calls.
        ("CREATE TABLE t AS SELECT pg_read_file('/etc/hostname')", "p", ("pg_read_file",)),
        ("CREATE TABLE t SELECT LOAD_FILE('/etc/passwd') AS x", "m", ("load_file",)),
        ("CREATE TABLE t (a int DEFAULT nextval('s'), b text GENERATED ALWAYS AS (upper(c)) STORED,"
         " c int GENERATED ALWAYS AS IDENTITY (START WITH 1), d int REFERENCES u (id) ON DELETE SET NULL (d),"
         " EXCLUDE USING gist (c WITH &&)) PARTITION BY HASH (a)", "p", ("nextval", "upper", "&&")),
        ("CREATE TABLE p1 PARTITION OF p FOR VALUES FROM (f(1)) TO (10)", "p", ("f",)),
        ("CREATE TABLE t (a int) PARTITION BY RANGE COLUMNS (a) (PARTITION p0 VALUES LESS THAN (TO_DAYS('x')))",
         "m", ("to_days",)),
        # ALTER TABLE: what its reader finds.
        ("ALTER TABLE t ADD COLUMN x int DEFAULT nextval('s'), ALTER COLUMN y TYPE int USING nullif(y, '')::int",
         "p", ("nextval", "nullif")),
        ("ALTER TABLE t ADD COLUMN x varchar(10) DEFAULT lower('A'), ADD CONSTRAINT c CHECK (length(x) > 0)",
         "pms", ("lower", "length")),
        ("ALTER VIEW v ALTER COLUMN x SET DEFAULT nextval('s')", "p", ("nextval",)),
        ("ALTER TABLE t ALTER COLUMN x TYPE numeric(10, 2), ALTER COLUMN y SET DATA TYPE s.ty USING y::s.ty", "p", ()),
    ],
)
def test_what_a_statement_calls(sql, engines, expected):
    for flag in engines:
        engine = {"p": "postgres", "m": "mysql", "s": "sqlite"}[flag]
        assert names(sql, engine) == expected, engine


@pytest.mark.parametrize(
    "sql, clause_depth, expected",
    [
        # An expression of a schema change, as ALTER TABLE's reader reads one: PostgreSQL calls a function named by
        # a word it does not reserve, and reads a field a value does not have as a call.
        ("DEFAULT hash(1) + key(2)", 0, ("hash", "key")),
        ("CHECK (t.f > 0 AND (y).g[1].h <> '')", 0, ("f", "g", "h")),
        ("PRIMARY KEY (x) INCLUDE (y)", 1, ()),
        ("PARTITION BY RANGE COLUMNS (x) (PARTITION p0 VALUES LESS THAN (f(10)))", -1, ("f",)),
        # COLLATION FOR (...) calls pg_collation_for, and is quoted as that.
        ("DEFAULT COLLATION FOR ('a')", 0, ("pg_collation_for",)),
    ],
)
def test_what_an_expression_of_a_schema_change_calls(sql, clause_depth, expected):
    assert names(sql, mode="expression", clause_depth=clause_depth) == expected
    if "COLLATION" in sql:
        assert function_calls(sql, "postgres", mode="expression")[0][1] == "COLLATION FOR ('a')"


def test_a_call_is_quoted_with_its_arguments():
    found = function_calls("SELECT f(g(1), 'x') + h(2) FROM t", "postgres")
    assert [(name, fragment) for name, fragment, *_ in found] == [("f", "f(g(1), 'x')"), ("g", "g(1)"),
                                                                  ("h", "h(2)")]


def test_the_reader_of_whole_statements_finds_what_alter_tables_reader_finds():
    for sql in [
        "ALTER TABLE t ADD COLUMN x int DEFAULT nextval('s') CHECK (x > length(y)), ADD CONSTRAINT c CHECK (lower(z) <> '')",
        "ALTER TABLE t ALTER COLUMN x TYPE int USING nullif(x, '')::int, ALTER COLUMN y SET DEFAULT now()",
        "ALTER TABLE t ADD COLUMN x int DEFAULT ('(a,b)'::d).f + hash(1), ADD EXCLUDE USING gist (c WITH &&)",
        "ALTER TABLE t ATTACH PARTITION p FOR VALUES FROM (f(1)) TO (g(2))",
        "ALTER TABLE t ADD COLUMN x int GENERATED ALWAYS AS (abs(y)) STORED, MODIFY z int DEFAULT upper('a')",
    ]:
        assert names(sql) == alter_calls(sql, "postgres"), sql


@pytest.mark.parametrize(
    "sql, engine, computes",
    [
        # Built-ins that only compute, on the engine that has them.
        ("SELECT lower(x), now(), coalesce(a, b), gen_random_uuid(), a ~ 'b' FROM t", "postgres",
         [True, True, True, True, True]),
        ("SELECT UUID(), IFNULL(a, b), DATE_FORMAT(x, '%Y') FROM t", "mysql", [True, True, True]),
        ("SELECT iif(a, 1, 2), datetime('now'), json_extract(j, '$.a') FROM t", "sqlite", [True, True, True]),
        # Sequences, settings, files, sleep and users' functions do not.
        ("SELECT nextval('s'), set_config('a', 'b', false), pg_read_file('/x'), pg_sleep(1), f(x) FROM t", "postgres",
         [False] * 5),
        ("SELECT LOAD_FILE('/x'), SLEEP(1), GET_LOCK('a', 1), LAST_INSERT_ID(1) FROM t", "mysql", [False] * 4),
        # PostgreSQL's built-ins are pg_catalog's; a name of another schema is a user's, even if its part names a
        # built-in, and so is a quoted name holding a dot.
        ('SELECT pg_catalog.lower(x), public.lower(x), "pg_catalog.lower"(x), PG_CATALOG.LOWER(x) FROM t', "postgres",
         [True, False, False, True]),
        # MySQL calls a stored function for a quoted name and for some names followed by a space.
        ("SELECT `now`(), now (), NOW(), db.lower(x) FROM t", "mysql", [False, False, True, False]),
    ],
)
def test_a_call_only_computes_where_it_names_a_built_in_that_does(sql, engine, computes):
    assert [call[2] for call in function_calls(sql, engine)] == computes


def test_only_computing_names_are_read_per_engine():
    assert computes_only("gen_random_uuid", "postgres") and not computes_only("gen_random_uuid", "mysql")
    assert computes_only("uuid", "mysql") and not computes_only("uuid", "sqlite")
    assert computes_only("iif", None) and not computes_only("nextval", None)
    assert computes_only("pg_catalog.now", "postgres") and not computes_only("pg_catalog.now", "mysql")


# --- the engines' grammars

PLAIN_OPERATORS = {"+", "-", "*", "/", "%", "=", "<>", "!=", "<", ">", "<=", ">=", "||"}
# What pglast's A_Expr kinds call: an operator (plain, ANY or ALL); the others are syntax (LIKE, IN, BETWEEN, ...).
OPERATOR_KINDS = {enums.A_Expr_Kind.AEXPR_OP, enums.A_Expr_Kind.AEXPR_OP_ANY, enums.A_Expr_Kind.AEXPR_OP_ALL}
# The functions PostgreSQL's grammar calls for syntax that is not written as their call: TRIM (btrim and its kin),
# AT TIME ZONE, OVERLAPS, IS NORMALIZED, SIMILAR TO, LIKE ... ESCAPE.
SYNTAX_FUNCTIONS = {"btrim": "trim", "ltrim": "trim", "rtrim": "trim"}
# pglast nodes that stand for a call the reader finds under the name written: the grammar's conditionals.
CALL_LIKE_NODES = (ast.FuncCall, ast.A_Expr, ast.CoalesceExpr, ast.MinMaxExpr, ast.GroupingFunc, ast.XmlExpr)


def postgres_tree_calls(sql):
    """(location, name, written) for every function call and operator call in PostgreSQL's parse tree (written:
    the text calls it by that name, not by syntax), and the locations of every node that is a call or a grammar's
    form of one."""
    calls, places = [], set()

    class Calls(Visitor):
        def visit(self, ancestors, node):
            location = getattr(node, "location", None)
            if isinstance(node, CALL_LIKE_NODES) and location is not None and location >= 0:
                places.add(location)
            if isinstance(node, ast.FuncCall):
                parts = [part.sval for part in node.funcname]
                syntax = node.funcformat == enums.CoercionForm.COERCE_SQL_SYNTAX or (
                    parts[0] == "pg_catalog" and not sql[location:].lower().startswith(("pg_catalog", '"pg_catalog')))
                calls.append((location, ".".join(parts), not syntax))
            elif isinstance(node, ast.A_Expr) and node.kind in OPERATOR_KINDS:
                parts = [part.sval for part in node.name]
                if len(parts) == 1 and parts[0] in PLAIN_OPERATORS:
                    return
                name = parts[0] if len(parts) == 1 else f"operator({'.'.join(parts)})"
                calls.append((location, name, True))

    Calls()(parse_sql(sql))
    return calls, places


def check_postgres(sql):
    """What the reader finds on PostgreSQL's reading of `sql` against pglast's tree: problems, as text."""
    found = function_calls(sql, "postgres")
    at = {}
    for name, _, _, begin, _ in found:
        at.setdefault(begin, set()).add(name)
    calls, places = postgres_tree_calls(sql)
    problems = []
    for location, name, written in calls:
        short = name.removeprefix("pg_catalog.")
        if written and name not in at.get(location, ()):
            problems.append(f"missed {name} at {location}: {sql[location:location + 30]!r}")
        elif not written and short not in at.get(location, ()) and SYNTAX_FUNCTIONS.get(short) not in at.get(
                location, ()) and not computes_only(name, "postgres"):
            problems.append(f"missed the grammar's {name} at {location}, which is not known to only compute")
    for name, fragment, _, begin, _ in found:
        if begin not in places and not fragment.startswith("."):
            problems.append(f"a call {name} where PostgreSQL reads none: {fragment!r}")
    return problems


# The functions sqlglot's grammars parse by a parser of their own, which places no node: syntax's among them (casts,
# MySQL's VALUES(col) in ON DUPLICATE KEY UPDATE) call nothing.
SYNTAX_PARSERS = {"CAST", "TRY_CAST", "SAFE_CAST", "VALUES"}
# Parents of identifiers that name objects: tables, aliases, column lists, columns' and constraints' definitions,
# indexes.
OBJECT_PARENTS = (exp.Table, exp.TableAlias, exp.Schema, exp.ColumnDef, exp.IndexColumnConstraint, exp.Constraint,
                  exp.ColumnPrefix, exp.ForeignKey, exp.Index, exp.Reference)


def check_sqlglot(sql, engine):
    """What the reader finds on MySQL's or SQLite's reading of `sql` against sqlglot's tree: problems, as text."""
    found = function_calls(sql, engine)
    dialect = Dialect.get_or_raise(engine)
    tree = sqlglot.parse_one(sql, read=engine)
    problems, objects = [], set()
    for node in tree.walk():
        if isinstance(node, exp.Identifier) and isinstance(node.parent, OBJECT_PARENTS) and "start" in node.meta:
            objects.add(node.meta["start"])
        # A function sqlglot places where its name stands; the others are syntax's (operators, casts) or its
        # special parsers', read from the tokens below.
        if isinstance(node, exp.Func) and "start" in node.meta:
            start = node.meta["start"]
            written = sql[start:node.meta["end"] + 1].strip("`\"").lower()
            if not any(begin <= start < end and name.rsplit(".", 1)[-1] == written
                       for name, _, _, begin, end in found):
                problems.append(f"missed {written} at {start}: {sql[start:start + 30]!r}")
    special = (set(dialect.parser_class.FUNCTION_PARSERS) | {"IF"}) - SYNTAX_PARSERS
    tokens = dialect.tokenize(sql)
    for k, token in enumerate(tokens):
        name = token.text.upper()
        if name not in special or k + 1 >= len(tokens) or tokens[k + 1].token_type != TokenType.L_PAREN:
            continue
        before = tokens[k - 1].token_type if k else None
        if before in (TokenType.VAR, TokenType.ALIAS, TokenType.DOT, TokenType.DCOLON):
            continue  # a column's type, a cast's, or a name's part
        if not any(begin == token.start and called == name.lower() for called, _, _, begin, _ in found):
            problems.append(f"missed {name} at {token.start}: {sql[token.start:token.start + 30]!r}")
    for name, fragment, _, begin, _ in found:
        if begin in objects:
            problems.append(f"a call {name} where an object is named: {fragment!r}")
    return problems


def check(sql, engines):
    problems = []
    for flag in engines:
        if flag == "p":
            problems += [f"postgres: {problem}" for problem in check_postgres(sql)]
        else:
            engine = {"m": "mysql", "s": "sqlite"}[flag]
            problems += [f"{engine}: {problem}" for problem in check_sqlglot(sql, engine)]
    return problems


# Statements of every kind, with the engines whose grammar reads them (p: PostgreSQL, m: MySQL, s: SQLite).
CORPUS = [
    ("SELECT lower(name), count(*) FROM users WHERE id = abs(-1) GROUP BY lower(name) HAVING max(x) > 1", "pms"),
    ("SELECT coalesce(a, b), nullif(a, ''), greatest(1, 2), least(3, 4) FROM t", "pm"),
    ("SELECT row_number() OVER (PARTITION BY a ORDER BY b DESC), lag(x, 1) OVER w FROM t WINDOW w AS (ORDER BY c)",
     "pms"),
    ("SELECT * FROM t WHERE x IN (SELECT max(y) FROM u) AND EXISTS (SELECT 1 FROM v WHERE v.a = upper(t.a))", "pms"),
    ("SELECT CASE WHEN length(a) > 2 THEN substr(a, 1, 2) ELSE replace(a, 'x', 'y') END FROM t", "pms"),
    ("SELECT a FROM t UNION SELECT trim(b) FROM u ORDER BY 1 LIMIT 10", "pms"),
    ("WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 10) SELECT sum(n) FROM r", "pms"),
    ("WITH c AS (SELECT round(avg(x), 2) AS m FROM t) SELECT m FROM c", "pms"),
    ("SELECT t.a, u.b FROM t JOIN u ON t.id = u.id LEFT JOIN v ON v.id = abs(t.id)", "pms"),
    ("SELECT * FROM generate_series(1, 10) AS g (n) CROSS JOIN LATERAL unnest(ARRAY[1, 2]) AS u (v)", "p"),
    ("SELECT j.key, j.value FROM t, jsonb_each(t.doc) AS j WHERE j.value ->> 'a' = 'b'", "p"),
    ("SELECT doc -> 'a', doc #>> '{a,b}', doc @> '{}'::jsonb, tags && ARRAY['x'], name ~* '^a' FROM t", "p"),
    ("SELECT to_char(now(), 'YYYY'), date_trunc('day', created), extract(epoch FROM created) FROM t", "p"),
    ("SELECT string_agg(a, ',' ORDER BY a), array_agg(DISTINCT b) FILTER (WHERE b > 0) FROM t", "p"),
    ("SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x) FROM t GROUP BY GROUPING SETS ((a), (b))", "p"),
    ("SELECT x::numeric(10, 2), CAST(y AS varchar(5)), z::text COLLATE \"C\" FROM t", "p"),
    ("SELECT pg_catalog.lower(a), s.f(1), \"Upper\"(b) FROM t", "p"),
    ("SELECT (v).f, (t.c).g FROM t", "p"),
    ("SELECT x AT TIME ZONE 'UTC', position('a' IN b), substring(c FROM 2 FOR 3), overlay(d PLACING 'x' FROM 1),"
     " trim(BOTH 'x' FROM e), COLLATION FOR (f), g IS NORMALIZED, h SIMILAR TO 'a%', i LIKE 'b' ESCAPE '!' FROM t",
     "p"),
    ("SELECT 1 OPERATOR(pg_catalog.+) 2, a = ANY (ARRAY[1]), b ~ ALL (ARRAY['x']) FROM t", "p"),
    ("SELECT DISTINCT ON (a) a, md5(b) FROM t ORDER BY a", "p"),
    # Words PostgreSQL does not reserve, or lets name functions, where an operand stands: functions.
    ("SELECT set(1), reset(2), add(3), index(4), list(5), range(6), columns(7), identity(8), include(9), over(10),"
     " filter(11), within(12), than(13), exclude(14), partition(15) FROM t ORDER BY key(a), hash(b) NULLS FIRST",
     "p"),
    ("SELECT left(a, 1), right(a, 1), similar(1), overlaps(1), join(1), cross(1), natural(1), binary(1) FROM t"
     " LEFT JOIN u ON true RIGHT JOIN v ON true", "p"),
    ("SELECT a FROM t WHERE b IS DISTINCT FROM lower(c) AND a BETWEEN f(1) AND g(2) AND (a, b) OVERLAPS (c, d)"
     " LIMIT f(1) OFFSET g(2)", "p"),
    ("SELECT count(*) OVER w, ARRAY[f(1)], (f(1)).x, (SELECT g(1)), CASE f(1) WHEN g(2) THEN h(3) END FROM t"
     " WINDOW w AS (PARTITION BY f(a) ORDER BY g(b) ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)", "p"),
    ("INSERT INTO t (a) SELECT b FROM u JOIN v ON u.id = f(v.id) ON CONFLICT (a) DO NOTHING", "p"),
    ("SELECT * FROM (t JOIN u ON t.id = u.id) JOIN v ON f(v.id) = u.id, (SELECT g(1) AS a) AS y", "pms"),
    ("SELECT GREATEST(1, 2), TRIM(LEADING 'x' FROM a), POSITION('a' IN b), SUBSTRING(c, 1, 2), EXTRACT(YEAR FROM d),"
     " CONVERT(a USING utf8mb4), JSON_OBJECT('a', f(1)), a <=> b, a DIV 2 FROM t", "m"),
    ("SELECT a FROM t FORCE INDEX (i) STRAIGHT_JOIN u ON f(t.id) = u.id WHERE a REGEXP f('x') AND b RLIKE g('y')"
     " AND c SOUNDS LIKE h('z') AND a MEMBER OF (k('[1]'))", "m"),
    ("INSERT INTO t SET a = f(1), b = g(2)", "m"),
    ("DELETE t1, t2 FROM t1 JOIN t2 ON f(t1.id) = t2.id", "m"),
    ("SELECT a FROM t INDEXED BY i WHERE a GLOB f('x') AND b MATCH g('y') AND c REGEXP h('z') AND a == b", "s"),
    ("INSERT OR IGNORE INTO t (a) SELECT f(b) FROM u ON CONFLICT (a) DO UPDATE SET b = g(excluded.b) WHERE h(b)",
     "s"),
    ("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL ON CONFLICT REPLACE, c REAL GENERATED ALWAYS AS (f(a))"
     " VIRTUAL, FOREIGN KEY (a) REFERENCES u (id) ON DELETE CASCADE) WITHOUT ROWID", "s"),
    ("CREATE UNIQUE INDEX IF NOT EXISTS i ON t (lower(a) COLLATE NOCASE DESC) WHERE f(b)", "s"),
    ("SELECT IFNULL(a, 0), IF(b > 1, 'x', 'y'), DATE_FORMAT(c, '%Y'), CONCAT_WS('-', d, e) FROM t", "m"),
    ("SELECT GROUP_CONCAT(a SEPARATOR ','), JSON_EXTRACT(j, '$.a'), j->>'$.b' FROM t GROUP BY c", "m"),
    ("SELECT LEFT(a, 2), RIGHT(b, 3), INSERT(c, 1, 1, 'x'), CHAR(65), MOD(d, 2), d MOD 3 FROM t", "m"),
    ("SELECT MATCH(a) AGAINST ('x' IN BOOLEAN MODE) FROM t WHERE a REGEXP 'y'", "m"),
    ("SELECT DATE_ADD(NOW(), INTERVAL 1 DAY), TIMESTAMPDIFF(DAY, a, b), UNIX_TIMESTAMP() FROM t", "m"),
    ("SELECT db.f(1), UUID() FROM t", "m"),
    ("SELECT iif(a, 1, 2), datetime('now'), strftime('%Y', b), json_extract(j, '$.a'), j ->> '$.b' FROM t", "s"),
    ("SELECT printf('%d', a), total(b), typeof(c), ifnull(d, 0), group_concat(e) FROM t", "s"),
    ("SELECT j.value FROM t, json_each(t.doc) AS j WHERE t.a GLOB 'x*'", "s"),
    # Data changes.
    ("INSERT INTO t (a, b) VALUES (lower('A'), upper('b')), (now(), f(1))", "pms"),
    ("INSERT INTO s.t (a) SELECT md5(b) FROM u WHERE c > abs(-1)", "pms"),
    ("INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET b = excluded.b || lower('x') RETURNING upper(b)",
     "p"),
    ("INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET b = lower(excluded.b)", "s"),
    ("INSERT INTO t (a, b) VALUES (1, 2) ON DUPLICATE KEY UPDATE b = VALUES(b) + ABS(a)", "m"),
    ("INSERT t (a) VALUES (LOWER('A'))", "m"),
    ("INSERT IGNORE INTO t (a) SELECT UPPER(b) FROM u", "m"),
    ("REPLACE INTO t (a) VALUES (CONCAT('a', 'b'))", "m"),
    ("INSERT OR REPLACE INTO t (a) VALUES (lower('A'))", "s"),
    ("UPDATE t SET a = upper(b), c = coalesce(d, 0) WHERE id = abs(-1)", "pms"),
    ("UPDATE t SET a = u.b FROM u WHERE t.id = u.id AND u.c = lower('x') RETURNING md5(t.a)", "p"),
    ("UPDATE t AS x SET (a, b) = (SELECT lower(c), upper(d) FROM u WHERE u.id = x.id)", "p"),
    ("UPDATE t JOIN u ON t.id = u.id SET t.a = CONCAT(u.b, 'x') WHERE u.c = LOWER('y')", "m"),
    ("DELETE FROM t WHERE a < now() - interval '1 day' AND b = lower('x')", "p"),
    ("DELETE FROM t USING u WHERE t.id = u.id AND u.a = upper('x')", "p"),
    ("DELETE FROM t WHERE a = lower('x') ORDER BY b LIMIT 1", "m"),
    ("WITH d AS (DELETE FROM t WHERE a = f(1) RETURNING a) INSERT INTO u (a) SELECT lower(a) FROM d", "p"),
    ("MERGE INTO t USING (SELECT id, lower(a) AS a FROM u) AS s ON t.id = s.id WHEN MATCHED AND s.a <> g(1) THEN"
     " UPDATE SET a = s.a WHEN NOT MATCHED THEN INSERT (id, a) VALUES (s.id, upper(s.a))", "p"),
    # Schema changes.
    ("CREATE TABLE t (id serial PRIMARY KEY, a varchar(10) DEFAULT lower('X') CHECK (length(a) > 0), b numeric(10, 2)"
     " GENERATED ALWAYS AS (abs(id)) STORED, c int REFERENCES u (id) ON DELETE CASCADE, CONSTRAINT k UNIQUE (a))",
     "p"),
    ("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, a VARCHAR(20) DEFAULT (UUID()), b DECIMAL(10, 2)"
     " AS (id * 2), KEY k (a), CONSTRAINT fk FOREIGN KEY (id) REFERENCES u (id)) ENGINE=InnoDB", "m"),
    ("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT DEFAULT (datetime('now')) CHECK (length(a) > 0),"
     " b TEXT AS (upper(a)) STORED)", "s"),
    ("CREATE TABLE t AS SELECT lower(a) AS a, now() AS b FROM u", "pms"),
    ("CREATE TABLE t (a, b) AS SELECT md5(x), 1 FROM u", "p"),
    ("CREATE TABLE t SELECT UPPER(a) AS a FROM u", "m"),
    ("CREATE VIEW v (a, b) AS SELECT lower(x), count(*) FROM u GROUP BY lower(x)", "pms"),
    ("CREATE INDEX i ON t (lower(a), b DESC)", "ps"),
    ("CREATE INDEX i ON t USING btree (lower(a) text_pattern_ops) WHERE b > abs(-1)", "p"),
    ("CREATE UNIQUE INDEX i ON t (a, b)", "pms"),
    ("ALTER TABLE t ADD COLUMN x int DEFAULT abs(-1), ADD CONSTRAINT c CHECK (lower(y) <> '')", "pm"),
    ("ALTER TABLE t ALTER COLUMN x TYPE int USING nullif(x, '')::int", "p"),
]


@pytest.mark.parametrize("sql, engines", CORPUS)
def test_the_reader_finds_what_the_engines_grammars_read_as_calls(sql, engines):
    assert check(sql, engines) == []


# The generated corpus: expressions of calls nested at random, set in statements of every kind.
# (name, how many arguments it takes at most)
FUNCTIONS = [("lower", 1), ("upper", 1), ("abs", 1), ("length", 1), ("f", 3), ("s.g", 2), ("coalesce", 3),
             ("concat", 3), ("h", 2)]
TEMPLATES = [
    ("SELECT {e} AS a, {e} FROM t WHERE {e} > 1", "pms"),
    ("INSERT INTO t (a, b) VALUES ({e}, {e})", "pms"),
    ("INSERT INTO t (a) SELECT {e} FROM u WHERE {e} = 1", "pms"),
    ("UPDATE t SET a = {e} WHERE b = {e}", "pms"),
    ("DELETE FROM t WHERE a = {e}", "pms"),
    ("CREATE TABLE t (a int DEFAULT ({e}), b text CHECK ({e} > 0))", "pms"),
    ("CREATE VIEW v (a) AS SELECT {e} FROM t", "pms"),
    ("CREATE INDEX i ON t (({e}))", "ps"),
    ("WITH c (a) AS (SELECT {e}) SELECT {e} FROM c", "pms"),
    ("SELECT x.a FROM t AS x (a) JOIN u ON u.id = {e}", "p"),
    ("SELECT {e} FROM generate_series(1, {e}) AS g (n)", "p"),
    ("SELECT {e} FROM t, json_each({e}) AS j", "ps"),
    ("INSERT t (a) VALUES ({e})", "m"),
    ("CREATE TABLE t (a int REFERENCES u (id), b text DEFAULT ({e}))", "pms"),
    ("SELECT {e} ~ 'x', j ->> {e} FROM t", "p"),
    ("UPDATE t SET (a, b) = ({e}, {e})", "p"),
    ("MERGE INTO t USING u ON t.id = {e} WHEN MATCHED THEN UPDATE SET a = {e}"
     " WHEN NOT MATCHED THEN INSERT (a) VALUES ({e})", "p"),
]


def expression(rng, depth=0):
    roll = rng.random()
    if depth > 3 or roll < 0.25:
        return rng.choice(["a", "t.b", "1", "'x'"])
    if roll < 0.35:
        return f"{expression(rng, depth + 1)} + {expression(rng, depth + 1)}"
    if roll < 0.45:
        return f"CASE WHEN {expression(rng, depth + 1)} = 1 THEN {expression(rng, depth + 1)} END"
    name, most = rng.choice(FUNCTIONS)
    arguments = ", ".join(expression(rng, depth + 1) for _ in range(rng.randint(1, most)))
    return f"{name}({arguments})"


def test_the_reader_finds_what_the_grammars_read_in_generated_statements():
    rng = random.Random(57)
    problems = []
    for _ in range(400):
        template, engines = rng.choice(TEMPLATES)
        sql = template.replace("{e}", "{}").format(*(expression(rng) for _ in range(template.count("{e}"))))
        if "s.g" in sql:
            engines = engines.replace("s", "")  # SQLite qualifies no function
        problems += [f"{sql}: {problem}" for problem in check(sql, engines)]
    assert problems == []


def time_of(sql, **options):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        function_calls(sql, "postgres", fragments=False, **options)
        times.append(time.perf_counter() - start)
    return min(times)


@pytest.mark.alone("compares the times of two sizes")
def test_the_reader_takes_time_in_proportion_to_the_calls_however_deep_they_nest():
    # Each call was quoted with its arguments, nested ones again inside each: n nested calls cost n^1.5 or more.
    def nested(n):
        return "SELECT " + "f(" * n + "1" + ")" * n

    def flat(n):
        return "SELECT " + ", ".join(["f(1)"] * n)

    for shape in (nested, flat):
        for mode in ("statement", "expression"):
            time_of(shape(1000), mode=mode)  # warmed up
            small, large = time_of(shape(20_000), mode=mode), time_of(shape(160_000), mode=mode)
            # Eight times the size: about eight times the time when linear, sixty-four when quadratic.
            assert large < 20 * small, (shape.__name__, mode, small, large)
    # ALTER TABLE's reader reads its expressions through the same reader.
    small = min(alter_time(nested, 20_000) for _ in range(3))
    large = min(alter_time(nested, 160_000) for _ in range(3))
    assert large < 20 * small, (small, large)


def alter_time(shape, n):
    sql = "ALTER TABLE t ADD COLUMN x int DEFAULT " + shape(n).removeprefix("SELECT ")
    start = time.perf_counter()
    alter_calls(sql, "postgres")
    return time.perf_counter() - start


def test_alter_tables_reader_still_tells_what_its_expressions_call():
    assert alter_changes("ALTER TABLE t ADD COLUMN x int DEFAULT COLLATION FOR ('a')", "postgres")[2] == (
        "pg_collation_for",)
