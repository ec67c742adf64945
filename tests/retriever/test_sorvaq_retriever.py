"""SorvaqWebRetriever against the web search client over HTTP and the local service on 127.0.0.1."""

import asyncio
import importlib
import logging
from unittest import mock

import pytest
from sorvaq_sdk.exceptions import SorvaqAPIError, SorvaqAuthError
from sorvaq_sdk.testing import LocalWebSearchServer, ScriptedAnswer
from sorvaq_sdk.web.client import (
    AUTH_PATH,
    KEYPOINTS_PATH,
    MAP_PATH,
    PAGE_PATH,
    SEARCH_PATH,
    SEARCH_URLS_PATH,
    SNIPPETS_PATH,
    WebSearchClient,
)
from vorn_core.schema import Chunk
from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.retriever.retriever import BaseRetriever
from vorn_retrieval.retriever.sorvaq_retriever import SorvaqWebRetriever

TOKEN = "sorvaq-secret-token-42"
INVOICES = "https://docs.example.com/invoices"
PAGES = [
    {
        "url": INVOICES,
        "title": "Invoices",
        "content": "Invoices are due in thirty days.\n\nLate invoices incur a fee. Pay online.",
        "author": "Ada",
        "published_date": "2024-05-01",
    },
    {"url": "https://example.com/shipping", "title": "Shipping", "content": "We ship parcels worldwide."},
    {"url": "https://other.org/invoices", "title": "Other invoices", "content": "Unrelated invoices page."},
]
BASE_URL_MESSAGE = "The base URL is missing. Provide base_url or set the SORVAQ_BASE_URL environment variable, and retry."
TOKEN_MESSAGE = "The token is missing. Provide token or set the SORVAQ_TOKEN environment variable, and retry."


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG)
    yield caplog
    # Whatever happened in the test, the token never reached a log record.
    for record in caplog.records:
        assert TOKEN not in f"{record.getMessage()} {record.__dict__}"


def logged(records):
    return [(r.levelname, r.getMessage()) for r in records.records if r.name == "SorvaqWebRetriever"]


@pytest.fixture
async def server():
    async with LocalWebSearchServer(PAGES, token=TOKEN) as running:
        yield running


@pytest.fixture
def retriever(server, records):
    return SorvaqWebRetriever(base_url=server.base_url, token=TOKEN)


def auth_requests(server):
    return sum(1 for request in server.requests if request.path == AUTH_PATH)


def bodies(server, path):
    return [request.body for request in server.requests if request.path == path]


# --- construction and authentication -----------------------------------------------------------------


