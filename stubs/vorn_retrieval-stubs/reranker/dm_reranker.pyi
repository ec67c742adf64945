from collections.abc import Mapping
from typing import Any, ClassVar, Self

from vorn_core.schema import Chunk, ContextConfig
from vorn_inference.component import DMComponent
from vorn_inference.dm_invoker.dm_invoker import BaseDMInvoker
from vorn_inference.schema import DMAnswer, DMQuestion, ModelId

from vorn_retrieval.reranker.reranker import BaseReranker

CHUNK_CONTENT_CONTEXT_CONFIG: ContextConfig
RELEVANCE_INSTRUCTIONS: str
RELEVANCE_CRITERIA: list[str]
STATE_DESCRIPTION: str
MIN_CRITERIA: int
QUESTION_PREFIX: str
_DEFAULT_RELEVANCE_QUESTION: DMQuestion

class Key:
    DESCRIPTION: ClassVar[str]
    QUERY: ClassVar[str]

class DMReranker(BaseReranker, DMComponent):
    _require_query: ClassVar[bool]
    top_n: int
    relevance_question: DMQuestion
    hyperparameters: dict[str, Any] | None
    def __init__(
        self,
        dm_invoker: BaseDMInvoker,
        top_n: int = 10,
        relevance_question: DMQuestion | None = None,
        hyperparameters: dict[str, Any] | None = None,
    ) -> None: ...
    # The reranker's own keyword-only options take the place of the base's open keyword options.
    @classmethod
    def from_config(  # type: ignore[override]
        cls,
        model_id: str | ModelId,
        credentials: str | dict[str, Any] | None = None,
        config: dict[str, Any] | None = None,
        *,
        top_n: int = 10,
        relevance_question: DMQuestion | None = None,
        hyperparameters: dict[str, Any] | None = None,
    ) -> Self: ...
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]: ...
    def _build_questions(self, chunks: list[Chunk]) -> dict[str, DMQuestion]: ...
    def _rank_chunks(self, chunks: list[Chunk], answers: Mapping[str, DMAnswer | None]) -> list[Chunk]: ...
