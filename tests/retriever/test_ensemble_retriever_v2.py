"""EnsembleRetriever: member counts and options, weights, the fusion strategies, absorbed failures."""

import asyncio
import copy
import logging
import math
from dataclasses import dataclass

import pytest

from vorn_core.schema import Chunk
from vorn_datastore.constants import DEFAULT_TOP_K
from vorn_datastore.core.filters import eq
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_inference.scripted import HashEMInvoker
from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vorn_retrieval.retriever.ensemble_retriever_v2 import MIN_RETRIEVERS, EnsembleRetriever
from vorn_retrieval.retriever.fulltext_retriever import FulltextRetriever
from vorn_retrieval.retriever.retriever import BaseRetriever
from vorn_retrieval.retriever.vector_retriever_v2 import VectorRetriever
from vorn_retrieval.utils import concat_fusion, passthrough_fusion, rrf_fusion

FILTER = eq("lang", "en")
ERROR_LOG = "Error when performing ensemble retrieval: {}"


class Member(BaseRetriever):
    """Records how `retrieve` is called and answers with fresh copies of its items, or raises."""

    def __init__(self, *items, error=None):
        super().__init__()
        self.items, self.error, self.calls = items, error, []

    async def retrieve(self, query=None, **kwargs):
        self.calls.append((query, kwargs))
        if self.error is not None:
            raise self.error
        return [item.model_copy() if isinstance(item, Chunk) else item for item in self.items]


def chunks(ids, scores=None):
    scores = scores or [None] * len(ids)
    return [Chunk(id=id_, score=score) for id_, score in zip(ids, scores)]


def error_logs(caplog):
    return [record.getMessage() for record in caplog.records if record.levelno == logging.ERROR]


def warnings_logged(caplog):
    return [record.getMessage() for record in caplog.records if record.levelno == logging.WARNING]


@pytest.mark.parametrize(
    ("members", "fusion_fn", "options", "min_candidate", "asked"),
    [
        (2, "rrf", {"top_k": 10}, None, 5),
        (3, "rrf", {"top_k": 10}, None, 4),  # ceil(10 / 3)
        (3, "concat", {"top_k": 1}, 2, 2),  # never below min_candidate
        (2, "rrf", {"top_k": 0}, None, 1),
        (2, "passthrough", {"top_k": 10}, None, 10),  # every member asked for the whole count
        (2, passthrough_fusion, {"top_k": 3}, 5, 5),
        (2, "rrf", {}, None, math.ceil(DEFAULT_TOP_K / 2)),  # a missing top_k takes the store's default
    ],
)
async def test_each_member_is_asked_for_its_share(members, fusion_fn, options, min_candidate, asked):
    retrievers = [Member(*chunks(["a"])) for _ in range(members)]
    await EnsembleRetriever(retrievers, fusion_fn=fusion_fn, min_candidate=min_candidate).retrieve("q", **options)
    assert [call[1]["top_k"] for member in retrievers for call in member.calls] == [asked] * members


async def test_members_get_the_query_by_position_and_the_options_without_threshold_in_order():
    first, second = Member(*chunks(["a"])), Member(*chunks(["b"]))
    ensemble = EnsembleRetriever([first, second])
    await ensemble.retrieve("q", top_k=4, threshold=0.0, ef=8, mode="fast")
    await ensemble.retrieve("q", FILTER, top_k=4, ef=8)
    for member in (first, second):
        assert [(query, list(options.items())) for query, options in member.calls] == [
            ("q", [("ef", 8), ("mode", "fast"), ("top_k", 2)]),
            ("q", [("ef", 8), ("top_k", 2), ("query_filter", FILTER)]),
        ]
    assert first.calls[1][1]["query_filter"] is FILTER and second.calls[1][1]["query_filter"] is FILTER


@pytest.mark.parametrize(
    ("weights", "stored", "warning"),
    [
        (None, [0.5, 0.5], None),
        ([0.7, 0.3], [0.7, 0.3], None),
        ([0.1 + 0.2, 0.7], [0.1 + 0.2, 0.7], None),  # off by one ulp: inside the tolerance
        ([2, 2], [0.5, 0.5], "Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0."),
        ([0.7, 0.7], [0.5, 0.5], "Weights sum to 1.400000 (not 1.0); normalizing to sum to 1.0."),
        ([1, 2], [1 / 3, 2 / 3], "Weights sum to 3.000000 (not 1.0); normalizing to sum to 1.0."),
    ],
)
def test_weights_are_defaulted_or_normalised(caplog, weights, stored, warning):
    ensemble = EnsembleRetriever([Member(), Member()], weights=weights)
    assert ensemble.weights == stored
    if weights is not None and warning is None:
        assert ensemble.weights is weights
    assert warnings_logged(caplog) == ([warning] if warning else [])
    assert all(record.name == "EnsembleRetriever" for record in caplog.records)


def test_three_members_get_three_equal_weights_and_the_defaults():
    ensemble = EnsembleRetriever([Member(), Member(), Member()])
    assert ensemble.weights == [1 / 3] * 3
    assert (ensemble.fusion_fn, ensemble.rank_constant, ensemble.min_candidate) == (rrf_fusion, 60, 1)
    assert MIN_RETRIEVERS == 2


