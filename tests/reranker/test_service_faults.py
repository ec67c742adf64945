"""The fault table of the HTTP rerankers against the local service: what each failure becomes, how often it is
attempted, and that the key shows up in no raised error and no log record."""

import base64
import json
import logging
import warnings

import aiohttp
import pytest
from vorn_core.schema import Chunk
from vorn_inference.exceptions import ProviderInternalError, ProviderOverloadedError, ProviderRateLimitError

import rerank_server as rs
from error_graph import assert_nothing_shows, reachable
from rerank_server import JINA_KEY, TEI_KEY
from vorn_retrieval.exceptions import RetrievalRuntimeError
from vorn_retrieval.reranker import JinaClientError, JinaReranker, JinaServerError, TEIReranker, jina_reranker

TIMEOUT = 0.5  # long enough for a loaded sanitizer run to answer in time, short beside the delays
SERVICE_ERROR = "The reranker service returned an error. Check the service configuration and connection, then retry."
TEI_FAILED = "Failed to rerank chunks. Check the reranker service configuration and connection, then retry."
TEI_WARNING = "Failed to rerank chunks, falling back to original chunks."
UNEXPECTED = "The reranker service returned an unexpected response. Check the service configuration and retry."

FAULTS = {
    "time-out": lambda: rs.delay(TIMEOUT * 3),
    "429": lambda: rs.status(429),
    "500": lambda: rs.status(500),
    "502": lambda: rs.status(502),
    "503": lambda: rs.status(503),
    "2xx not JSON": lambda: rs.body("<html>busy</html>", "text/html"),
    "2xx broken JSON": lambda: rs.body("{not json"),
    "wrong shape": lambda: rs.body('{"data": []}'),
    "dropped connection": rs.drop,
    "slow body": lambda: rs.slow_body(TIMEOUT * 3),
}

# fault: (error without fallback, attempts, whether the fallback covers it)
JINA_OUTCOMES = {
    "time-out": (TimeoutError, 1, False),  # not one of aiohttp's client errors: neither retried nor covered
    "429": ((ProviderRateLimitError, JinaClientError), 1, True),
    "500": ((ProviderInternalError, JinaServerError), 3, True),
    "502": ((ProviderOverloadedError, JinaServerError), 3, True),
    "503": ((ProviderOverloadedError, JinaServerError), 3, True),
    "2xx not JSON": (aiohttp.ContentTypeError, 3, True),
    "2xx broken JSON": (json.JSONDecodeError, 1, False),
    "wrong shape": (RetrievalRuntimeError, 1, False),
    "dropped connection": (aiohttp.ServerDisconnectedError, 3, True),
    "slow body": (TimeoutError, 1, False),
}

# fault: the cause of the RetrievalRuntimeError raised without fallback (every fault is covered, never retried)
TEI_CAUSES = {
    "time-out": TimeoutError,
    "429": RetrievalRuntimeError,
    "500": RetrievalRuntimeError,
    "502": RetrievalRuntimeError,
    "503": RetrievalRuntimeError,
    "2xx not JSON": aiohttp.ContentTypeError,
    "2xx broken JSON": json.JSONDecodeError,
    "wrong shape": AttributeError,
    "dropped connection": aiohttp.ServerDisconnectedError,
    "slow body": TimeoutError,
}


@pytest.fixture
async def make(server, monkeypatch):
    monkeypatch.setattr(jina_reranker, "JINA_RERANK_API_URL", server.jina_url)
    made = []

    def build(kind, fallback):
        if kind == "jina":
            made.append(JinaReranker(api_key=JINA_KEY, timeout=TIMEOUT, fallback_to_original=fallback))
        else:
            made.append(TEIReranker(server.base_url, api_key=TEI_KEY, timeout=TIMEOUT, fallback_to_original=fallback))
        return made[-1]

    yield build
    for instance in made:
        await instance.close()


@pytest.mark.parametrize("fallback", [False, True], ids=["raise", "fallback"])
@pytest.mark.parametrize("fault", list(FAULTS))
async def test_jina_fault_table(server, make, chunks, sleeps, caplog, fault, fallback):
    expected, attempts, covered = JINA_OUTCOMES[fault]
    server.fail(*[FAULTS[fault]() for _ in range(attempts)])
    reranker = make("jina", fallback)
    caplog.set_level(logging.DEBUG)
    raised = None
    if fallback and covered:
        assert await reranker.rerank(chunks, "cats") is chunks
        warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
        assert len(warnings) == 1
        assert warnings[0].getMessage().startswith("Failed to rerank chunks with Jina API: ")
        assert warnings[0].getMessage().endswith(", falling back to original chunks")
    else:
        with pytest.raises(expected) as caught:
            await reranker.rerank(chunks, "cats")
        raised = caught.value
        if fault == "wrong shape":
            assert str(raised) == UNEXPECTED
        assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(server.requests) == attempts
    assert sleeps == [1.0, 2.0][: attempts - 1]
    assert_nothing_shows([JINA_KEY], raised, caplog.records)
    # The instance and its session survive every failure.
    assert not reranker._session.closed
    assert [c.id for c in await reranker.rerank(chunks, "birds")] == ["c", "a", "b"]


