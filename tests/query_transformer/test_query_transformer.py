"""BaseQueryTransformer: input checks, failure strategies, output normalisation and extraction, model inputs."""

import abc
import asyncio
import inspect
import logging

import pytest
from pydantic import BaseModel
from vorn_core.schema import Component
from vorn_inference.request_processor import LMRequestProcessor
from vorn_inference.schema import LMOutput
from vorn_inference.scripted import ScriptedLMInvoker

from vorn_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vorn_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling, Queries

TYPE_MESSAGE = "The `query` must be a non-empty string, list of strings, or dictionary. Pass one of these types and retry."
BLANK_MESSAGE = "The `query` must be a non-empty string. Pass a non-empty string and retry."
SINGLE_MESSAGE = (
    "`return_str=True` is not supported by this transformer. Only X-to-One transformers support single-string "
    "output. Set `return_str=False` or use an X-to-One transformer, and retry."
)
DEPRECATION = "lm_request_processor is deprecated and will be removed in v0.7. Use lm_invoker instead."


class Scripted(BaseQueryTransformer):
    """`_transform` answers with `outcome`: a list to return, or an exception to raise."""

    def __init__(self, outcome=None, **kwargs):
        super().__init__(**kwargs)
        self.outcome = outcome
        self.seen = []

    async def _transform(self, query):
        self.seen.append(query)
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


def test_module_surface():
    assert BaseQueryTransformer.__mro__[1:3] == (Component, abc.ABC)
    assert BaseQueryTransformer.__module__ == "vorn_retrieval.query_transformer.query_transformer"
    assert BaseQueryTransformer.supports_single_output is True
    with pytest.raises(TypeError, match="abstract"):
        BaseQueryTransformer()
    assert BaseQueryTransformer._transform.__isabstractmethod__ is True
    assert BaseQueryTransformer.transform.__vorn_main__ is True
    assert inspect.iscoroutinefunction(BaseQueryTransformer.transform)
    assert str(inspect.signature(BaseQueryTransformer.transform)) == "(self, query, *, return_str=False)"
    assert str(inspect.signature(BaseQueryTransformer.__init__)) == (
        "(self, extract_func=None, on_error=<ErrorHandling.RAISE: 'raise'>)"
    )
    assert Queries == str | list[str]
    assert [(member.name, member.value) for member in ErrorHandling] == [
        ("KEEP", "keep"),
        ("EMPTY", "empty"),
        ("RAISE", "raise"),
    ]
    assert ErrorHandling.KEEP == "keep" and isinstance(ErrorHandling.KEEP, str) and str(ErrorHandling.EMPTY) == "empty"


async def test_the_abstract_step_raises_the_default_not_implemented_error():
    class Bare(BaseQueryTransformer):
        pass

    Bare.__abstractmethods__ = frozenset()

    with pytest.raises(RetrievalNotImplementedError) as caught:
        await Bare().transform("q")
    assert caught.value.message == RetrievalNotImplementedError.default_message


# --- input checks ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("query", "return_str", "single", "error", "message"),
    [
        (None, True, False, RetrievalNotImplementedError, SINGLE_MESSAGE),  # before any look at the query
        ("  ", True, False, RetrievalNotImplementedError, SINGLE_MESSAGE),
        (None, False, True, RetrievalValueError, TYPE_MESSAGE),
        (42, False, True, RetrievalValueError, TYPE_MESSAGE),
        (("a",), False, True, RetrievalValueError, TYPE_MESSAGE),
        ("", False, True, RetrievalValueError, BLANK_MESSAGE),
        (" \t\n", True, True, RetrievalValueError, BLANK_MESSAGE),
    ],
)
@pytest.mark.parametrize("on_error", ["keep", "empty", "raise", "ignore"])
async def test_input_checks_raise_whatever_the_strategy(query, return_str, single, error, message, on_error):
    transformer = Scripted(["unused"], on_error=on_error)
    transformer.supports_single_output = single  # read through the instance
    with pytest.raises(error) as caught:
        await transformer.transform(query, return_str=return_str)
    assert caught.value.message == message and caught.value.__cause__ is None
    assert transformer.seen == []


@pytest.mark.parametrize("query", [[], {}, [1, None], {"a": 3}])
async def test_empty_and_unchecked_containers_reach_the_step_as_given(query):
    transformer = Scripted(["x"])
    assert await transformer.transform(query) == ["x"]
    assert transformer.seen[0] is query


@pytest.mark.parametrize(
    ("outcome", "expected"),
    [(["a", "b"], "a"), ([""], ""), ([], None)],
)
async def test_return_str_gives_the_first_item_or_none(outcome, expected):
    assert await Scripted(outcome).transform("q", return_str=True) == expected


async def test_the_steps_list_itself_is_returned():
    result = ["a", 1]
    assert await Scripted(result).transform(query="q") is result


async def test_transform_takes_nothing_else():
    with pytest.raises(TypeError):
        await Scripted(["a"]).transform("q", True)
    with pytest.raises(TypeError):
        await Scripted(["a"]).transform("q", mode="x")


