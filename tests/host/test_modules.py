import subprocess
import sys
import textwrap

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


@pytest.mark.parametrize("name", ["vorn_retrieval.\ud800", 5, None])
def test_a_spec_naming_no_module_of_the_library_gets_the_default_module(name):
    import importlib.util

    import vorn_retrieval.retriever

    loader = vorn_retrieval.retriever.__spec__.loader
    spec = importlib.util.spec_from_loader("vorn_retrieval.x", loader)
    spec.name = name  # a name with no UTF-8 form, or no text at all
    assert loader.create_module(spec) is None


@pytest.mark.parametrize("name", ["vorn_retrieval._testing", "vorn_retrieval.utils._sql_statement_probe"])
def test_the_library_holds_no_test_modules(name):
    with pytest.raises(ModuleNotFoundError):
        __import__(name)


def test_a_reload_binds_the_names_again_and_keeps_the_classes_instances_have():
    assert run_python(
        textwrap.dedent(
            """
            import importlib, sqlglot
            import vorn_retrieval.query_transformer.no_op_query_transformer as no_op
            import vorn_retrieval.utils.sql_utils as sql_utils
            Transformer, format_sql_query = no_op.NoOpQueryTransformer, sql_utils.format_sql_query
            sql_utils.parse_one = None
            del sql_utils.format_sql_query
            importlib.reload(no_op)
            importlib.reload(sql_utils)
            print(no_op.NoOpQueryTransformer is Transformer, type(Transformer()).__name__)
            print(sql_utils.parse_one is sqlglot.parse_one, sql_utils.format_sql_query is format_sql_query)
            """
        )
    ) == "True NoOpQueryTransformer\nTrue True"


def test_a_module_imported_again_is_the_module_its_functions_read():
    # As a test suite does it: the module taken out of sys.modules, imported while a dependency is missing, put back.
    assert run_python(
        textwrap.dedent(
            """
            import importlib, sys
            from unittest import mock
            import vorn_retrieval.utils.sql_utils as sql_utils
            name, validate_query = sql_utils.__name__, sql_utils.validate_query
            del sys.modules[name]
            sqlglot, sys.modules["sqlglot"] = sys.modules["sqlglot"], None
            try:
                importlib.import_module(name)
            except ImportError:
                print("refused without sqlglot")
            sys.modules["sqlglot"], sys.modules[name] = sqlglot, sql_utils
            with mock.patch(name + ".parse_one", side_effect=[None]) as parse_one:
                validate_query("SELECT 1")
            print(parse_one.call_count)
            del sys.modules[name]
            print(importlib.import_module(name) is sql_utils)
            """
        )
    ) == "refused without sqlglot\n1\nTrue"
