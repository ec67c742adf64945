"""Jina error translation: typed provider errors that are also the deprecated Jina classes, one class per pair."""

import gc

import aiohttp
import pytest
from multidict import CIMultiDict, CIMultiDictProxy
from vorn_inference.exceptions import (
    BaseInvokerError,
    InvokerRuntimeError,
    ModelNotFoundError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)
from yarl import URL

from vorn_retrieval.exceptions import RetrievalRuntimeError
from vorn_retrieval.reranker import JinaAPIError, JinaClientError, JinaServerError
from vorn_retrieval.reranker import jina_error_extractor as extractor
from vorn_retrieval.reranker.jina_error_extractor import (
    JinaCompatExtractionStrategy,
    JinaErrorTranslator,
    _get_compat_error,
)

URL_ = URL("http://127.0.0.1/v1/rerank")


def response_error(status, message="body", cls=aiohttp.ClientResponseError):
    info = aiohttp.RequestInfo(URL_, "POST", CIMultiDictProxy(CIMultiDict()), URL_)
    return cls(info, (), status=status, message=message)


@pytest.mark.parametrize(
    ("status", "provider_class", "legacy"),
    [
        (503, ProviderOverloadedError, JinaServerError),
        (500, None, JinaServerError),
        (599, InvokerRuntimeError, JinaServerError),  # unmapped: the default factory
        (501, InvokerRuntimeError, JinaServerError),
        (499, InvokerRuntimeError, JinaClientError),
        (600, InvokerRuntimeError, JinaClientError),
        (404, ModelNotFoundError, JinaClientError),
        (429, ProviderRateLimitError, JinaClientError),
        (201, InvokerRuntimeError, JinaClientError),
    ],
)
def test_status_decides_the_deprecated_class_and_the_strategy_the_provider_class(status, provider_class, legacy):
    raw = response_error(status, "model not found")
    error = JinaErrorTranslator()(raw)
    other = JinaServerError if legacy is JinaClientError else JinaClientError
    assert isinstance(error, (legacy, JinaAPIError, RuntimeError, BaseInvokerError))
    assert isinstance(error, legacy) and not isinstance(error, other)
    if provider_class is not None:
        assert type(error).__bases__ == (provider_class, legacy)
    assert type(error).__name__ == "Jina" + type(error).__bases__[0].__name__
    assert type(error).__module__ == "vorn_retrieval.reranker.jina_error_extractor"
    assert str(error) == f"Jina API returned status [{status}]: model not found"
    assert error.error is raw and error.class_name == "JinaReranker"
    assert error.debug_info["status_code"] == status and error.debug_info["response_detail"] == "model not found"
    assert error.debug_info["provider"] == "jina"  # the strategy's own entries stay


def test_same_runtime_class_name_for_server_and_client_statuses_are_two_classes():
    server = type(JinaErrorTranslator()(response_error(599)))
    client = type(JinaErrorTranslator()(response_error(600)))
    assert server is not client and server.__name__ == client.__name__ == "JinaInvokerRuntimeError"


def test_combined_classes_are_made_once_per_pair_and_shared_by_translators():
    first = JinaErrorTranslator()(response_error(503))
    second = JinaErrorTranslator("Other")(response_error(503))
    assert type(first) is type(second) and second.class_name == "Other"
    assert extractor._COMPAT_ERRORS[(JinaServerError, ProviderOverloadedError)] is type(first)
    assert _get_compat_error(JinaServerError, ProviderOverloadedError) is type(first)


@pytest.mark.parametrize(
    "error",
    [
        response_error(200),
        response_error(200, cls=aiohttp.ContentTypeError),
        aiohttp.ServerDisconnectedError(),
        TimeoutError("slow"),
        RetrievalRuntimeError("own"),
    ],
)
def test_everything_else_comes_back_as_the_same_object(error):
    assert JinaErrorTranslator()(error) is error


def test_build_error_without_a_message_and_with_a_status_the_strategy_cannot_read():
    class Bare(Exception):
        status = "n/a"

    strategy = JinaCompatExtractionStrategy()
    given = {"status_code": "old", "kept": 1}
    error = strategy._build_error(ProviderRateLimitError, Bare(), "Name", given)
    assert str(error) == "Jina API returned status [None]: "
    assert isinstance(error, JinaClientError) and error.class_name == "Name"
    assert error.debug_info == {"status_code": None, "kept": 1, "response_detail": ""}
    assert given == {"status_code": "old", "kept": 1}


def test_a_provider_class_that_cannot_be_combined_leaves_no_cache_entry():
    class Slotted(int):  # an int layout cannot share a class with an exception
        pass

    with pytest.raises(TypeError):
        _get_compat_error(JinaServerError, Slotted)
    assert (JinaServerError, Slotted) not in extractor._COMPAT_ERRORS


def test_the_deprecated_class_read_is_held_while_code_the_call_runs_unbinds_it(monkeypatch):
    class Failed(Exception):
        status = 503

    class Collider:  # looked at while the call reads `_COMPAT_ERRORS`, so Python code runs mid-call
        armed = False

        def __hash__(self):
            return hash("_COMPAT_ERRORS")

        def __eq__(self, other):
            if Collider.armed:
                Collider.armed = False
                del extractor.JinaServerError
                gc.collect()
            return False

    cache = extractor._COMPAT_ERRORS
    monkeypatch.setattr(extractor, "JinaServerError", type("Fresh", (JinaServerError,), {}))
    monkeypatch.delattr(extractor, "_COMPAT_ERRORS")  # put back after the collider, so the look-up meets it first
    monkeypatch.setitem(vars(extractor), Collider(), None)
    monkeypatch.setattr(extractor, "_COMPAT_ERRORS", cache, raising=False)
    strategy, Collider.armed = JinaCompatExtractionStrategy(), True
    error = strategy._build_error(ProviderRateLimitError, Failed(), "Name", {})
    assert not Collider.armed
    assert [base.__name__ for base in type(error).__bases__] == ["ProviderRateLimitError", "Fresh"]
