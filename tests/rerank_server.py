"""A local rerank service on 127.0.0.1 speaking the Jina (POST /v1/rerank) and Text Embeddings Inference
(POST /rerank) protocols, for tests and benchmarks.

Without a scripted fault it ranks the documents by how many of the query's words they share (ties in input
order) and answers as the real services do. Every request is recorded with its headers and raw body. Faults
are queued with `fail(...)`; each request takes the next one.
"""

import asyncio
import json
import re
import socket
from collections import deque
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

from aiohttp import web

JINA_PATH = "/v1/rerank"
# Keys the tests give the rerankers: long enough that finding one in a text is no accident.
JINA_KEY = "jina-secret-0123456789"
TEI_KEY = "tei-secret-0123456789"
TEI_PATH = "/rerank"

Fault = Callable[[web.Request], Awaitable[web.StreamResponse | None]]


@dataclass
class Recorded:
    path: str
    headers: dict[str, str]
    body: bytes

    @property
    def json(self) -> Any:
        return json.loads(self.body)


def _words(text: str) -> set[str]:
    return set(re.findall(r"\w+", text.lower()))


def rank(query: str, documents: list[str]) -> list[tuple[int, float]]:
    """(index, score) pairs, best first; equal scores keep input order."""
    wanted = _words(query)
    scored = [(i, len(wanted & _words(doc)) / (len(wanted) or 1)) for i, doc in enumerate(documents)]
    return sorted(scored, key=lambda pair: pair[1], reverse=True)


# --- faults ------------------------------------------------------------------------------------------


def status(code: int, body: str = '{"detail": "failed"}', content_type: str = "application/json") -> Fault:
    async def answer(request):
        return web.Response(status=code, text=body, content_type=content_type)

    return answer


def body(text: str, content_type: str = "application/json") -> Fault:
    """A 200 answer with this body."""
    return status(200, text, content_type)


def redirect(code: int = 307) -> Fault:
    """A redirect to the very URL asked for: the client asks again and takes the next fault (or the normal
    answer). Enough of them in a row make the client give up."""

    async def answer(request):
        return web.Response(status=code, headers={"Location": str(request.rel_url)})

    return answer


def echo_credentials(code: int = 401, content_type: str = "application/json") -> Fault:
    """An answer whose body repeats the request's Authorization header, as some services' error pages do; with
    a JSON content type it is not JSON."""

    async def answer(request):
        text = f"invalid credentials: {request.headers.get('Authorization')}"
        return web.Response(status=code, text=text, content_type=content_type)

    return answer


def delay(seconds: float) -> Fault:
    """No answer until `seconds` have passed (then the normal answer)."""

    async def answer(request):
        await asyncio.sleep(seconds)
        return None

    return answer


def drop() -> Fault:
    """The connection is closed without an answer."""

    async def answer(request):
        request.transport.close()
        await asyncio.sleep(0.05)
        return web.Response(status=500)

    return answer


def slow_body(seconds: float) -> Fault:
    """Status and headers at once, then half the body, then the rest after `seconds`."""

    async def answer(request):
        payload = b'{"results": [{"index": 0}], "pad": "' + b"x" * 64 + b'"}'
        response = web.StreamResponse(status=200, headers={"Content-Type": "application/json"})
        response.content_length = len(payload)
        await response.prepare(request)
        await response.write(payload[: len(payload) // 2])
        await asyncio.sleep(seconds)
        await response.write(payload[len(payload) // 2 :])
        return response

    return answer


class RerankServer:
    def __init__(self, *, jina_key: str | None = None, tei_authorization: str | None = None) -> None:
        self.jina_key = jina_key
        self.tei_authorization = tei_authorization
        self.requests: list[Recorded] = []
        self.faults: deque[Fault] = deque()
        self._runner: web.AppRunner | None = None
        self.base_url = ""

    @property
    def jina_url(self) -> str:
        return self.base_url + JINA_PATH

    @property
    def tei_url(self) -> str:
        return self.base_url + TEI_PATH

    def fail(self, *faults: Fault) -> None:
        self.faults.extend(faults)

    async def __aenter__(self) -> "RerankServer":
        app = web.Application()
        app.router.add_post(JINA_PATH, self._jina)
        app.router.add_post(TEI_PATH, self._tei)
        self._runner = web.AppRunner(app, access_log=None, handler_cancellation=True)
        await self._runner.setup()
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        await web.SockSite(self._runner, sock).start()
        self.base_url = f"http://127.0.0.1:{sock.getsockname()[1]}"
        return self

    async def __aexit__(self, *exc_info) -> None:
        await self._runner.cleanup()

    async def _take(self, request: web.Request) -> web.StreamResponse | None:
        self.requests.append(Recorded(request.path, dict(request.headers), await request.read()))
        if self.faults:
            return await self.faults.popleft()(request)
        return None

    async def _jina(self, request: web.Request) -> web.StreamResponse:
        answer = await self._take(request)
        if answer is not None:
            return answer
        if self.jina_key is not None and request.headers.get("Authorization") != f"Bearer {self.jina_key}":
            return web.json_response({"detail": "Invalid API key"}, status=401)
        payload = await request.json()
        ranked = rank(payload["query"], payload["documents"])[: payload.get("top_n")]
        results = [{"index": i, "relevance_score": score} for i, score in ranked]
        return web.json_response({"model": payload["model"], "usage": {"total_tokens": 1}, "results": results})

    async def _tei(self, request: web.Request) -> web.StreamResponse:
        answer = await self._take(request)
        if answer is not None:
            return answer
        if self.tei_authorization is not None and request.headers.get("Authorization") != self.tei_authorization:
            return web.json_response({"error": "unauthorized"}, status=401)
        payload = await request.json()
        return web.json_response([{"index": i, "score": score} for i, score in rank(payload["query"], payload["texts"])])
