import logging
from typing import Any

import aiohttp
from vorn_core.schema import Chunk
from vorn_core.utils import RetryConfig

from vorn_retrieval.reranker._legacy_jina_errors import JinaAPIError, JinaClientError, JinaServerError
from vorn_retrieval.reranker.reranker import BaseReranker

__all__ = ["JinaAPIError", "JinaClientError", "JinaReranker", "JinaServerError"]

JINA_RERANK_API_URL: str
JINA_RETRY_CONFIG: RetryConfig

class JinaReranker(BaseReranker):
    model: str
    top_n: int | None
    timeout: int
    fallback_to_original: bool
    _logger: logging.Logger
    _session: aiohttp.ClientSession | None
    _api_key: str
    def __init__(
        self,
        model: str = "jina-reranker-v3",
        api_key: str | None = None,
        top_n: int | None = None,
        timeout: int = 30,
        fallback_to_original: bool = False,
    ) -> None: ...
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]: ...
    async def close(self) -> None: ...
    async def _get_session(self) -> aiohttp.ClientSession: ...
    def _validate_and_store_api_key(self, api_key: str | None) -> None: ...
    def _build_request_payload(self, chunks: list[Chunk], query: str) -> dict[str, Any]: ...
    def _build_request_headers(self) -> dict[str, str]: ...
    async def _call_jina_api_once(self, payload: dict[str, Any], headers: dict[str, str]) -> dict[str, Any]: ...
    async def _call_jina_api(self, payload: dict[str, Any], headers: dict[str, str]) -> dict[str, Any]: ...
    def _reorder_chunks(self, chunks: list[Chunk], response_json: dict[str, Any]) -> list[Chunk]: ...
