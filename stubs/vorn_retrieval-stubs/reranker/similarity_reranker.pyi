import asyncio
from collections.abc import Callable

from vorn_core.schema import Chunk
from vorn_inference.component import EMComponent
from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.schema import Vector

from vorn_retrieval.reranker.reranker import BaseReranker

class SimilarityReranker(EMComponent, BaseReranker):
    similarity_func: Callable[[Vector, Vector], float] | None
    _query: str | None
    _query_embedding: Vector | None
    _query_lock: asyncio.Lock
    def __init__(
        self, em_invoker: BaseEMInvoker, similarity_func: Callable[[Vector, Vector], float] | None = None
    ) -> None: ...
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]: ...
