"""A local web search service over an in-memory list of pages, for tests and offline runs.

Serves the client's routes on 127.0.0.1 (a free port) and records each request's method, path and
JSON body; it never records or logs headers. A test may script the answer of a route (any JSON value,
a raw body, an error status, a delay or a dropped connection) with `script`.
"""

import hmac
import html
import importlib
import json
import math
import re
import socket
from collections import Counter
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any
from urllib.parse import urlsplit

from sorvaq_sdk.web.client import (
    AUTH_PATH,
    KEYPOINTS_PATH,
    MAP_PATH,
    PAGE_PATH,
    SEARCH_PATH,
    SEARCH_URLS_PATH,
    SNIPPETS_PATH,
)

LOCAL_HOST = "127.0.0.1"
BM25_K1 = 1.2
BM25_B = 0.75

_TOKEN = re.compile(r"\w+")
_SENTENCE_END = re.compile(r"(?<=[.!?])\s+")
_OPTIONAL_PAGE_FIELDS = ("published_date", "author")


@dataclass(frozen=True)
class ScriptedAnswer:
    """What a scripted route answers instead of its own result.

    `body` is sent as JSON unless `text` gives the raw body; `delay` seconds pass first; `drop` closes
    the connection without any answer.
    """

    body: Any = None
    status: int = 200
    text: str | None = None
    delay: float = 0.0
    drop: bool = False


@dataclass(frozen=True)
class RecordedRequest:
    method: str
    path: str
    body: Any


class _BadRequest(Exception):
    def __init__(self, status: int, reason: str) -> None:
        super().__init__(reason)
        self.status = status
        self.reason = reason


def _tokens(text: str) -> list[str]:
    return _TOKEN.findall(text.lower())


def bm25_scores(query: str, documents: Sequence[str]) -> list[float]:
    """BM25 score of every document for the query's words."""
    docs = [Counter(_tokens(document)) for document in documents]
    if not docs:
        return []
    lengths = [sum(doc.values()) for doc in docs]
    average = (sum(lengths) / len(docs)) or 1.0
    scores = [0.0] * len(docs)
    for term in set(_tokens(query)):
        frequency = sum(1 for doc in docs if term in doc)
        if not frequency:
            continue
        idf = math.log(1 + (len(docs) - frequency + 0.5) / (frequency + 0.5))
        for i, doc in enumerate(docs):
            count = doc.get(term, 0)
            if count:
                scores[i] += idf * count * (BM25_K1 + 1) / (count + BM25_K1 * (1 - BM25_B + BM25_B * lengths[i] / average))
    return scores


def _ranked(query: str, texts: Sequence[str], size: int) -> list[tuple[int, float]]:
    """Positions and scores of the texts that match the query, best first (ties in input order)."""
    scored = [(i, score) for i, score in enumerate(bm25_scores(query, texts)) if score > 0]
    scored.sort(key=lambda pair: -pair[1])
    return scored[: max(size, 0)]


def _size(body: Mapping[str, Any], default: int) -> int:
    size = body.get("size", default)
    if isinstance(size, bool) or not isinstance(size, int):
        raise _BadRequest(400, "size must be an integer")
    return size


def _text(body: Mapping[str, Any], key: str) -> str:
    value = body.get(key)
    if not isinstance(value, str):
        raise _BadRequest(400, f"{key} must be a text")
    return value


def _host(url: str) -> str:
    return (urlsplit(url if "//" in url else f"//{url}").hostname or "").lower()


def _on_site(url: str, site: str, *, subdomains: bool = True) -> bool:
    page_host, site_host = _host(url), _host(site)
    return page_host == site_host or (subdomains and page_host.endswith(f".{site_host}"))


