"""MergingChunkProcessor: grouping neighbours, ordering and merging groups, expanding recorded duplicates
and dropping covered merged chunks."""

import itertools
import random
from collections import deque
from copy import deepcopy

import pytest
from module_globals import Global, check_deleted, check_patch
from pydantic import ValidationError
from vorn_core.constants import DefaultChunkMetadata
from vorn_core.schema import Chunk

from vorn_retrieval.chunk_processor import (
    ChunkMetadataMerger,
    DedupeChunkProcessor,
    MergingChunkProcessor,
    concatenate,
    merge_overlapping_strings,
)
from vorn_retrieval.chunk_processor.chunk_processor import BaseChunkProcessor
from vorn_retrieval.chunk_processor.merging_chunk_processor import NULL_CHUNK_ID
from vorn_retrieval.constants import DUPES_METADATA, MERGED_IDS_METADATA
from vorn_retrieval.exceptions import RetrievalValueError

PREV, NEXT = DefaultChunkMetadata.PREV_CHUNK_ID, DefaultChunkMetadata.NEXT_CHUNK_ID


def chunk(id_, content=None, prev=None, next_=None, score=None, **metadata):
    if prev is not None:
        metadata[PREV] = prev
    if next_ is not None:
        metadata[NEXT] = next_
    return Chunk(id=id_, content=id_ if content is None else content, metadata=metadata, score=score)


async def merge(chunks, processor=None):
    return await (processor or MergingChunkProcessor()).process_chunks(chunks)


def members(result):
    return [chunk.metadata[MERGED_IDS_METADATA] for chunk in result]


class ThroughSteps(MergingChunkProcessor):
    """Replaces every step by a call of the library's own, so the pass reaches each step through the
    processor object instead of running natively."""

    def _get_adjacent_chunk_id(self, chunk, is_prev=True):
        return super()._get_adjacent_chunk_id(chunk, is_prev)

    def _flatten_dupe_chunks(self, chunks):
        return super()._flatten_dupe_chunks(chunks)

    def _remove_covered_chunks(self, chunks, dupe_groups):
        return super()._remove_covered_chunks(chunks, dupe_groups)


def test_constructor_and_constant():
    assert NULL_CHUNK_ID == "-"
    assert MergingChunkProcessor.__bases__ == (BaseChunkProcessor,)
    first, second = MergingChunkProcessor(), MergingChunkProcessor()
    assert list(vars(first)) == [
        "prev_chunk_id_metadata", "next_chunk_id_metadata", "id_merger_func", "content_merger_func", "metadata_merger"]
    assert (first.prev_chunk_id_metadata, first.next_chunk_id_metadata) == (PREV, NEXT)
    assert first.id_merger_func is second.id_merger_func
    assert first.content_merger_func is second.content_merger_func
    assert first.id_merger_func(["a", "b"]) == "a-b"
    assert first.content_merger_func(["x y", "y z"]) == "x\ny z"
    assert type(first.metadata_merger) is ChunkMetadataMerger
    assert first.metadata_merger is not second.metadata_merger

    own = ChunkMetadataMerger()
    assert MergingChunkProcessor(metadata_merger=own).metadata_merger is own
    for false_value in (None, 0, ""):
        assert type(MergingChunkProcessor(metadata_merger=false_value).metadata_merger) is ChunkMetadataMerger


async def test_a_deep_copy_merges_alike():
    # Mended: the library's merger functions could not be copied, so neither could a processor.
    processor = MergingChunkProcessor(metadata_merger=ChunkMetadataMerger(retained_keys={"lang"}))
    copied = deepcopy(processor)
    assert copied.metadata_merger is not processor.metadata_merger
    chain = [chunk("a", "x y", next_="b", lang="en"), chunk("b", "y z", prev="a", lang="en")]
    merged, expected = await merge(deepcopy(chain), copied), await merge(chain, processor)
    assert [(c.id, c.content, c.metadata) for c in merged] == [(c.id, c.content, c.metadata) for c in expected]
    assert [(c.id, c.content) for c in merged] == [("a-b", "x\ny z")]


