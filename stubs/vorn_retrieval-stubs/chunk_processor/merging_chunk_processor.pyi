from collections import deque
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, Final

from vorn_core.schema import Chunk

from vorn_retrieval.chunk_processor.chunk_metadata_merger import ChunkMetadataMerger
from vorn_retrieval.chunk_processor.chunk_processor import BaseChunkProcessor
from vorn_retrieval.constants import DUPES_METADATA, MERGED_IDS_METADATA

NULL_CHUNK_ID: Final = "-"

class MergingChunkProcessor(BaseChunkProcessor):
    prev_chunk_id_metadata: str
    next_chunk_id_metadata: str
    id_merger_func: Callable[[list[str]], str]
    content_merger_func: Callable[[list[Any]], Any]
    metadata_merger: ChunkMetadataMerger
    def __init__(
        self,
        prev_chunk_id_metadata: str = ...,
        next_chunk_id_metadata: str = ...,
        id_merger_func: Callable[[list[str]], str] = ...,
        content_merger_func: Callable[[list[Any]], Any] = ...,
        metadata_merger: ChunkMetadataMerger | None = None,
    ) -> None: ...
    async def _process_chunks(self, chunks: Iterable[Chunk]) -> list[Chunk]: ...
    def _get_adjacent_chunk_id(self, chunk: Chunk, is_prev: bool = True) -> Any: ...
    def _get_adjacent_chunk_ids(self, chunk: Chunk) -> set[Any]: ...
    def _gather_chunk_group(
        self, starting_chunk: Chunk, chunk_map: Mapping[str, Chunk], processed_ids: set[str]
    ) -> list[Chunk]: ...
    def _sort_chunk_group(self, chunk_group: Sequence[Chunk]) -> list[Chunk]: ...
    def _process_adjacent_chunk(
        self,
        remaining_ids: set[str],
        sorted_chunks: deque[Chunk],
        chunk_map: Mapping[str, Chunk],
        target_id: Any,
        is_prev: bool = True,
    ) -> tuple[set[str], deque[Chunk], Any]: ...
    def _merge_chunk_group(self, chunk_group: Sequence[Chunk]) -> Chunk: ...
    def _flatten_dupe_chunks(self, chunks: Iterable[Chunk]) -> tuple[list[Chunk], list[list[str]]]: ...
    def _remove_covered_chunks(self, chunks: Sequence[Chunk], dupe_groups: Sequence[Sequence[str]]) -> list[Chunk]: ...