@pytest.mark.parametrize(
    "arguments, environment, expected",
    [
        ({}, {}, BASE_URL_MESSAGE),
        ({"token": TOKEN}, {}, BASE_URL_MESSAGE),
        ({"base_url": "https://s.example"}, {"SORVAQ_TOKEN": ""}, TOKEN_MESSAGE),
        ({"base_url": "", "token": ""}, {"SORVAQ_BASE_URL": "https://env.example", "SORVAQ_TOKEN": "t"},
         ("https://env.example", "t")),
        ({"base_url": "https://arg.example", "token": TOKEN}, {"SORVAQ_BASE_URL": "x", "SORVAQ_TOKEN": "y"},
         ("https://arg.example", TOKEN)),
    ],
)
def test_base_url_and_token_come_from_arguments_then_the_environment(monkeypatch, arguments, environment, expected):
    monkeypatch.delenv("SORVAQ_BASE_URL", raising=False)
    monkeypatch.delenv("SORVAQ_TOKEN", raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    if isinstance(expected, str):
        with pytest.raises(RetrievalValueError) as caught:
            SorvaqWebRetriever(**arguments)
        assert caught.value.message == expected
        return
    retriever = SorvaqWebRetriever(**arguments)
    assert isinstance(retriever, BaseRetriever) and retriever._logger.name == "SorvaqWebRetriever"
    assert (retriever.base_url, retriever._SorvaqWebRetriever__token) == expected
    assert isinstance(retriever.client, WebSearchClient) and retriever.client.base_url == expected[0]
    assert retriever._authenticated is False and isinstance(retriever._auth_lock, asyncio.Lock)


@pytest.mark.parametrize("replacement", [mock.MagicMock(), lambda message: message], ids=["mock", "function"])
def test_an_error_class_patched_with_a_non_exception_raises_type_error(monkeypatch, replacement):
    # Mended: the non-exception went to the interpreter's raise as it was, and the caller got SystemError.
    monkeypatch.delenv("SORVAQ_BASE_URL", raising=False)
    with mock.patch("vorn_retrieval.retriever.sorvaq_retriever.RetrievalValueError", replacement):
        with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
            SorvaqWebRetriever(token=TOKEN)


PLAIN_HTTP = (
    "The base URL uses plain http to a host other than this machine, so the token will travel unencrypted. "
    "Use an https base URL."
)


@pytest.mark.parametrize(
    "base_url, warned",
    [
        ("https://search.example.com", False),
        ("http://127.0.0.1:8080", False),
        ("http://127.9.9.9/", False),
        ("http://localhost:9000", False),
        ("http://[::1]:9000", False),
        ("http://search.example.com", True),
        ("HTTP://Search.Example.com/v1", True),
        ("http://10.0.0.8", True),
        ("http://[::1", True),
    ],
)
def test_a_token_sent_in_clear_over_the_network_is_warned_about(records, base_url, warned):
    SorvaqWebRetriever(base_url=base_url, token=TOKEN)
    assert logged(records) == ([("WARNING", PLAIN_HTTP)] if warned else [])


async def test_construction_contacts_nobody_and_create_authenticates_at_once(server, records):
    class Mine(SorvaqWebRetriever):
        pass

    SorvaqWebRetriever(base_url=server.base_url, token="rejected")
    assert server.requests == []
    created = await Mine.create(base_url=server.base_url, token=TOKEN)
    assert type(created) is Mine and created._authenticated is True and auth_requests(server) == 1
    with pytest.raises(SorvaqAuthError):
        await SorvaqWebRetriever.create(base_url=server.base_url, token="rejected")


async def test_concurrent_first_calls_authenticate_once(server, retriever):
    results = await asyncio.gather(
        retriever.retrieve("invoices"), retriever.retrieve("parcels"), *(retriever.search_urls("invoices") for _ in range(10))
    )
    assert auth_requests(server) == 1 and len(bodies(server, SEARCH_URLS_PATH)) == 10
    assert results[0] and results[1]
    await retriever.retrieve(["invoices", "fee"])
    assert auth_requests(server) == 1


async def test_a_failed_authentication_is_raised_and_tried_again_by_the_next_call(server, retriever, records):
    server.script(AUTH_PATH, ScriptedAnswer(status=500), times=1)
    with pytest.raises(SorvaqAPIError):
        await retriever.retrieve(["invoices", "fee"])
    assert retriever._authenticated is False
    assert [chunk.metadata["source"] for chunk in await retriever.retrieve("fee")] == [INVOICES]
    assert auth_requests(server) == 2 and logged(records) == []


OPERATIONS = [
    lambda r: r.retrieve("invoices"),
    lambda r: r.search_urls("invoices"),
    lambda r: r.map_website("https://example.com"),
    lambda r: r.fetch_page(INVOICES),
    lambda r: r.get_page_snippets("fee", INVOICES),
    lambda r: r.get_page_keypoints("fee", INVOICES),
]


@pytest.mark.parametrize("operation", OPERATIONS)
async def test_every_operation_raises_a_rejected_token_and_logs_nothing(server, records, operation):
    retriever = SorvaqWebRetriever(base_url=server.base_url, token="rejected")
    with pytest.raises(SorvaqAuthError):
        await operation(retriever)
    assert logged(records) == [] and [r.path for r in server.requests] == [AUTH_PATH]


MODULE = "vorn_retrieval.retriever.sorvaq_retriever"


@pytest.mark.parametrize(
    "name, operation",
    [
        ("WebSearchClient", OPERATIONS[0]),
        ("GetWebSearchResultsRequest", OPERATIONS[0]),
        ("GetWebSearchUrlsRequest", OPERATIONS[1]),
        ("GetWebSearchMapRequest", OPERATIONS[2]),
        ("GetWebPageRequest", OPERATIONS[3]),
        ("GetWebPageSnippetsRequest", OPERATIONS[4]),
        ("GetWebPageKeypointsRequest", OPERATIONS[5]),
        ("Chunk", OPERATIONS[0]),
        ("os", OPERATIONS[0]),  # the token comes from the environment
        ("asyncio", OPERATIONS[0]),  # the authentication lock
        ("urlsplit", OPERATIONS[0]),  # the plain-http check
        ("ip_address", OPERATIONS[0]),
    ],
)
async def test_a_name_patched_in_the_module_serves_until_the_patch_ends(server, monkeypatch, name, operation):
    monkeypatch.setenv("SORVAQ_TOKEN", TOKEN)
    module = importlib.import_module(MODULE)
    original = vars(module)[name]

    async def create_and_run():
        return await operation(await SorvaqWebRetriever.create(base_url=server.base_url))

    with mock.patch(f"{MODULE}.{name}", wraps=original) as patched:
        answered = await create_and_run()
    used = len(patched.mock_calls)
    assert used and answered and vars(module)[name] is original
    assert await create_and_run() == answered and len(patched.mock_calls) == used


# --- web search --------------------------------------------------------------------------------------


async def test_web_results_become_chunks_in_the_services_order(server, retriever):
    chunks = await retriever.retrieve("invoices", top_k=2, site=["example.com"], engine="bing", unused=1)
    assert bodies(server, SEARCH_PATH) == [
        {"query": "invoices", "result_type": "snippets", "size": 2, "site": ["example.com"], "engine": "bing"}
    ]
    assert len(chunks) == 1
    chunk = chunks[0]
    assert chunk.id == f"web_search_0_{hash(INVOICES)}" and chunk.content == PAGES[0]["content"]
    assert chunk.score > 0
    assert list(chunk.metadata.items()) == [
        ("source", INVOICES), ("title", "Invoices"), ("query", "invoices"), ("rank", 1), ("id", ""),
        ("source_type", "web"), ("published_date", "2024-05-01"), ("author", "Ada"),
    ]
    await retriever.retrieve("invoices", top_k=0, result_type="summary")
    assert bodies(server, SEARCH_PATH)[1] == {
        "query": "invoices", "result_type": "summary", "size": 0, "site": None, "engine": None}


async def test_empty_queries_answer_empty_without_a_request(server, retriever, records):
    assert await retriever.retrieve() == [] and await retriever.retrieve("") == []
    assert await retriever.retrieve([]) == []
    assert server.requests == []
    assert logged(records) == [("WARNING", "Empty query provided to SorvaqWebRetriever")] * 2
    records.clear()
    first, second = await retriever.retrieve(["invoices", ""])
    assert first and second == []
    assert logged(records) == [("WARNING", "Empty query provided to SorvaqWebRetriever")]
    assert await retriever.retrieve("   ") == [] and len(bodies(server, SEARCH_PATH)) == 2


@pytest.mark.parametrize(
    "answer",
    [
        ScriptedAnswer(status=500, text="boom"),
        ScriptedAnswer(text="not json"),
        ScriptedAnswer(drop=True),
        ScriptedAnswer({"data": ["not a mapping"]}),
        ScriptedAnswer({"data": [{"url": ["unhashable"]}]}),
        ScriptedAnswer({"data": [{"id": 5}]}),
        # A token rejected once the retriever has authenticated is a failed request like any other.
        ScriptedAnswer(status=401, text="token expired"),
    ],
)
async def test_a_failed_search_is_logged_and_answers_empty_while_the_batch_goes_on(server, retriever, records, answer):
    server.script(SEARCH_PATH, answer, times=1)
    failed, answered = await retriever.retrieve(["invoices", "parcels"])
    assert failed == [] or answered == []  # the batch runs both at once: either may meet the scripted answer
    assert (failed or answered)[0].metadata["source"] in {INVOICES, "https://example.com/shipping"}
    assert logged(records) == [("ERROR", "Error retrieving web search results")]


async def test_an_item_with_null_metadata_is_read_as_having_none(server, retriever):
    server.script(SEARCH_PATH, ScriptedAnswer({"data": [
        {"url": "https://a.example", "title": "A", "metadata": None, "confidence_score": 0.4},
        {"id": "b", "content": "B"},
    ]}))
    chunks = await retriever.retrieve("anything")
    assert [(c.id, c.content, c.score) for c in chunks] == [
        (f"web_search_0_{hash('https://a.example')}", "", 0.4), ("b", "B", None)]
    assert chunks[0].metadata == {"source": "https://a.example", "title": "A", "query": "anything", "rank": 1, "id": ""}


def item(**fields):
    return fields


@pytest.mark.parametrize(
    "result, expected",
    [
        (None, []),
        ({}, []),
        ({"other": [item(id="x")]}, []),
        ({"data": []}, []),
        ({"data": None, "results": [item(id="x")]}, []),
        ({"data": [], "results": [item(id="x")]}, []),
        ({"results": [item(id="x")]}, [("x", "", None)]),
        ({"data": [item(id="a", confidence_score=0.8, score=0.5), item(id="b", score=0.5),
                   item(id="c", confidence_score=None, score=0.5)]},
         [("a", "", 0.8), ("b", "", 0.5), ("c", "", None)]),
    ],
)
def test_answers_become_one_chunk_per_item(retriever, result, expected):
    chunks = retriever._convert_to_chunks(result, "q")
    assert [(c.id, c.content, c.score) for c in chunks] == expected
    assert [c.metadata["rank"] for c in chunks] == list(range(1, len(expected) + 1))


@pytest.mark.parametrize(
    "entry, expected",
    [
        (item(id="i", url="u", title="T", metadata={"source": "s", "title": ""}),
         {"source": "s", "title": "", "query": "q", "rank": 1, "id": "i"}),
        (item(url="u", title="T"), {"source": "u", "title": "T", "query": "q", "rank": 1, "id": ""}),
        (item(), {"source": "", "title": "", "query": "q", "rank": 1, "id": ""}),
        # Optional fields: each from its own place, copied unless null; false, 0 and "" are copied.
        (item(author="", published_date=None, source_type="x",
              metadata={"author": "m", "source_type": 0, "file_id": None, "created_at": False, "updated_at": "u"}),
         {"source": "", "title": "", "query": "q", "rank": 1, "id": "", "source_type": 0, "created_at": False,
          "updated_at": "u", "author": ""}),
    ],
)
def test_chunk_metadata_takes_a_fixed_selection_in_a_fixed_order(retriever, entry, expected):
    chunk = retriever._create_chunk_from_item(entry, 0, "q")
    assert list(chunk.metadata.items()) == list(expected.items())


def test_generated_ids_differ_by_position_and_share_the_sources_hash(retriever):
    chunks = retriever._convert_to_chunks({"data": [item(url="u"), item(url="u")]}, "q")
    assert [c.id for c in chunks] == [f"web_search_0_{hash('u')}", f"web_search_1_{hash('u')}"]
    with pytest.raises(AttributeError):
        retriever._convert_to_chunks({"data": [item(metadata=["not", "a", "mapping"])]}, "q")


async def test_a_subclass_converts_answers_its_own_way(server, records):
    class Titles(SorvaqWebRetriever):
        def _create_chunk_from_item(self, item, idx, query):
            return Chunk(id=str(idx), content=item["title"])

    chunks = await Titles(base_url=server.base_url, token=TOKEN).retrieve("invoices")
    assert sorted(c.content for c in chunks) == ["Invoices", "Other invoices"]


async def test_cancellation_is_not_absorbed(server, retriever, records):
    await retriever._ensure_authenticated()
    server.script(SEARCH_PATH, ScriptedAnswer({"data": []}, delay=1))
    task = asyncio.ensure_future(retriever.retrieve("invoices"))
    while not bodies(server, SEARCH_PATH):  # the request is waiting on the service
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert logged(records) == []


# --- URLs, site maps, pages --------------------------------------------------------------------------


async def test_url_map_and_page_operations_send_their_records_and_answer_as_the_service_does(server, retriever):
    assert set(await retriever.search_urls("invoices")) == {INVOICES, "https://other.org/invoices"}
    assert await retriever.map_website("https://example.com") == ["https://example.com/shipping"]
    page = await retriever.fetch_page("https://example.com/shipping")
    assert page == {"url": "https://example.com/shipping", "title": "Shipping", "content": "We ship parcels worldwide."}
    assert bodies(server, SEARCH_URLS_PATH) == [{"query": "invoices", "size": 5, "site": None, "engine": None}]
    assert bodies(server, MAP_PATH) == [
        {"base_url": "https://example.com", "size": 20, "include_subdomains": False, "query": None}]
    assert bodies(server, PAGE_PATH) == [
        {"source": "https://example.com/shipping", "return_html": False, "json_schema": None}]
    await retriever.search_urls("", top_k=1, site="example.com", engine="e")
    await retriever.map_website("example.com", 3, True, "ship")
    await retriever.fetch_page(INVOICES, return_html=True, json_schema={"type": "object"})
    assert bodies(server, SEARCH_URLS_PATH)[1] == {"query": "", "size": 1, "site": "example.com", "engine": "e"}
    assert bodies(server, MAP_PATH)[1] == {"base_url": "example.com", "size": 3, "include_subdomains": True,
                                           "query": "ship"}
    assert bodies(server, PAGE_PATH)[1] == {"source": INVOICES, "return_html": True, "json_schema": {"type": "object"}}


URL_OPERATIONS = [
    (SEARCH_URLS_PATH, lambda r: r.search_urls("q"), "Error retrieving web URLs: "),
    (MAP_PATH, lambda r: r.map_website("https://example.com"), "Error mapping website: "),
]


@pytest.mark.parametrize("path, operation, prefix", URL_OPERATIONS)
@pytest.mark.parametrize(
    "answer, expected, error",
    [
        (ScriptedAnswer({"urls": ["a"] * 50}), ["a"] * 50, None),
        (ScriptedAnswer({"pages": []}), [], None),
        # What is not a list is not passed off as one.
        (ScriptedAnswer({"urls": None}), [], "the answer's \"urls\" is NoneType, not a list."),
        (ScriptedAnswer({"urls": "a"}), [], "the answer's \"urls\" is str, not a list."),
        (ScriptedAnswer(status=503, text="busy"), [], "Sorvaq service answered with status 503: busy"),
    ],
)
async def test_url_lists_are_lists_and_failures_are_logged(retriever, server, records, path, operation, prefix,
                                                           answer, expected, error):
    server.script(path, answer)
    assert await operation(retriever) == expected
    assert logged(records) == ([("ERROR", prefix + error)] if error else [])


async def test_a_failed_page_fetch_answers_an_empty_mapping(retriever, records):
    assert await retriever.fetch_page("https://nowhere.example") == {}
    assert logged(records) == [("ERROR", "Error fetching web page: Sorvaq service answered with status 404: "
                                         '{"error": "page not found"}')]


async def test_a_request_record_that_refuses_an_argument_is_logged(server, retriever, records):
    assert await retriever.search_urls(None) == []
    assert await retriever.get_page_snippets("q", None) == []
    assert [level for level, _ in logged(records)] == ["ERROR"] * 2
    assert logged(records)[0][1].startswith("Error retrieving web URLs: 1 validation error")
    assert bodies(server, SEARCH_URLS_PATH) == []


# --- snippets and keypoints --------------------------------------------------------------------------


async def test_snippets_and_keypoints_become_chunks_of_the_page(server, retriever):
    snippets = await retriever.get_page_snippets("late fee", INVOICES)
    keypoints = await retriever.get_page_keypoints("pay online", INVOICES, top_k=1, json_schema={"a": 1})
    assert bodies(server, SNIPPETS_PATH) == [
        {"query": "late fee", "source": INVOICES, "size": 3, "snippet_style": "paragraph", "json_schema": None}]
    assert bodies(server, KEYPOINTS_PATH) == [
        {"query": "pay online", "source": INVOICES, "size": 1, "json_schema": {"a": 1}}]
    (snippet,) = snippets
    assert snippet.id == f"snippet_0_{hash(INVOICES)}" and snippet.content == "Late invoices incur a fee. Pay online."
    assert snippet.score > 0
    assert list(snippet.metadata.items()) == [
        ("source", INVOICES), ("query", "late fee"), ("rank", 1), ("snippet_style", "paragraph")]
    (keypoint,) = keypoints
    assert keypoint.id == f"keypoint_0_{hash(INVOICES)}" and keypoint.content == "Pay online."
    assert list(keypoint.metadata.items()) == [
        ("source", INVOICES), ("query", "pay online"), ("rank", 1), ("type", "keypoint")]


async def test_every_entry_becomes_a_chunk_whatever_top_k(server, retriever):
    entries = [{"content": f"s{i}", "score": i / 10, "id": "own", "url": "u"} for i in range(5)] + [{}]
    server.script(SNIPPETS_PATH, ScriptedAnswer({"snippets": entries}))
    chunks = await retriever.get_page_snippets("q", "src", 3, "sentence")
    assert [c.id for c in chunks] == [f"snippet_{i}_{hash('src')}" for i in range(6)]
    assert [(c.content, c.score) for c in chunks] == [(f"s{i}", i / 10) for i in range(5)] + [("", None)]
    assert [c.metadata["rank"] for c in chunks] == [1, 2, 3, 4, 5, 6]
    assert {c.metadata["snippet_style"] for c in chunks} == {"sentence"}


PASSAGE_OPERATIONS = [
    (SNIPPETS_PATH, "snippets", lambda r: r.get_page_snippets("q", INVOICES), "Error extracting page snippets: "),
    (KEYPOINTS_PATH, "keypoints", lambda r: r.get_page_keypoints("q", INVOICES), "Error extracting page keypoints: "),
]


@pytest.mark.parametrize("path, key, operation, prefix", PASSAGE_OPERATIONS)
@pytest.mark.parametrize(
    "body, logged_error",
    [
        ("absent", None),
        ("empty", None),
        ("null", "'NoneType' object is not iterable"),
        ("bad entry", "'str' object has no attribute 'get'"),
    ],
)
async def test_unreadable_passages_answer_an_empty_list(retriever, server, records, path, key, operation, prefix,
                                                        body, logged_error):
    answers = {"absent": {}, "empty": {key: []}, "null": {key: None}, "bad entry": {key: [{"content": "ok"}, "text"]}}
    server.script(path, ScriptedAnswer(answers[body]))
    assert await operation(retriever) == []
    assert logged(records) == ([("ERROR", prefix + logged_error)] if logged_error else [])


# --- demanding use -----------------------------------------------------------------------------------


async def test_cancelling_an_authentication_releases_the_lock(server, retriever, records):
    server.script(AUTH_PATH, ScriptedAnswer({"valid": True}, delay=2), times=1)
    first = asyncio.ensure_future(retriever.retrieve("invoices"))
    waiting = asyncio.ensure_future(retriever.search_urls("invoices"))
    while not auth_requests(server):
        await asyncio.sleep(0.01)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    # The waiting call takes the lock over and authenticates afresh.
    assert set(await waiting) == {INVOICES, "https://other.org/invoices"}
    assert retriever._authenticated is True and not retriever._auth_lock.locked() and auth_requests(server) == 2
    assert logged(records) == []


@pytest.mark.parametrize(
    "operation, answer, prefix",
    [
        (lambda r: r.retrieve("invoices"), [], "Error retrieving web search results"),
        (lambda r: r.search_urls("invoices"), [], "Error retrieving web URLs: "),
        (lambda r: r.fetch_page(INVOICES), {}, "Error fetching web page: "),
        (lambda r: r.get_page_keypoints("fee", INVOICES), [], "Error extracting page keypoints: "),
    ],
)
async def test_a_service_that_does_not_answer_in_time_is_logged_and_answered_empty(
    server, retriever, records, operation, answer, prefix
):
    await retriever._ensure_authenticated()
    for path in (SEARCH_PATH, SEARCH_URLS_PATH, PAGE_PATH, KEYPOINTS_PATH):
        server.script(path, ScriptedAnswer({}, delay=0.5))
    retriever.client.timeout = 0.05
    assert await operation(retriever) == answer
    ((level, message),) = logged(records)
    assert level == "ERROR" and message.startswith(prefix)
    assert message == prefix or message.endswith("failed: TimeoutError.")


def test_a_retriever_copies_and_is_collected_in_cycles():
    import copy
    import gc
    import weakref

    retriever = SorvaqWebRetriever(base_url="https://search.example", token=TOKEN)
    copied = copy.deepcopy(retriever)
    assert (copied.base_url, copied._SorvaqWebRetriever__token, copied._authenticated) == (
        "https://search.example", TOKEN, False)
    assert copied._auth_lock is not retriever._auth_lock and copied.client is not retriever.client
    assert TOKEN not in repr(retriever) + repr(retriever.client)
    retriever.itself = retriever
    alive = weakref.ref(retriever)
    del retriever
    gc.collect()
    assert alive() is None


class CannedClient:
    """Answers every operation at once; with `failing` every request fails (authentication succeeds)."""

    def __init__(self, failing):
        self.failing = failing

    async def authenticate(self, token):
        pass

    async def _answer(self, answer):
        if self.failing:
            raise RuntimeError("service down")
        return answer

    def search_web(self, request):
        return self._answer({"data": [{"url": "u", "content": "c", "metadata": None, "author": "a"}, {"id": "i"}]})

    def search_web_urls(self, request):
        return self._answer({"urls": None})

    def search_web_map(self, request):
        return self._answer({"urls": ["u"]})

    def fetch_web_page(self, request):
        return self._answer({"content": "c"})

    def get_web_page_snippets(self, request):
        return self._answer({"snippets": [{"content": "s", "score": 0.5}]})

    def get_web_page_keypoints(self, request):
        return self._answer({"keypoints": [{"content": "k"}, "not a mapping"]})


def test_operations_leave_no_objects_behind():
    from leak_check import growth

    retrievers = [SorvaqWebRetriever(base_url="https://search.example", token=TOKEN) for _ in range(2)]
    for retriever, failing in zip(retrievers, (False, True)):
        retriever.client = CannedClient(failing)
    logging.getLogger("SorvaqWebRetriever").disabled = True

    async def rounds(count):
        for _ in range(count):
            for retriever in retrievers:
                await retriever.retrieve(["invoices", ""])
                await retriever.search_urls("invoices")
                await retriever.map_website("https://example.com")
                await retriever.fetch_page(INVOICES)
                await retriever.get_page_snippets("fee", INVOICES)
                await retriever.get_page_keypoints("fee", INVOICES)

    try:
        blocks, objects, frames = growth(rounds, 300, 3_000)
    finally:
        logging.getLogger("SorvaqWebRetriever").disabled = False
    # A leak costs at least one block per round (2,700 more rounds); noise stays well below that.
    assert blocks < 1_500 and objects < 100 and frames == 0


ABANDONED_CALLS = {
    "retrieve": lambda retriever: retriever.retrieve("invoices"),
    "search_urls": lambda retriever: retriever.search_urls("invoices"),
    "map_website": lambda retriever: retriever.map_website("https://example.com"),
    "fetch_page": lambda retriever: retriever.fetch_page(INVOICES),
    "get_page_snippets": lambda retriever: retriever.get_page_snippets("fee", INVOICES),
    "get_page_keypoints": lambda retriever: retriever.get_page_keypoints("fee", INVOICES),
}


@pytest.mark.parametrize("waits_on", ["authentication", "answer"])
@pytest.mark.parametrize("operation", list(ABANDONED_CALLS))
def test_abandoned_operations_are_collected_with_their_clients(operation, waits_on):
    from types import SimpleNamespace

    from abandoned import assert_abandoned_calls_are_collected

    async def authenticated(token):
        pass

    def start(pending):
        retriever = SorvaqWebRetriever(base_url="https://search.example", token=TOKEN)
        names = ["search_web", "search_web_urls", "search_web_map", "fetch_web_page", "get_web_page_snippets",
                 "get_web_page_keypoints"]
        retriever.client = SimpleNamespace(authenticate=pending if waits_on == "authentication" else authenticated,
                                           **dict.fromkeys(names, pending))
        return ABANDONED_CALLS[operation](retriever)

    assert_abandoned_calls_are_collected(start)
