from typing import Any, Callable, Final

from vorn_retrieval.utils.rank_fusion import FuseableT

DEFAULT_RANK_CONSTANT: Final = 60

FusionCallable = Callable[..., list[FuseableT] | list[list[FuseableT]]]

# The options as object rather than Any: with Any, an ensemble given one of these functions would match every
# overload of its constructor, and its type would be lost.
def rrf_fusion(chunk_lists: list[list[FuseableT]], **kwargs: object) -> list[FuseableT]: ...
def concat_fusion(chunk_lists: list[list[FuseableT]], **kwargs: object) -> list[FuseableT]: ...
def passthrough_fusion(chunk_lists: list[list[FuseableT]], **kwargs: object) -> list[list[FuseableT]]: ...

FUSION_REGISTRY: dict[str, FusionCallable[Any]]

def resolve_fusion_fn(fn: str | FusionCallable[Any]) -> FusionCallable[Any]: ...
