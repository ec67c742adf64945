"""Well-known chunk metadata keys."""


class DefaultChunkMetadata:
    """Metadata keys that chunk producers and processors agree on."""

    PREV_CHUNK_ID = "prev_chunk_id"
    NEXT_CHUNK_ID = "next_chunk_id"
    MEDIA = "media"
