"""Binary inputs of embedding and decision models."""

from enum import StrEnum

from pydantic import BaseModel


class AttachmentType(StrEnum):
    IMAGE = "image"
    AUDIO = "audio"
    VIDEO = "video"
    DOCUMENT = "document"


_MIME_PREFIXES = {
    "image/": AttachmentType.IMAGE,
    "audio/": AttachmentType.AUDIO,
    "video/": AttachmentType.VIDEO,
}


class Attachment(BaseModel):
    data: bytes
    mime_type: str
    filename: str | None = None

    @property
    def type(self) -> AttachmentType:
        mime = self.mime_type.lower()
        for prefix, kind in _MIME_PREFIXES.items():
            if mime.startswith(prefix):
                return kind
        return AttachmentType.DOCUMENT
