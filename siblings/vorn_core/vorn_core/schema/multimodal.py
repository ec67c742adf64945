"""Media entries that chunks may carry in their metadata."""

from enum import StrEnum
from typing import Any

from pydantic import BaseModel, Field


class MediaType(StrEnum):
    IMAGE = "image"
    AUDIO = "audio"
    VIDEO = "video"
    DOCUMENT = "document"


class Media(BaseModel):
    """One media item attached to a chunk."""

    type: MediaType
    url: str | None = None
    mime_type: str | None = None
    metadata: dict[str, Any] = Field(default_factory=dict)
