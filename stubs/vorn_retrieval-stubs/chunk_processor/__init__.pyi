"""Chunk processors: de-duplication and merging of neighbouring chunks."""

from vorn_retrieval.chunk_processor.chunk_metadata_merger import ChunkMetadataMerger as ChunkMetadataMerger
from vorn_retrieval.chunk_processor.dedupe_chunk_processor import DedupeChunkProcessor as DedupeChunkProcessor
from vorn_retrieval.chunk_processor.mergers import (
    concatenate as concatenate,
    merge_overlapping_strings as merge_overlapping_strings,
    pick_first as pick_first,
    pick_last as pick_last,
)
from vorn_retrieval.chunk_processor.merging_chunk_processor import MergingChunkProcessor as MergingChunkProcessor

__all__ = [
    "ChunkMetadataMerger",
    "DedupeChunkProcessor",
    "MergingChunkProcessor",
    "concatenate",
    "merge_overlapping_strings",
    "pick_first",
    "pick_last",
]
