from typing import Any, Generic, TypeAlias, TypeVar, overload

from vorn_core.schema import Component
from vorn_datastore.core.filters.schema import FilterClause, QueryFilter

T = TypeVar("T")
QueryType: TypeAlias = str | list[str]

class BaseRetriever(Component, Generic[T]):
    def __init__(self) -> None: ...
    @overload
    async def retrieve(
        self, query: str, query_filter: FilterClause | QueryFilter | None = None, **kwargs: Any
    ) -> T: ...
    @overload
    async def retrieve(
        self, query: list[str], query_filter: FilterClause | QueryFilter | None = None, **kwargs: Any
    ) -> list[T]: ...
    @overload
    async def retrieve(
        self, query: None = None, query_filter: FilterClause | QueryFilter | None = None, **kwargs: Any
    ) -> T: ...
    async def _retrieve_single(self, query: str | None = None, **kwargs: Any) -> T: ...
    async def _retrieve_batch(self, queries: list[str], **kwargs: Any) -> list[T]: ...