async def test_the_three_chunk_chain():
    chunks = [
        chunk("chunk1", "Hello World!", "chunk0", "chunk2", score=0.7),
        chunk("chunk3", "beautiful today, isn't it?", "chunk2", "chunk4"),
        chunk("chunk2", "World! It is beautiful", "chunk1", "chunk3"),
    ]
    [merged] = await merge(chunks)
    assert merged.id == "chunk1-chunk2-chunk3"
    assert merged.content == "Hello\nWorld! It is\nbeautiful today, isn't it?"
    assert merged.metadata == {PREV: "chunk0", NEXT: "chunk4", MERGED_IDS_METADATA: ["chunk1", "chunk2", "chunk3"]}
    assert merged.score is None
    assert all(c.metadata.keys() == {PREV, NEXT} for c in chunks)


GROUPING = [
    # (batch as (id, prev, next), expected members of each result chunk, in result order)
    pytest.param([("x", None, None)], [["x"]], id="lone chunk"),
    pytest.param([("x", "-", "-")], [["x"]], id="dashes under both keys"),
    pytest.param([("a", None, None), ("b", None, None), ("c", None, None)], [["a"], ["b"], ["c"]], id="no links"),
    pytest.param([("A", None, "B"), ("B", None, None)], [["A", "B"]], id="A names B"),
    pytest.param([("B", None, None), ("A", None, "B")], [["B"], ["A"]], id="B first: not gathered from B"),
    pytest.param([("A", "B", "B"), ("B", "A", "A")], [["B", "A"]], id="both ways: left step first"),
    pytest.param([("A", None, "X")], [["A"]], id="broken link"),
    pytest.param([("c", "b", "d"), ("e", "d", None), ("a", None, "b"), ("d", "c", "e"), ("b", "a", "c")],
                 [["a", "b", "c", "d", "e"]], id="shuffled chain"),
    pytest.param([("a", None, "b"), ("b", "a", "X"), ("d", "Y", "e"), ("e", "d", None)],
                 [["a", "b"], ["d", "e"]], id="two chains, broken ends"),
    pytest.param([("a", "c", "b"), ("b", "a", "c"), ("c", "b", "a")], [["c", "a", "b"]], id="cycle"),
]


@pytest.mark.parametrize(("batch", "expected"), GROUPING)
@pytest.mark.parametrize("processor_type", [MergingChunkProcessor, ThroughSteps])
async def test_grouping(batch, expected, processor_type):
    result = await merge([chunk(i, prev=p, next_=n) for i, p, n in batch], processor_type())
    assert members(result) == expected
    assert [c.id for c in result] == ["-".join(m) for m in expected]


@pytest.mark.parametrize("processor_type", [MergingChunkProcessor, ThroughSteps])
async def test_member_that_neither_end_reaches_stays_in_the_group(processor_type):
    # A names B as next; B names C as previous; C names nothing. Both ends stop after A, B.
    [merged] = await merge([chunk("A", next_="B"), chunk("B", prev="C"), chunk("C")], processor_type())
    assert members([merged]) == [["A", "B", "C"]]


async def test_lone_chunk_is_rebuilt_with_trimmed_content():
    given = chunk("x", "  padded text \n", score=0.3)
    [merged] = await merge([given])
    assert merged is not given
    assert (merged.id, merged.content, merged.score) == ("x", "padded text", None)
    assert merged.metadata == {MERGED_IDS_METADATA: ["x"]}


async def test_other_keys_link_and_both_take_the_first_members_value():
    processor = MergingChunkProcessor(prev_chunk_id_metadata="before", next_chunk_id_metadata="after")
    chunks = [Chunk(id="b", content="two", metadata={"before": "a", "after": "-"}),
              Chunk(id="a", content="one", metadata={"before": "-", "after": "b"})]
    [merged] = await merge(chunks, processor)
    assert merged.id == "a-b"
    assert merged.metadata == {"before": "-", "after": "b", MERGED_IDS_METADATA: ["a", "b"]}


