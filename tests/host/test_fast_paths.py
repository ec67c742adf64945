"""The fast paths: what they know of pydantic and the chunk record still matches, and the benchmarks' inputs take
them (a change that silently turns one off fails here, not only in a benchmark nobody runs)."""

import asyncio
import os
import sys

import pytest
import vorn_retrieval_testing as t
from vorn_core.schema import Chunk

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))

import bench_rank_fusion  # noqa: E402
import bench_retriever  # noqa: E402
import chunk_processors_python as plain  # noqa: E402

from vorn_retrieval.chunk_processor import (  # noqa: E402
    ChunkMetadataMerger,
    DedupeChunkProcessor,
    MergingChunkProcessor,
)
from vorn_retrieval.retriever.vector_retriever_v2 import VectorRetriever  # noqa: E402
from vorn_retrieval.utils.fusion import rrf_fusion  # noqa: E402
from vorn_retrieval.utils.rank_fusion import weighted_reciprocal_rank  # noqa: E402


def test_what_the_fast_paths_know_of_pydantic_and_the_chunk_record_still_holds():
    assert t.model_internals_self_check() == []


def taken(call):
    """The library's fast-path counts that `call` adds, from its second run on (the first decides)."""
    call()
    before = t.fast_path_counts()
    call()
    after = t.fast_path_counts()
    return {name: after[name] - before[name] for name in after if after[name] != before[name]}


def run_step(processor, chunks):
    try:
        processor._process_chunks(chunks).send(None)
    except StopIteration as done:
        return done.value


def fusion_lists():
    lists = bench_rank_fusion.make_lists(__import__("random").Random(7))
    return [docs[:100] for docs in lists]


def fusion(set_scores):
    lists = fusion_lists()
    return lambda: weighted_reciprocal_rank(lists, [0.5] * len(lists), 60, set_scores)


def rrf():
    lists = fusion_lists()
    return lambda: rrf_fusion(lists)


def distinct(lists):
    return len({doc.id for docs in lists for doc in docs})


def dedupe(chunks):
    processor = DedupeChunkProcessor()
    return lambda: run_step(processor, chunks)


def merge(batch):
    processor = MergingChunkProcessor()
    return lambda: run_step(processor, plain.copy_chunks(batch))


def retrieve():
    retriever = VectorRetriever(bench_retriever.instant_store())
    return lambda: asyncio.run(retriever.retrieve(["query"] * 10, top_k=10, threshold=0.5))


few = plain.build_chunks(count=2_000)
many = plain.build_duplicate_heavy_chunks(count=2_000, passages=1_600, repeated_ids=50)


def rebuilt(chunks):
    return sum(plain.DUPES in chunk.metadata for chunk in plain.dedupe(chunks))


def fresh(chunks):
    return len({chunk.id for chunk in chunks})


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        pytest.param(lambda: fusion(False), lambda: {"reads_in_place": 1_000}, id="fusion"),
        pytest.param(
            lambda: fusion(True),
            lambda: {"reads_in_place": 1_000, "writes_in_place": distinct(fusion_lists())},
            id="fusion with scores written",
        ),
        pytest.param(
            rrf, lambda: {"reads_in_place": 1_000, "writes_in_place": distinct(fusion_lists())}, id="rrf fusion"
        ),
        # Each chunk's id is read in place; a chunk with a new id has its content and metadata read too.
        pytest.param(
            lambda: dedupe(few),
            lambda: {"reads_in_place": len(few) + 2 * fresh(few), "records_built": rebuilt(few)},
            id="de-duplication, few duplicates",
        ),
        pytest.param(
            lambda: dedupe(many),
            lambda: {"reads_in_place": len(many) + 2 * fresh(many), "records_built": rebuilt(many)},
            id="de-duplication, many duplicates",
        ),
        pytest.param(lambda: retrieve(), lambda: {"reads_in_place": 200}, id="retrieval with a threshold"),
    ],
)
def test_the_benchmarks_inputs_take_the_fast_paths(call, expected):
    assert taken(call()) == expected()


