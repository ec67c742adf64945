"""Times the SQL statement check that a repaired or generated statement passes before it may run.

Three texts, each checked in the dialect settings the SQL components are used with: a 40 KB query whose WHERE holds
an `IN` list of 2,700 quoted ids (the check must stay linear in the text), an ordinary query of a few lines with a
CTE, a join, a window function and a comment, and that query with bind markers in place of its values, checked as
a call that binds values. Prints the median time per check of several rounds (each
round the best of a few checks), per dialect, beside the plain-Python floor of any check: one sqlglot parse of the
text in the dialect, and the ratio of the two. Last, an ALTER TABLE whose DEFAULT calls 1,600 functions and one that
calls 12,800, checked in the mysql setting: the check must stay linear in the calls (8x the calls, about 8x the time).

Run: PYTHONPATH=build/testing .venv/bin/python bench/bench_sql_statement.py [rounds]
(the check is reached through the test extension, which scripts/test.sh and scripts/dev-build.sh build)
"""

import statistics
import sys
import time

import sqlglot

from vorn_retrieval_testing.sql_statement import check_statement

IN_LIST = "SELECT id, content FROM chunks WHERE id IN (" + ", ".join(f"'chunk-{i:05d}'" for i in range(2700)) + ")"
ORDINARY = """WITH recent AS (
    SELECT id, content, created_at FROM chunks WHERE created_at > '2024-01-01' -- only this year
)
SELECT r.id, d.title, ROW_NUMBER() OVER (PARTITION BY d.title ORDER BY r.created_at DESC) AS n
FROM recent AS r JOIN documents AS d ON d.id = r.id
WHERE d.title LIKE '%report%' OR r.content <> ''
ORDER BY n LIMIT 20 OFFSET 0"""
WITH_MARKERS = (
    ORDINARY.replace("'2024-01-01'", ":since").replace("'%report%'", "%(pattern)s").replace("20", "?").replace("0", "$1")
)
DIALECTS = [None, "postgres", "mysql", "sqlite"]


def alter_with_calls(n):
    return "ALTER TABLE t ADD COLUMN x int DEFAULT (" + " + ".join(f"f{i}(1)" for i in range(n)) + ")"


def best(call, checks):
    timings = []
    for _ in range(checks):
        start = time.perf_counter()
        call()
        timings.append(time.perf_counter() - start)
    return min(timings)


def main(rounds):
    # (label, text, checks per round, values bound, the text a plain parse reads: sqlglot reads no markers)
    texts = [
        ("40 KB IN list", IN_LIST, 3, False, IN_LIST),
        ("ordinary query", ORDINARY, 50, False, ORDINARY),
        ("with markers", WITH_MARKERS, 50, True, ORDINARY),
    ]
    for label, text, checks, values_bound, parsed in texts:
        for dialect in DIALECTS:
            assert check_statement(text, dialect, values_bound=values_bound)[0] == "read_only", (label, dialect)
            median = statistics.median(
                best(lambda: check_statement(text, dialect, values_bound=values_bound), checks) for _ in range(rounds)
            )
            parse = statistics.median(best(lambda: sqlglot.parse(parsed, read=dialect), checks) for _ in range(rounds))
            print(
                f"{label} ({len(text)} characters), dialect {dialect!s:8}: {median * 1e3:8.2f} ms per check, "
                f"one sqlglot parse {parse * 1e3:7.2f} ms, check time / parse time {median / parse:5.2f}"
            )
    small, large = alter_with_calls(1600), alter_with_calls(12800)
    assert check_statement(large, "mysql")[0] == "schema_changing"
    times = [statistics.median(best(lambda: check_statement(text, "mysql"), 1) for _ in range(rounds))
             for text in (small, large)]
    print(
        f"ALTER TABLE calling 1,600 and 12,800 functions, dialect mysql: {times[0] * 1e3:8.2f} ms and "
        f"{times[1] * 1e3:8.2f} ms per check, 8x the calls take {times[1] / times[0]:5.2f}x the time"
    )


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