class LocalWebSearchServer:
    """``async with LocalWebSearchServer(pages) as server:`` then point a client at ``server.base_url``.

    Each page is a mapping with "url", "title", "content" and optionally "published_date", "author".
    Requests without ``Authorization: Bearer <token>`` are answered 401.
    """

    def __init__(self, corpus: Iterable[Mapping[str, Any]], token: str = "test-token") -> None:
        self.pages = [dict(page) for page in corpus]
        self.requests: list[RecordedRequest] = []
        self.base_url = ""
        self._token = token
        self._runner: Any = None
        self._scripts: dict[str, list[list[Any]]] = {}

    def __repr__(self) -> str:
        return f"LocalWebSearchServer(base_url={self.base_url!r}, pages={len(self.pages)})"

    async def __aenter__(self) -> "LocalWebSearchServer":
        web = importlib.import_module("aiohttp.web")
        app = web.Application()
        app.router.add_get(AUTH_PATH, self._verify)
        for path, answer in (
            (SEARCH_PATH, self._search),
            (SEARCH_URLS_PATH, self._search_urls),
            (MAP_PATH, self._map),
            (PAGE_PATH, self._page),
            (SNIPPETS_PATH, self._snippets),
            (KEYPOINTS_PATH, self._keypoints),
        ):
            app.router.add_post(path, self._operation(answer))
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((LOCAL_HOST, 0))
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        await web.SockSite(self._runner, sock).start()
        self.base_url = f"http://{LOCAL_HOST}:{sock.getsockname()[1]}"
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None

    def script(self, path: str, answer: ScriptedAnswer, times: int | None = None) -> None:
        """Answer requests to `path` with `answer`: the next `times` of them, or all of them.

        Scripts of one path are used in the order given; a route with no script left answers as usual.
        Authentication of operation routes is still checked first; the authentication route itself can
        be scripted too.
        """
        self._scripts.setdefault(path, []).append([answer, times])

    def _scripted(self, path: str) -> ScriptedAnswer | None:
        queue = self._scripts.get(path)
        while queue:
            entry = queue[0]
            if entry[1] is None:
                return entry[0]
            if entry[1] > 0:
                entry[1] -= 1
                return entry[0]
            queue.pop(0)
        return None

    async def _answer_scripted(self, request: Any, answer: ScriptedAnswer) -> Any:
        web = importlib.import_module("aiohttp.web")
        asyncio = importlib.import_module("asyncio")
        if answer.delay:
            await asyncio.sleep(answer.delay)
        if answer.drop:
            request.transport.close()
            return web.Response()
        if answer.text is not None:
            return web.Response(status=answer.status, text=answer.text, content_type="application/json")
        return web.json_response(answer.body, status=answer.status)

    # --- plumbing ----------------------------------------------------------------------------------

    def _authorized(self, request: Any) -> bool:
        given = request.headers.get("Authorization", "")
        return hmac.compare_digest(given.encode(), f"Bearer {self._token}".encode())

    async def _verify(self, request: Any) -> Any:
        web = importlib.import_module("aiohttp.web")
        self.requests.append(RecordedRequest(request.method, request.path, None))
        scripted = self._scripted(request.path)
        if scripted is not None:
            return await self._answer_scripted(request, scripted)
        if not self._authorized(request):
            return web.json_response({"error": "invalid token"}, status=401)
        return web.json_response({"valid": True})

    def _operation(self, answer: Any) -> Any:
        web = importlib.import_module("aiohttp.web")

        async def handle(request: Any) -> Any:
            raw = await request.text()
            try:
                body = json.loads(raw)
            except ValueError:
                body = raw
            self.requests.append(RecordedRequest(request.method, request.path, body))
            if not self._authorized(request):
                return web.json_response({"error": "invalid token"}, status=401)
            scripted = self._scripted(request.path)
            if scripted is not None:
                return await self._answer_scripted(request, scripted)
            try:
                if not isinstance(body, dict):
                    raise _BadRequest(400, "the body must be a JSON object")
                return web.json_response(answer(body))
            except _BadRequest as err:
                return web.json_response({"error": err.reason}, status=err.status)

        return handle

    def _page_for(self, source: Any) -> dict[str, Any]:
        for page in self.pages:
            if page.get("url") == source:
                return page
        raise _BadRequest(404, "page not found")

    # --- operations --------------------------------------------------------------------------------

    def _matching_pages(self, body: dict[str, Any]) -> list[tuple[dict[str, Any], float]]:
        query = _text(body, "query")
        site = body.get("site")
        sites = [site] if isinstance(site, str) else list(site or [])
        pages = [page for page in self.pages if not sites or any(_on_site(page.get("url", ""), s) for s in sites)]
        texts = [f"{page.get('title', '')} {page.get('content', '')}" for page in pages]
        return [(pages[i], score) for i, score in _ranked(query, texts, _size(body, 5))]

    def _search(self, body: dict[str, Any]) -> dict[str, Any]:
        data = []
        for page, score in self._matching_pages(body):
            item = {
                "url": page.get("url", ""),
                "title": page.get("title", ""),
                "content": page.get("content", ""),
                "score": score,
                "metadata": {"source": page.get("url", ""), "title": page.get("title", ""), "source_type": "web"},
            }
            item.update({key: page[key] for key in _OPTIONAL_PAGE_FIELDS if key in page})
            data.append(item)
        return {"data": data}

    def _search_urls(self, body: dict[str, Any]) -> dict[str, Any]:
        return {"urls": [page.get("url", "") for page, _ in self._matching_pages(body)]}

    def _map(self, body: dict[str, Any]) -> dict[str, Any]:
        base_url = _text(body, "base_url")
        subdomains = bool(body.get("include_subdomains", False))
        pages = [page for page in self.pages if _on_site(page.get("url", ""), base_url, subdomains=subdomains)]
        size = _size(body, 20)
        if body.get("query") is not None:
            query = _text(body, "query")
            texts = [f"{page.get('title', '')} {page.get('content', '')}" for page in pages]
            pages = [pages[i] for i, _ in _ranked(query, texts, size)]
        return {"urls": [page.get("url", "") for page in pages[: max(size, 0)]]}

    def _page(self, body: dict[str, Any]) -> dict[str, Any]:
        page = self._page_for(body.get("source"))
        answer = {key: page.get(key, "") for key in ("url", "title", "content")}
        answer.update({key: page[key] for key in _OPTIONAL_PAGE_FIELDS if key in page})
        if body.get("return_html"):
            answer["html"] = (
                f"<html><head><title>{html.escape(answer['title'])}</title></head>"
                f"<body><p>{html.escape(answer['content'])}</p></body></html>"
            )
        return answer

    def _passages(self, body: dict[str, Any], passages: list[str], default_size: int) -> list[dict[str, Any]]:
        ranked = _ranked(_text(body, "query"), passages, _size(body, default_size))
        return [{"content": passages[i], "score": score} for i, score in ranked]

    def _snippets(self, body: dict[str, Any]) -> dict[str, Any]:
        content = str(self._page_for(body.get("source")).get("content", ""))
        if body.get("snippet_style") == "sentence":
            passages = _SENTENCE_END.split(content)
        else:
            passages = [part.strip() for part in content.split("\n\n")]
        return {"snippets": self._passages(body, [p for p in passages if p], 3)}

    def _keypoints(self, body: dict[str, Any]) -> dict[str, Any]:
        content = str(self._page_for(body.get("source")).get("content", ""))
        sentences = [s for s in _SENTENCE_END.split(content) if s.strip()]
        return {"keypoints": self._passages(body, sentences, 3)}
