"""OneToManyQueryTransformer: one model call per query, all together, every extracted string kept."""

import pytest
from vorn_inference.component import LMComponent
from vorn_inference.scripted import ScriptedLMInvoker

from vorn_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vorn_retrieval.query_transformer.one_to_many_query_transformer import OneToManyQueryTransformer
from vorn_retrieval.query_transformer.query_transformer import BaseQueryTransformer

NON_STRING_ITEMS = "Expected list of strings, but found non-string items in: {}. Update the extractor to return only strings and retry."
NOT_STRING_OR_LIST = "The extraction result is not a string or list: {}. Update the extractor to return a string or list and retry."


def test_class_statement():
    assert OneToManyQueryTransformer.__bases__ == (BaseQueryTransformer, LMComponent)
    assert OneToManyQueryTransformer.prompt_vars == {"query"}
    assert OneToManyQueryTransformer.supports_single_output is False


@pytest.mark.parametrize(
    ("query", "reply", "expected_vars", "expected"),
    [
        ("q", "one", [{"query": "q"}], ["one"]),
        ("q", ["a", "b", "a"], [{"query": "q"}], ["a", "b", "a"]),
        ("q", {"queries": ["x", "y"], "count": 2}, [{"query": "q"}], ["x", "y"]),
        ({"query": "q", "n": 3}, "one", [{"query": "q", "n": 3}], ["one"]),
        ({}, "one", [{}], ["one"]),
        (["", {"query": "q"}], "one", [{"query": ""}, {"query": "q"}], ["one", "one"]),
        ([], "one", [], []),
    ],
)
async def test_calls_and_default_extraction(model, sent, query, reply, expected_vars, expected):
    model.default = reply
    assert await OneToManyQueryTransformer(lm_invoker=model).transform(query) == expected
    assert sent(model) == expected_vars


async def test_outputs_keep_input_order_whatever_finishes_first(staggered):
    reply = staggered({"a": 0.02, "b": 0.0})
    transformer = OneToManyQueryTransformer(lm_invoker=ScriptedLMInvoker(default=reply))
    assert await transformer.transform(["a", "b"]) == ["out-a", "out-b"]
    assert reply.log == [("start", "a"), ("start", "b"), ("end", "b"), ("end", "a")]


@pytest.mark.parametrize("on_error", ["raise", "keep", "empty"])
async def test_return_str_is_refused_before_anything_else(model, on_error):
    with pytest.raises(RetrievalNotImplementedError):
        await OneToManyQueryTransformer(lm_invoker=model, on_error=on_error).transform(None, return_str=True)
    assert model.calls == []


@pytest.mark.parametrize(
    ("extraction", "expected"),
    [([], []), ("", [""]), (["x", "", "x"], ["x", "", "x"])],
)
async def test_extractions_that_pass(model, extraction, expected):
    model.default = "answer"
    transformer = OneToManyQueryTransformer(lm_invoker=model, extract_func=lambda output: extraction)
    assert await transformer.transform("q") == expected


@pytest.mark.parametrize(
    ("extraction", "message"),
    [
        (["a", 1], NON_STRING_ITEMS.format("['a', 1]")),
        ([None], NON_STRING_ITEMS.format("[None]")),
        (42, NOT_STRING_OR_LIST.format("42")),
        ({"k": "v"}, NOT_STRING_OR_LIST.format("{'k': 'v'}")),
        (("a",), NOT_STRING_OR_LIST.format("('a',)")),
    ],
)
async def test_extractions_that_fail_and_their_strategies(model, extraction, message):
    model.default = "answer"
    transformer = OneToManyQueryTransformer(lm_invoker=model, extract_func=lambda output: extraction)
    with pytest.raises(RetrievalValueError) as caught:
        await transformer.transform(["q", "r"])
    assert caught.value.message == message
    transformer.on_error = "keep"
    assert await transformer.transform(["q", "r"]) == ["q", "r"]
    transformer.on_error = "empty"
    assert await transformer.transform(["q", "r"]) == []


async def test_a_list_item_that_is_no_mapping_fails_the_step(model):
    model.default = "answer"
    with pytest.raises(TypeError):
        await OneToManyQueryTransformer(lm_invoker=model).transform(["q", 3])
