"""HTTP client of the web search service: JSON over HTTP, bearer-token authentication."""

import importlib
import json
from typing import Any

from pydantic import BaseModel

from sorvaq_sdk.exceptions import SorvaqAPIError, SorvaqAuthError, SorvaqConnectionError
from sorvaq_sdk.web.models import (
    GetWebPageKeypointsRequest,
    GetWebPageRequest,
    GetWebPageSnippetsRequest,
    GetWebSearchMapRequest,
    GetWebSearchResultsRequest,
    GetWebSearchUrlsRequest,
)

AUTH_PATH = "/v1/auth/verify"
SEARCH_PATH = "/v1/web/search"
SEARCH_URLS_PATH = "/v1/web/search/urls"
MAP_PATH = "/v1/web/map"
PAGE_PATH = "/v1/web/page"
SNIPPETS_PATH = "/v1/web/page/snippets"
KEYPOINTS_PATH = "/v1/web/page/keypoints"

_AUTH_FAILURE_STATUSES = frozenset({401, 403})


class WebSearchClient:
    """Construction does no I/O; aiohttp is imported by the first request.

    Without a ``session`` each request uses a short-lived session of its own, so a client needs no
    closing and is not tied to one event loop.
    """

    def __init__(self, base_url: str, *, timeout: float = 30.0, session: Any = None) -> None:
        self.base_url = base_url
        self.timeout = timeout
        self._session = session
        self.__token: str | None = None
        self.auth_calls = 0

    def __repr__(self) -> str:
        return f"WebSearchClient(base_url={self.base_url!r})"

    async def authenticate(self, token: str) -> None:
        """Verify ``token`` with the service and use it for every later request."""
        self.auth_calls += 1
        await self._request("GET", AUTH_PATH, token=token)
        self.__token = token

    async def search_web(self, req: GetWebSearchResultsRequest) -> dict[str, Any]:
        return await self._post(SEARCH_PATH, req)

    async def search_web_urls(self, req: GetWebSearchUrlsRequest) -> dict[str, Any]:
        return await self._post(SEARCH_URLS_PATH, req)

    async def search_web_map(self, req: GetWebSearchMapRequest) -> dict[str, Any]:
        return await self._post(MAP_PATH, req)

    async def fetch_web_page(self, req: GetWebPageRequest) -> dict[str, Any]:
        return await self._post(PAGE_PATH, req)

    async def get_web_page_snippets(self, req: GetWebPageSnippetsRequest) -> dict[str, Any]:
        return await self._post(SNIPPETS_PATH, req)

    async def get_web_page_keypoints(self, req: GetWebPageKeypointsRequest) -> dict[str, Any]:
        return await self._post(KEYPOINTS_PATH, req)

    async def close(self) -> None:
        """Nothing to release: own sessions live for one request, and a session passed in stays its owner's."""

    async def _post(self, path: str, req: BaseModel) -> dict[str, Any]:
        return await self._request("POST", path, token=self.__token, body=req.model_dump(mode="json"))

    async def _request(self, method: str, path: str, *, token: str | None, body: Any = None) -> dict[str, Any]:
        aiohttp = importlib.import_module("aiohttp")
        headers = {"Authorization": f"Bearer {token}"} if token is not None else {}
        url = self.base_url.rstrip("/") + path
        failure: str | None = None
        try:
            if self._session is not None:
                status, text = await self._send(self._session, method, url, headers, body)
            else:
                async with aiohttp.ClientSession() as session:
                    status, text = await self._send(session, method, url, headers, body)
        except (aiohttp.ClientError, TimeoutError) as err:
            # Only the class name: aiohttp's errors may hold the request, and with it the token.
            failure = type(err).__name__
        if failure is not None:
            # Raised outside the handler so the transport error is not even kept as __context__.
            raise SorvaqConnectionError(f"Request to {path} failed: {failure}.")
        return _decode(status, text)

    async def _send(self, session: Any, method: str, url: str, headers: dict[str, str], body: Any) -> tuple[int, str]:
        aiohttp = importlib.import_module("aiohttp")
        async with session.request(
            method, url, json=body, headers=headers, timeout=aiohttp.ClientTimeout(total=self.timeout)
        ) as response:
            return response.status, await response.text()


def _decode(status: int, text: str) -> dict[str, Any]:
    if status in _AUTH_FAILURE_STATUSES:
        raise SorvaqAuthError(status, text)
    if not 200 <= status < 300:
        raise SorvaqAPIError(status, text)
    try:
        answer = json.loads(text)
    except ValueError:
        answer = None
    if not isinstance(answer, dict):
        raise SorvaqAPIError(status, text)
    return answer
