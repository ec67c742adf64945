from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

class ChunkMetadataMerger:
    merger_map: Mapping[str, Callable[[list[Any]], Any]]
    default_merger: Callable[[list[Any]], Any]
    retained_keys: set[str] | None
    def __init__(
        self,
        merger_func_map: Mapping[str, Callable[[list[Any]], Any]] | None = None,
        default_merger_func: Callable[[list[Any]], Any] | None = None,
        retained_keys: set[str] | None = None,
    ) -> None: ...
    # Any iterable is read once, into a list, before anything else reads it.
    def merge(self, metadatas: Iterable[Mapping[str, Any]] | None) -> dict[str, Any]: ...
    # merge hands the step a list or a tuple.
    def _get_retained_keys(self, metadatas: Sequence[Mapping[str, Any]]) -> Iterable[str]: ...
