from typing import Any, Final, overload

from vorn_core.schema import Chunk
from vorn_datastore.core.filters.schema import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore
from vorn_inference.schema.type_alias import EMContent
from vorn_retrieval.retriever.vector_retriever_v2 import VectorRetriever

NOT_MULTIMODAL_ERROR: Final = "The data store is not multimodal. Use a multimodal data store and retry."

class MultimodalVectorRetriever(VectorRetriever):
    def __init__(self, data_store: BaseDataStore) -> None: ...
    @staticmethod
    def _validate_store(data_store: BaseDataStore) -> None: ...
    # The query is required, as in the vector retriever, where the base's retrieve lets it default to None.
    @overload  # type: ignore[override]
    async def retrieve(
        self,
        query: EMContent,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    @overload
    async def retrieve(
        self,
        query: list[str] | list[EMContent],
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        **kwargs: Any,
    ) -> list[list[Chunk]]: ...
    # The content query is required, where the vector retriever's step lets it default to None.
    async def _retrieve_single(  # type: ignore[override]
        self,
        query: EMContent,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    async def _retrieve_batch(self, queries: list[str] | list[EMContent], **kwargs: Any) -> list[list[Chunk]]: ...
