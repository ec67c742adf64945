from collections.abc import Callable, Hashable, Iterable, Iterator
from typing import Protocol, TypeVar, runtime_checkable

T = TypeVar("T")
H = TypeVar("H", bound=Hashable)

@runtime_checkable
class Fuseable(Protocol):
    @property
    def id(self) -> str: ...
    @property
    def score(self) -> float | None: ...
    @score.setter
    def score(self, value: float) -> None: ...

FuseableT = TypeVar("FuseableT", bound=Fuseable)

def unique_by_key(iterable: Iterable[T], key: Callable[[T], H]) -> Iterator[T]: ...
def weighted_reciprocal_rank(
    doc_lists: list[list[FuseableT]],
    weights: list[float],
    rank_constant: int = 60,
    set_scores: bool = False,
) -> list[FuseableT]: ...
