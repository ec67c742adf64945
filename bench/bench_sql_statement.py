"""Times the SQL statement check that a repaired or generated statement passes before it may run.

Three texts, each checked in the dialect settings the SQL components are used with: a 40 KB query whose WHERE holds
an `IN` list of 2,700 quoted ids (the check must stay linear in the text), an ordinary query of a few lines with a
CTE, a join, a window function and a comment, and that query with bind markers in place of its values, checked as
a call that binds values. Prints the median time per check of several rounds (each
round the best of a few checks), per dialect.

Run: PYTHONPATH=build/testing .venv/bin/python bench/bench_sql_statement.py [rounds]
(the check is reached through the test extension, which scripts/test.sh and scripts/dev-build.sh build)
"""

import statistics
import sys
import time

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


def best(text, dialect, checks, values_bound):
    timings = []
    for _ in range(checks):
        start = time.perf_counter()
        check_statement(text, dialect, values_bound=values_bound)
        timings.append(time.perf_counter() - start)
    return min(timings)


def main(rounds):
    texts = [
        ("40 KB IN list", IN_LIST, 3, False),
        ("ordinary query", ORDINARY, 50, False),
        ("with markers", WITH_MARKERS, 50, True),
    ]
    for label, text, checks, values_bound in texts:
        for dialect in DIALECTS:
            assert check_statement(text, dialect, values_bound=values_bound)[0] == "read_only", (label, dialect)
            median = statistics.median(best(text, dialect, checks, values_bound) for _ in range(rounds))
            print(f"{label} ({len(text)} characters), dialect {dialect!s:8}: {median * 1e3:8.2f} ms per check")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
