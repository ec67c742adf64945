"""HierarchicalRetriever and its configuration: constraints, filters, thresholds, output level, log lines."""

import logging
from types import MappingProxyType

import pytest
from pydantic import ValidationError

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import eq, in_
from vorn_datastore.core.filters.schema import FilterCondition, QueryFilter, QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_inference.scripted import HashEMInvoker
from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vorn_retrieval.retriever.hierarchical_retriever import (
    ConstraintMode,
    HierarchicalRetriever,
    HierarchicalRetrieverConfig,
    LevelConfig,
)
from vorn_retrieval.retriever.retriever import BaseRetriever
from vorn_retrieval.retriever.vector_retriever_v2 import VectorRetriever

FILTER = eq("lang", "en")


class Level(BaseRetriever):
    """Records how `retrieve` is called and answers with its canned chunks."""

    def __init__(self, *chunks):
        super().__init__()
        self.chunks, self.calls = list(chunks), []

    async def retrieve(self, query=None, **kwargs):
        self.calls.append((query, kwargs))
        return list(self.chunks)


def chunk(id_, score=None):
    return Chunk(id=id_, score=score)


def level(name, retriever, top_k=10, filter_key="parent", **fields):
    return LevelConfig(name=name, retriever=retriever, top_k=top_k, filter_key=filter_key, **fields)


def hierarchy(*levels, **fields):
    return HierarchicalRetriever(HierarchicalRetrieverConfig(levels=list(levels), **fields))


def info_lines(caplog):
    return [record.getMessage() for record in caplog.records if record.name == "HierarchicalRetriever"]


@pytest.fixture(autouse=True)
def _info_logs(caplog):
    caplog.set_level(logging.INFO)


async def test_documents_then_chunks_over_real_stores(caplog):
    invoker = HashEMInvoker()
    documents, passages = InMemoryDataStore(invoker), InMemoryDataStore(invoker)
    await documents.add_chunks(
        [Chunk(id="d1", content="apple pie history"), Chunk(id="d2", content="apple pie baking"),
         Chunk(id="d3", content="blue sky")]
    )
    await passages.add_chunks(
        [
            Chunk(id="c1", content="apple pie", metadata={"doc_id": "d1"}),
            Chunk(id="c2", content="apple pie crust", metadata={"doc_id": "d2"}),
            Chunk(id="c3", content="apple", metadata={"doc_id": "d1"}),
            Chunk(id="c4", content="apple pie", metadata={"doc_id": "elsewhere"}),
            Chunk(id="c5", content="sky", metadata={"doc_id": "d3"}),
        ]
    )
    retriever = hierarchy(
        level("document", VectorRetriever(documents), top_k=20, filter_key="id"),
        level("chunk", VectorRetriever(passages), top_k=50, filter_key="doc_id", constrain_by="previous",
              score_threshold=0.7),
        output_level="chunk",
        final_top_k=2,
    )
    answer = await retriever.retrieve("apple pie", top_k=5, threshold=0.99)
    assert [(c.id, round(c.score, 3)) for c in answer] == [("c1", 1.0), ("c2", 0.816)]
    (document_call,) = documents.calls
    assert (document_call[2]["filters"], document_call[2]["options"]) == (None, QueryOptions(limit=20))
    (passage_call,) = passages.calls
    document_ids = [c.id for c in await VectorRetriever(documents).retrieve("apple pie")]
    assert passage_call[2]["filters"] == in_("doc_id", document_ids)  # in the document level's kept order
    assert passage_call[2]["options"] == QueryOptions(limit=50)
    assert info_lines(caplog) == [
        "[Level 'document'] unconstrained, constraint_ids=N/A, count=3",
        "[Level 'chunk'] constrained, constraint_ids=3 IDs, before_threshold=4, after_threshold=3",
    ]


async def test_an_empty_level_short_circuits_the_next_constrained_one(caplog):
    second = Level(chunk("c"))
    retriever = hierarchy(level("doc", Level()), level("chunk", second, constrain_by=ConstraintMode.PREVIOUS))
    assert await retriever.retrieve("q") == []
    assert second.calls == []
    assert info_lines(caplog) == [
        "[Level 'doc'] unconstrained, constraint_ids=N/A, count=0",
        "[Level 'doc'] No results after retrieval and filtering",
        "[Level 'chunk'] Short-circuit: no constraint IDs available from prior levels",
    ]


