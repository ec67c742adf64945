from collections.abc import Callable, Sequence
from typing import Any, Final, Literal, Protocol, TypeAlias, TypeVar, overload

from vorn_datastore.constants import DEFAULT_TOP_K
from vorn_datastore.core.filters.schema import FilterClause, QueryFilter
from vorn_retrieval.constants import PARAM_QUERY_FILTER, PARAM_THRESHOLD, PARAM_TOP_K
from vorn_retrieval.retriever.retriever import BaseRetriever
from vorn_retrieval.utils.fusion import FusionCallable
from vorn_retrieval.utils.rank_fusion import Fuseable, FuseableT

MIN_RETRIEVERS: Final = 2

# An item of the answer: a member's item when the lists are fused, a member's whole list with pass-through fusion.
_Item = TypeVar("_Item", bound=Fuseable | Sequence[Fuseable])

# A strategy that answers one list per member, as passthrough_fusion does; the ensemble calls it so.
class _PassThroughFusion(Protocol[FuseableT]):
    def __call__(
        self, chunk_lists: list[list[FuseableT]], /, *, weights: list[float], rank_constant: int
    ) -> list[list[FuseableT]]: ...

_PassThrough: TypeAlias = Literal["passthrough"] | _PassThroughFusion[FuseableT]

class EnsembleRetriever(BaseRetriever[list[_Item]]):
    retrievers: Sequence[BaseRetriever[list[Any]]]
    weights: list[float]
    fusion_fn: FusionCallable[Any]
    rank_constant: int
    min_candidate: int
    # Pass-through fusion ("passthrough" or passthrough_fusion) answers the members' lists unfused, one per member.
    @overload
    def __init__(
        self: EnsembleRetriever[list[FuseableT]],
        retrievers: Sequence[BaseRetriever[list[FuseableT]]],
        weights: list[float] | None,
        fusion_fn: _PassThrough[FuseableT],
        rank_constant: int = 60,
        min_candidate: int | None = None,
    ) -> None: ...
    @overload
    def __init__(
        self: EnsembleRetriever[list[FuseableT]],
        retrievers: Sequence[BaseRetriever[list[FuseableT]]],
        weights: list[float] | None = None,
        *,
        fusion_fn: _PassThrough[FuseableT],
        rank_constant: int = 60,
        min_candidate: int | None = None,
    ) -> None: ...
    # Any other strategy fuses the lists into one; a name held in a plain str is taken for one of those.
    @overload
    def __init__(
        self: EnsembleRetriever[FuseableT],
        retrievers: Sequence[BaseRetriever[list[FuseableT]]],
        weights: list[float] | None = None,
        fusion_fn: str | Callable[..., list[FuseableT]] = "rrf",
        rank_constant: int = 60,
        min_candidate: int | None = None,
    ) -> None: ...
    # A strategy typed as either kind answers either.
    @overload
    def __init__(
        self: EnsembleRetriever[FuseableT | list[FuseableT]],
        retrievers: Sequence[BaseRetriever[list[FuseableT]]],
        weights: list[float] | None = None,
        fusion_fn: FusionCallable[FuseableT] = ...,
        rank_constant: int = 60,
        min_candidate: int | None = None,
    ) -> None: ...
    def _validate_and_normalize_weights(self, weights: list[float] | None, num_retrievers: int) -> list[float]: ...
    async def _retrieve_single(self, query: str | None = None, **kwargs: Any) -> list[_Item]: ...
    async def rank_fusion(
        self,
        query: str,
        top_k: int = DEFAULT_TOP_K,
        query_filter: FilterClause | QueryFilter | None = None,
        **kwargs: Any,
    ) -> list[_Item]: ...
    def _validate_retriever_outputs(self, retriever_results: list[list[Any]]) -> None: ...
