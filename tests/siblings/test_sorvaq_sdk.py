"""The sorvaq_sdk stand-in: its web client against the local test server (127.0.0.1 only)."""

import asyncio
import socket
import subprocess
import sys
from enum import StrEnum

import aiohttp
import pytest
from aiohttp import web
from pydantic import ValidationError

from sorvaq_sdk.exceptions import SorvaqAPIError, SorvaqAuthError, SorvaqConnectionError, SorvaqError
from sorvaq_sdk.testing import LocalWebSearchServer
from sorvaq_sdk.web.client import WebSearchClient
from sorvaq_sdk.web.models import (
    GetWebPageKeypointsRequest,
    GetWebPageRequest,
    GetWebPageSnippetsRequest,
    GetWebSearchMapRequest,
    GetWebSearchResultsRequest,
    GetWebSearchUrlsRequest,
)

TOKEN = "tok-secret-123"

PAGES = [
    {
        "url": "https://docs.example.com/invoices",
        "title": "Invoices",
        "content": "Invoices are due in thirty days.\n\nLate invoices incur a fee. Pay online.",
        "author": "Ada",
        "published_date": "2024-05-01",
    },
    {"url": "https://example.com/shipping", "title": "Shipping", "content": "We ship parcels worldwide."},
    {"url": "https://other.org/invoices", "title": "Other invoices", "content": "Unrelated invoices page."},
]


class ResultType(StrEnum):
    SNIPPETS = "snippets"


@pytest.fixture
async def server():
    async with LocalWebSearchServer(PAGES, token=TOKEN) as running:
        yield running


@pytest.fixture
async def client(server):
    authenticated = WebSearchClient(base_url=server.base_url)
    await authenticated.authenticate(token=TOKEN)
    return authenticated


async def test_authentication_keeps_the_token_for_later_requests(server):
    client = WebSearchClient(base_url=server.base_url)
    request = GetWebSearchUrlsRequest(query="invoices")
    with pytest.raises(SorvaqAuthError) as before:
        await client.search_web_urls(request)
    with pytest.raises(SorvaqAuthError):
        await client.authenticate(token="wrong")
    assert before.value.status == 401 and client.auth_calls == 1
    await client.authenticate(token=TOKEN)
    assert (await client.search_web_urls(request))["urls"]
    assert client.auth_calls == 2
    assert [(r.method, r.path) for r in server.requests][:3] == [
        ("POST", "/v1/web/search/urls"),
        ("GET", "/v1/auth/verify"),
        ("GET", "/v1/auth/verify"),
    ]


async def test_token_is_not_in_the_client_repr(server, client):
    assert repr(client) == f"WebSearchClient(base_url={server.base_url!r})"


@pytest.mark.parametrize(
    "operation, request_record, path, body",
    [
        (
            "search_web",
            GetWebSearchResultsRequest(query="invoices", result_type=ResultType.SNIPPETS, size=2, site=["example.com"]),
            "/v1/web/search",
            {"query": "invoices", "result_type": "snippets", "size": 2, "site": ["example.com"], "engine": None},
        ),
        (
            "search_web_urls",
            GetWebSearchUrlsRequest(query="invoices", size=0),
            "/v1/web/search/urls",
            {"query": "invoices", "size": 0, "site": None, "engine": None},
        ),
        (
            "search_web_map",
            GetWebSearchMapRequest(base_url="https://example.com"),
            "/v1/web/map",
            {"base_url": "https://example.com", "size": 20, "include_subdomains": False, "query": None},
        ),
        (
            "fetch_web_page",
            GetWebPageRequest(source="https://example.com/shipping", return_html=True),
            "/v1/web/page",
            {"source": "https://example.com/shipping", "return_html": True, "json_schema": None},
        ),
        (
            "get_web_page_snippets",
            GetWebPageSnippetsRequest(query="late fee", source="https://docs.example.com/invoices"),
            "/v1/web/page/snippets",
            {
                "query": "late fee",
                "source": "https://docs.example.com/invoices",
                "size": 3,
                "snippet_style": "paragraph",
                "json_schema": None,
            },
        ),
        (
            "get_web_page_keypoints",
            GetWebPageKeypointsRequest(query="pay", source="https://docs.example.com/invoices", json_schema={"a": 1}),
            "/v1/web/page/keypoints",
            {"query": "pay", "source": "https://docs.example.com/invoices", "size": 3, "json_schema": {"a": 1}},
        ),
    ],
)
async def test_each_operation_posts_its_record_to_its_route(server, client, operation, request_record, path, body):
    answer = await getattr(client, operation)(request_record)
    assert isinstance(answer, dict)
    last = server.requests[-1]
    assert (last.method, last.path, last.body) == ("POST", path, body)


