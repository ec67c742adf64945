"""The deprecated media-metadata accessors and the vorn_retrieval.schema subpackage that exposes them."""

import logging
import subprocess
import sys

import pytest

import vorn_retrieval.schema as package
from vorn_core.schema import Chunk
from vorn_core.schema.multimodal import MediaType
from vorn_retrieval.schema import media_utils
from vorn_retrieval.schema.media_utils import get_image_metadata, get_media_metadata

MEDIA_WARNING = (
    "get_media_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata from "
    "vorn_core.schema.chunk instead."
)
IMAGE_WARNING = (
    "get_image_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata from "
    "vorn_core.schema.chunk instead with media_type=MediaType.IMAGE."
)
ANSWER = []  # what RecordingChunk answers, to check the accessors hand back that very list
ASKED = []


class RecordingChunk(Chunk):
    def get_media_metadata(self, *args):
        ASKED.append(args)
        if self.id == "broken":
            raise LookupError("unreadable media")
        return ANSWER


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.WARNING, logger="vorn_retrieval.schema.media_utils")
    ASKED.clear()
    return lambda: [record.getMessage() for record in caplog.records if record.name == media_utils._logger.name]


def test_the_subpackage_exposes_the_two_accessors():
    assert package.__doc__ == "Schema utilities for vorn-retrieval."
    assert package.__all__ == ["get_image_metadata", "get_media_metadata"]
    assert package.get_media_metadata is get_media_metadata
    assert package.get_image_metadata is get_image_metadata
    assert media_utils._logger.name == "vorn_retrieval.schema.media_utils"


def test_each_call_logs_the_warning_and_forwards_the_media_type_as_received(warnings):
    chunk = RecordingChunk(id="c")
    assert get_media_metadata(chunk) is ANSWER
    assert get_media_metadata(chunk, MediaType.AUDIO) is ANSWER
    assert get_image_metadata(chunk) is ANSWER
    assert get_image_metadata(chunk) is ANSWER
    assert ASKED == [(None,), (MediaType.AUDIO,), (MediaType.IMAGE,), (MediaType.IMAGE,)]
    assert warnings() == [MEDIA_WARNING, MEDIA_WARNING, IMAGE_WARNING, IMAGE_WARNING]


def test_a_failure_of_the_chunk_passes_through_after_the_warning(warnings):
    with pytest.raises(LookupError, match="unreadable media"):
        get_image_metadata(RecordingChunk(id="broken"))
    assert warnings() == [IMAGE_WARNING]


def test_the_chunks_media_entries_of_every_type_or_of_images_only():
    chunk = Chunk(id="c", metadata={"media": [{"type": "image", "url": "a.png"}, {"type": "audio", "url": "b.mp3"}]})
    assert [media.url for media in get_media_metadata(chunk)] == ["a.png", "b.mp3"]
    assert get_image_metadata(chunk) == get_media_metadata(chunk, MediaType.IMAGE) == chunk.get_media_metadata(
        MediaType.IMAGE
    )


def test_nothing_else_loads_the_subpackage():
    code = (
        "import sys, vorn_retrieval, vorn_retrieval.retriever\n"
        "print('vorn_retrieval.schema' in sys.modules)"
    )
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout == "False\n"
