import typing
from unittest import mock

import pytest
from vorn_core.schema import Chunk

from vorn_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vorn_retrieval.utils import fusion
from vorn_retrieval.utils.fusion import (
    DEFAULT_RANK_CONSTANT,
    FUSION_REGISTRY,
    FusionCallable,
    concat_fusion,
    passthrough_fusion,
    resolve_fusion_fn,
    rrf_fusion,
)

NOT_A_STRATEGY = "fusion_fn must be a string or a callable. Pass a strategy name or a callable and retry."


def same(result, expected):
    return [id(x) for x in result] == [id(x) for x in expected]


def chunks(*ids, score=None):
    return [Chunk(id=i, content=i, score=score) for i in ids]


def test_registry_holds_the_three_strategies_themselves():
    assert DEFAULT_RANK_CONSTANT == 60
    assert type(FUSION_REGISTRY) is dict
    assert list(FUSION_REGISTRY.items()) == [
        ("rrf", rrf_fusion),
        ("concat", concat_fusion),
        ("passthrough", passthrough_fusion),
    ]
    assert typing.get_origin(FusionCallable) is typing.get_origin(typing.Callable)


@pytest.mark.parametrize(
    "fn, expected",
    [("rrf", rrf_fusion), ("concat", concat_fusion), ("passthrough", passthrough_fusion),
     (passthrough_fusion, passthrough_fusion), (len, len)],
)
def test_resolve_returns_the_strategy_itself(fn, expected):
    assert resolve_fusion_fn(fn) is expected


@pytest.mark.parametrize(
    "fn, error, message",
    [
        ("RRF", RetrievalValueError, "Unknown fusion strategy 'RRF'. Use a supported strategy name and retry."),
        (" rrf", RetrievalValueError, "Unknown fusion strategy ' rrf'. Use a supported strategy name and retry."),
        ("", RetrievalValueError, "Unknown fusion strategy ''. Use a supported strategy name and retry."),
        # Any text is quoted as given, even one that has no UTF-8 form.
        ("\ud800", RetrievalValueError, "Unknown fusion strategy '\ud800'. Use a supported strategy name and retry."),
        (5, RetrievalTypeError, NOT_A_STRATEGY),
        (None, RetrievalTypeError, NOT_A_STRATEGY),
        (["rrf"], RetrievalTypeError, NOT_A_STRATEGY),
    ],
)
def test_resolve_rejects_unknown_names_and_non_callables(fn, error, message):
    with pytest.raises(error) as raised:
        resolve_fusion_fn(fn)
    assert raised.value.message == message


def test_registry_is_read_at_every_resolve(monkeypatch):
    def custom(chunk_lists, **kwargs):
        return []

    monkeypatch.setitem(FUSION_REGISTRY, "custom", custom)
    assert resolve_fusion_fn("custom") is custom
    monkeypatch.delitem(FUSION_REGISTRY, "concat")
    with pytest.raises(RetrievalValueError, match="'concat'"):
        resolve_fusion_fn("concat")
    # A registry put in its place is the one read, as for a module global.
    monkeypatch.setattr(fusion, "FUSION_REGISTRY", {"only": custom})
    assert resolve_fusion_fn("only") is custom
    with pytest.raises(RetrievalValueError):
        resolve_fusion_fn("rrf")


@pytest.mark.parametrize("options", [{}, {"weights": []}, {"weights": None}, {"top_k": 1, "query": "q"}])
def test_rrf_defaults_to_equal_weights_and_writes_scores(options):
    a, b, c = chunks("a", "b", "c", score=7.0)
    b2 = Chunk(id="b", score=7.0)
    result = rrf_fusion([[a, b], [b2, c]], **options)
    assert same(result, [b, a, c])
    assert [x.score for x in result] == [0.5 / 61 + 0.5 / 62, 0.5 / 61, 0.5 / 62]
    assert b2.score == 7.0


def test_rrf_uses_given_weights_and_rank_constant():
    a, b = chunks("a", "b")
    assert same(rrf_fusion([[a], [b]], weights=[0.25, 0.75], rank_constant=0), [b, a])
    assert (a.score, b.score) == (0.25, 0.75)
    with pytest.raises(RetrievalValueError) as raised:
        rrf_fusion([[a], [b]], weights=[1.0])
    assert raised.value.message == (
        "Number of rank lists (2) must equal number of weights (1). Provide one weight per rank list and retry."
    )
    # A present but absent constant is used as given, and fails the arithmetic.
    with pytest.raises(TypeError):
        rrf_fusion([[a]], rank_constant=None)


def test_rrf_over_no_lists_looks_at_no_option():
    assert rrf_fusion([], weights=[1, 2, 3], rank_constant=None) == []


def test_concat_keeps_first_of_each_id_and_leaves_scores():
    a1, b, a2, c = Chunk(id="a", score=0.1), Chunk(id="b"), Chunk(id="a", score=0.9), Chunk(id="c", score=0.3)
    result = concat_fusion([[a1, b], [a2, c]], weights=[0.5, 0.5])
    assert same(result, [a1, b, c])
    assert [x.score for x in (a1, b, a2, c)] == [0.1, None, 0.9, 0.3]
    assert concat_fusion([]) == []
    # An id is looked up as `id in seen_ids` would: a set id equal to a seen frozenset id is a duplicate.
    first, again = Chunk.model_construct(id=frozenset({"a"})), Chunk.model_construct(id={"a"})
    assert same(concat_fusion([[first], [again]]), [first])


@pytest.mark.parametrize("lists", [[], [[Chunk(id="a")], [Chunk(id="a")]]])
def test_passthrough_returns_its_input_itself(lists):
    assert passthrough_fusion(lists, weights=[1], rank_constant=60) is lists


def test_rrf_calls_the_rank_fusion_its_module_holds_now():
    a = Chunk(id="a")
    with mock.patch("vorn_retrieval.utils.fusion.weighted_reciprocal_rank", return_value=["fused"]) as patched:
        assert rrf_fusion([[a]], rank_constant=5) == ["fused"]
    patched.assert_called_once_with([[a]], [1.0], 5, set_scores=True)
    assert same(rrf_fusion([[a]]), [a]) and a.score == 1 / 61
