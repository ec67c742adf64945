from typing import Any

from vorn_core.event import EventEmitter
from vorn_core.schema import Chunk
from vorn_datastore.graph_data_store.graphiti_graph_rag_data_store import GraphitiGraphRAGDataStore

from vorn_retrieval.retriever.graph_retriever.constants import ReturnType
from vorn_retrieval.retriever.graph_retriever.graph_rag_retriever import BaseGraphRAGRetriever

class GraphitiGraphRAGRetriever(BaseGraphRAGRetriever):
    _data_store: GraphitiGraphRAGDataStore
    _include_episodes: bool
    _default_return_type: ReturnType | str
    def __init__(
        self,
        data_store: GraphitiGraphRAGDataStore,
        include_episodes: bool = False,
        default_return_type: ReturnType = ReturnType.CHUNKS,
        **kwargs: Any,
    ) -> None: ...
    async def retrieve(
        self,
        query: str,
        retrieval_params: dict[str, Any] | None = None,
        event_emitter: EventEmitter | None = None,
        **kwargs: Any,
    ) -> list[Chunk] | list[str] | str: ...
    async def _search_episodes(self, query: str, num_episodes: int | None) -> list[Any]: ...
    def _convert_to_chunks(self, facts: list[Any], episodes: list[Any]) -> list[Chunk]: ...
    def _build_fact_metadata(self, fact: Any) -> dict[str, Any]: ...
    def _build_episode_metadata(self, episode: Any) -> dict[str, Any]: ...
    def _convert_to_strings(self, facts: list[Any], episodes: list[Any]) -> list[str]: ...
    def _convert_to_string(self, facts: list[Any], episodes: list[Any]) -> str: ...
