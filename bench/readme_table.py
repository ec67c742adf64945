"""Runs the benchmarks of the README's Performance table, each in a fresh process, and prints the table's rows.

Every benchmark prints its figures as "speed-up (<plain side> / <library side> time) N.Nx": the plain-Python time
over the library's, so above 1x the library is faster and below 1x slower. The benchmarks' own output goes to
stderr as they run; stdout gets the table, ready to paste into README.md.

Run: .venv/bin/python bench/readme_table.py   (after bash scripts/setup.sh)
"""

import pathlib
import re
import subprocess
import sys

BENCH = pathlib.Path(__file__).resolve().parent
SPEED_UP = re.compile(r"speed-up \([^)]* / [^)]* time\):? +([0-9.]+)x")

# (script, what it measures, the figures cell: each {n} is the script's n-th speed-up, in the order it prints them)
ROWS = [
    (
        "bench_rank_fusion.py",
        "`weighted_reciprocal_rank`, 10 lists x 1,000 chunks",
        "{0}x back to back, {1}x after a collection; with scores written {2}x back to back, {3}x after",
    ),
    (
        "bench_chunk_dedupe.py",
        "de-duplicating 20,000 chunks",
        "few duplicates {1}x back to back, {0}x after a collection; many {3}x back to back, {2}x after",
    ),
    ("bench_chunk_merge.py", "merging chains of neighbouring chunks", "{0}x"),
    ("bench_pii_restore.py", "restoring personal data in 100 chunks of 5 KB", "{0}x"),
    ("bench_graph_text.py", "LightRAG context parsing; Cypher cleaning", "{0}x; {2}x"),
    (
        "bench_retriever.py",
        "`VectorRetriever.retrieve` against plain `async def`",
        "{0}x (one query), {1}x (batch of 100)",
    ),
    ("bench_jina_reranker.py", "`JinaReranker.rerank` against the same request in plain aiohttp", "{0}x"),
    ("bench_import.py", "`import vorn_retrieval.retriever` against a plain package of the same shape", "{0}x"),
]


def run(script):
    """The speed-ups the script prints, in order; its whole output is passed on to stderr."""
    done = subprocess.run([sys.executable, str(BENCH / script)], capture_output=True, text=True, cwd=BENCH.parent)
    sys.stderr.write(f"== {script}\n{done.stdout}{done.stderr}")
    if done.returncode:
        sys.exit(f"{script} failed with exit status {done.returncode}")
    return [match.group(1) for match in SPEED_UP.finditer(done.stdout)]


def main():
    rows = []
    for script, measures, figures in ROWS:
        found = run(script)
        try:
            rows.append(f"| `{script}` | {measures} | {figures.format(*found)} |")
        except IndexError:
            sys.exit(f"{script} printed {len(found)} speed-ups, fewer than its row reads: {found}")
    print("| benchmark | measures | speed-up: plain time / library time |")
    print("|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
