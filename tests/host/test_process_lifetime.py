"""Programs around library calls that reuse thread stacks, import from several threads at once or start another
interpreter first. Each runs in fresh interpreters (with the sanitizers when the suite runs under them) and must
behave as the same program in plain Python does: its output, status 0, nothing on stderr."""

import textwrap

import pytest

from isolated import outcomes_together, run_python


def program(*parts):
    """One program from pieces written at any indentation."""
    return "\n".join(textwrap.dedent(part) for part in parts)

# Four big stacks that each made a library call end together, so glibc unmaps those it does not cache; the small
# stacks made next are mapped inside that range. Each small thread then recurses through library calls only (the
# merger iterates the outermost iterator, whose key merges the next one): no Python frame counts the depth.
REUSED_STACK_RANGE = """
    import threading
    from vorn_retrieval.chunk_processor.mergers import concatenate
    from vorn_retrieval.utils.rank_fusion import unique_by_key

    merge = concatenate("-")

    threading.stack_size(32 << 20)
    big = [threading.Thread(target=merge, args=(["a", "b"],)) for _ in range(4)]
    for thread in big:
        thread.start()
    for thread in big:
        thread.join()

    def recurse(levels):
        try:
            merge(levels[-1])
        except RecursionError:
            print("RecursionError")

    threading.stack_size(1 << 20)
    for _ in range(4):
        # Every level is kept here too, so none is freed on the small stack as the error unwinds the calls.
        levels = [["x"]]
        for _ in range(20_000):
            levels.append(unique_by_key([levels[-1]], merge))
        thread = threading.Thread(target=recurse, args=(levels,))
        thread.start()
        thread.join()
"""


def test_recursion_through_library_calls_raises_on_a_stack_mapped_where_an_ended_thread_had_its_own():
    assert outcomes_together(REUSED_STACK_RANGE, times=3) == [(0, "RecursionError\n" * 4, "")] * 3


SUBMODULES = ["vorn_retrieval.utils.sql_utils", "vorn_retrieval.chunk_processor", "vorn_retrieval.reranker",
              "vorn_retrieval.filter_extractor", "vorn_retrieval.retrieval_parameter_extractor", "vorn_retrieval.schema"]

# Each thread's import is the first of the library in the process.
CONCURRENT_IMPORTS = """
    import importlib, sys, threading

    for dependency in DEPENDENCIES:
        importlib.import_module(dependency)
    sys.setswitchinterval(1e-6)  # the threads take turns as often as they can
    start = threading.Barrier(len(SUBMODULES))
    failures = []

    def load(name):
        start.wait()
        try:
            importlib.import_module(name)
        except Exception as error:
            failures.append(f"{name}: {error!r}")

    threads = [threading.Thread(target=load, args=(name,)) for name in SUBMODULES]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(failures or all(sys.modules[name].__spec__.name == name for name in SUBMODULES))
"""


@pytest.fixture(scope="module")
def dependencies():
    """What the submodules import from outside the library, in the order they first import it. The program imports it
    beforehand: the first imports of a plain package and of its submodule from two threads can meet in importlib's
    own deadlock detection (a submodule's lock is taken before its package is imported), which is not the library's
    to show."""
    listing = run_python(f"""
        import sys
        before = set(sys.modules)
        for name in {SUBMODULES!r}:
            __import__(name)
        for name in sys.modules:
            top = name.partition(".")[0]
            if name not in before and top != "vorn_retrieval" and top not in sys.stdlib_module_names:
                try:
                    __import__(name)  # a few are registered under names no import reaches
                except ImportError:
                    continue
                print(name)
    """)
    assert listing.returncode == 0, listing.stderr
    return listing.stdout.split()


def test_first_imports_of_submodules_from_several_threads_all_succeed(dependencies):
    code = program(f"DEPENDENCIES = {dependencies!r}", f"SUBMODULES = {SUBMODULES!r}", CONCURRENT_IMPORTS)
    assert outcomes_together(code, times=5) == [(0, "True\n", "")] * 5


REFUSED = "vorn_retrieval runs in the main interpreter only: its types and caches are made once per process"
NOT_SUPPORTED = "module vorn_retrieval does not support loading in subinterpreters"

IMPORT_FIRST = """
try:
    import vorn_retrieval.utils.sql_utils
except ImportError as error:
    print(f"{type(error).__name__}: {error}", flush=True)
"""

# (how the program runs IMPORT_FIRST in another interpreter, the error that interpreter's import gets)
INTERPRETERS = {
    "legacy configuration": ("""
        import _interpreters
        interpreter = _interpreters.create(_interpreters.new_config("legacy"))
        assert _interpreters.exec(interpreter, IMPORT_FIRST) is None
        _interpreters.destroy(interpreter)
    """, REFUSED),
    "Py_NewInterpreter": ("""
        import vorn_retrieval_testing
        assert vorn_retrieval_testing.run_in_legacy_interpreter(IMPORT_FIRST) == 0
    """, REFUSED),
    "isolated configuration": ("""
        import _interpreters
        interpreter = _interpreters.create(_interpreters.new_config("isolated"))
        assert _interpreters.exec(interpreter, IMPORT_FIRST) is None
        _interpreters.destroy(interpreter)
    """, NOT_SUPPORTED),
}


@pytest.mark.parametrize("start, refusal", INTERPRETERS.values(), ids=INTERPRETERS.keys())
def test_another_interpreter_importing_first_is_refused_and_the_main_one_imports_afterwards(start, refusal):
    code = program(f"IMPORT_FIRST = {IMPORT_FIRST!r}", start, """
        from vorn_retrieval.utils.sql_utils import format_sql_query
        print(format_sql_query("SELECT 1"))
    """)
    assert outcomes_together(code, times=3) == [(0, f"ImportError: {refusal}\nSELECT 1\n", "")] * 3