COUNT = "The number of weights does not match the number of retrievers. Provide one weight per retriever and retry."
POSITIVE = "All weights must be positive numbers. Replace non-positive weights and retry."
MEMBERS = "At least two retrievers are required. Provide two or more retrievers and retry."
MIN_CANDIDATE = (
    "`min_candidate` must be a positive integer when provided. Pass an integer greater than zero and retry."
)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"retrievers": None}, MEMBERS),
        ({"retrievers": []}, MEMBERS),
        ({"retrievers": [Member()]}, MEMBERS),
        ({"weights": [1]}, COUNT),
        ({"weights": []}, COUNT),
        ({"weights": [1, 0]}, POSITIVE),
        ({"weights": [1, -1]}, POSITIVE),
        # Not finite: NaN passes a plain "> 0" test, infinity makes the rescaled weights NaN.
        ({"weights": [1, math.nan]}, POSITIVE),
        ({"weights": [math.inf, 1]}, POSITIVE),
        ({"min_candidate": 0}, MIN_CANDIDATE),
        ({"min_candidate": -1}, MIN_CANDIDATE),
        ({"min_candidate": 2.0}, MIN_CANDIDATE),
        ({"min_candidate": False}, MIN_CANDIDATE),
        ({"weights": [1, 0], "min_candidate": 0}, POSITIVE),  # the earliest check wins
        (
            {"fusion_fn": "RRF", "min_candidate": 0},
            "Unknown fusion strategy 'RRF'. Use a supported strategy name and retry.",
        ),
    ],
)
def test_construction_checks_run_in_order(arguments, message):
    arguments = {"retrievers": [Member(), Member()], **arguments}
    with pytest.raises(RetrievalValueError) as caught:
        EnsembleRetriever(**arguments)
    assert caught.value.message == message


def test_a_weight_that_cannot_be_compared_with_zero_fails_that_comparison():
    with pytest.raises(TypeError, match="'<=' not supported between instances of 'str' and 'int'"):
        EnsembleRetriever([Member(), Member()], weights=["0.5", 0.5])


def test_a_strategy_that_is_neither_text_nor_callable_and_a_true_min_candidate():
    with pytest.raises(RetrievalTypeError):
        EnsembleRetriever([Member(), Member()], fusion_fn=3)
    assert EnsembleRetriever([Member(), Member()], min_candidate=True).min_candidate == 1
    assert type(EnsembleRetriever([Member(), Member()], min_candidate=True).min_candidate) is int


LISTS = (["a", "b", "c"], ["b", "a", "d"])


@pytest.mark.parametrize(
    ("fusion_fn", "options", "expected"),
    [
        ("rrf", {}, [("b", 0.2 / 62 + 0.8 / 61), ("a", 0.2 / 61 + 0.8 / 62), ("d", 0.8 / 63), ("c", 0.2 / 63)]),
        ("rrf", {"top_k": 2}, [("b", 0.2 / 62 + 0.8 / 61), ("a", 0.2 / 61 + 0.8 / 62)]),
        ("rrf", {"threshold": 0.5}, []),  # fused scores are far below 0.5
        ("rrf", {"threshold": 0.01}, [("b", 0.2 / 62 + 0.8 / 61), ("a", 0.2 / 61 + 0.8 / 62), ("d", 0.8 / 63)]),
        ("concat", {}, [("a", 0.9), ("b", 0.8), ("c", 0.3), ("d", 0.2)]),
        ("concat", {"top_k": 3, "threshold": 0.5}, [("a", 0.9), ("b", 0.8)]),  # cut first, then filtered
        ("rrf", {"top_k": 0}, []),
    ],
)
async def test_flat_strategies_fuse_cut_and_filter(fusion_fn, options, expected):
    first = Member(*chunks(LISTS[0], [0.9, 0.8, 0.3]))
    second = Member(*chunks(LISTS[1], [0.7, 0.6, 0.2]))
    ensemble = EnsembleRetriever([first, second], weights=[0.2, 0.8], fusion_fn=fusion_fn)
    result = await ensemble.retrieve("q", **options)
    assert [(chunk.id, chunk.score) for chunk in result] == expected


async def test_passthrough_answers_the_member_lists_uncut_and_filters_inside_each():
    first = Member(*chunks(["a", "b", "c"], [0.9, 0.4, None]))
    second = Member(*chunks(["x"], [0.3]))
    ensemble = EnsembleRetriever([first, second], fusion_fn="passthrough")
    nested = await ensemble.retrieve("q", top_k=1)
    assert [[chunk.id for chunk in inner] for inner in nested] == [["a", "b", "c"], ["x"]]
    filtered = await ensemble.retrieve("q", top_k=1, threshold=0.4)
    assert [[chunk.id for chunk in inner] for inner in filtered] == [["a", "b"], []]


