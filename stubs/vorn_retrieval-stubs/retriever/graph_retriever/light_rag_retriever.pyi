import logging
from typing import Any

from pydantic import BaseModel
from vorn_core.event import EventEmitter
from vorn_core.schema import Chunk
from vorn_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore

from vorn_retrieval.retriever.graph_retriever.constants import ReturnType
from vorn_retrieval.retriever.graph_retriever.graph_rag_retriever import BaseGraphRAGRetriever

class LightRAGNode(BaseModel):
    id: int
    entity: str | None = ""
    type: str | None = ""
    description: str | None = ""
    created_at: str | None = ""
    file_path: str | None = ""

class LightRAGEdge(BaseModel):
    id: int
    entity_source: str | None = ""
    entity_target: str | None = ""
    description: str | None = ""
    created_at: str | None = ""
    file_path: str | None = ""

class LightRAGRetrievalResult(BaseModel):
    chunks: list[Chunk]
    nodes: list[LightRAGNode]
    edges: list[LightRAGEdge]

class LightRAGRetriever(BaseGraphRAGRetriever):
    data_store: BaseLightRAGDataStore
    _logger: logging.Logger
    def __init__(self, data_store: BaseLightRAGDataStore) -> None: ...
    # LightRAG's own options (return_type, only_need_context) take the place of the base's open keyword options.
    async def retrieve(  # type: ignore[override]
        self,
        query: str,
        retrieval_params: dict[str, Any] | None = None,
        event_emitter: EventEmitter | None = None,
        return_type: ReturnType = ReturnType.CHUNKS,
        only_need_context: bool | None = None,
    ) -> str | list[str] | list[Chunk] | dict[str, Any]: ...
    def _postprocess_result(self, result: str) -> LightRAGRetrievalResult: ...
    def _convert_to_chunks(self, result: str) -> list[Chunk]: ...
    def _convert_to_nodes(self, result: str) -> list[LightRAGNode]: ...
    def _convert_to_edges(self, result: str) -> list[LightRAGEdge]: ...
