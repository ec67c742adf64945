"""Import cost: `import vorn_retrieval.retriever` in a fresh process (median of many runs, the two sides alternating),
and a re-import of the root in one process (taken out of sys.modules, imported again), each beside a plain-Python
package of the library's shape (the same modules importing the same modules in the same order, defining nothing).
Prints each speed-up as plain time / library time: above 1x the library imports faster.

    .venv/bin/python bench/bench_import.py [runs]
"""

import importlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from plain_package import write_plain_package  # noqa: E402

PLAIN = "plain_retrieval"
FIRST_IMPORT = "import time\nstart = time.perf_counter()\nimport {package}.retriever\nprint(time.perf_counter() - start)"


def first_import(package, location):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([location, *filter(None, sys.path)]))
    run = subprocess.run([sys.executable, "-c", FIRST_IMPORT.format(package=package)], capture_output=True, text=True,
                         check=True, env=environment)
    return float(run.stdout)


def reimport_root(package, rounds=2000):
    """Median seconds to import the root again after its removal from sys.modules, and whether that made a new module
    whose definition ran again (its names bound afresh)."""
    before = importlib.import_module(package)
    times = []
    for _ in range(rounds):
        del sys.modules[package]
        start = time.perf_counter()
        module = importlib.import_module(package)
        times.append(time.perf_counter() - start)
    return statistics.median(times), module is not before and "RetrievalValueError" in vars(module)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    with tempfile.TemporaryDirectory() as location:
        write_plain_package(location, PLAIN)
        library, plain = [], []
        for _ in range(runs):
            library.append(first_import("vorn_retrieval", location))
            plain.append(first_import(PLAIN, location))
        library_time, plain_time = statistics.median(library), statistics.median(plain)
        print(f"import vorn_retrieval.retriever, fresh process, median of {runs}: {library_time * 1e3:.1f} ms; "
              f"plain package {plain_time * 1e3:.1f} ms; "
              f"speed-up (plain / library time) {plain_time / library_time:.2f}x")
        sys.path.insert(0, location)
        import vorn_retrieval.retriever  # noqa: F401
        importlib.import_module(PLAIN + ".retriever")
        library_time, again = reimport_root("vorn_retrieval")
        plain_time, plain_again = reimport_root(PLAIN)
        print(f"root imported again after its removal from sys.modules: {library_time * 1e6:.1f} us (a new module, "
              f"its definition run again: {again}); plain package {plain_time * 1e6:.1f} us (its __init__ run again: "
              f"{plain_again}); speed-up (plain / library time) {plain_time / library_time:.2f}x")


if __name__ == "__main__":
    main()
