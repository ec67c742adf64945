from typing import Any, Final

from vorn_datastore.constants import DEFAULT_TOP_K
from vorn_datastore.core.filters.schema import FilterClause, QueryFilter
from vorn_retrieval.constants import PARAM_QUERY_FILTER, PARAM_THRESHOLD, PARAM_TOP_K
from vorn_retrieval.retriever.retriever import BaseRetriever
from vorn_retrieval.utils.fusion import FusionCallable
from vorn_retrieval.utils.rank_fusion import FuseableT

MIN_RETRIEVERS: Final = 2

class EnsembleRetriever(BaseRetriever[list[FuseableT]]):
    retrievers: list[BaseRetriever[list[FuseableT]]]
    weights: list[float]
    fusion_fn: FusionCallable[FuseableT]
    rank_constant: int
    min_candidate: int
    def __init__(
        self,
        retrievers: list[BaseRetriever[list[FuseableT]]],
        weights: list[float] | None = None,
        fusion_fn: str | FusionCallable[FuseableT] = "rrf",
        rank_constant: int = 60,
        min_candidate: int | None = None,
    ) -> None: ...
    def _validate_and_normalize_weights(self, weights: list[float] | None, num_retrievers: int) -> list[float]: ...
    # Pass-through fusion returns the members' lists as they are, so a result may be nested.
    async def _retrieve_single(  # type: ignore[override]
        self, query: str | None = None, **kwargs: Any
    ) -> list[FuseableT] | list[list[FuseableT]]: ...
    async def rank_fusion(
        self,
        query: str,
        top_k: int = DEFAULT_TOP_K,
        query_filter: FilterClause | QueryFilter | None = None,
        **kwargs: Any,
    ) -> list[FuseableT] | list[list[FuseableT]]: ...
    def _validate_retriever_outputs(self, retriever_results: list[list[FuseableT]]) -> None: ...
