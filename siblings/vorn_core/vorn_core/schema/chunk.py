"""The chunk record and its text rendering."""

import re
from collections.abc import Mapping
from typing import Any

from pydantic import BaseModel, ConfigDict, Field, StrictStr, field_validator

from vorn_core.constants import DefaultChunkMetadata
from vorn_core.schema.multimodal import Media, MediaType

_PLACEHOLDER = re.compile(r"\{(\w+)\}")
_CHUNK_FIELDS = ("id", "content", "score")


class ContextConfig(BaseModel):
    """Which chunk values a rendering uses, and the template they fill."""

    fields: list[str] = Field(default_factory=lambda: ["content"])
    template: str = "{content}"


class Chunk(BaseModel):
    """One piece of retrievable content.

    `metadata` is copied once when the chunk is built; afterwards the attribute is the chunk's own
    mutable dict, and nested values keep their identity.
    """

    model_config = ConfigDict(extra="forbid")

    id: StrictStr
    content: Any = ""
    metadata: dict[str, Any] = Field(default_factory=dict)
    score: float | None = None

    @field_validator("metadata", mode="before")
    @classmethod
    def _absent_metadata_is_empty(cls, value: Any) -> Any:
        return {} if value is None else value

    def to_context(self, config: ContextConfig | None = None) -> str:
        """Fill the template's placeholders named in `config.fields`; other braces stay as written."""
        config = config if config is not None else ContextConfig()
        wanted = set(config.fields)

        def fill(match: re.Match) -> str:
            name = match.group(1)
            if name not in wanted:
                return match.group(0)
            value = getattr(self, name) if name in _CHUNK_FIELDS else self.metadata.get(name, "")
            return "" if value is None else str(value)

        return _PLACEHOLDER.sub(fill, config.template)

    def get_media_metadata(self, media_type: MediaType | None = None) -> list[Media]:
        """The media entries under the "media" metadata key, optionally of one type only."""
        entries = self.metadata.get(DefaultChunkMetadata.MEDIA)
        if not isinstance(entries, (list, tuple)):
            return []
        media: list[Media] = []
        for entry in entries:
            if isinstance(entry, Mapping):
                entry = Media.model_validate(dict(entry))
            elif not isinstance(entry, Media):
                continue
            if media_type is None or entry.type == media_type:
                media.append(entry)
        return media
