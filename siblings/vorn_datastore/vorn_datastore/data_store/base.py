"""Data store base with registered search capabilities."""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Mapping, Sequence
from enum import StrEnum
from typing import TYPE_CHECKING, Any

from vorn_datastore.data_store.exceptions import NotRegisteredException, NotSupportedException

if TYPE_CHECKING:
    import pandas as pd

    from vorn_core.schema import Chunk
    from vorn_datastore.core.filters.schema import FilterClause, QueryFilter, QueryOptions

NOT_REGISTERED_MESSAGE = "The {capability} capability is not registered on {store}."


class CapabilityType(StrEnum):
    VECTOR = "vector"
    FULLTEXT = "fulltext"
    HYBRID = "hybrid"


class VectorCapability(ABC):
    """Similarity search over embeddings. `em_invoker` is the invoker that embeds queries."""

    em_invoker: Any = None

    @abstractmethod
    async def retrieve(
        self,
        query: str | None = None,
        *,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...

    @abstractmethod
    async def retrieve_by_vector(
        self,
        *,
        vector: list[float],
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...


class FulltextCapability(ABC):
    """Keyword search; without a query, a filtered fetch."""

    @abstractmethod
    async def retrieve(
        self,
        query: str | None = None,
        *,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...


class HybridCapability(ABC):
    """Search that blends similarity and keyword scores."""

    @abstractmethod
    async def retrieve(
        self,
        query: str | None = None,
        *,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...


class BaseDataStore:
    """A store whose searches are reached through registered capability handlers."""

    def __init__(self) -> None:
        self._capability_handlers: dict[CapabilityType, Any] = {}

    def _handlers(self) -> dict[CapabilityType, Any]:
        # Subclasses that skip this initialiser still get an (empty) registry.
        return self.__dict__.setdefault("_capability_handlers", {})

    def register_capability(self, capability: CapabilityType, handler: Any) -> None:
        self._handlers()[CapabilityType(capability)] = handler

    @property
    def registered_capabilities(self) -> list[CapabilityType]:
        return list(self._handlers())

    def _handler(self, capability: CapabilityType) -> Any:
        try:
            return self._handlers()[capability]
        except KeyError:
            raise NotRegisteredException(
                NOT_REGISTERED_MESSAGE.format(capability=capability.value, store=type(self).__name__)
            ) from None

    @property
    def vector(self) -> Any:
        return self._handler(CapabilityType.VECTOR)

    @property
    def fulltext(self) -> Any:
        return self._handler(CapabilityType.FULLTEXT)

    @property
    def hybrid(self) -> Any:
        return self._handler(CapabilityType.HYBRID)

    async def query(
        self,
        query: str,
        params: Mapping[str, Any] | Sequence[Any] | None = None,
        max_rows: int | None = None,
    ) -> pd.DataFrame:
        """Run one SQL statement. Only SQL stores support it."""
        raise NotSupportedException("SQL query", type(self))