async def test_members_own_merged_ids_are_replaced():
    chunks = [chunk("a", next_="b", merged_ids=["old"]), chunk("b", prev="a", merged_ids=["older"])]
    [merged] = await merge(chunks)
    assert merged.metadata[MERGED_IDS_METADATA] == ["a", "b"]


async def test_configured_mergers_receive_the_lists_in_merged_order():
    seen = {}

    def ids(values):
        seen["ids"] = values
        return "+".join(values)

    def contents(values):
        seen["contents"] = list(values)
        return "|".join(values)

    processor = MergingChunkProcessor(id_merger_func=ids, content_merger_func=contents)
    [merged] = await merge([chunk("b", "B", prev="a"), chunk("a", "A", next_="b")], processor)
    assert (merged.id, merged.content) == ("a+b", "A|B")
    assert seen["contents"] == ["A", "B"]
    assert merged.metadata[MERGED_IDS_METADATA] is not None
    assert merged.metadata[MERGED_IDS_METADATA] == seen["ids"] == ["a", "b"]


EXPANSION = [
    # (batch as (id, prev, next, record of (dupe id, dupe prev, dupe next)), expected members in result order)
    pytest.param([("a", None, "b", [("x", None, None)]), ("b", "a", None, None)], [["a", "b"]],
                 id="duplicate covered by the larger merged chunk"),
    pytest.param([("a", None, None, [("x", None, None)])], [["x"]], id="single chunk and its duplicate"),
    pytest.param([("a", None, "b", [("x", None, "y")]), ("b", "a", None, [("y", "x", None)])], [["x", "y"]],
                 id="copy of a whole chain: the copy comes first"),
    pytest.param([("s", None, None, None), ("a", None, "b", None), ("b", "a", None, None)], [["s"], ["a", "b"]],
                 id="result in pass order, not size order"),
    pytest.param([("a", None, None, [("x", None, "c")]), ("c", "x", None, None), ("q", None, None, None)],
                 [["x", "c"], ["q"]], id="duplicate rejoins its own neighbours"),
]


def build(batch):
    chunks = []
    for id_, prev, next_, record in batch:
        given = chunk(id_, "shared " + id_, prev, next_)
        if record is not None:
            dupes = {}
            for dupe_id, dupe_prev, dupe_next in record:
                dupes[dupe_id] = {k: v for k, v in ((PREV, dupe_prev), (NEXT, dupe_next)) if v is not None}
            given.metadata[DUPES_METADATA] = dupes
        chunks.append(given)
    return chunks


@pytest.mark.parametrize(("batch", "expected"), EXPANSION)
@pytest.mark.parametrize("processor_type", [MergingChunkProcessor, ThroughSteps])
async def test_expansion_and_covered_chunks(batch, expected, processor_type):
    chunks = build(batch)
    result = await merge(chunks, processor_type())
    assert members(result) == expected
    assert all(DUPES_METADATA not in c.metadata for c in chunks)


async def test_single_chunk_with_duplicate_gives_the_duplicate():
    given = Chunk(id="a", content="  text  ", metadata={"k": "a", DUPES_METADATA: {"x": {"k": "x"}}})
    [result] = await merge([given])
    assert (result.id, result.content, result.score) == ("x", "text", None)
    assert result.metadata == {"k": "x", MERGED_IDS_METADATA: ["x"]}
    assert given.metadata == {"k": "a"}


async def test_flatten_dupe_chunks():
    nested = {"y": {}}
    a = chunk("a", "A", k=1)
    a.metadata[DUPES_METADATA] = {"x": {"k": 2, DUPES_METADATA: nested}, "w": {}}
    empty = chunk("e", "E")
    empty.metadata[DUPES_METADATA] = {}
    plain = chunk("p", "P")
    flattened, groups = MergingChunkProcessor()._flatten_dupe_chunks([a, empty, plain])
    assert [(c.id, c.content) for c in flattened] == [("x", "A"), ("w", "A"), ("a", "A"), ("e", "E"), ("p", "P")]
    assert flattened[2] is a and flattened[3] is empty and flattened[4] is plain
    assert flattened[0].metadata == {"k": 2, DUPES_METADATA: nested}
    assert flattened[0].score is None
    assert groups == [["a", "x", "w"], ["e"], ["p"]]
    assert a.metadata == {"k": 1} and empty.metadata == {} and plain.metadata == {}


