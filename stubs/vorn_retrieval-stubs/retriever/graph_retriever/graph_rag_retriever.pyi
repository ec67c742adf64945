from abc import ABC, abstractmethod
from typing import Any

from vorn_core.event import EventEmitter
from vorn_core.schema import Chunk, Component

class BaseGraphRAGRetriever(Component, ABC):
    @abstractmethod
    async def retrieve(
        self,
        query: str,
        retrieval_params: dict[str, Any] | None = None,
        event_emitter: EventEmitter | None = None,
        **kwargs: Any,
    ) -> str | list[str] | list[Chunk] | dict[str, Any]: ...