# --- failure strategies --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("on_error", "query", "return_str", "expected"),
    [
        (ErrorHandling.KEEP, "abc", False, ["abc"]),
        ("keep", "abc", True, "abc"),
        ("keep", [1, "a"], False, ["1", "a"]),
        ("keep", {"a": "x", "b": ["y", "z"], "c": 3}, False, ["x", "y", "z"]),
        ("keep", {"a": "x", "b": ["y", "z"], "c": 3}, True, "x"),
        ("keep", [], True, None),
        (ErrorHandling.EMPTY, "abc", False, []),
        ("empty", "abc", True, None),
    ],
)
async def test_absorbing_strategies(on_error, query, return_str, expected):
    transformer = Scripted(RuntimeError("model down"), on_error=on_error)
    assert await transformer.transform(query, return_str=return_str) == expected


async def test_raise_passes_the_very_error_object_on():
    failure = KeyError("missing")
    for on_error in (ErrorHandling.RAISE, "raise"):
        with pytest.raises(KeyError) as caught:
            await Scripted(failure, on_error=on_error).transform("q")
        assert caught.value is failure


@pytest.mark.parametrize("on_error", ["KEEP", "ignore", None, 3])
async def test_an_unknown_strategy_is_noticed_only_at_a_failure(on_error):
    assert await Scripted(["ok"], on_error=on_error).transform("q") == ["ok"]
    failure = RuntimeError("boom")
    with pytest.raises(RetrievalValueError) as caught:
        await Scripted(failure, on_error=on_error).transform("q", return_str=True)
    assert caught.value.message == f"Unknown error handling strategy: {on_error}. Use a supported strategy and retry."
    assert caught.value.__cause__ is failure


async def test_the_strategy_is_read_at_the_failure():
    transformer = Scripted(RuntimeError("boom"))
    transformer.on_error = "empty"
    assert await transformer.transform("q") == []


async def test_a_failing_keep_fallback_reaches_the_caller():
    class BadKeep(Scripted):
        def _keep_fallback(self, query):
            raise LookupError("fallback failed")

    with pytest.raises(LookupError, match="fallback failed"):
        await BadKeep(RuntimeError("boom"), on_error="keep").transform("q")


