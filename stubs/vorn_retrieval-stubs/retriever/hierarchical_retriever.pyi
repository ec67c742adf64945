from enum import StrEnum
from typing import Any, Literal, overload

from pydantic import BaseModel, Field, SkipValidation
from vorn_core.schema import Chunk
from vorn_datastore.core.filters.schema import FilterClause, QueryFilter
from vorn_retrieval.constants import PARAM_QUERY_FILTER, PARAM_THRESHOLD, PARAM_TOP_K
from vorn_retrieval.retriever.retriever import BaseRetriever

class ConstraintMode(StrEnum):
    ALL = "all"
    PREVIOUS = "previous"

class LevelConfig(BaseModel):
    name: str
    retriever: SkipValidation[BaseRetriever[list[Chunk]]]
    top_k: int = Field(gt=0)
    filter_key: str
    constrain_by: ConstraintMode | Literal["previous", "all"] | None = None
    score_threshold: float | None = None
    @classmethod
    def validate_constrain_by(cls, value: Any) -> ConstraintMode | None: ...

class HierarchicalRetrieverConfig(BaseModel):
    levels: list[LevelConfig] = Field(..., min_length=1, description="List of level configurations in order")
    output_level: str | None = Field(default=None, description="Name of the level to output results from")
    final_top_k: int | None = Field(default=None, gt=0, description="Maximum number of final results to return")
    def validate_config(self) -> HierarchicalRetrieverConfig: ...

class HierarchicalRetriever(BaseRetriever[list[Chunk]]):
    config: HierarchicalRetrieverConfig
    def __init__(self, config: HierarchicalRetrieverConfig) -> None: ...
    # The query is required here (RetrievalValueError without one), where the base's retrieve lets it default to None.
    @overload  # type: ignore[override]
    async def retrieve(
        self, query: str, query_filter: FilterClause | QueryFilter | None = None, **kwargs: Any
    ) -> list[Chunk]: ...
    @overload
    async def retrieve(
        self, query: list[str], query_filter: FilterClause | QueryFilter | None = None, **kwargs: Any
    ) -> list[list[Chunk]]: ...
    async def _retrieve_single(self, query: str | None = None, **kwargs: Any) -> list[Chunk]: ...
    def _determine_constraint_ids(
        self, level: LevelConfig, level_idx: int, results_by_level: dict[str, list[Chunk]]
    ) -> list[str] | None: ...
    def _build_level_filter(
        self,
        base_filter: FilterClause | QueryFilter | None,
        level: LevelConfig,
        constraint_ids: list[str] | None,
    ) -> FilterClause | QueryFilter | None: ...
    async def _retrieve_level(
        self,
        level: LevelConfig,
        query: str,
        level_filter: FilterClause | QueryFilter | None,
        constraint_ids: list[str] | None,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    def _stable_sort_and_limit(self, chunks: list[Chunk], limit: int) -> list[Chunk]: ...