@pytest.mark.parametrize("fallback", [False, True], ids=["raise", "fallback"])
@pytest.mark.parametrize("fault", list(FAULTS))
async def test_tei_fault_table(server, make, chunks, sleeps, caplog, fault, fallback):
    server.fail(FAULTS[fault]())
    reranker = make("tei", fallback)
    caplog.set_level(logging.DEBUG)
    raised = None
    if fallback:
        assert await reranker.rerank(chunks, "cats") is chunks
        assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("WARNING", TEI_WARNING)]
    else:
        with pytest.raises(RetrievalRuntimeError, match=f"^{TEI_FAILED}$") as caught:
            await reranker.rerank(chunks, "cats")
        raised = caught.value
        assert isinstance(raised.__cause__, TEI_CAUSES[fault])
        if TEI_CAUSES[fault] is RetrievalRuntimeError:
            assert str(raised.__cause__) == SERVICE_ERROR
        assert caplog.records == []
    assert len(server.requests) == 1 and sleeps == []
    assert_nothing_shows([TEI_KEY], raised, caplog.records)
    assert [c.id for c in await reranker.rerank(chunks, "birds")] == ["c", "a", "b"]


async def test_basic_credentials_are_hidden_in_the_errors_too(server, chunks):
    import base64

    reranker = TEIReranker(server.base_url, username="user", password="pass-0123456789")
    server.fail(rs.body("plain", "text/plain"))
    try:
        with pytest.raises(RetrievalRuntimeError) as caught:
            await reranker.rerank(chunks, "cats")
    finally:
        await reranker.close()
    assert server.requests[0].headers["Authorization"].startswith("Basic ")
    encoded = base64.b64encode(b"user:pass-0123456789").decode()
    assert_nothing_shows([encoded, "pass-0123456789"], caught.value)


# fault: what the service answers, request by request, enough for every attempt
CREDENTIAL_FAULTS = {
    "redirect loop": lambda: [rs.redirect()] * 12,  # aiohttp gives up after 10
    "redirect, 401": lambda: [rs.redirect(), rs.status(401)],
    "redirect, 429": lambda: [rs.redirect(), rs.status(429)],
    "redirect, 500": lambda: [rs.redirect(), rs.status(500)] * 3,
    "redirect, garbage": lambda: [rs.redirect(), rs.body("}garbage{")] * 3,
    "garbage not JSON": lambda: [rs.body("garbage", "text/html")] * 3,
    "401 repeating the header": lambda: [rs.echo_credentials(401)],
    "200 repeating the header": lambda: [rs.echo_credentials(200)] * 3,
    "redirect, 503 repeating the header": lambda: [rs.redirect(), rs.echo_credentials(503, "text/plain")] * 3,
    "500 repeating it as text": lambda: [rs.echo_credentials(500, "text/plain")] * 3,
}
BASIC = ("user", "pass-0123456789")
BASIC_SECRETS = [BASIC[1], base64.b64encode(":".join(BASIC).encode()).decode()]


@pytest.mark.parametrize("fallback", [False, True], ids=["raise", "fallback"])
@pytest.mark.parametrize("credentials", ["jina", "tei bearer", "tei basic"])
@pytest.mark.parametrize("fault", list(CREDENTIAL_FAULTS))
async def test_no_credential_can_be_reached_from_an_error_or_a_record(
    server, monkeypatch, chunks, sleeps, caplog, fault, credentials, fallback
):
    monkeypatch.setattr(jina_reranker, "JINA_RERANK_API_URL", server.jina_url)
    if credentials == "jina":
        reranker, secrets = JinaReranker(api_key=JINA_KEY, fallback_to_original=fallback), [JINA_KEY]
    elif credentials == "tei bearer":
        reranker, secrets = TEIReranker(server.base_url, api_key=TEI_KEY, fallback_to_original=fallback), [TEI_KEY]
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # aiohttp's BasicAuth
            reranker = TEIReranker(server.base_url, *BASIC, fallback_to_original=fallback)
        secrets = BASIC_SECRETS
    server.fail(*CREDENTIAL_FAULTS[fault]())
    caplog.set_level(logging.DEBUG)
    result = raised = None
    try:
        result = await reranker.rerank(chunks, "cats")
    except Exception as error:
        raised = error
    finally:
        await reranker.close()
    # The fallback covers most of these; what it does not cover (for Jina a body declared as JSON that is not) is
    # raised either way.
    assert raised is not None or (fallback and result is chunks)
    # The credentials did go out, on every request, redirected ones included.
    assert all(request.headers.get("Authorization") for request in server.requests)
    assert_nothing_shows(secrets, raised, caplog.records)
    if fault == "redirect loop" and raised is not None:
        # The error still tells where it went: its history keeps every redirect, without the credentials.
        history = next(e for e in reachable(raised) if isinstance(e, aiohttp.TooManyRedirects)).history
        assert len(history) == 10 and all(r.status == 307 for r in history)
        assert {r.request_info.headers["Authorization"] for r in history} == {"<redacted>"}


