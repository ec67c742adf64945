from abc import ABC, abstractmethod
from collections.abc import Iterable

from vorn_core.schema import Chunk, Component

class BaseChunkProcessor(Component, ABC):
    async def process_chunks(self, chunks: Iterable[Chunk]) -> list[Chunk]: ...
    @abstractmethod
    async def _process_chunks(self, chunks: Iterable[Chunk]) -> list[Chunk]: ...
