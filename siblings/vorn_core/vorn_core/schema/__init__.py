"""Records and bases that components are built from."""

from vorn_core.schema.chunk import Chunk, ContextConfig
from vorn_core.schema.component import Component, main
from vorn_core.schema.multimodal import Media, MediaType

__all__ = ["Chunk", "Component", "ContextConfig", "Media", "MediaType", "main"]
