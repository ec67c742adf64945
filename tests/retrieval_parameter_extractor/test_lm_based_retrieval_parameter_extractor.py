"""LMBasedRetrievalParameterExtractor: the request, mapping answers, and failed requests and answers that are not a
mapping (empty, with a warning)."""

import asyncio
import logging
from types import MappingProxyType

import pytest

from vorn_inference.request_processor import LMRequestProcessor, json_output_parser
from vorn_inference.scripted import ScriptedLMInvoker
from vorn_retrieval.exceptions import RetrievalRuntimeError, RetrievalTypeError, RetrievalValueError
from vorn_retrieval.retrieval_parameter_extractor import LMBasedRetrievalParameterExtractor
from vorn_retrieval.retrieval_parameter_extractor.validator.default_json_rules import DEFAULT_RETRIEVAL_SCHEMA
from vorn_retrieval.retrieval_parameter_extractor.validator.default_pydantic_rules import DefaultRetrievalSchema

PARAMS = {"query": "security docs", "filters": [{"field": "department", "operator": "eq", "value": "InfoSec"}]}


class Processor:
    def __init__(self, answer):
        self.answer, self.calls = answer, []

    async def process(self, **prompt_vars):
        self.calls.append(prompt_vars)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


async def test_mapping_answer_is_returned_itself():
    processor = Processor(PARAMS)
    extractor = LMBasedRetrievalParameterExtractor(processor, validator=DEFAULT_RETRIEVAL_SCHEMA)
    assert await extractor.extract_parameters(" Find security documentation", department="InfoSec") is PARAMS
    assert processor.calls == [{"query": " Find security documentation", "department": "InfoSec"}]


async def test_through_a_real_request_processor():
    invoker = ScriptedLMInvoker(default='```json\n{"query": "budget", "sort": [{"field": "date", "order": "desc"}]}\n```')
    processor = LMRequestProcessor(invoker, output_parser=json_output_parser)
    extractor = LMBasedRetrievalParameterExtractor(processor, DefaultRetrievalSchema)
    assert await extractor.extract_parameters("latest budget") == {"query": "budget", "sort": [{"field": "date", "order": "desc"}]}
    assert invoker.calls[0].prompt_vars == {"query": "latest budget"}


NOT_A_DICT = "The parameter extraction request answered with {}, which is not a dict. Returning empty parameters."


class Answer:
    """An answer whose text would show what it holds."""

    def __repr__(self):
        return "secret answer"

    __str__ = __repr__


@pytest.mark.parametrize(
    ("processor", "logged"),
    [
        (Processor("secret answer"), NOT_A_DICT.format("str")),
        (Processor(["secret answer"]), NOT_A_DICT.format("list")),
        (Processor(None), NOT_A_DICT.format("NoneType")),
        (Processor(Answer()), NOT_A_DICT.format("Answer")),
        # A mapping that is not a dict is not an answer.
        (Processor(MappingProxyType({"query": "secret answer"})), NOT_A_DICT.format("mappingproxy")),
        (Processor(ValueError("model unavailable")), "ValueError: model unavailable"),
        (None, "AttributeError: 'NoneType' object has no attribute 'process'"),
    ],
)
@pytest.mark.parametrize("validator", [None, DEFAULT_RETRIEVAL_SCHEMA, DefaultRetrievalSchema])
async def test_failed_requests_and_other_answers_give_an_empty_mapping_and_a_warning(processor, logged, validator, caplog):
    extractor = LMBasedRetrievalParameterExtractor(processor, validator)
    caplog.set_level(logging.WARNING)
    if validator is None:
        assert await extractor.extract_parameters("secret query", topic="x") == {}
    else:  # both default rules require "query"
        with pytest.raises(RetrievalRuntimeError):
            await extractor.extract_parameters("secret query", topic="x")
    (record,) = [record for record in caplog.records if record.levelno == logging.WARNING]
    assert record.name == "LMBasedRetrievalParameterExtractor" and logged in record.getMessage()
    assert "secret" not in record.getMessage()


async def test_cancellation_passes_through():
    with pytest.raises(asyncio.CancelledError):
        await LMBasedRetrievalParameterExtractor(Processor(asyncio.CancelledError())).extract_parameters("q")


async def test_construction_and_query_check():
    with pytest.raises(RetrievalTypeError):
        LMBasedRetrievalParameterExtractor(Processor({}), validator="schema")
    processor = Processor({})
    extractor = LMBasedRetrievalParameterExtractor(lm_request_processor=processor)
    assert extractor.lm_request_processor is processor and extractor.validator is None
    with pytest.raises(RetrievalValueError):
        await extractor.extract_parameters("  ")
    assert processor.calls == []


def test_extraction_leaves_no_objects_behind():
    from leak_check import growth

    # Every path: a returned answer, an absorbed failure (logged), a wrapped validation failure, a library error.
    # (A processor of None fails afresh each time; one error raised again and again would grow its own traceback.)
    answering = LMBasedRetrievalParameterExtractor(Processor(PARAMS), DefaultRetrievalSchema)
    failing = LMBasedRetrievalParameterExtractor(None, DefaultRetrievalSchema)
    blank = LMBasedRetrievalParameterExtractor(Processor({}))
    logging.disable(logging.WARNING)

    async def rounds(count):
        for _ in range(count):
            await answering.extract_parameters("q", department="HR")
            with pytest.raises(RetrievalRuntimeError):
                await failing.extract_parameters("q")
            with pytest.raises(RetrievalValueError):
                await blank.extract_parameters(" ")
            answering.lm_request_processor.calls.clear()

    try:
        blocks, objects, frames = growth(rounds, 500, 5_000)
    finally:
        logging.disable(logging.NOTSET)
    # A leak costs at least one block per round (4,500 more rounds); noise stays well below that.
    assert blocks < 2_000 and objects < 100 and frames == 0


def test_an_abandoned_extraction_is_collected_with_its_processor():
    from types import SimpleNamespace

    from abandoned import assert_abandoned_calls_are_collected

    assert_abandoned_calls_are_collected(
        lambda pending: LMBasedRetrievalParameterExtractor(SimpleNamespace(process=pending), DEFAULT_RETRIEVAL_SCHEMA)
        .extract_parameters("question"))
