from collections.abc import Mapping
from typing import Any, TypeVar, overload

from vorn_core.schema import Chunk
from vorn_datastore.core.filters.schema import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore
from vorn_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever
from vorn_retrieval.retriever.pii_aware_utils import DEFAULT_WEIGHTS, METADATA_ENTITIES_FIELD
from vorn_retrieval.retriever.pii_resolver.base import BasePIIResolver

PII_DEFAULT_TOP_K: int
T = TypeVar("T")

class PIIAwareRetriever(DatastoreChunkRetriever):
    pii_resolver: BasePIIResolver
    weights: list[float]
    rank_constant: int
    min_candidate: int
    metadata_entities_field: str
    def __init__(
        self,
        data_store: BaseDataStore,
        pii_resolver: BasePIIResolver,
        weights: list[float] | None = None,
        rank_constant: int = 60,
        min_candidate: int = 1,
        metadata_entities_field: str = ...,
    ) -> None: ...
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        pii_map: Mapping[str, str] | None = None,
        is_masked: bool = False,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        pii_map: Mapping[str, str] | None = None,
        is_masked: bool = False,
        **kwargs: Any,
    ) -> list[list[Chunk]]: ...
    @overload
    async def retrieve(
        self,
        query: None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        pii_map: Mapping[str, str] | None = None,
        is_masked: bool = False,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    async def _retrieve_single(
        self,
        query: str | None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        pii_map: Mapping[str, str] | None = None,
        is_masked: bool = False,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    async def _semantic_only_search(
        self,
        anonymized_query: str,
        query_filter: FilterClause | QueryFilter | None,
        top_k: int | None,
        threshold: float | None,
        is_masked: bool,
        pii_entities: list[str],
        **kwargs: Any,
    ) -> list[Chunk]: ...
    async def _hybrid_search(
        self,
        anonymized_query: str,
        query_filter: FilterClause | QueryFilter | None,
        merged_filter: FilterClause | QueryFilter,
        top_k: int | None,
        per_search_k: int,
        threshold: float | None,
        is_masked: bool,
        pii_entities: list[str],
        **kwargs: Any,
    ) -> list[Chunk]: ...
    def _merge_entity_filter(
        self, query_filter: FilterClause | QueryFilter | None, entity_filter: FilterClause
    ) -> FilterClause | QueryFilter: ...
    def _create_entity_filter(self, pii_entities: list[str]) -> FilterClause: ...
    async def _deanonymize_chunks(self, chunks: list[Chunk]) -> list[Chunk]: ...
    async def _resolve_pii(self, query: str, pii_map: Mapping[str, str], is_masked: bool) -> tuple[str, list[str]]: ...
    def weighted_reciprocal_rank(self, doc_lists: list[list[Chunk]]) -> list[Chunk]: ...