async def test_all_narrows_to_every_earlier_level_and_previous_to_the_one_before():
    first = Level(chunk("a", 0.9), chunk("b", 0.8), chunk("a", 0.7))
    third = Level(chunk("x"))
    retriever = hierarchy(
        level("one", first), level("two", Level()), level("three", third, filter_key="k", constrain_by="all")
    )
    await retriever.retrieve("q")
    assert third.calls[0][1]["query_filter"] == in_("k", ["a", "b"])  # each distinct id once

    fourth = Level(chunk("y"))
    retriever = hierarchy(level("one", first), level("two", Level(chunk("a"))),
                          level("three", fourth, filter_key="k", constrain_by="previous"))
    await retriever.retrieve("q")
    assert fourth.calls[0][1]["query_filter"] == in_("k", ["a"])


async def test_a_previous_level_keeping_one_id_twice_sends_it_twice(caplog):
    third = Level()
    first = Level(chunk("a", 0.9), chunk("a", 0.5))
    retriever = hierarchy(level("one", first), level("two", third, constrain_by="previous"))
    await retriever.retrieve("q")
    assert third.calls[0][1]["query_filter"] == in_("parent", ["a", "a"])
    assert "[Level 'two'] constrained, constraint_ids=2 IDs, count=0" in info_lines(caplog)


def test_constraint_ids_read_any_mapping_of_kept_results():
    first, second = level("one", Level()), level("two", Level(), constrain_by="previous")
    retriever = hierarchy(first, second, level("three", Level(), constrain_by="all"))
    kept = MappingProxyType({"one": [chunk("a"), chunk("b")]})
    assert retriever._determine_constraint_ids(second, 1, kept) == ["a", "b"]
    assert sorted(retriever._determine_constraint_ids(retriever.config.levels[2], 2, kept)) == ["a", "b"]


async def test_constrain_by_on_the_first_level_has_no_effect():
    first = Level(chunk("a"))
    await hierarchy(level("one", first, constrain_by="all")).retrieve("q")
    assert "query_filter" not in first.calls[0][1]


@pytest.mark.parametrize(
    ("third_answer", "expected"),
    [
        ([chunk("z")], ["a"]),  # every level runs, the output level's list is the answer
        ([], []),  # the third level short-circuits and the earlier output level is not read
    ],
)
async def test_an_earlier_output_level(third_answer, expected):
    second, third = Level(*third_answer), Level(chunk("c"))
    retriever = hierarchy(
        level("one", Level(chunk("a"))), level("two", second), level("three", third, constrain_by="previous"),
        output_level="one",
    )
    assert [c.id for c in await retriever.retrieve("q")] == expected
    assert len(second.calls) == 1 and len(third.calls) == (1 if third_answer else 0)


async def test_filters_and_options_each_level_receives():
    free, narrowed = Level(chunk("a")), Level(chunk("b"))
    retriever = hierarchy(level("one", free, top_k=3), level("two", narrowed, top_k=7, constrain_by="previous"))
    await retriever.retrieve("q", FILTER, top_k=5, threshold=0.9, ef=8)
    await retriever.retrieve("q", ef=8)
    both = QueryFilter(filters=[FILTER, in_("parent", ["a"])], condition=FilterCondition.AND)
    assert [list(options.items()) for _, options in free.calls] == [
        [("ef", 8), ("top_k", 3), ("query_filter", FILTER)],
        [("ef", 8), ("top_k", 3)],  # no filter at all: no query_filter option
    ]
    assert [list(options.items()) for _, options in narrowed.calls] == [
        [("ef", 8), ("top_k", 7), ("query_filter", both)],
        [("ef", 8), ("top_k", 7), ("query_filter", in_("parent", ["a"]))],
    ]
    assert narrowed.calls[0][1]["query_filter"].filters[0] is FILTER


