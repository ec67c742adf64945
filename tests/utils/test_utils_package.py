import json
import subprocess
import sys
import textwrap
from unittest import mock

import pytest
from module_globals import Global, table_tests
from vorn_core.schema import Chunk

import vorn_retrieval.utils as utils
from vorn_retrieval.utils import fusion, rank_fusion, sql_utils

PUBLIC = [
    "FUSION_REGISTRY",
    "Fuseable",
    "FuseableT",
    "FusionCallable",
    "concat_fusion",
    "format_sql_query",
    "passthrough_fusion",
    "resolve_fusion_fn",
    "rrf_fusion",
    "validate_query",
    "weighted_reciprocal_rank",
]


def fresh(code):
    """Runs `code` in a new interpreter and returns what it printed as JSON."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def test_public_names_are_the_defining_modules_objects():
    assert utils.__doc__ == "Utility modules for vorn-retrieval."
    assert utils.__all__ == PUBLIC
    for name in PUBLIC:
        home = next(m for m in (fusion, rank_fusion, sql_utils) if hasattr(m, name))
        assert getattr(utils, name) is getattr(home, name)
    assert utils.weighted_reciprocal_rank is rank_fusion.weighted_reciprocal_rank


IMPORT_RECORDER = """
    import json, sys
    started = []

    class Recorder:
        def find_spec(self, name, path=None, target=None):
            if name.startswith("vorn_retrieval.utils"):
                started.append(name)
            return None

    sys.meta_path.insert(0, Recorder())
"""


@pytest.mark.parametrize("target", ["vorn_retrieval.utils", "vorn_retrieval.utils.sql_utils"])
def test_loading_order_and_dict_utils_left_out(target):
    started = fresh(
        IMPORT_RECORDER
        + f"""
    import {target}
    assert "vorn_retrieval.utils.dict_utils" not in sys.modules
    print(json.dumps(started))
    """
    )
    assert started == [
        "vorn_retrieval.utils",
        "vorn_retrieval.utils.fusion",
        "vorn_retrieval.utils.rank_fusion",
        "vorn_retrieval.utils.sql_utils",
    ]


def test_a_missing_parser_fails_the_subpackage_whole():
    result = fresh(
        """
    import json, sys
    sys.modules["sqlglot"] = None  # the parser is not installed
    try:
        import vorn_retrieval.utils
    except ImportError as error:
        outcome = type(error).__name__
    print(json.dumps([outcome, "vorn_retrieval.utils" in sys.modules]))
    """
    )
    assert result == ["ModuleNotFoundError", False]


def rrf_scores():
    return [chunk.score for chunk in fusion.rrf_fusion([[Chunk(id="a"), Chunk(id="b")]])]


GLOBALS = [
    Global(fusion.__name__, "DEFAULT_RANK_CONSTANT", 0, rrf_scores, [1.0, 0.5], [1 / 61, 1 / 62]),
]


(
    test_a_patched_module_global_serves_the_next_call_and_the_original_comes_back,
    test_a_deleted_module_global_is_a_name_error_at_the_next_call,
) = table_tests(GLOBALS)


def test_the_fusion_orders_with_its_own_sort_whatever_sorted_the_module_or_the_builtins_hold(monkeypatch):
    # Scores that do not order natively (NaN) are ordered by Python's sort inside the kernel; its indices go
    # straight into the kernel's tables, so no replacement may hand it any.
    def indices_out_of_range(*args, **kwargs):
        return [7, 7]

    monkeypatch.setattr(rank_fusion, "sorted", indices_out_of_range, raising=False)
    items = [[Chunk(id="a")], [Chunk(id="b")]]
    with mock.patch("builtins.sorted", indices_out_of_range):
        fused = rank_fusion.weighted_reciprocal_rank(items, [1.0, 1.0], float("nan"))
    assert [chunk.id for chunk in fused] == ["a", "b"]
