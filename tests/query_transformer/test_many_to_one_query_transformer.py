"""ManyToOneQueryTransformer: queries combined into one prompt, one model call, at most one query back."""

import inspect

import pytest
from vorn_inference.component import LMComponent

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.query_transformer.many_to_one_query_transformer import ManyToOneQueryTransformer
from vorn_retrieval.query_transformer.query_transformer import BaseQueryTransformer

NON_STRING_ITEMS = "Expected list of strings, but found non-string items in: {}. Update the extractor to return only strings and retry."
NOT_STRING_OR_LIST = "The extraction result is not a string or list: {}. Update the extractor to return a string or list and retry."


def test_class_statement():
    assert ManyToOneQueryTransformer.__bases__ == (BaseQueryTransformer, LMComponent)
    assert ManyToOneQueryTransformer.prompt_vars == {"query"}
    assert ManyToOneQueryTransformer.supports_single_output is True
    assert str(inspect.signature(ManyToOneQueryTransformer)) == (
        "(lm_request_processor=None, extract_func=None, combine_func=None, on_error=<ErrorHandling.RAISE: 'raise'>, "
        "*, lm_invoker=None, fallback_lms=None)"
    )


@pytest.mark.parametrize(
    ("combine", "expected"),
    [(["a", "b"], "a\n\nb"), (["a"], "a"), ([], ""), (["", ""], "\n\n")],
)
def test_default_combine(combine, expected):
    assert ManyToOneQueryTransformer._default_combine_func(combine) == expected


@pytest.mark.parametrize(
    ("query", "expected_vars"),
    [
        ("q", {"query": "q"}),
        (["a", "b"], {"query": "a\n\nb"}),
        (["a"], {"query": "a"}),
        ([], {"query": ""}),
        ({"query": ["a", "b"], "context": "c"}, {"query": "a\n\nb", "context": "c"}),
        ({"history": ["x"], "n": 3, "none": None, "nested": {"k": "v"}}, {"history": "x", "n": 3, "none": None, "nested": {"k": "v"}}),
        ({}, {}),
    ],
)
async def test_one_call_with_combined_variables(model, sent, query, expected_vars):
    model.default = "merged"
    transformer = ManyToOneQueryTransformer(lm_invoker=model)
    assert await transformer.transform(query) == ["merged"]
    assert sent(model) == [expected_vars]
    assert list(sent(model)[0]) == list(expected_vars)


async def test_a_custom_combiner_serves_lists_and_every_list_value(model, sent):
    seen = []

    def combine(queries):
        seen.append(queries)
        return " | ".join(queries)

    model.default = "merged"
    transformer = ManyToOneQueryTransformer(lm_invoker=model, combine_func=combine)
    await transformer.transform("plain")
    await transformer.transform(["a", "b"])
    await transformer.transform({"query": ["c"], "more": ["d", "e"], "s": "f"})
    assert seen == [["a", "b"], ["c"], ["d", "e"]]
    assert sent(model) == [{"query": "plain"}, {"query": "a | b"}, {"query": "c", "more": "d | e", "s": "f"}]


@pytest.mark.parametrize("query", [["a", 1], {1: "non-string key"}])
async def test_bad_items_fail_before_the_model_and_go_to_the_strategy(model, query):
    model.default = "merged"
    transformer = ManyToOneQueryTransformer(lm_invoker=model)
    with pytest.raises(TypeError):
        await transformer.transform(query)
    assert model.calls == []
    transformer.on_error = "keep"
    assert await transformer.transform(["a", 1]) == ["a", "1"]


async def test_the_step_refuses_other_types_itself(model):
    with pytest.raises(RetrievalValueError) as caught:
        await ManyToOneQueryTransformer(lm_invoker=model)._transform(("a",))
    assert caught.value.message == "The query type is unsupported. Pass a string, list of strings, or dictionary and retry."


@pytest.mark.parametrize(
    ("extraction", "expected"),
    [("s", ["s"]), ("", [""]), ([], []), (["a", "b"], ["a"])],
)
async def test_extractions_that_pass(model, extraction, expected):
    model.default = "merged"
    transformer = ManyToOneQueryTransformer(lm_invoker=model, extract_func=lambda output: extraction)
    assert await transformer.transform(["x", "y"]) == expected
    assert await transformer.transform(["x", "y"], return_str=True) == (expected[0] if expected else None)


@pytest.mark.parametrize(
    ("extraction", "message"),
    [
        ([1, "a"], NON_STRING_ITEMS.format("[1, 'a']")),
        (["a", 1], NON_STRING_ITEMS.format("['a', 1]")),
        (["a", None, "b"], NON_STRING_ITEMS.format("['a', None, 'b']")),
        ({"k": "v"}, NOT_STRING_OR_LIST.format("{'k': 'v'}")),
        (7, NOT_STRING_OR_LIST.format("7")),
    ],
)
async def test_extractions_that_fail(model, extraction, message):
    model.default = "merged"
    transformer = ManyToOneQueryTransformer(lm_invoker=model, extract_func=lambda output: extraction)
    with pytest.raises(RetrievalValueError) as caught:
        await transformer.transform("q")
    assert caught.value.message == message
    transformer.on_error = "keep"
    assert await transformer.transform(["q", "r"]) == ["q", "r"]


@pytest.mark.parametrize(
    ("reply", "expected"),
    [("one", ["one"]), (["first", "second"], ["first"]), ({"a": 1, "b": ["x", "y"]}, ["x"]), ({"a": 1}, [])],
)
async def test_default_extraction(model, reply, expected):
    model.default = reply
    assert await ManyToOneQueryTransformer(lm_invoker=model).transform(["q", "r"]) == expected
