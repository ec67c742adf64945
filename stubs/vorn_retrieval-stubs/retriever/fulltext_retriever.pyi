from typing import Any, overload

from vorn_core.schema import Chunk
from vorn_datastore.core.filters.schema import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore
from vorn_retrieval.constants import PARAM_FILTERS, PARAM_OPTIONS, PARAM_QUERY
from vorn_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever

class FulltextRetriever(DatastoreChunkRetriever):
    def __init__(self, data_store: BaseDataStore) -> None: ...
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        **kwargs: Any,
    ) -> list[list[Chunk]]: ...
    @overload
    async def retrieve(
        self,
        query: None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    async def _retrieve_single(
        self,
        query: str | None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...
