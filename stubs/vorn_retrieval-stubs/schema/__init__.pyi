from vorn_retrieval.schema.media_utils import get_image_metadata as get_image_metadata
from vorn_retrieval.schema.media_utils import get_media_metadata as get_media_metadata

__all__ = ["get_image_metadata", "get_media_metadata"]