async def test_a_redirect_response_that_repeats_a_credential_leaves_the_history(server, chunks):
    from aiohttp import web

    async def repeating_redirect(request):
        return web.Response(status=307, headers={"Location": request.path, "X-Seen": request.headers["Authorization"]})

    reranker = TEIReranker(server.base_url, api_key=TEI_KEY)
    server.fail(repeating_redirect, *[rs.redirect()] * 11)
    try:
        with pytest.raises(RetrievalRuntimeError) as caught:
            await reranker.rerank(chunks, "cats")
    finally:
        await reranker.close()
    assert_nothing_shows([TEI_KEY], caught.value)
    # Its own headers cannot be rewritten: that response is left out, the nine others stay.
    redirects = caught.value.__cause__
    assert isinstance(redirects, aiohttp.TooManyRedirects) and len(redirects.history) == 9
    assert redirects.args[1] is redirects.history


@pytest.mark.parametrize("kind", ["jina", "tei"])
async def test_cancellation_passes_through_without_fallback_or_log(server, make, chunks, caplog, kind):
    import asyncio

    server.fail(rs.delay(5))
    reranker = make(kind, True)
    reranker.timeout = 30
    caplog.set_level(logging.DEBUG)
    task = asyncio.create_task(reranker.rerank(chunks, "cats"))
    while not server.requests:
        await asyncio.sleep(0.005)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert [c.id for c in await reranker.rerank(chunks, "birds")] == ["c", "a", "b"]


async def test_cancellation_during_the_wait_between_attempts(server, make, chunks, monkeypatch, caplog):
    import asyncio

    from vorn_core.utils import retries

    waiting = asyncio.Event()

    async def wait_forever(delay):
        waiting.set()
        await asyncio.Event().wait()

    monkeypatch.setattr(retries, "sleep", wait_forever)
    server.fail(rs.status(503))
    reranker = make("jina", True)
    caplog.set_level(logging.DEBUG)
    task = asyncio.create_task(reranker.rerank(chunks, "cats"))
    await waiting.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # Neither a fallback nor a warning: the caller asked to stop. The session stays open and usable.
    assert len(server.requests) == 1
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert not reranker._session.closed
    assert [c.id for c in await reranker.rerank(chunks, "birds")] == ["c", "a", "b"]