async def test_a_second_pass_expands_nothing():
    chunks = build([("a", None, None, [("x", None, None)])])
    processor = MergingChunkProcessor()
    await merge(chunks, processor)
    assert members(await merge(chunks, processor)) == [["a"]]


async def test_equal_size_merged_chunks_the_earlier_covers_the_later():
    chunks = build([("a", None, None, [("x", None, None)]), ("b", None, None, [("y", None, None)])])
    assert members(await merge(chunks)) == [["x"], ["y"]]


async def test_repeated_ids_only_the_first_starts_and_links_reach_the_last():
    chunks = [chunk("B", "two", prev="A"), chunk("A", "one"), chunk("A", "three")]
    [merged] = await merge(chunks)
    assert (merged.id, merged.content) == ("A-B", "three\ntwo")


async def test_equal_ids_share_a_retained_flag_and_equal_group_keys_share_a_covered_flag():
    processor = MergingChunkProcessor(id_merger_func=lambda ids: "same")
    result = await merge([chunk("a"), chunk("b")], processor)
    assert [c.id for c in result] == ["same", "same"]

    # The group of the id "a-b" alone and the group of "a" with its duplicate "b" have one key.
    chunks = [chunk("a-b", "first"), chunk("a", "second")]
    chunks[1].metadata[DUPES_METADATA] = {"b": {}}
    assert members(await merge(chunks)) == [["a-b"]]


def test_remove_covered_chunks_examines_largest_first_and_keeps_pass_order():
    processor = MergingChunkProcessor()
    merged = [Chunk(id=i, metadata={MERGED_IDS_METADATA: m}) for i, m in
              [("x", ["x"]), ("a-b", ["a", "b"]), ("c", ["c"]), ("y", ["y"])]]
    kept = processor._remove_covered_chunks(merged, [["a", "x"], ["b"], ["c", "y"]])
    assert [c.id for c in kept] == ["a-b", "c"]
    assert kept[0] is merged[1]


def test_neighbour_ids_and_one_ordering_step():
    processor = MergingChunkProcessor()
    given = chunk("a", prev=None, next_="b", other=None)
    given.metadata[PREV] = None
    assert processor._get_adjacent_chunk_id(given) is None
    assert processor._get_adjacent_chunk_id(given, is_prev=False) == "b"
    assert processor._get_adjacent_chunk_id(chunk("z")) == NULL_CHUNK_ID
    assert processor._get_adjacent_chunk_ids(chunk("z", prev="q", next_="q")) == {"q"}

    b = chunk("b", prev="a", next_="c")
    remaining, placed = {"b", "c"}, deque([given])
    result = processor._process_adjacent_chunk(remaining, placed, {"b": b}, "b", is_prev=False)
    assert result[0] is remaining and result[1] is placed and result[2] == "c"
    assert remaining == {"c"} and list(placed) == [given, b]
    assert processor._process_adjacent_chunk(remaining, placed, {}, "b")[2] == NULL_CHUNK_ID
    assert processor._process_adjacent_chunk(remaining, placed, {}, NULL_CHUNK_ID)[2] == NULL_CHUNK_ID


def test_gathering_extends_the_processed_ids_and_skips_processed_chunks():
    processor = MergingChunkProcessor()
    a, b, c = chunk("a", next_="b"), chunk("b", prev="a", next_="c"), chunk("c", prev="b")
    chunk_map = {"a": a, "b": b, "c": c}
    processed = {"c"}
    group = processor._gather_chunk_group(a, chunk_map, processed)
    assert group == [a, b] and group[0] is a
    assert processed == {"a", "b", "c"}


