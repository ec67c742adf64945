"""BaseRetrievalParameterExtractor: validator kinds, the query check, validation and the error contract."""

import asyncio
from types import MappingProxyType
from unittest import mock

import jsonschema
import pytest
from pydantic import BaseModel

import vorn_retrieval.retrieval_parameter_extractor as package
from vorn_retrieval.exceptions import (
    RetrievalNotImplementedError,
    RetrievalRuntimeError,
    RetrievalTypeError,
    RetrievalValueError,
)
from vorn_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor import BaseRetrievalParameterExtractor

INVALID_VALIDATOR = "Invalid validator. Pass a JSON Schema dictionary or a Pydantic model class and retry."
FAILED = "Parameter extraction failed. Check the language model configuration and retry."
BOUNDS = {
    "type": "object",
    "properties": {"top_k": {"type": "integer", "minimum": 1}, "threshold": {"type": "number", "minimum": 0, "maximum": 1}},
}


class Params(BaseModel):
    query: str
    top_k: int = 10


class Scripted(BaseRetrievalParameterExtractor):
    """Answers with `result` (raising it when it is an exception) and records each call."""

    def __init__(self, result, validator=None):
        super().__init__(validator)
        self.result, self.calls = result, []

    async def _extract_parameters(self, query, **kwargs):
        self.calls.append((query, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize("validator", [None, {}, BOUNDS, Params, False, 0, "", []])
def test_accepted_validators(validator):
    assert Scripted({}, validator).validator is validator


# A schema is a dict (or a dict subclass); other mappings are not schemas.
@pytest.mark.parametrize("validator", ["schema", [1], True, Params(query="q"), dict, MappingProxyType({"type": "object"})])
def test_refused_validators(validator):
    with pytest.raises(RetrievalTypeError) as caught:
        Scripted({}, validator)
    assert str(caught.value) == INVALID_VALIDATOR


@pytest.mark.parametrize("query", ["", " \t\n", None, 3])
async def test_bad_queries_never_reach_the_step(query):
    extractor = Scripted({})
    with pytest.raises(RetrievalValueError) as caught:
        await extractor.extract_parameters(query)
    assert str(caught.value) == "The query is empty or not a string. Pass a non-empty string and retry."
    assert extractor.calls == []


async def test_step_result_is_returned_as_extracted():
    extracted = {"query": "q", "top_k": "5"}  # the model would convert the text; the caller gets it as it came
    extractor = Scripted(extracted, Params)
    assert await extractor.extract_parameters(" q ", department="HR") is extracted
    assert extractor.calls == [(" q ", {"department": "HR"})]
    anything = object()
    assert await Scripted(anything).extract_parameters("q") is anything
    assert await Scripted([1], {}).extract_parameters("q") == [1]


@pytest.mark.parametrize(
    ("validator", "result", "error_type"),
    [
        (BOUNDS, {"top_k": 0, "threshold": 0.5}, "ValidationError"),
        (Params, {"top_k": 1}, "ValidationError"),
        (Params, ["not", "a", "mapping"], "TypeError"),
        (None, KeyError("top_k"), "KeyError"),
    ],
)
async def test_failures_become_runtime_errors_with_debug_info(validator, result, error_type):
    with pytest.raises(RetrievalRuntimeError) as caught:
        await Scripted(result, validator).extract_parameters("q")
    error, cause = caught.value, caught.value.__cause__
    assert str(error) == FAILED and cause is not None
    assert error.debug_info.class_name == "RetrievalRuntimeError"
    assert error.debug_info.error_type == error_type == type(cause).__name__
    assert error.debug_info.original_message == str(cause)
    if validator is BOUNDS:
        assert isinstance(cause, jsonschema.ValidationError)
    assert await Scripted({"top_k": 5, "threshold": 0.5}, BOUNDS).extract_parameters("q") == {"top_k": 5, "threshold": 0.5}


async def test_schema_check_is_the_module_binding_at_each_call():
    extractor = Scripted({"top_k": 0}, BOUNDS)
    with mock.patch("vorn_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor.validate") as check:
        assert await extractor.extract_parameters("q") == {"top_k": 0}
    check.assert_called_once_with(instance={"top_k": 0}, schema=BOUNDS)
    with pytest.raises(RetrievalRuntimeError) as caught:
        await extractor.extract_parameters("q")
    assert isinstance(caught.value.__cause__, jsonschema.ValidationError)


async def test_library_errors_and_cancellation_pass_unchanged():
    own = RetrievalValueError("bad")
    with pytest.raises(RetrievalValueError) as caught:
        await Scripted(own).extract_parameters("q")
    assert caught.value is own and caught.value.debug_info is None
    with pytest.raises(asyncio.CancelledError):
        await Scripted(asyncio.CancelledError()).extract_parameters("q")


@pytest.mark.parametrize("validator", [False, 0, "", []])
async def test_falsy_validators_fail_each_extraction_after_the_step(validator):
    extractor = Scripted({"query": "q"}, validator)
    with pytest.raises(RetrievalTypeError) as caught:
        await extractor.extract_parameters("q")
    assert str(caught.value) == INVALID_VALIDATOR and len(extractor.calls) == 1


async def test_replaced_validator_is_used_unchecked():
    extractor = Scripted({"query": "q"})
    extractor.validator = Params
    await extractor.extract_parameters("q")
    extractor.validator = "schema"
    with pytest.raises(RetrievalTypeError):
        await extractor.extract_parameters("q")


async def test_abstract_step():
    class Incomplete(BaseRetrievalParameterExtractor):
        pass

    with pytest.raises(TypeError):
        Incomplete()

    class Deferring(BaseRetrievalParameterExtractor):
        async def _extract_parameters(self, query, **kwargs):
            return await super()._extract_parameters(query, **kwargs)

    with pytest.raises(RetrievalNotImplementedError) as caught:
        await Deferring().extract_parameters("q")
    assert str(caught.value) == (
        "The requested operation is not supported by this retrieval component. Use a supported operation or component."
    )


def test_package_exposes_only_the_language_model_extractor():
    assert package.__all__ == ["LMBasedRetrievalParameterExtractor"]
    assert not hasattr(package, "BaseRetrievalParameterExtractor")