@pytest.mark.parametrize("kind", ["jina", "tei"])
async def test_concurrent_first_calls_share_one_session(server, make, chunks, monkeypatch, sleeps, kind):
    import asyncio

    made = []
    original = aiohttp.ClientSession

    def counting(*args, **kwargs):
        made.append(original(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(aiohttp, "ClientSession", counting)
    reranker = make(kind, False)
    server.fail(*[rs.status(503)] * 3)  # some calls fail while the others succeed on the same session
    results = await asyncio.gather(*[reranker.rerank(chunks, "dogs") for _ in range(12)], return_exceptions=True)
    assert made == [reranker._session]
    expected = (JinaServerError, RetrievalRuntimeError)
    assert all(isinstance(r, expected) or [c.id for c in r] == ["b", "a", "c"] for r in results)
    assert [c.id for c in await reranker.rerank(chunks, "birds")] == ["c", "a", "b"]


def test_service_rerankers_leave_nothing_behind(monkeypatch):
    from leak_check import growth
    from vorn_core.utils import retries

    async def no_wait(delay):
        pass

    monkeypatch.setattr(retries, "sleep", no_wait)
    chunks = [Chunk(id=str(i), content=f"cats and dogs {i}") for i in range(5)]

    async def rounds(count):
        async with rs.RerankServer(jina_key=JINA_KEY, tei_authorization=f"Bearer {TEI_KEY}") as server:
            monkeypatch.setattr(jina_reranker, "JINA_RERANK_API_URL", server.jina_url)
            jina = JinaReranker(api_key=JINA_KEY)
            jina_fallback = JinaReranker(api_key=JINA_KEY, fallback_to_original=True)
            tei = TEIReranker(server.base_url, api_key=TEI_KEY)
            tei_fallback = TEIReranker(server.base_url, api_key=TEI_KEY, fallback_to_original=True)
            for _ in range(count):
                await jina.rerank(chunks, "cats")
                await tei.rerank(chunks, "dogs")
                server.fail(rs.status(503), rs.status(503), rs.status(503), rs.status(401))
                with pytest.raises(JinaServerError):
                    await jina.rerank(chunks, "cats")
                assert await jina_fallback.rerank(chunks, "cats") is chunks
                server.fail(rs.status(500), rs.body("[{}]"))
                with pytest.raises(RetrievalRuntimeError):
                    await tei.rerank(chunks, "dogs")
                assert await tei_fallback.rerank(chunks, "dogs") is chunks
                server.requests.clear()
            for instance in (jina, jina_fallback, tei, tei_fallback):
                await instance.close()

    # Records kept by the log capture would count as growth.
    logging.disable(logging.CRITICAL)
    try:
        blocks, objects, frames = growth(rounds, 50, 550)
    finally:
        logging.disable(logging.NOTSET)
    # A leak costs at least one block per round (500 more rounds, six calls each); noise stays well below.
    assert blocks < 400 and objects < 100 and frames == 0


@pytest.mark.parametrize("runs", [2, 3])
@pytest.mark.parametrize("fallback", [False, True], ids=["raise", "fallback"])
@pytest.mark.parametrize("kind", ["jina", "tei"])
def test_each_event_loop_in_turn_gets_a_session_of_its_own(monkeypatch, caplog, chunks, kind, fallback, runs):
    # One instance across several `asyncio.run`, as scripts, workers and loop-per-test suites use it: the session
    # of a finished loop is replaced like a closed one and released, not reused (it would fail on every call).
    import asyncio
    import gc
    import warnings

    if kind == "jina":
        reranker = JinaReranker(api_key=JINA_KEY, fallback_to_original=fallback)
    else:
        reranker = TEIReranker("http://127.0.0.1:9", api_key=TEI_KEY, fallback_to_original=fallback)
    sessions = []

    async def one_run():
        async with rs.RerankServer(jina_key=JINA_KEY, tei_authorization=f"Bearer {TEI_KEY}") as server:
            monkeypatch.setattr(jina_reranker, "JINA_RERANK_API_URL", server.jina_url)
            reranker.url = server.tei_url
            first = [c.id for c in await reranker.rerank(chunks, "birds")]
            second = [c.id for c in await reranker.rerank(chunks, "dogs")]
            sessions.append(reranker._session)
            return first, second

    caplog.set_level(logging.DEBUG)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(runs):
            assert asyncio.run(one_run()) == (["c", "a", "b"], ["b", "a", "c"])
        # Each run made one session and reused it; the next run's first call closed it.
        assert len({id(session) for session in sessions}) == runs
        assert [session.closed for session in sessions] == [True] * (runs - 1) + [False]
        asyncio.run(reranker.close())
        sessions.clear()
        gc.collect()
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING], "a fallback, or an unclosed session"
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]


def test_a_session_on_a_loop_that_is_still_open_is_closed_there(chunks):
    import asyncio
    import threading

    server_loop = asyncio.new_event_loop()
    server = rs.RerankServer(tei_authorization=f"Bearer {TEI_KEY}")
    server_loop.run_until_complete(server.__aenter__())
    thread = threading.Thread(target=server_loop.run_forever)
    thread.start()
    reranker = TEIReranker(server.tei_url, api_key=TEI_KEY)

    async def session_of_a_call():
        await reranker.rerank(chunks, "birds")
        return reranker._session

    idle = asyncio.new_event_loop()
    try:
        first = idle.run_until_complete(session_of_a_call())
        # Closing it from another loop hands the close to its own loop, which has not run since.
        asyncio.run(reranker.close())
        assert not first.closed
        idle.run_until_complete(asyncio.sleep(0.05))
        assert first.closed
        # So does the next request from another loop; a session of a closed loop is closed at once.
        second = idle.run_until_complete(session_of_a_call())
        third = asyncio.run(session_of_a_call())
        assert third is not second and not second.closed
        fourth = idle.run_until_complete(session_of_a_call())
        assert second.closed and third.closed and fourth not in (first, second, third)
        idle.run_until_complete(reranker.close())
        assert fourth.closed
    finally:
        idle.close()
        asyncio.run_coroutine_threadsafe(server.__aexit__(None, None, None), server_loop).result(5)
        server_loop.call_soon_threadsafe(server_loop.stop)
        thread.join()
        server_loop.close()
