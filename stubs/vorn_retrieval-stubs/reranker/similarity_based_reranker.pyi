from collections.abc import Callable
from typing import Any, Self

from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.schema import ModelId, Vector

from vorn_retrieval.reranker.similarity_reranker import SimilarityReranker

def cosine_distance(u: Vector, v: Vector, w: Vector | None = None) -> float: ...

def _cosine_similarity(query_vector: Vector, vector: Vector) -> float: ...

class SimilarityBasedReranker(SimilarityReranker):
    def __init__(
        self, embeddings: BaseEMInvoker, similarity_func: Callable[[Vector, Vector], float] = ...
    ) -> None: ...
    @classmethod
    def from_config(
        cls,
        model_id: str | ModelId,
        credentials: str | dict[str, Any] | None = None,
        config: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> Self: ...