async def test_thresholds_sorting_and_the_final_cut(caplog):
    answer = [chunk("b", 0.5), chunk("n"), chunk("z", 0.9), chunk("a", 0.5), chunk("m", 0.95), chunk("c", 0.1)]
    one = hierarchy(level("one", Level(*answer), top_k=4))
    assert [c.id for c in await one.retrieve("q")] == ["m", "z", "a", "b"]  # equal scores by id
    kept = hierarchy(level("one", Level(*answer), top_k=10, score_threshold=0.5), final_top_k=2)
    assert [c.id for c in await kept.retrieve("")] == ["m", "z"]  # the empty text is a query too
    assert info_lines(caplog)[-1] == (
        "[Level 'one'] unconstrained, constraint_ids=N/A, before_threshold=6, after_threshold=4"
    )


def test_stable_sort_places_unscored_chunks_last_and_keeps_equal_ones_in_order():
    retriever = hierarchy(level("one", Level()))
    first_a, second_a = chunk("a", 0.5), chunk("a", 0.5)
    unscored, minus_infinity = chunk("a"), chunk("c", float("-inf"))
    given = [minus_infinity, first_a, unscored, chunk("b", 0.7), second_a]
    ordered = retriever._stable_sort_and_limit(given, 10)
    assert [(c.id, c.score) for c in ordered] == [
        ("b", 0.7), ("a", 0.5), ("a", 0.5), ("a", None), ("c", -float("inf"))
    ]
    assert ordered[1] is first_a and ordered[2] is second_a and given[0] is minus_infinity
    assert retriever._stable_sort_and_limit(given, 1) == [given[3]]


async def test_a_batch_answers_each_query_and_the_query_must_be_given():
    first = Level(chunk("a"))
    retriever = hierarchy(level("one", first))
    assert [[c.id for c in result] for result in await retriever.retrieve(["q1", "q2"])] == [["a"], ["a"]]
    assert [query for query, _ in first.calls] == ["q1", "q2"]
    with pytest.raises(RetrievalValueError) as caught:
        await retriever.retrieve()
    assert caught.value.message == "The query is missing. Pass a non-empty query string and retry."
    with pytest.raises(TypeError, match="multiple values for keyword argument 'level'"):
        await retriever.retrieve("q", level="x")


def test_the_retriever_needs_a_hierarchy_config():
    with pytest.raises(RetrievalTypeError) as caught:
        HierarchicalRetriever({"levels": []})
    assert caught.value.message == (
        "The retriever config is invalid. Pass a valid hierarchical retriever config and retry."
    )
    config = HierarchicalRetrieverConfig(levels=[level("one", "not a retriever")])
    retriever = HierarchicalRetriever(config)
    assert retriever.config is config and retriever._logger.name == "HierarchicalRetriever"


@pytest.mark.parametrize(
    ("given", "stored"),
    [("previous", ConstraintMode.PREVIOUS), ("all", ConstraintMode.ALL), (ConstraintMode.ALL, ConstraintMode.ALL),
     (None, None)],
)
def test_constrain_by_texts_become_members(given, stored):
    assert level("one", object(), constrain_by=given).constrain_by is stored
    assert ConstraintMode.ALL == "all" and str(ConstraintMode.PREVIOUS) == "previous"


def value_errors(caught):
    """The RetrievalValueErrors that a ValidationError carries, as (location, message)."""
    return [
        (error["loc"], error["ctx"]["error"].message)
        for error in caught.value.errors()
        if isinstance(error.get("ctx", {}).get("error"), RetrievalValueError)
    ]


@pytest.mark.parametrize("given", ["ALL", "Previous", " all", 5])
def test_an_unknown_constrain_by_is_reported_inside_the_validation_error(given):
    with pytest.raises(ValidationError) as caught:
        level("one", object(), constrain_by=given)
    assert value_errors(caught) == [
        (
            ("constrain_by",),
            f"Invalid constrain_by value: {given}. Must be one of: ['all', 'previous'] or None. "
            "Use one of the listed values and retry.",
        )
    ]


