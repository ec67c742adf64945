from typing import Any, Final

from vorn_core.schema import Chunk
from vorn_datastore.core.filters.schema import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore
from vorn_retrieval.retriever.vector_retriever_v2 import VectorRetriever

DEFAULT_PARENT_METADATA_FIELD: Final = "parent_chunk"
DEFAULT_BLANK_ID_STR_SET: set[str]
DEFAULT_FILTER_KEY_ID: Final = "_id"

class ParentDocumentRetriever(VectorRetriever):
    parent_data_store: BaseDataStore
    parent_metadata_field: str
    blank_id_str_set: set[str]
    filter_key_id: str
    parent_top_k: int | None
    def __init__(
        self,
        child_data_store: BaseDataStore,
        parent_data_store: BaseDataStore,
        parent_metadata_field: str = ...,
        blank_id_str_set: set[str] | None = None,
        filter_key_id: str = ...,
        parent_top_k: int | None = None,
    ) -> None: ...
    async def _retrieve_single(
        self,
        query: str | None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    def _extract_parent_ids(self, child_chunks: list[Chunk]) -> tuple[list[str | None], set[str]]: ...
    async def _retrieve_parent_chunks_map(self, parent_ids: set[str]) -> dict[str, Chunk]: ...
    def _build_result_chunks(
        self,
        child_chunks: list[Chunk],
        parent_ids_in_order: list[str | None],
        parent_chunk_map: dict[str, Chunk],
    ) -> list[Chunk]: ...
    def _is_valid_parent_id(self, parent_id: Any) -> bool: ...
