"""JinaReranker against the local rerank service: wire format, key resolution, reordering, the session."""

import json
import logging
from unittest import mock

import pytest
from aiohttp import ClientResponseError, RequestInfo
from multidict import CIMultiDict, CIMultiDictProxy
from vorn_core.schema import Chunk
from vorn_core.utils import RetryConfig
from yarl import URL

import rerank_server as rs
from rerank_server import JINA_KEY
from vorn_retrieval.exceptions import RetrievalRuntimeError, RetrievalValueError
from vorn_retrieval.reranker import JinaAPIError, JinaClientError, JinaServerError, jina_reranker
from vorn_retrieval.reranker.jina_error_extractor import JinaErrorTranslator
from vorn_retrieval.reranker.jina_reranker import JINA_RETRY_CONFIG, JinaReranker

MISSING_KEY = "The API key is missing or empty. Provide api_key or set the JINA_API_KEY environment variable, and retry."
RERANKED = "Successfully reranked 3 chunks, returning 3 results"
REORDER_FAILED = "Failed to rerank chunks. Check the reranker service configuration and connection, then retry."


@pytest.fixture
async def reranker(server, monkeypatch):
    monkeypatch.setattr(jina_reranker, "JINA_RERANK_API_URL", server.jina_url)
    made = []

    def make(**options):
        options.setdefault("api_key", JINA_KEY)
        made.append(JinaReranker(**options))
        return made[-1]

    yield make
    for instance in made:
        await instance.close()


def test_module_surface_and_retry_policy():
    assert jina_reranker.__all__ == ["JinaAPIError", "JinaClientError", "JinaReranker", "JinaServerError"]
    assert jina_reranker.JINA_RERANK_API_URL.startswith("https://") and jina_reranker.JINA_RERANK_API_URL.endswith(
        "/v1/rerank"
    )
    config = JINA_RETRY_CONFIG
    assert isinstance(config, RetryConfig)
    assert (config.max_retries, config.base_delay, config.max_delay, config.jitter) == (2, 1.0, 4.0, False)
    assert config.retry_on_exceptions[0] is JinaServerError and config.non_retryable_exceptions == (JinaClientError,)
    (translator,) = config.error_translators
    assert isinstance(translator, JinaErrorTranslator) and translator._class_name == "JinaReranker"


async def test_one_request_carries_the_body_in_order_and_the_bearer_key(server, reranker, chunks):
    result = await reranker(model="m-1").rerank(chunks, "dogs chase cats")
    assert [c.id for c in result] == ["b", "a", "c"]
    assert all(any(c is given for given in chunks) for c in result)
    assert [c.score for c in result] == [0.2, 0.1, 0.3]  # untouched
    (request,) = server.requests
    assert request.path == "/v1/rerank"
    assert request.headers["Authorization"] == f"Bearer {JINA_KEY}"
    assert request.headers["Content-Type"] == "application/json"
    assert list(json.loads(request.body)) == ["model", "query", "documents", "return_documents"]
    assert request.json == {
        "model": "m-1",
        "query": "dogs chase cats",
        "documents": [c.content for c in chunks],
        "return_documents": False,
    }


@pytest.mark.parametrize(("top_n", "sent"), [(2, 2), (10, 3), (0, 0), (-1, -1), (3, 3)])
async def test_top_n_is_capped_at_the_number_of_chunks(server, reranker, chunks, top_n, sent):
    await reranker(top_n=top_n).rerank(chunks, "cats")
    assert list(server.requests[0].json)[-1] == "top_n" and server.requests[0].json["top_n"] == sent


@pytest.mark.parametrize("given", [[], [Chunk(id="x", content="only")]])
async def test_zero_or_one_chunk_comes_back_as_it_is_without_a_request(server, reranker, given, caplog):
    instance = reranker()
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        assert await instance.rerank(given, "q") is given
    assert server.requests == [] and instance._session is None and caplog.records == []


@pytest.mark.parametrize(
    ("argument", "environment", "stored"),
    [
        ("k1", None, "k1"),
        ("", "from-env", "from-env"),
        (None, "from-env", "from-env"),
        (" spaced ", None, " spaced "),
        ("k1", "from-env", "k1"),
    ],
)
def test_key_from_the_argument_then_the_environment(monkeypatch, argument, environment, stored):
    if environment is None:
        monkeypatch.delenv("JINA_API_KEY", raising=False)
    else:
        monkeypatch.setenv("JINA_API_KEY", environment)
    assert JinaReranker(api_key=argument)._api_key == stored


@pytest.mark.parametrize(("argument", "environment"), [("   ", "from-env"), (None, None), (None, " \t"), ("", "")])
def test_no_usable_key_fails_construction(monkeypatch, argument, environment):
    if environment is None:
        monkeypatch.delenv("JINA_API_KEY", raising=False)
    else:
        monkeypatch.setenv("JINA_API_KEY", environment)
    with pytest.raises(RetrievalValueError, match="^" + MISSING_KEY.replace("(", r"\(") + "$"):
        JinaReranker(api_key=argument)


