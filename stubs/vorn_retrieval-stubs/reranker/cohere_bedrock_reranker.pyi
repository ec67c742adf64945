import logging
from typing import Any

from vorn_core.schema import Chunk

from vorn_retrieval.reranker.reranker import BaseReranker

class CohereBedrockReranker(BaseReranker):
    model_name: str
    fallback_to_original: bool
    _logger: logging.Logger
    access_key_id: str | None
    secret_access_key: str | None
    region_name: str
    client: Any
    def __init__(
        self,
        model_name: str,
        access_key_id: str | None = None,
        secret_access_key: str | None = None,
        region_name: str = "us-east-1",
        fallback_to_original: bool = True,
        **kwargs: Any,
    ) -> None: ...
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]: ...