async def test_answers_have_the_shapes_the_retriever_reads(client):
    search = await client.search_web(GetWebSearchResultsRequest(query="invoices", site="example.com"))
    assert [item["url"] for item in search["data"]] == ["https://docs.example.com/invoices"]
    item = search["data"][0]
    assert item["score"] > 0 and (item["author"], item["published_date"]) == ("Ada", "2024-05-01")
    assert item["metadata"]["source"] == item["url"] and item["metadata"]["title"] == "Invoices"
    assert "author" not in (await client.search_web(GetWebSearchResultsRequest(query="parcels")))["data"][0]

    ranked = await client.search_web_urls(GetWebSearchUrlsRequest(query="invoices", size=5))
    assert set(ranked["urls"]) == {"https://docs.example.com/invoices", "https://other.org/invoices"}
    site_map = await client.search_web_map(GetWebSearchMapRequest(base_url="https://example.com"))
    assert site_map["urls"] == ["https://example.com/shipping"]
    with_subdomains = GetWebSearchMapRequest(base_url="example.com", include_subdomains=True)
    assert len((await client.search_web_map(with_subdomains))["urls"]) == 2

    page = await client.fetch_web_page(GetWebPageRequest(source="https://example.com/shipping", return_html=True))
    assert page["title"] == "Shipping" and "<title>Shipping</title>" in page["html"]
    snippets = await client.get_web_page_snippets(
        GetWebPageSnippetsRequest(query="late fee", source="https://docs.example.com/invoices")
    )
    assert [s["content"] for s in snippets["snippets"]] == ["Late invoices incur a fee. Pay online."]
    keypoints = await client.get_web_page_keypoints(
        GetWebPageKeypointsRequest(query="pay online", source="https://docs.example.com/invoices", size=1)
    )
    assert [k["content"] for k in keypoints["keypoints"]] == ["Pay online."]


async def test_unknown_page_is_an_api_error(client):
    with pytest.raises(SorvaqAPIError) as caught:
        await client.fetch_web_page(GetWebPageRequest(source="https://nowhere.test/"))
    assert caught.value.status == 404


@pytest.fixture
async def scripted_service():
    """A service answering ``GET /v1/auth/verify`` with whatever the test sets in ``answer``."""
    answer = {}

    async def verify(request):
        if answer.get("delay"):
            await asyncio.sleep(answer["delay"])
        return web.Response(status=answer["status"], text=answer["body"], content_type="application/json")

    app = web.Application()
    app.router.add_get("/v1/auth/verify", verify)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    await web.SockSite(runner, sock).start()
    yield answer, f"http://127.0.0.1:{sock.getsockname()[1]}"
    await runner.cleanup()


@pytest.mark.parametrize(
    "status, body, error_type",
    [
        (401, '{"error": "expired"}', SorvaqAuthError),
        (403, "forbidden", SorvaqAuthError),
        (500, "x" * 2000, SorvaqAPIError),
        (429, "slow down", SorvaqAPIError),
        (302, "", SorvaqAPIError),
        (200, "[1, 2]", SorvaqAPIError),
        (200, "not json", SorvaqAPIError),
    ],
)
async def test_failed_answers_raise_with_status_and_a_short_body(scripted_service, status, body, error_type):
    answer, base_url = scripted_service
    answer.update(status=status, body=body)
    with pytest.raises(error_type) as caught:
        await WebSearchClient(base_url=base_url).authenticate(token=TOKEN)
    error = caught.value
    assert isinstance(error, SorvaqError) and error.status == status
    assert error.body == body[:500] and len(str(error)) < 600
    assert TOKEN not in str(error) + repr(error)


async def test_transport_failures_carry_no_aiohttp_error(scripted_service):
    answer, base_url = scripted_service
    answer.update(status=200, body="{}", delay=0.3)
    unreachable = socket.socket()
    unreachable.bind(("127.0.0.1", 0))
    closed_url = f"http://127.0.0.1:{unreachable.getsockname()[1]}"
    unreachable.close()
    for client in (WebSearchClient(base_url=base_url, timeout=0.05), WebSearchClient(base_url=closed_url)):
        with pytest.raises(SorvaqConnectionError) as caught:
            await client.authenticate(token=TOKEN)
        assert caught.value.__cause__ is None and caught.value.__context__ is None
        assert TOKEN not in str(caught.value)


async def test_a_session_passed_in_is_used_and_left_open(server):
    async with aiohttp.ClientSession() as session:
        client = WebSearchClient(base_url=server.base_url, session=session)
        await client.authenticate(token=TOKEN)
        await client.close()
        assert not session.closed


@pytest.mark.parametrize(
    "build",
    [
        lambda: GetWebSearchResultsRequest(query="q", size="abc"),
        lambda: GetWebPageSnippetsRequest(query="q", source="s", size=None),
        lambda: GetWebSearchMapRequest(base_url=None),
    ],
)
def test_records_reject_invalid_values(build):
    with pytest.raises(ValidationError):
        build()


def test_records_accept_lax_sizes_and_absent_optional_values():
    assert GetWebSearchResultsRequest(query="q", size="5", site=None, engine=None).size == 5
    assert GetWebSearchMapRequest(base_url="b", query=None).query is None
    assert GetWebPageRequest(source="s", json_schema=None).json_schema is None


def test_loading_the_client_does_not_load_aiohttp():
    code = "import sys, sorvaq_sdk.web.client, sorvaq_sdk.testing; print('aiohttp' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout == "False\n"
