"""The library's own imports fail as a plain package's do: a name missing where a module imports it from, and first
imports from several threads at once. Each program runs in fresh interpreters (with the sanitizers when the suite runs
under them), beside the same program on a plain-Python package of the library's shape where the two can be compared.
`PKG` in a program stands for the package's name."""

import textwrap

import pytest
from isolated import outcomes_together
from plain_package import write_plain_package
from test_module_namespaces import BINDINGS

PLAIN = "plain_retrieval"

# The error that importing `module` raises once `source` lacks `name`, with where it says the name is missing from.
MISSING_NAME = """
    import importlib, sys
    import {source}
    delattr(sys.modules[{source!r}], {name!r})
    try:
        importlib.import_module({module!r})
    except ImportError as error:
        source = sys.modules.get(error.name)
        where = getattr(source, "__file__", None)
        print(type(error).__name__, str(error).replace(str(where), "<file>"))
        print(error.name, error.path == where, error.name_from)
"""

MISSING = {
    "a name missing in a dependency": ("vorn_core.utils", "LoggerManager", "PKG.reranker.cohere_bedrock_reranker"),
    "a name missing in one of the library's modules": ("PKG.exceptions", "RetrievalValueError", "PKG.utils.sql_utils"),
    # A package lacking the name is asked for a submodule of that name first, as `from package import name` does.
    "a name missing in one of the library's packages": ("PKG.utils", "Fuseable", "PKG.retriever.ensemble_retriever_v2"),
}


@pytest.fixture(scope="module")
def plain_location(tmp_path_factory):
    directory = tmp_path_factory.mktemp("plain")
    write_plain_package(str(directory), PLAIN)
    return str(directory)


def run_on(package, plain_location, program, times):
    code = f"import sys\nsys.path.insert(0, {plain_location!r})\n" + textwrap.dedent(program).replace("PKG", package)
    return outcomes_together(code, times=times)


@pytest.mark.parametrize("source, name, module", MISSING.values(), ids=MISSING.keys())
def test_a_missing_name_raises_what_the_import_statement_raises(plain_location, source, name, module):
    program = MISSING_NAME.format(source=source, name=name, module=module)
    [(status, printed, errors)] = run_on("vorn_retrieval", plain_location, program, times=1)
    [plain] = run_on(PLAIN, plain_location, program, times=1)
    assert (status, printed.replace("vorn_retrieval", PLAIN), errors) == plain
    assert printed.startswith("ImportError cannot import name")


# Six threads import their shares of every module at once, on a cold start; in the forked variant the main thread forks
# while they do. importlib may fail some of these imports, on any package, with its own errors: a deadlock it detected,
# the partially initialized module it then lets through, or a package that another thread's failed import took out of
# sys.modules just before importlib read it back. A thread that was handed such a module after that import failed
# finds a name missing from a module no longer initializing: "cannot import name", which follows only from one of
# importlib's own failures in the same run. The program prints any other failure.
COLD_THREADS = """
    import importlib, os, sys, threading, traceback, warnings

    def importlibs_own(error):
        if type(error).__qualname__ == "_DeadlockError":
            return True
        if type(error) is ImportError and "partially initialized module" in str(error):
            return True
        last = traceback.extract_tb(error.__traceback__)[-1]
        return type(error) is KeyError and error.args[0].startswith("PKG") and "importlib" in last.filename

    def left_by_a_failed_import(error):
        return type(error) is ImportError and str(error).startswith("cannot import name") and error.name.startswith("PKG")

    names = NAMES
    start = threading.Barrier(6)
    failures = []

    def load(share):
        start.wait()
        for name in share:
            try:
                importlib.import_module(name)
            except Exception as error:
                failures.append((name, error))

    threads = [threading.Thread(target=load, args=(names[i::6],)) for i in range(6)]
    for thread in threads:
        thread.start()
    if FORK:
        warnings.simplefilter("ignore", DeprecationWarning)  # forking while threads run, on purpose
        child = os.fork()
        if child == 0:
            os._exit(0)
        os.waitpid(child, 0)
    for thread in threads:
        thread.join()
    own = any(importlibs_own(error) for _, error in failures)
    others = [
        f"{name}: {error!r}"
        for name, error in failures
        if not importlibs_own(error) and not (own and left_by_a_failed_import(error))
    ]
    print(others or "only importlib's own errors")
"""


@pytest.mark.parametrize("fork", [False, True], ids=["threads", "threads and a fork"])
def test_cold_imports_from_threads_fail_only_with_importlibs_own_errors(plain_location, fork):
    names = [name.replace("vorn_retrieval", "PKG", 1) for name in BINDINGS]
    program = COLD_THREADS.replace("NAMES", repr(names)).replace("FORK", repr(fork))
    for package in ["vorn_retrieval", PLAIN]:
        assert run_on(package, plain_location, program, times=4) == [(0, "only importlib's own errors\n", "")] * 4