@pytest.mark.parametrize("processor_type", [MergingChunkProcessor, ThroughSteps])
async def test_replaced_step_changes_the_pass(processor_type):
    class NoNeighbours(processor_type):
        def _get_adjacent_chunk_id(self, chunk, is_prev=True):
            return NULL_CHUNK_ID

    assert members(await merge([chunk("a", next_="b"), chunk("b", prev="a")], NoNeighbours())) == [["a"], ["b"]]


async def test_replaced_expansion_hands_its_dupe_groups_to_the_replaced_removal_as_given():
    class OwnShapes(MergingChunkProcessor):
        def _flatten_dupe_chunks(self, chunks):
            flattened, groups = super()._flatten_dupe_chunks(chunks)
            self.groups = tuple(tuple(group) for group in groups)
            return flattened, self.groups

        def _remove_covered_chunks(self, chunks, dupe_groups):
            self.received = dupe_groups
            return chunks

    processor = OwnShapes()
    assert members(await merge([chunk("a", next_="b"), chunk("b", prev="a")], processor)) == [["a", "b"]]
    assert processor.received is processor.groups


async def test_a_replaced_step_result_is_unpacked_as_python_unpacks_it():
    class Endless(MergingChunkProcessor):
        def _flatten_dupe_chunks(self, chunks):
            return itertools.count()  # Python stops after one value too many

    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        await merge([chunk("a")], Endless())


async def test_merged_chunk_without_merged_ids_fails_the_removal_with_a_type_error():
    class Bare(MergingChunkProcessor):
        def _merge_chunk_group(self, chunk_group):
            return Chunk(id=chunk_group[0].id)

    with pytest.raises(TypeError):
        await merge([chunk("a")], Bare())


@pytest.mark.parametrize(
    ("batch", "error"),
    [
        ([chunk("a", next_="b"), chunk("b", prev="a", next_=["not", "hashable"])], TypeError),
        ([Chunk(id="a", metadata={DUPES_METADATA: ["x"]})], AttributeError),
    ],
    ids=["unhashable neighbour id", "record that is not a mapping"],
)
async def test_input_errors(batch, error):
    with pytest.raises(error):
        await merge(batch)


def records_of(chunks):
    return [(list(c.metadata), c.metadata.get(DUPES_METADATA)) for c in chunks]


@pytest.mark.parametrize("processor_type", [MergingChunkProcessor, ThroughSteps])
async def test_failure_after_expansion_puts_every_record_back(processor_type):
    # Mended: the records used to stay deleted from the caller's chunks when a later stage failed.
    chunks = build([("a", None, "b", [("x", None, None)]), ("b", "a", None, [("y", None, None)]),
                    ("c", None, None, None)])
    chunks[0].metadata["after"] = "kept in place"
    before = records_of(chunks)
    processor = processor_type(metadata_merger=ChunkMetadataMerger(retained_keys={"missing"}))
    with pytest.raises(RetrievalValueError):
        await merge(chunks, processor)
    assert records_of(chunks) == before
    assert chunks[0].metadata[DUPES_METADATA] is before[0][1]


@pytest.mark.parametrize("processor_type", [MergingChunkProcessor, ThroughSteps])
async def test_failure_while_expanding_puts_the_earlier_records_back(processor_type):
    chunks = build([("a", None, None, [("x", None, None)]), ("b", None, None, None)])
    chunks[1].metadata[DUPES_METADATA] = {"y": {}, 5: {}}  # an id the chunk record refuses
    before = records_of(chunks)
    with pytest.raises(ValidationError):
        await merge(chunks, processor_type())
    assert records_of(chunks) == before


async def test_content_merger_failure_puts_records_back():
    def fail(values):
        raise OSError("merger")

    chunks = build([("a", None, None, [("x", None, None)])])
    before = records_of(chunks)
    with pytest.raises(OSError):
        await merge(chunks, MergingChunkProcessor(content_merger_func=fail))
    assert records_of(chunks) == before


async def test_one_shot_iterator_is_merged():
    chunks = [chunk("a", next_="b"), chunk("b", prev="a")]
    assert members(await merge(c for c in chunks)) == [["a", "b"]]


