"""NoOpQueryTransformer: the input handed back without a model."""

import pytest

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.query_transformer.no_op_query_transformer import NoOpQueryTransformer
from vorn_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling


def test_class_statement_and_constructor():
    assert NoOpQueryTransformer.__bases__ == (BaseQueryTransformer,)
    assert not hasattr(NoOpQueryTransformer, "prompt_vars")
    transformer = NoOpQueryTransformer("empty")
    assert transformer.on_error == "empty"
    assert vars(transformer) == {"extract_func": transformer.extract_func, "on_error": "empty"}
    assert NoOpQueryTransformer().on_error is ErrorHandling.RAISE


@pytest.mark.parametrize(
    ("query", "expected", "first"),
    [
        ("q", ["q"], "q"),
        ({"a": "x", "b": "y"}, ["x", "y"], "x"),
        ({"a": ["x", "y"], "b": 3}, [["x", "y"], 3], ["x", "y"]),
        ({}, [], None),
    ],
)
async def test_transform(query, expected, first):
    transformer = NoOpQueryTransformer()
    assert await transformer.transform(query) == expected
    assert await transformer.transform(query, return_str=True) == first


async def test_a_list_comes_back_as_the_very_same_object():
    for query in (["a", "b"], [], [1, None]):
        assert await NoOpQueryTransformer().transform(query) is query
    assert await NoOpQueryTransformer().transform([], return_str=True) is None


async def test_blank_strings_are_refused_by_the_base():
    with pytest.raises(RetrievalValueError):
        await NoOpQueryTransformer(on_error="keep").transform("  ")


def test_from_lm_components_ignores_everything_and_builds_the_calling_class():
    class Sub(NoOpQueryTransformer):
        pass

    made = NoOpQueryTransformer.from_lm_components("invoker", on_error="empty", lm_request_processor=object())
    assert type(made) is NoOpQueryTransformer and made.on_error is ErrorHandling.RAISE
    assert type(Sub.from_lm_components()) is Sub
