"""TEIReranker: endpoint rules, credentials, wire format, reordering and the session."""

import logging

import aiohttp
import pytest
from vorn_core.schema import Chunk

import rerank_server as rs
from rerank_server import TEI_KEY
from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.reranker import TEIReranker

MISSING_QUERY = "'TEIReranker' requires a non-empty query to rerank the chunks. Pass a non-empty query and retry."
BOTH_CREDENTIALS = (
    "Basic credentials (username or password) and api_key cannot be used together. Provide one or the other, and "
    "retry."
)


@pytest.mark.parametrize(
    ("url", "stored"),
    [
        ("http://h:8080", "http://h:8080/rerank"),
        ("http://h:8080/", "http://h:8080/rerank"),
        ("http://h:8080///", "http://h:8080/rerank"),
        ("http://h:8080/rerank", "http://h:8080/rerank"),
        ("http://h:8080/rerank/", "http://h:8080/rerank"),  # once ".../rerank/rerank", which no server answers
        ("http://h:8080/rerank//", "http://h:8080/rerank"),
        ("http://h:8080/Rerank", "http://h:8080/Rerank/rerank"),
        ("", "/rerank"),
    ],
)
def test_endpoint_ends_in_one_rerank_path(url, stored):
    assert TEIReranker(url).url == stored


@pytest.mark.parametrize(
    ("username", "password", "api_key", "auth", "headers"),
    [
        (None, None, None, None, None),
        ("user", None, None, ("user", ""), None),
        (None, "pw", None, ("", "pw"), None),
        ("", "", "", None, None),
        (None, None, "k", None, {"Authorization": "Bearer k"}),
    ],
)
def test_credentials_become_request_options(username, password, api_key, auth, headers):
    reranker = TEIReranker("http://h", username, password, api_key)
    options = reranker.auth_kwargs
    assert list(options) == [name for name, value in (("auth", auth), ("headers", headers)) if value is not None]
    if auth is not None:
        assert options["auth"] == aiohttp.BasicAuth(*auth)
    assert options.get("headers") == headers
    assert (reranker.timeout, reranker.fallback_to_original, reranker._session) == (10, False, None)


@pytest.mark.parametrize(("username", "password"), [("user", None), (None, "pw"), ("user", "pw")])
def test_basic_credentials_and_a_key_together_are_refused(username, password):
    # aiohttp refuses every request that carries both, so the combination is refused up front.
    with pytest.raises(RetrievalValueError, match=r"^Basic credentials \(username or password\)"):
        TEIReranker("http://h", username=username, password=password, api_key="k")
    assert str(RetrievalValueError(BOTH_CREDENTIALS)) == BOTH_CREDENTIALS


async def test_one_request_with_query_and_texts_and_the_answers_order(server, chunks):
    reranker = TEIReranker(server.base_url, api_key=TEI_KEY)
    try:
        result = await reranker.rerank(chunks, "dogs chase cats")
    finally:
        await reranker.close()
    assert [c.id for c in result] == ["b", "a", "c"] and all(any(c is g for g in chunks) for c in result)
    (request,) = server.requests
    assert request.path == "/rerank" and request.headers["Authorization"] == f"Bearer {TEI_KEY}"
    assert list(request.json) == ["query", "texts"]
    assert request.json == {"query": "dogs chase cats", "texts": [c.content for c in chunks]}


async def test_basic_credentials_reach_the_server(server, chunks):
    import base64

    server.tei_authorization = "Basic " + base64.b64encode(b"user:").decode()
    reranker = TEIReranker(server.base_url + "/rerank/", username="user")
    try:
        assert [c.id for c in await reranker.rerank(chunks, "birds")] == ["c", "a", "b"]
    finally:
        await reranker.close()


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        ([2, 0, 1], ["c", "a", "b"]),
        ([1, 1], ["b", "b"]),
        ([-1], ["c"]),
        ([], []),
    ],
)
async def test_answer_indexes_follow_python_list_indexing(server, chunks, answer, expected, caplog):
    import json

    server.tei_authorization = None
    server.fail(rs.body(json.dumps([{"index": i, "score": 9 - i} for i in answer])))
    reranker = TEIReranker(server.base_url)
    try:
        with caplog.at_level(logging.DEBUG):
            assert [c.id for c in await reranker.rerank(chunks, "q")] == expected
    finally:
        await reranker.close()
    assert caplog.records == [] and [c.score for c in chunks] == [0.1, 0.2, 0.3]


@pytest.mark.parametrize("answer", ['[{"index": 3}]', '[{"score": 1}]', '[{"index": 1.0}]', "[[0]]", "true", '"x"'])
async def test_unreadable_answers_fail_or_fall_back(server, chunks, answer):
    server.tei_authorization = None
    server.fail(rs.body(answer), rs.body(answer))
    reranker = TEIReranker(server.base_url)
    fallback = TEIReranker(server.base_url, fallback_to_original=True)
    try:
        with pytest.raises(Exception) as caught:
            await reranker.rerank(chunks, "q")
        assert isinstance(caught.value.__cause__, (IndexError, TypeError, AttributeError))
        assert await fallback.rerank(chunks, "q") is chunks
    finally:
        await reranker.close()
        await fallback.close()


@pytest.mark.parametrize("given", [[], [Chunk(id="x", content="only")]])
@pytest.mark.parametrize("query", [None, ""])
async def test_missing_query_is_refused_even_with_fallback_and_few_chunks(given, query):
    reranker = TEIReranker("http://127.0.0.1:9", fallback_to_original=True)
    with pytest.raises(RetrievalValueError, match=f"^{MISSING_QUERY}$"):
        await reranker._rerank(given, query)
    assert await reranker._rerank(given, "   ") is given  # blanks pass here; `rerank` refuses them first
    assert reranker._session is None
    await reranker.close()


async def test_one_session_reused_closed_and_replaced(server, chunks):
    reranker = TEIReranker(server.base_url, api_key=TEI_KEY, timeout=3)
    await reranker.close()
    await reranker.rerank(chunks, "q")
    first = await reranker._get_session()
    await reranker.rerank(chunks, "q")
    assert reranker._session is first and first.timeout.total == 3
    await reranker.close()
    await reranker.close()
    assert first.closed
    await reranker.rerank(chunks, "q")
    assert reranker._session is not first
    await reranker.close()