async def test_after_deduplication_a_document_indexed_twice_merges_once():
    texts = ["one two", "two three", "three four"]
    chunks = []
    for copy in ("p", "q"):
        ids = [f"{copy}{i}" for i in range(3)]
        for i, text in enumerate(texts):
            chunks.append(chunk(ids[i], text, ids[i - 1] if i else "-", ids[i + 1] if i < 2 else "-"))
    random.Random(3).shuffle(chunks)
    deduplicated = await DedupeChunkProcessor().process_chunks(chunks)
    [merged] = await merge(deduplicated)
    assert merged.content == "one\ntwo\nthree four"
    assert sorted(merged.metadata[MERGED_IDS_METADATA]) in (["p0", "p1", "p2"], ["q0", "q1", "q2"])


def random_batch(rng):
    """Chains with broken links, duplicates recorded on chunks, and a repeated id now and then."""
    ids = [f"c{i}" for i in range(rng.randint(0, 14))]
    link = lambda: rng.choice(ids + ["-", "-", "gone"]) if ids else "-"  # noqa: E731
    chunks = []
    for position, id_ in enumerate(ids):
        metadata = {"n": position}
        if rng.random() < 0.8:
            metadata[PREV] = ids[position - 1] if position and rng.random() < 0.8 else link()
        if rng.random() < 0.8:
            metadata[NEXT] = ids[position + 1] if position + 1 < len(ids) and rng.random() < 0.8 else link()
        if rng.random() < 0.25:
            metadata[DUPES_METADATA] = {
                f"{id_}d{k}": {PREV: link(), NEXT: link(), "n": -k} for k in range(rng.randint(0, 2))}
        chunks.append(Chunk(id=id_, content=f"text {rng.randint(0, 3)} of {id_}", metadata=metadata))
    if chunks and rng.random() < 0.2:
        chunks.insert(rng.randrange(len(chunks)), Chunk(id=rng.choice(ids), content="again", metadata={}))
    rng.shuffle(chunks)
    return chunks


def copy(chunks):
    return [Chunk(id=c.id, content=c.content, metadata={
        k: ({dk: dict(dv) for dk, dv in v.items()} if k == DUPES_METADATA else v) for k, v in c.metadata.items()})
        for c in chunks]


async def test_native_pass_equals_the_pass_through_the_steps():
    rng = random.Random(11)
    for _ in range(300):
        batch = random_batch(rng)
        native = await merge(copy(batch))
        through_steps = await merge(copy(batch), ThroughSteps())
        assert [(c.id, c.content, c.metadata) for c in native] == [
            (c.id, c.content, c.metadata) for c in through_steps]


async def test_default_mergers_are_the_factories_own():
    processor = MergingChunkProcessor(id_merger_func=concatenate("/"),
                                      content_merger_func=merge_overlapping_strings(" ", max_window=3))
    [merged] = await merge([chunk("a", "x abc", next_="b"), chunk("b", "abc y", prev="a")], processor)
    assert (merged.id, merged.content) == ("a/b", "x abc y")


async def neighbours_merged(processor_class):
    """What a pass makes of "a" and "b", which name each other; an absent neighbour reads as the null id."""
    return members(await merge([chunk("a", next_="b"), chunk("b", prev="a")], processor_class()))


# The null id is read when a pass starts (native) or where each step compares with it: patched to "b", the id
# "a" names no longer links the two.
NULL_ID = [
    Global(
        MergingChunkProcessor.__module__,
        "NULL_CHUNK_ID",
        "b",
        lambda processor_class=processor_class: neighbours_merged(processor_class),
        [["a"], ["b"]],
        [["a", "b"]],
    )
    for processor_class in (MergingChunkProcessor, ThroughSteps)
]


@pytest.mark.parametrize("case", NULL_ID, ids=["native", "through steps"])
async def test_a_patched_null_id_serves_the_next_pass_and_the_original_comes_back(case):
    await check_patch(case)


@pytest.mark.parametrize("case", NULL_ID, ids=["native", "through steps"])
async def test_a_deleted_null_id_is_a_name_error_at_the_next_pass(case):
    await check_deleted(case)
