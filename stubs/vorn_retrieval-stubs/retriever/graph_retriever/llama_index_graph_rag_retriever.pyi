import logging
from typing import Any

from vorn_core.event import EventEmitter
from vorn_core.schema import Chunk
from vorn_datastore.graph_data_store.llama_index_graph_rag_data_store import LlamaIndexGraphRAGDataStore

from vorn_retrieval.retriever.graph_retriever.constants import ReturnType
from vorn_retrieval.retriever.graph_retriever.graph_rag_retriever import BaseGraphRAGRetriever

logger: logging.Logger

class LlamaIndexGraphRAGRetriever(BaseGraphRAGRetriever):
    _graph_store: Any
    _llm: Any
    _embed_model: Any
    _index: Any
    _property_graph_retriever: Any
    _default_return_type: ReturnType | str
    def __init__(
        self,
        data_store: LlamaIndexGraphRAGDataStore | Any,
        property_graph_retriever: Any = None,
        llama_index_llm: Any = None,
        embed_model: Any = None,
        vector_store: Any = None,
        **kwargs: Any,
    ) -> None: ...
    def _setup_property_graph_retriever(
        self, graph_store: Any, property_graph_retriever: Any = None, **kwargs: Any
    ) -> Any: ...
    async def retrieve(
        self,
        query: str,
        retrieval_params: dict[str, Any] | None = None,
        event_emitter: EventEmitter | None = None,
        **kwargs: Any,
    ) -> list[Chunk] | list[str]: ...
    def _setup_vector_context_retriever(self, **kwargs: Any) -> Any: ...
    def _setup_text_to_cypher_retriever(self, **kwargs: Any) -> Any: ...
    def _setup_llm_synonym_retriever(self, **kwargs: Any) -> Any: ...
    def _check_and_warn_deprecated_param(
        self, param_name: str, param_value: Any, data_store: Any, data_store_attr: str, example_usage: str
    ) -> None: ...
