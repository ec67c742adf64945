import logging
from typing import Any

import aiohttp
from vorn_core.schema import Chunk

from vorn_retrieval.reranker.reranker import BaseReranker

class TEIReranker(BaseReranker):
    url: str
    auth_kwargs: dict[str, Any]
    timeout: int
    fallback_to_original: bool
    _logger: logging.Logger
    _session: aiohttp.ClientSession | None
    def __init__(
        self,
        url: str,
        username: str | None = None,
        password: str | None = None,
        api_key: str | None = None,
        timeout: int = 10,
        fallback_to_original: bool = False,
    ) -> None: ...
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]: ...
    async def _get_session(self) -> aiohttp.ClientSession: ...
    async def close(self) -> None: ...