def test_key_with_spaces_goes_into_the_header_as_it_is():
    # Over the wire, HTTP itself trims the header value's ends, so the header mapping is what shows it.
    assert JinaReranker(api_key=" spaced ")._build_request_headers() == {
        "Content-Type": "application/json",
        "Authorization": "Bearer  spaced ",
    }


def test_constructor_logs_and_stores_its_settings(caplog):
    class Derived(JinaReranker):
        pass

    with caplog.at_level(logging.INFO):
        instance = Derived(model="m", api_key="k", top_n=4, timeout=5, fallback_to_original=True)
    assert (instance.model, instance.top_n, instance.timeout, instance.fallback_to_original) == ("m", 4, 5, True)
    assert instance._session is None and instance._logger.name == "Derived"
    assert [r.getMessage() for r in caplog.records] == ["Successfully initialized JinaReranker with model m"]


@pytest.mark.parametrize(
    ("results", "expected"),
    [
        ([2, 0, 2], ["c", "a", "c"]),
        ([-1], ["c"]),
        ([1], ["b"]),
        ([True, -3], ["b", "a"]),  # JSON true indexes as 1, as in Python
        ([], []),
    ],
)
async def test_results_follow_python_list_indexing(server, reranker, chunks, results, expected, caplog):
    server.fail(rs.body(json.dumps({"results": [{"index": i, "relevance_score": 0.5} for i in results]})))
    with caplog.at_level(logging.INFO):
        reordered = await reranker().rerank(chunks, "q")
    assert [c.id for c in reordered] == expected
    assert caplog.records[-1].getMessage() == f"Successfully reranked 3 chunks, returning {len(expected)} results"


@pytest.mark.parametrize(
    "answer",
    [{"results": [{"index": 3}]}, {"results": [{"index": -4}]}, {"results": [{}]}, {"results": [{"index": 2**70}]}],
)
@pytest.mark.parametrize("fallback", [False, True])
async def test_unreadable_result_entries(server, reranker, chunks, answer, fallback, caplog):
    server.fail(rs.body(json.dumps(answer)))
    instance = reranker(fallback_to_original=fallback)
    if fallback:
        assert await instance.rerank(chunks, "q") is chunks
        assert caplog.records[-1].levelname == "WARNING"
    else:
        with pytest.raises(RetrievalRuntimeError, match=REORDER_FAILED) as caught:
            await instance.rerank(chunks, "q")
        assert isinstance(caught.value.__cause__, (IndexError, KeyError))
    assert len(server.requests) == 1


@pytest.mark.parametrize(
    ("answer", "error"),
    [
        ("[1, 2]", RetrievalRuntimeError),
        ('"nothing"', RetrievalRuntimeError),
        ('"results"', TypeError),  # a text holding the word passes `in`, then cannot be indexed by it
        ("7", TypeError),
        ("null", TypeError),
        ('{"results": 5}', TypeError),
        ('{"results": ["x"]}', TypeError),
        ('{"results": [{"index": "0"}]}', TypeError),
    ],
)
async def test_answers_of_another_shape_fail_without_retry_or_fallback(server, reranker, chunks, answer, error, sleeps):
    server.fail(rs.body(answer))
    with pytest.raises(error):
        await reranker(fallback_to_original=True).rerank(chunks, "q")
    assert len(server.requests) == 1 and sleeps == []


async def test_endpoint_is_read_from_the_module_at_every_request(server, reranker, chunks, monkeypatch):
    instance = reranker()
    await instance.rerank(chunks, "q")
    monkeypatch.setattr(jina_reranker, "JINA_RERANK_API_URL", server.base_url + "/elsewhere")
    with pytest.raises(JinaClientError):
        await instance.rerank(chunks, "q")


async def test_one_session_reused_closed_and_replaced(server, reranker, chunks):
    instance = reranker()
    await instance.close()  # before any request: nothing to close
    await instance.rerank(chunks, "q")
    first = instance._session
    await instance.rerank(chunks, "q")
    assert instance._session is first and not first.closed
    await instance.close()
    await instance.close()
    assert first.closed and instance._session is first
    await instance.rerank(chunks, "q")
    assert instance._session is not first and not instance._session.closed


async def test_subclass_steps_are_used(server, reranker, chunks, sleeps):
    class Reversing(JinaReranker):
        def _build_request_payload(self, chunks, query):
            payload = super()._build_request_payload(chunks, query)
            payload["query"] = query.upper()
            return payload

        def _reorder_chunks(self, chunks, response_json):
            return list(reversed(super()._reorder_chunks(chunks, response_json)))

        async def _get_session(self):
            steps.append("session")
            return await super()._get_session()

        async def _call_jina_api_once(self, payload, headers):
            steps.append("attempt")
            return await super()._call_jina_api_once(payload, headers)

    steps = []
    instance = Reversing(api_key=JINA_KEY)
    server.fail(rs.status(503))
    try:
        result = await instance.rerank(chunks, "dogs")
    finally:
        await instance.close()
    assert server.requests[0].json["query"] == "DOGS"
    assert [c.id for c in result] == ["c", "a", "b"]
    # The retry runner attempts through the instance's own step, and each attempt asks for the session.
    assert steps == ["attempt", "session", "attempt", "session"] and sleeps == [1.0]