@pytest.mark.parametrize(
    ("names", "output_level", "message"),
    [
        (["doc", "chunk", "doc"], None,
         "Level names must be unique, got duplicates in: ['doc', 'chunk', 'doc']. "
         "Rename the duplicate levels and retry."),
        (["doc", "chunk"], "",
         "output_level '' not found in level names: ['doc', 'chunk']. Use one of the listed level names and retry."),
        (["doc", "chunk"], "Chunk",
         "output_level 'Chunk' not found in level names: ['doc', 'chunk']. "
         "Use one of the listed level names and retry."),
    ],
)
def test_the_hierarchy_check_is_reported_inside_the_validation_error(names, output_level, message):
    levels = [level(name, object()) for name in names]
    with pytest.raises(ValidationError) as caught:
        HierarchicalRetrieverConfig(levels=levels, output_level=output_level)
    assert value_errors(caught) == [((), message)]


@pytest.mark.parametrize(
    ("build", "failing"),
    [
        (lambda: level("one", object(), top_k=0), [("top_k",)]),
        (lambda: level("one", object(), score_threshold="high"), [("score_threshold",)]),
        (lambda: LevelConfig(name="one", retriever=object()), [("top_k",), ("filter_key",)]),
        (lambda: HierarchicalRetrieverConfig(levels=[]), [("levels",)]),
        # A failing field keeps the record check from running: no duplicate-name error here.
        (
            lambda: HierarchicalRetrieverConfig(levels=[level("a", 1), level("a", 1)], final_top_k=0),
            [("final_top_k",)],
        ),
    ],
)
def test_field_checks_report_every_failing_field(build, failing):
    with pytest.raises(ValidationError) as caught:
        build()
    assert [error["loc"] for error in caught.value.errors()] == failing


def test_valid_records_and_field_descriptions():
    anything = object()
    one = level("", anything, score_threshold=-3, extra="ignored")
    assert one.retriever is anything and one.score_threshold == -3 and not hasattr(one, "extra")
    config = HierarchicalRetrieverConfig(levels=[one])
    assert (config.output_level, config.final_top_k) == (None, None)
    assert {name: field.description for name, field in HierarchicalRetrieverConfig.model_fields.items()} == {
        "levels": "List of level configurations in order",
        "output_level": "Name of the level to output results from",
        "final_top_k": "Maximum number of final results to return",
    }
    assert list(LevelConfig.model_fields) == [
        "name", "retriever", "top_k", "filter_key", "constrain_by", "score_threshold"
    ]


def test_a_level_that_calls_back_into_its_own_hierarchy_stops_at_the_recursion_limit():
    # Mended: the level's search adopted the hierarchy's own step again and again, growing memory without
    # end; Python's recursion limit now stops it, as for the same retriever written with async def.
    from isolated import run_python

    result = run_python("""
import asyncio
from vorn_retrieval.retriever.hierarchical_retriever import (
    HierarchicalRetriever, HierarchicalRetrieverConfig, LevelConfig)
from vorn_retrieval.retriever.retriever import BaseRetriever

def peak():  # this process's own peak, in kB
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

# What the recursion adds, not the whole process: under the sanitizers the interpreter and its imports alone
# take close to 500 MB.
before = peak()

class CallsBack(BaseRetriever):
    async def retrieve(self, query=None, **kwargs):
        return await self.hierarchy._retrieve_single(query, **kwargs)

for written_in in "C++", "async def":
    back = CallsBack()
    back.hierarchy = HierarchicalRetriever(HierarchicalRetrieverConfig(
        levels=[LevelConfig(name="self", retriever=back, top_k=1, filter_key="parent")]))
    if written_in == "C++":
        back.retrieve = back.hierarchy._retrieve_single
    try:
        asyncio.run(back.hierarchy.retrieve("query"))
    except RecursionError as error:
        print(written_in, type(error).__name__)
print(peak() - before < 200 * 1024)
""", timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["C++ RecursionError", "async def RecursionError", "True"]


def test_a_deep_model_copy_copies_a_level_that_holds_an_ensemble():
    # Mended: the ensemble's fusion function could not be copied, so neither could such a configuration.
    from vorn_retrieval.retriever.ensemble_retriever_v2 import EnsembleRetriever

    ensemble = EnsembleRetriever([Level(chunk("a")), Level(chunk("b"))])
    config = HierarchicalRetrieverConfig(levels=[level("one", ensemble)])
    copied = config.model_copy(deep=True).levels[0].retriever
    assert type(copied) is EnsembleRetriever and copied is not ensemble
    assert copied.fusion_fn is ensemble.fusion_fn and copied.retrievers[0] is not ensemble.retrievers[0]