def test_merging_builds_and_reads_its_chunks_in_place():
    counts = taken(merge(plain.dedupe(few)))
    assert counts.get("reads_looked_up", 0) == counts.get("records_constructed", 0) == 0
    assert counts["records_built"] > 0 and counts["reads_in_place"] > 0


def test_a_chunk_record_of_another_shape_is_built_by_its_constructor(monkeypatch):
    chunks = [Chunk(id="a", content="x"), Chunk(id="b", content="x")]
    assert taken(dedupe(chunks)) == {"reads_in_place": 6, "records_built": 1}
    monkeypatch.setattr(Chunk, "__init__", lambda self, **data: super(Chunk, self).__init__(**data))
    assert taken(dedupe(chunks)) == {"reads_in_place": 6, "records_constructed": 1}


def test_deciding_about_a_class_leaves_its_version_tag(monkeypatch):
    # Mended: deciding whether chunk records may be built directly cleared the record class's tag (and its
    # subclasses'), and CPython gives a class only so many tags in its life.
    chunks = [Chunk(id="a", content="x"), Chunk(id="b", content="x")]
    monkeypatch.setattr(Chunk, "marker", 1, raising=False)  # a change: the decision is made anew
    Chunk.model_fields  # a look-up through the class gives it a tag again
    tag = t.type_version_tag(Chunk)
    assert tag != 0
    assert taken(dedupe(chunks)) == {"reads_in_place": 6, "records_built": 1}
    assert t.type_version_tag(Chunk) == tag


def test_a_record_class_bound_anew_in_the_module_is_built_by_its_constructor(monkeypatch):
    built = []

    class Recorded(Chunk):
        def __init__(self, **data):
            built.append(data["id"])
            super().__init__(**data)

    monkeypatch.setattr("vorn_retrieval.chunk_processor.dedupe_chunk_processor.Chunk", Recorded)
    result = run_step(DedupeChunkProcessor(), [Chunk(id="a", content="x"), Chunk(id="b", content="x")])
    assert [type(chunk) for chunk in result] == [Recorded] and built == ["a"]


class Slotted(ChunkMetadataMerger):
    """Instances keep a dict of their own (not attributes held inline), which the own-step check reads."""

    __slots__ = ("extra",)


def retained_a(metadatas):
    return {"a"}


@pytest.mark.parametrize(
    ("make", "expected", "path"),
    [
        pytest.param(ChunkMetadataMerger, {"a": 1, "b": 2}, "steps_looked_up", id="attributes held inline"),
        pytest.param(Slotted, {"a": 1, "b": 2}, "steps_own", id="an instance dict"),
        pytest.param(
            lambda: setattr(merger := Slotted(), "_get_retained_keys", retained_a) or merger,
            {"a": 1},
            "steps_looked_up",
            id="a step of the instance's own",
        ),
        pytest.param(
            lambda: type("Overriding", (Slotted,), {"__slots__": (), "_get_retained_keys": staticmethod(retained_a)})(),
            {"a": 1},
            "steps_looked_up",
            id="a step of a subclass",
        ),
    ],
)
def test_a_class_own_step_runs_natively_only_while_it_is_the_one_found(make, expected, path):
    merger = make()
    counts = taken(lambda: merger.merge([{"a": 1, "b": 2}, {"a": 3, "b": 4}]))
    assert merger.merge([{"a": 1, "b": 2}, {"a": 3, "b": 4}]) == expected
    assert counts == {path: 1}


def test_a_step_set_on_the_class_later_is_found(monkeypatch):
    merger = Slotted()
    assert taken(lambda: merger.merge([{"a": 1, "b": 2}])) == {"steps_own": 1}
    monkeypatch.setattr(Slotted, "_get_retained_keys", lambda self, metadatas: {"b"}, raising=False)
    assert merger.merge([{"a": 1, "b": 2}]) == {"b": 2}