async def test_a_custom_strategy_gets_the_member_lists_weights_and_rank_constant():
    received = []

    def keep_last(chunk_lists, **options):
        received.append((chunk_lists, options))
        return chunk_lists[-1]

    first, second = Member(*chunks(["a"])), Member(*chunks(["b", "c"]))
    ensemble = EnsembleRetriever([first, second], weights=[3, 1], fusion_fn=keep_last, rank_constant=7)
    assert [chunk.id for chunk in await ensemble.rank_fusion("q", top_k=1)] == ["b"]
    ((lists, options),) = received
    assert [[chunk.id for chunk in inner] for inner in lists] == [["a"], ["b", "c"]]
    assert options == {"weights": [0.75, 0.25], "rank_constant": 7}


async def test_real_stores_as_members():
    store = InMemoryDataStore(HashEMInvoker())
    await store.add_chunks(
        [
            Chunk(id="pie", content="apple pie recipe", metadata={"lang": "en"}),
            Chunk(id="tart", content="apple tart", metadata={"lang": "en"}),
            Chunk(id="sky", content="blue sky", metadata={"lang": "en"}),
        ]
    )
    ensemble = EnsembleRetriever([VectorRetriever(store), FulltextRetriever(store)], fusion_fn="concat")
    result = await ensemble.retrieve("apple pie", FILTER, top_k=3)
    assert [chunk.id for chunk in result][:2] == ["pie", "tart"]
    assert [(call[2]["options"], call[2]["filters"]) for call in store.calls] == [(QueryOptions(limit=2), FILTER)] * 2


@dataclass
class Passage:
    id: str
    score: float | None = None


@dataclass
class Unscored:
    id: str


async def test_members_with_different_item_types_are_fused_with_a_warning(caplog):
    ensemble = EnsembleRetriever([Member(*chunks(["a"])), Member(), Member(Passage("b"))], fusion_fn="concat")
    assert [item.id for item in await ensemble.retrieve("q")] == ["a", "b"]
    (message,) = warnings_logged(caplog)
    assert message in {
        f"Retrievers returned different types: {names}. Fusion will proceed but may produce unexpected results."
        for names in ("['Chunk', 'Passage']", "['Passage', 'Chunk']")
    }


NOT_FUSEABLE = (
    "Retriever 1 returned items that don't implement Fuseable protocol. Items must have 'id' (str) and 'score' "
    "(float | None) attributes. Return items with both attributes and retry."
)


@pytest.mark.parametrize(
    ("second", "options", "logged"),
    [
        (Member(error=RuntimeError("store down")), {}, ERROR_LOG.format("store down")),
        (Member(Unscored("x")), {}, ERROR_LOG.format(NOT_FUSEABLE)),
        # Present but None is not "missing": the share cannot be computed.
        (Member(), {"top_k": None}, ERROR_LOG.format("unsupported operand type(s) for /: 'NoneType' and 'int'")),
    ],
)
async def test_a_failing_query_is_logged_and_answered_empty(caplog, second, options, logged):
    ensemble = EnsembleRetriever([Member(*chunks(["a"])), second])
    result = await ensemble.retrieve("q", **options)
    assert result == [] and type(result) is list
    assert error_logs(caplog) == [logged]


async def test_rank_fusion_itself_raises_what_the_query_step_absorbs():
    ensemble = EnsembleRetriever([Member(*chunks(["a"])), Member(Unscored("x"))])
    with pytest.raises(RetrievalTypeError) as caught:
        await ensemble.rank_fusion("q")
    assert caught.value.message == NOT_FUSEABLE


async def test_a_batch_with_a_failing_member_answers_empty_per_query_and_the_other_member_runs_on(caplog):
    finished = []

    class Slow(Member):
        async def retrieve(self, query=None, **kwargs):
            await asyncio.sleep(0.01)
            finished.append(query)
            return chunks([query])

    ensemble = EnsembleRetriever([Slow(), Member(error=ValueError("boom"))])
    assert await ensemble.retrieve(["q1", "q2", "q3"]) == [[], [], []]
    assert error_logs(caplog) == [ERROR_LOG.format("boom")] * 3
    await asyncio.sleep(0.05)
    assert sorted(finished) == ["q1", "q2", "q3"]


async def test_cancellation_is_never_absorbed(caplog):
    ensemble = EnsembleRetriever([Member(*chunks(["a"])), Member(error=asyncio.CancelledError())])
    with pytest.raises(asyncio.CancelledError):
        await ensemble.retrieve("q")
    assert error_logs(caplog) == []


@pytest.mark.parametrize("fusion_fn", ["rrf", concat_fusion])
async def test_a_deep_copy_retrieves_alike(fusion_fn):
    # Mended: the library's fusion functions could not be copied, so neither could an ensemble.
    ensemble = EnsembleRetriever([Member(*chunks(["a", "b"])), Member(*chunks(["b", "c"]))], fusion_fn=fusion_fn)
    copied = copy.deepcopy(ensemble)
    assert copied.retrievers[0] is not ensemble.retrievers[0] and copied.fusion_fn is ensemble.fusion_fn
    assert [c.id for c in await copied.retrieve("q")] == [c.id for c in await ensemble.retrieve("q")]
