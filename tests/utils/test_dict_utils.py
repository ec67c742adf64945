"""flatten_str_dict: string values and all-string lists, in value order; everything else skipped."""

import json
import subprocess
import sys
from collections import OrderedDict
from types import MappingProxyType

import pytest

from vorn_retrieval.utils.dict_utils import flatten_str_dict


class Text(str):
    pass


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        ({}, []),
        ({"b": "x", "a": ["y", "z"], "c": 3}, ["x", "y", "z"]),
        ({"a": ["y"], "b": "x"}, ["y", "x"]),  # value order, not key order
        ({"a": [], "b": "x"}, ["x"]),
        ({"a": ["a", 1], "b": ["b"]}, ["b"]),  # a list with any non-string goes whole
        ({"a": [1, "a"]}, []),
        ({"a": [["nested"]], "b": {"k": "v"}, "c": None, "d": ("t",), "e": b"x"}, []),
        ({1: "non-string keys are ignored"}, ["non-string keys are ignored"]),
        ({"a": ""}, [""]),
    ],
)
def test_flatten(data, expected):
    assert flatten_str_dict(data) == expected


def test_any_mapping_in_its_own_order_and_string_subclasses_kept_as_given():
    value = Text("sub")
    assert flatten_str_dict(OrderedDict([("z", [value]), ("a", "b")])) == ["sub", "b"]
    assert type(flatten_str_dict({"a": [value]})[0]) is Text
    assert flatten_str_dict(MappingProxyType({"a": "x"})) == ["x"]


def test_list_items_are_examined_only_up_to_the_first_non_string():
    class Exploding:
        def __eq__(self, other):
            raise AssertionError("only its type may be looked at")

    assert flatten_str_dict({"a": ["x", 1, Exploding()]}) == []


def test_result_is_a_new_list_and_the_input_is_left_alone():
    items = ["x", "y"]
    data = {"a": items}
    result = flatten_str_dict(data)
    assert result == items and result is not items
    assert data == {"a": ["x", "y"]}


def test_loaded_only_when_imported_itself():
    code = (
        "import sys, json, vorn_retrieval.utils; "
        "print(json.dumps('vorn_retrieval.utils.dict_utils' in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) is False
