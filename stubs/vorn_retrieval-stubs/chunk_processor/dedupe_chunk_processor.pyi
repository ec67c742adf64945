from collections.abc import Iterable

from vorn_core.schema import Chunk

from vorn_retrieval.chunk_processor.chunk_processor import BaseChunkProcessor
from vorn_retrieval.constants import DUPES_METADATA

class DedupeChunkProcessor(BaseChunkProcessor):
    async def _process_chunks(self, chunks: Iterable[Chunk]) -> list[Chunk]: ...
