"""BaseChunkProcessor: the entry's item check, what reaches the step, and the subpackage's names."""

import abc
import inspect
import subprocess
import sys
from unittest import mock

import pytest
from vorn_core.schema import Chunk, Component

import vorn_retrieval.chunk_processor as package
from vorn_retrieval.chunk_processor import (
    chunk_metadata_merger,
    dedupe_chunk_processor,
    mergers,
    merging_chunk_processor,
)
from vorn_retrieval.chunk_processor.chunk_processor import BaseChunkProcessor
from vorn_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError

INVALID_ITEMS = "All items in the chunks list must be chunks. Remove the invalid items and retry."


class Recording(BaseChunkProcessor):
    """Keeps what its step received and answers with a value the base must not examine."""

    async def _process_chunks(self, chunks):
        self.calls = getattr(self, "calls", 0) + 1
        self.received = chunks
        return "step result"


class DerivedChunk(Chunk):
    pass


class Rewalkable:
    """An iterable that is not its own iterator."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class StopsAtSecond:
    """Yields a chunk, then a text; pulling a third item fails the test."""

    def __iter__(self):
        yield Chunk(id="a")
        yield "not a chunk"
        raise AssertionError("the check looked past the first invalid item")


def chunks(count=2):
    return [Chunk(id=f"c{i}", content=f"text {i}") for i in range(count)]


def test_class_shape():
    assert BaseChunkProcessor.__bases__ == (Component, abc.ABC)
    assert BaseChunkProcessor.__module__ == "vorn_retrieval.chunk_processor.chunk_processor"
    assert BaseChunkProcessor.__abstractmethods__ == frozenset({"_process_chunks"})
    assert getattr(BaseChunkProcessor.process_chunks, "__vorn_main__", False)
    assert inspect.iscoroutinefunction(BaseChunkProcessor.process_chunks)
    assert inspect.iscoroutinefunction(BaseChunkProcessor._process_chunks)
    assert list(inspect.signature(BaseChunkProcessor._process_chunks).parameters) == ["self", "chunks"]
    with pytest.raises(TypeError):
        BaseChunkProcessor()

    class Incomplete(BaseChunkProcessor):
        pass

    with pytest.raises(TypeError):
        Incomplete()


@pytest.mark.parametrize(
    "argument",
    [chunks(), tuple(chunks()), [], (), Rewalkable(chunks()), [DerivedChunk(id="d")]],
    ids=["list", "tuple", "empty list", "empty tuple", "re-walkable iterable", "derived chunk"],
)
async def test_walkable_argument_reaches_the_step_as_the_very_object(argument):
    processor = Recording()
    assert await processor.process_chunks(argument) == "step result"
    assert processor.received is argument
    assert processor.calls == 1


async def test_one_shot_iterator_is_listed_once_then_checked_and_processed():
    # Mended: the check used to use the iterator up, and the step saw nothing.
    given = chunks(3)
    processor = Recording()
    await processor.process_chunks(chunk for chunk in given)
    assert type(processor.received) is list
    assert all(a is b for a, b in zip(processor.received, given, strict=True))

    result = await dedupe_chunk_processor.DedupeChunkProcessor().process_chunks(iter(given))
    assert result == given


async def test_one_shot_iterator_with_an_invalid_item_is_rejected():
    processor = Recording()
    with pytest.raises(RetrievalValueError) as caught:
        await processor.process_chunks(item for item in [Chunk(id="a"), 3])
    assert caught.value.message == INVALID_ITEMS
    assert not hasattr(processor, "received")


async def test_first_invalid_item_stops_the_check_before_the_step():
    processor = Recording()
    with pytest.raises(RetrievalValueError) as caught:
        await processor.process_chunks(StopsAtSecond())
    assert str(caught.value) == INVALID_ITEMS
    assert caught.value.code == "VORN-RTVL-VALIDATION"
    assert not hasattr(processor, "received")


@pytest.mark.parametrize("argument", [None, 5])
async def test_argument_that_cannot_be_walked_fails_with_the_type_error(argument):
    with pytest.raises(TypeError) as caught:
        await Recording().process_chunks(argument)
    assert not isinstance(caught.value, RetrievalValueError)


async def test_step_error_passes_through_unchanged():
    failure = KeyError("from the step")

    class Failing(BaseChunkProcessor):
        async def _process_chunks(self, chunks):
            raise failure

    with pytest.raises(KeyError) as caught:
        await Failing().process_chunks(chunks())
    assert caught.value is failure


async def test_base_step_reached_explicitly_raises_not_implemented_with_default_message():
    class CallsBase(BaseChunkProcessor):
        async def _process_chunks(self, chunks):
            return await super()._process_chunks(chunks)

    with pytest.raises(RetrievalNotImplementedError) as caught:
        await CallsBase().process_chunks([])
    assert caught.value.message == RetrievalNotImplementedError.default_message


def test_subpackage_names():
    assert package.__all__ == [
        "ChunkMetadataMerger",
        "DedupeChunkProcessor",
        "MergingChunkProcessor",
        "concatenate",
        "merge_overlapping_strings",
        "pick_first",
        "pick_last",
    ]
    assert package.ChunkMetadataMerger is chunk_metadata_merger.ChunkMetadataMerger
    assert package.DedupeChunkProcessor is dedupe_chunk_processor.DedupeChunkProcessor
    assert package.MergingChunkProcessor is merging_chunk_processor.MergingChunkProcessor
    for name in ("concatenate", "merge_overlapping_strings", "pick_first", "pick_last"):
        assert getattr(package, name) is getattr(mergers, name)
    assert not hasattr(package, "BaseChunkProcessor")


def test_importing_the_subpackage_loads_its_four_modules():
    code = (
        "import sys, vorn_retrieval.chunk_processor\n"
        "names = ['chunk_metadata_merger', 'dedupe_chunk_processor', 'mergers', 'merging_chunk_processor']\n"
        "print(all('vorn_retrieval.chunk_processor.' + n in sys.modules for n in names))"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "True"


@pytest.mark.parametrize(
    ("target", "processor_type"),
    [
        ("vorn_retrieval.chunk_processor.dedupe_chunk_processor.Chunk", dedupe_chunk_processor.DedupeChunkProcessor),
        ("vorn_retrieval.chunk_processor.merging_chunk_processor.Chunk", merging_chunk_processor.MergingChunkProcessor),
    ],
)
async def test_chunks_are_rebuilt_with_the_class_the_module_holds_at_the_call(target, processor_type):
    def batch():  # the first chunk is rebuilt by both: it gains a duplicate, or becomes a group of one
        return [Chunk(id="a", content="x"), Chunk(id="b", content="x")]

    with mock.patch(target, DerivedChunk):
        patched = await processor_type().process_chunks(batch())
    restored = await processor_type().process_chunks(batch())
    assert type(patched[0]) is DerivedChunk
    assert type(restored[0]) is Chunk


class Waiting(BaseChunkProcessor):
    """A step that waits on what the processor keeps."""

    def __init__(self, pending):
        self.pending = pending

    async def _process_chunks(self, chunks):
        return await self.pending(chunks)


def test_an_abandoned_call_is_collected_with_its_processor():
    from abandoned import assert_abandoned_calls_are_collected

    assert_abandoned_calls_are_collected(lambda pending: Waiting(pending).process_chunks([Chunk(id="c", content="x")]))
