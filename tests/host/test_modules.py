import subprocess
import sys

import pytest


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()


def test_importing_the_root_loads_only_the_error_module():
    loaded = run_python(
        "import sys, vorn_retrieval; print(sorted(m for m in sys.modules if m.startswith('vorn_retrieval')))"
    )
    assert loaded == "['vorn_retrieval', 'vorn_retrieval.exceptions']"


def test_submodules_are_imported_once_from_the_extension():
    import vorn_retrieval.constants as first
    import vorn_retrieval.constants as second

    assert first is second
    assert first.__spec__.name == "vorn_retrieval.constants"
    assert first.__spec__.loader.__class__.__name__ == "_ModuleFinder"


def test_a_failed_import_leaves_nothing_behind_and_raises_the_original_error():
    with pytest.raises(LookupError, match="broken on purpose"):
        import vorn_retrieval_testing.broken  # noqa: F401
    assert "vorn_retrieval_testing.broken" not in sys.modules
    with pytest.raises(LookupError):
        import vorn_retrieval_testing.broken  # noqa: F401,F811


def test_unknown_submodules_are_not_found():
    with pytest.raises(ModuleNotFoundError):
        import vorn_retrieval.no_such_module  # noqa: F401


@pytest.mark.parametrize("name", ["vorn_retrieval._testing", "vorn_retrieval.utils._sql_statement_probe"])
def test_the_library_holds_no_test_modules(name):
    with pytest.raises(ModuleNotFoundError):
        __import__(name)
