from typing import Any

from vorn_core.schema import Chunk

from vorn_retrieval.reranker.reranker import BaseReranker

class FlagEmbeddingReranker(BaseReranker):
    reranker: Any
    def __init__(self, model_path: str, use_fp16: bool = True) -> None: ...
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]: ...