async def test_steps_replaced_on_the_instance_are_used(server, reranker, chunks):
    instance = reranker()
    steps = []
    own_session, own_call = instance._get_session, instance._call_jina_api

    async def get_session():
        steps.append("session")
        return await own_session()

    async def call_jina_api(payload, headers):
        steps.append("call")
        return await own_call(payload, headers)

    instance._get_session, instance._call_jina_api = get_session, call_jina_api
    assert [c.id for c in await instance.rerank(chunks, "dogs")] == ["b", "a", "c"]
    assert steps == ["call", "session"]


@pytest.mark.parametrize(
    ("level", "expected"),
    [
        (logging.DEBUG, ["Reranking 3 chunks using query: 'dogs' with model m", RERANKED]),
        (logging.INFO, [RERANKED]),
        (logging.WARNING, []),
    ],
)
async def test_request_log_lines_by_level(server, reranker, chunks, caplog, level, expected):
    instance = reranker(model="m")
    caplog.clear()
    with caplog.at_level(level, logger=instance._logger.name):
        await instance.rerank(chunks, "dogs")
    assert [r.getMessage() for r in caplog.records] == expected


async def test_a_logger_of_another_kind_gets_every_line(server, reranker, chunks):
    class Recorder:
        def __init__(self):
            self.lines = []

        def debug(self, text):
            self.lines.append(("debug", text))

        def info(self, text):
            self.lines.append(("info", text))

    instance = reranker(model="m")
    instance._logger = Recorder()
    await instance.rerank(chunks, "dogs")
    assert instance._logger.lines == [
        ("debug", "Reranking 3 chunks using query: 'dogs' with model m"),
        ("info", RERANKED),
    ]


@pytest.mark.parametrize(
    "replace",
    [
        pytest.param(lambda logger: mock.patch.object(logger, "debug"), id="on the instance"),
        pytest.param(lambda logger: mock.patch.object(logging.Logger, "debug"), id="on the class"),
        pytest.param(lambda logger: mock.patch.object(logging.Logger, "debug", autospec=True), id="autospec"),
    ],
)
async def test_a_replaced_log_method_is_called_whatever_the_level(server, reranker, chunks, caplog, replace):
    instance = reranker(model="m")
    caplog.set_level(logging.WARNING, logger=instance._logger.name)
    with replace(instance._logger) as debug:
        await instance.rerank(chunks, "dogs")
    assert debug.call_count == 1 and debug.call_args.args[-1] == "Reranking 3 chunks using query: 'dogs' with model m"


async def test_a_query_that_cannot_be_formatted_fails_before_the_request_at_any_level(server, reranker, chunks):
    class Unformattable(str):
        def __format__(self, spec):
            raise ValueError("no format")

    with pytest.raises(ValueError, match="no format"):
        await reranker()._rerank(chunks, Unformattable("dogs"))
    assert server.requests == []


class ScriptedRequest:
    """A request context as the session's `post` gives it, recording what its exit is handed."""

    def __init__(self, status, suppress=False, enter_fails=False):
        self.status, self.suppress, self.enter_fails, self.exits = status, suppress, enter_fails, []

    async def __aenter__(self):
        if self.enter_fails:
            raise ConnectionResetError("refused")
        return self

    async def __aexit__(self, kind, error, traceback):
        # The traceback handed over is the one the failure carries at that moment.
        self.exits.append((kind, error, traceback is (error and error.__traceback__)))
        return self.suppress

    async def json(self):
        return {"results": [{"index": 0}]}

    async def text(self):
        return "failed"

    request_info = RequestInfo(URL("http://127.0.0.1/v1/rerank"), "POST", CIMultiDictProxy(CIMultiDict()))
    history = ()


@pytest.mark.parametrize(
    ("request_", "outcome"),
    [
        (ScriptedRequest(200), "answer"),
        (ScriptedRequest(500), ClientResponseError),
        (ScriptedRequest(500, suppress=True), TypeError),  # nothing answered: no "results" to look in
        (ScriptedRequest(200, enter_fails=True), ConnectionResetError),
    ],
)
async def test_the_response_context_is_left_as_async_with_leaves_it(request_, outcome):
    instance = JinaReranker(api_key=JINA_KEY)

    class Session:
        closed = False

        def post(self, url, json, headers):
            return request_

    instance._session = Session()
    if outcome == "answer":
        assert await instance._call_jina_api_once({}, {}) == {"results": [{"index": 0}]}
        assert request_.exits == [(None, None, True)]
        return
    with pytest.raises(outcome) as caught:
        await instance._call_jina_api_once({}, {})
    if request_.enter_fails:
        assert request_.exits == []
    else:
        ((kind, error, same_traceback),) = request_.exits
        assert kind is ClientResponseError and error.status == 500 and same_traceback
        assert caught.value is error or request_.suppress


def test_deprecated_classes_stay_in_the_hierarchy():
    assert issubclass(JinaServerError, JinaAPIError) and issubclass(JinaClientError, JinaAPIError)
    assert JinaAPIError.__bases__ == (RuntimeError,)
    assert str(JinaClientError("text")) == "text"
