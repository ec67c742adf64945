"""Programs that change the import system's state around the library's imports. Each runs in fresh interpreters (with
the sanitizers when the suite runs under them), several at a time, and must behave as the same program does on a
plain-Python package of the library's shape: the same output, status 0, nothing on stderr. `PKG` in a program stands
for the package's name."""

import importlib
import importlib.machinery
import pkgutil
import textwrap

import pytest
from isolated import outcomes_together
from plain_package import write_plain_package

import vorn_retrieval

PLAIN = "plain_retrieval"

# Submodules imported after the program put the state back: a package and modules of two more packages, none
# imported before.
LATER = """
        import PKG.reranker.tei_reranker
        import PKG.schema.media_utils
        from PKG.chunk_processor import mergers
        print("imported")
"""

# (program, its output or the set of its possible outputs)
PROGRAMS = {
    "sys.meta_path saved and put back": ("""
        import sys
        saved = list(sys.meta_path)
        import PKG.utils.sql_utils
        sys.meta_path[:] = saved
    """ + LATER, "imported\n"),
    "sys.meta_path patched around the first import": ("""
        import sys
        from unittest import mock
        with mock.patch.object(sys, "meta_path", list(sys.meta_path)):
            import PKG.utils.sql_utils
    """ + LATER, "imported\n"),
    "sys.path_hooks saved and put back, the caches invalidated": ("""
        import importlib, sys
        saved = list(sys.path_hooks)
        import PKG.utils.sql_utils
        sys.path_hooks[:] = saved
        importlib.invalidate_caches()
    """ + LATER, "imported\n"),
    "sys.path_importer_cache saved and put back": ("""
        import sys
        from unittest import mock
        with mock.patch.dict(sys.path_importer_cache):
            import PKG.utils.sql_utils
    """ + LATER, "imported\n"),
    # A module defined in C++ has no code to run, as an extension module has none: runpy (`python -m`) refuses it with
    # importlib's ImportError where a plain module runs.
    "a submodule run as the main module": ("""
        import runpy
        try:
            runpy.run_module("PKG.constants", run_name="__main__")
        except ImportError as error:
            assert "code" in str(error), error
        print("ran")
    """, "ran\n"),
    # importlib reads a module back from sys.modules as its load ends, so a deletion just then fails that import
    # with its own KeyError on any package; the program shows every other failure.
    "threads importing while the root is deleted and imported again": ("""
        import importlib, sys, threading, time
        import PKG.utils.sql_utils
        stop = threading.Event()
        failures = set()

        def load():
            while not stop.is_set():
                try:
                    importlib.import_module("PKG")
                    from PKG.utils.sql_utils import format_sql_query
                except Exception as error:
                    if not (type(error) is KeyError and error.args == ("PKG",) and error.__cause__ is None):
                        failures.add(f"{error!r} from {error.__cause__!r}")

        threads = [threading.Thread(target=load) for _ in range(4)]
        for thread in threads:
            thread.start()
        for _ in range(300):
            sys.modules.pop("PKG", None)
            time.sleep(1e-4)
        stop.set()
        for thread in threads:
            thread.join()
        print(sorted(failures) or "imported")
    """, "imported\n"),
    # The root's import pauses while it holds the root's lock; meanwhile the other thread takes the lock of the
    # submodule that the root imports first, and waits for the root. The root's import then ends the wait for the
    # submodule with importlib's own error; now and then importlib's detection fails the other thread instead, on a
    # plain package too.
    "a deadlock while the root is created": ("""
        import sys, threading, time
        import vorn_core.exceptions
        started = threading.Event()

        class PauseTheRoot:
            def find_spec(self, name, path=None, target=None):
                if name == "PKG" and not started.is_set():
                    started.set()
                    time.sleep(0.5)

        outcomes = {}

        def run(name, step):
            try:
                step()
                outcomes[name] = "imported"
            except BaseException as error:
                outcomes[name] = f"{type(error).__module__} {type(error).__qualname__}"

        def root():
            import PKG

        def submodule():
            started.wait()
            import PKG.exceptions

        sys.meta_path.insert(0, PauseTheRoot())
        threads = [threading.Thread(target=run, args=("root", root)),
                   threading.Thread(target=run, args=("submodule", submodule))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for name in sorted(outcomes):
            print(name, outcomes[name])
    """, {"root _frozen_importlib _DeadlockError\nsubmodule imported\n",
          "root imported\nsubmodule _frozen_importlib _DeadlockError\n"}),
}


@pytest.fixture(scope="module")
def plain_location(tmp_path_factory):
    directory = tmp_path_factory.mktemp("plain")
    write_plain_package(str(directory), PLAIN)
    return str(directory)


@pytest.mark.parametrize("program, output", PROGRAMS.values(), ids=PROGRAMS.keys())
@pytest.mark.parametrize("package", ["vorn_retrieval", PLAIN])
def test_a_program_changing_the_import_state_behaves_as_on_a_plain_package(plain_location, package, program, output):
    code = f"import sys\nsys.path.insert(0, {plain_location!r})\n" + textwrap.dedent(program).replace("PKG", package)
    outputs = output if isinstance(output, set) else {output}
    for status, printed, errors in outcomes_together(code, times=3):
        assert (status, errors) == (0, "") and printed in outputs


def test_the_packages_list_their_modules_and_nothing_on_disk_adds_to_them(plain_location, tmp_path, monkeypatch):
    stray = tmp_path / "vorn_retrieval" / "utils"
    stray.mkdir(parents=True)
    (stray / "stray.py").write_text("")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("vorn_retrieval.utils.stray")
    location = vorn_retrieval.__path__[0]
    for other in [location + ".utils", location + "x/utils", location + "/utils/", location + "/../utils"]:
        assert importlib.machinery.PathFinder.find_spec("vorn_retrieval.utils.sql_utils", [other]) is None
    assert importlib.machinery.PathFinder.find_spec("vorn_retrieval.utils.sql_utils", [location + "/utils"])
    monkeypatch.syspath_prepend(plain_location)
    plain = __import__(PLAIN)
    assert [module.name.replace(PLAIN, "vorn_retrieval") for module in pkgutil.walk_packages(plain.__path__, PLAIN + ".")] == [
        module.name for module in pkgutil.walk_packages(vorn_retrieval.__path__, "vorn_retrieval.")
    ]
