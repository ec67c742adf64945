"""OneToOneQueryTransformer: one model call per query, all together, one string from each output."""

import asyncio
import inspect

import pytest
from vorn_inference.component import LMComponent
from vorn_inference.scripted import ScriptedLMInvoker

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.query_transformer.one_to_one_query_transformer import OneToOneQueryTransformer
from vorn_retrieval.query_transformer.query_transformer import BaseQueryTransformer


def not_a_string(value):
    return f"The extraction result is not a string: {value}. Update the extractor to return a string and retry."


def test_class_statement():
    assert OneToOneQueryTransformer.__bases__ == (BaseQueryTransformer, LMComponent)
    assert OneToOneQueryTransformer.prompt_vars == {"query"}
    assert OneToOneQueryTransformer.__annotations__["prompt_vars"] == set[str]
    assert OneToOneQueryTransformer.supports_single_output is True
    assert "supports_single_output" not in vars(OneToOneQueryTransformer)
    assert str(inspect.signature(OneToOneQueryTransformer)) == (
        "(lm_request_processor=None, extract_func=None, on_error=<ErrorHandling.RAISE: 'raise'>, *, "
        "lm_invoker=None, fallback_lms=None)"
    )


@pytest.mark.parametrize(
    ("query", "expected_vars", "expected"),
    [
        ("q", [{"query": "q"}], ["A"]),
        ({"query": "q", "schema": "s"}, [{"query": "q", "schema": "s"}], ["A"]),
        (["q", {"query": "r", "schema": "s"}], [{"query": "q"}, {"query": "r", "schema": "s"}], ["A", "A"]),
        ({}, [{}], ["A"]),
        ([], [], []),
    ],
)
async def test_prompt_variables_per_query(model, sent, query, expected_vars, expected):
    model.default = "A"
    transformer = OneToOneQueryTransformer(lm_invoker=model)
    assert await transformer.transform(query) == expected
    assert sent(model) == expected_vars


async def test_return_str_gives_the_first_after_every_call(model):
    model.on(lambda v: True, lambda v: "re-" + v["query"])
    transformer = OneToOneQueryTransformer(lm_invoker=model)
    assert await transformer.transform("q", return_str=True) == "re-q"
    assert await transformer.transform(["a", "b", "c"], return_str=True) == "re-a"
    assert len(model.calls) == 4
    assert await transformer.transform([], return_str=True) is None


async def test_calls_run_together_and_results_keep_input_order(staggered):
    reply = staggered({"a": 0.03, "b": 0.0, "c": 0.015})
    transformer = OneToOneQueryTransformer(lm_invoker=ScriptedLMInvoker(default=reply))
    assert await transformer.transform(["a", "b", "c"]) == ["out-a", "out-b", "out-c"]
    assert reply.log[:3] == [("start", "a"), ("start", "b"), ("start", "c")]
    assert [query for event, query in reply.log if event == "end"] == ["b", "c", "a"]


async def test_the_first_failure_ends_the_step_and_the_other_calls_run_on(staggered):
    reply = staggered({"slow": 0.03, "bad": 0.0}, failures={"bad"})
    transformer = OneToOneQueryTransformer(lm_invoker=ScriptedLMInvoker(default=reply))
    with pytest.raises(RuntimeError, match="model failed on bad"):
        await transformer.transform(["slow", "bad"])
    assert ("end", "slow") not in reply.log
    await asyncio.sleep(0.05)
    assert ("end", "slow") in reply.log  # not cancelled


@pytest.mark.parametrize(
    ("extractions", "expected"),
    [
        ([["a", 42]], ["a"]),  # later items are never looked at
        ([["x"], [], ["z"]], ["x", "z"]),
        ([[], "y"], ["y"]),
    ],
)
async def test_list_extractions_count_by_their_first_item(model, extractions, expected):
    model.default = "answer"
    results = iter(extractions)
    transformer = OneToOneQueryTransformer(lm_invoker=model, extract_func=lambda output: next(results))
    assert await transformer.transform(["q"] * len(extractions)) == expected


@pytest.mark.parametrize(("extraction", "shown"), [(42, "42"), ([42], "42"), (None, "None"), ({"k": "v"}, "{'k': 'v'}")])
async def test_a_non_string_extraction_fails_and_the_strategy_decides(model, extraction, shown):
    model.default = "answer"
    transformer = OneToOneQueryTransformer(lm_invoker=model, extract_func=lambda output: extraction)
    with pytest.raises(RetrievalValueError) as caught:
        await transformer.transform("q")
    assert caught.value.message == not_a_string(shown)
    transformer.on_error = "empty"
    assert await transformer.transform("q") == []
    transformer.on_error = "keep"
    assert await transformer.transform(["q", "r"]) == ["q", "r"]
    assert await transformer.transform("q", return_str=True) == "q"


async def test_a_list_item_that_is_no_mapping_fails_with_a_type_error_before_the_model(model):
    model.default = "answer"
    transformer = OneToOneQueryTransformer(lm_invoker=model)
    with pytest.raises(TypeError, match="must be a mapping"):
        await transformer.transform(["q", 1])
    transformer.on_error = "keep"
    assert await transformer.transform(["q", 1]) == ["q", "1"]
    assert all(call.prompt_vars == {"query": "q"} for call in model.calls)


@pytest.mark.parametrize(
    ("reply", "expected"),
    [
        ("one text", ["one text"]),
        (["first", "second"], ["first"]),
        ({"n": 1, "queries": ["s1", "s2"]}, ["s1"]),
        ({"n": 1}, []),  # flattens to nothing: no output for this query
    ],
)
async def test_default_extraction(model, reply, expected):
    model.default = reply
    assert await OneToOneQueryTransformer(lm_invoker=model).transform("q") == expected


async def test_json_extractor_failure_goes_to_the_strategy(model):
    model.default = {"other": "x"}
    transformer = OneToOneQueryTransformer(
        lm_invoker=model, extract_func=BaseQueryTransformer.json_extractor("query"), on_error="keep"
    )
    assert await transformer.transform({"query": "q", "schema": "s"}) == ["q", "s"]
    model.default = {"query": "rewritten"}
    assert await transformer.transform({"query": "q"}) == ["rewritten"]


async def test_many_concurrent_transforms_on_one_instance(model):
    model.on(lambda v: True, lambda v: v["query"].upper())
    transformer = OneToOneQueryTransformer(lm_invoker=model)
    results = await asyncio.gather(*(transformer.transform([f"q{i}", f"r{i}"]) for i in range(50)))
    assert results == [[f"Q{i}", f"R{i}"] for i in range(50)]
