"""Runs the SQL statement check on bench_sql_statement.py's ordinary query `n` times in each of its four dialect
settings (after one warm-up check in each), for callgrind to count the instructions of 4 * n checks: the difference
between a run with `n` and one with 0 is the checks' own count, which, unlike their wall-clock time, barely moves
between runs.

    PYTHONHASHSEED=0 PYTHONPATH=build/dev valgrind --tool=callgrind --callgrind-out-file=/tmp/sql.0.out \
        .venv/bin/python bench/sql_check_instructions.py 0
    PYTHONHASHSEED=0 PYTHONPATH=build/dev valgrind --tool=callgrind --callgrind-out-file=/tmp/sql.10.out \
        .venv/bin/python bench/sql_check_instructions.py 10

and subtract the two "I refs" totals (40 checks at n = 10).
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_sql_statement import DIALECTS, ORDINARY  # noqa: E402

from vorn_retrieval_testing.sql_statement import check_statement  # noqa: E402


def main(n):
    for dialect in DIALECTS:
        check_statement(ORDINARY, dialect)
    for _ in range(n):
        for dialect in DIALECTS:
            check_statement(ORDINARY, dialect)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10)