@pytest.mark.parametrize("on_error", ["keep", "empty", "raise", "ignore"])
async def test_cancellation_passes_through_every_strategy(on_error):
    started = asyncio.Event()

    class Slow(BaseQueryTransformer):
        async def _transform(self, query):
            started.set()
            await asyncio.sleep(10)

    task = asyncio.create_task(Slow(on_error=on_error).transform("q"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("on_error", ["keep", "empty"])
async def test_non_exception_failures_are_never_absorbed(on_error):
    with pytest.raises(KeyboardInterrupt):
        await Scripted(KeyboardInterrupt(), on_error=on_error).transform("q")


# --- construction and extraction ---------------------------------------------------------------------


def test_constructor_stores_its_two_attributes_only():
    def extract(result):
        return result

    transformer = Scripted(extract_func=extract, on_error="whatever")
    assert transformer.extract_func is extract and transformer.on_error == "whatever"
    assert set(vars(transformer)) == {"extract_func", "on_error", "outcome", "seen"}
    default = Scripted()
    assert default.on_error is ErrorHandling.RAISE
    assert default.extract_func == default._default_extract_func


def test_the_default_extractor_is_looked_up_through_the_instance():
    class Own(Scripted):
        @staticmethod
        def _default_extract_func(result):
            return "own"

    assert Own().extract_func("anything") == "own"


@pytest.mark.parametrize(
    ("result", "expected"),
    [("text", "text"), ({"a": "x", "b": ["y"], "c": 1}, ["x", "y"]), ({}, [])],
)
def test_default_extractor(result, expected):
    assert BaseQueryTransformer._default_extract_func(result) == expected


def test_default_extractor_returns_strings_and_lists_themselves_and_rejects_the_rest():
    items = ["a", 1]
    assert BaseQueryTransformer._default_extract_func(items) is items
    for value in (None, 42, ("a",)):
        with pytest.raises(RetrievalValueError) as caught:
            BaseQueryTransformer._default_extract_func(value)
        assert caught.value.message == (
            "The language model returned an unsupported output. Use a language model that returns text or "
            "structured output and retry."
        )


def test_keep_fallback_of_other_values_is_their_text():
    assert Scripted()._keep_fallback(3.5) == ["3.5"]


class Answer(BaseModel):
    queries: list[str]
    note: str = "n"


@pytest.mark.parametrize(
    ("output", "expected"),
    [
        (LMOutput(structured_output=Answer(queries=["a"])), {"queries": ["a"], "note": "n"}),
        (LMOutput(structured_output={"k": "v"}, text="t"), {"k": "v"}),
        (LMOutput(structured_output={}, texts=["t1", "t2"]), ["t1", "t2"]),
        (LMOutput(structured_output=[], text="t"), "t"),
        (LMOutput(structured_output=None, texts=["only"]), "only"),
        (LMOutput(), ""),
    ],
)
def test_normalize_lm_output(output, expected):
    assert BaseQueryTransformer._normalize_lm_output(output) == expected


def test_normalize_returns_values_themselves():
    structured = {"k": ["v"]}
    assert BaseQueryTransformer._normalize_lm_output(LMOutput(structured_output=structured)) is structured
    output = LMOutput(texts=["a", "b"])
    assert BaseQueryTransformer._normalize_lm_output(output) is output.texts


def test_json_extractor():
    extract = BaseQueryTransformer.json_extractor("queries")
    value = object()
    assert extract({"queries": value}) is value
    assert BaseQueryTransformer.json_extractor("queries") is not extract
    with pytest.raises(KeyError) as caught:
        extract({"other": 1})
    assert caught.value.args == (
        "Key 'queries' not found in the language model output. Update the output schema or the key name and retry.",
    )
    with pytest.raises(KeyError, match="Key 'queries' not found"):
        extract("no such key here")
    with pytest.raises(TypeError):  # found in the text, then looked up as a string index
        extract("the queries are")
    with pytest.raises(KeyError):
        extract(["a"])


async def test_a_key_extractor_failure_goes_to_the_strategy():
    class Extracting(BaseQueryTransformer):
        async def _transform(self, query):
            return [self.extract_func({"other": query})]

    transformer = Extracting(extract_func=BaseQueryTransformer.json_extractor("queries"), on_error="keep")
    assert await transformer.transform("q") == ["q"]


# --- model inputs --------------------------------------------------------------------------------------


@pytest.fixture
def invoker():
    return ScriptedLMInvoker(default="answer")


def test_an_invoker_gives_itself_and_its_very_fallback_list_or_a_new_one(invoker, caplog):
    fallbacks = [ScriptedLMInvoker()]
    transformer = Scripted()
    with caplog.at_level(logging.DEBUG):
        assert transformer._resolve_lm_component_inputs(lm_invoker=invoker, fallback_lms=fallbacks)[1] is fallbacks
        resolved, empty = transformer._resolve_lm_component_inputs(None, invoker, [])
    assert resolved is invoker and empty == []
    assert caplog.records == []


def test_a_request_processor_gives_its_cascade_with_one_warning(invoker, caplog):
    fallback = ScriptedLMInvoker()
    processor = LMRequestProcessor(invoker, fallback_lms=[fallback])
    with caplog.at_level(logging.DEBUG):
        resolved = Scripted()._resolve_lm_component_inputs(lm_request_processor=processor, fallback_lms=[])
    assert resolved[0] is invoker and resolved[1] == [fallback]
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [("Scripted", "WARNING", DEPRECATION)]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({}, "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry."),
        (
            {"lm_request_processor": "processor", "lm_invoker": "invoker"},
            "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry.",
        ),
        ({"fallback_lms": ["x"]}, "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry."),
        (
            {"lm_request_processor": "processor", "fallback_lms": ["x"]},
            "fallback_lms cannot be combined with lm_request_processor. Remove fallback_lms or use lm_invoker "
            "instead, and retry.",
        ),
    ],
)
def test_wrong_model_inputs_fail_before_anything_is_logged(arguments, message, caplog):
    with caplog.at_level(logging.DEBUG), pytest.raises(RetrievalValueError) as caught:
        Scripted()._resolve_lm_component_inputs(**arguments)
    assert caught.value.message == message
    assert caplog.records == []


def waiting_transformers():
    from vorn_retrieval.query_transformer.many_to_one_query_transformer import ManyToOneQueryTransformer
    from vorn_retrieval.query_transformer.one_to_many_query_transformer import OneToManyQueryTransformer
    from vorn_retrieval.query_transformer.one_to_one_query_transformer import OneToOneQueryTransformer
    from vorn_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer

    def repairing(pending):  # the first statement fails its check; the repair waits
        return TextToSQLQueryTransformer(lm_invoker=ScriptedLMInvoker(default="DROP TABLE t"),
                                         retry_lm_invoker=ScriptedLMInvoker(default=pending), max_retries=1)

    return [
        lambda pending: OneToOneQueryTransformer(lm_invoker=ScriptedLMInvoker(default=pending)),
        lambda pending: OneToManyQueryTransformer(lm_invoker=ScriptedLMInvoker(default=pending)),
        lambda pending: ManyToOneQueryTransformer(lm_invoker=ScriptedLMInvoker(default=pending)),
        lambda pending: TextToSQLQueryTransformer(lm_invoker=ScriptedLMInvoker(default=pending)),
        repairing,
    ]


@pytest.mark.parametrize("make", waiting_transformers())
def test_abandoned_transforms_are_collected_with_their_models(make):
    from abandoned import assert_abandoned_calls_are_collected

    assert_abandoned_calls_are_collected(lambda pending: make(pending).transform("question"))
