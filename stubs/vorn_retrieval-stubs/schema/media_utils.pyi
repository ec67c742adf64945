import logging

from vorn_core.schema import Chunk
from vorn_core.schema.multimodal import Media, MediaType

_logger: logging.Logger

def get_media_metadata(chunk: Chunk, media_type: MediaType | None = None) -> list[Media]: ...
def get_image_metadata(chunk: Chunk) -> list[Media]: ...
