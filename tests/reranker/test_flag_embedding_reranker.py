"""FlagEmbeddingReranker over the test stand-in of FlagEmbedding: the package check, the model, scoring order."""

import sys

import pytest
from vorn_core.exceptions import MissingOptionalPackageError
from vorn_core.schema import Chunk

from vorn_retrieval.reranker import FlagEmbeddingReranker


def test_model_is_built_once_with_the_path_and_precision(fake_packages):
    reranker = FlagEmbeddingReranker("models/bge-reranker")
    assert reranker.reranker.model_name_or_path == "models/bge-reranker" and reranker.reranker.use_fp16 is True
    assert FlagEmbeddingReranker("m", use_fp16=False).reranker.use_fp16 is False
    assert set(vars(reranker)) == {"reranker"}


def test_package_and_model_failures_end_construction(fake_packages, monkeypatch):
    with pytest.raises(OSError):
        FlagEmbeddingReranker("missing/model")
    monkeypatch.setitem(sys.modules, "FlagEmbedding", None)
    with pytest.raises(MissingOptionalPackageError) as caught:
        FlagEmbeddingReranker("m")
    assert (caught.value.package, caught.value.extras) == ("FlagEmbedding", "flag_embedding")


@pytest.mark.parametrize(
    ("scores", "expected"),
    [
        ([0.1, 0.9, 0.5], ["b", "c", "a"]),
        ([0.5, 0.5, 0.7], ["c", "a", "b"]),  # equal scores keep input order
        ([-3, 2, 2], ["b", "c", "a"]),
    ],
)
async def test_chunks_come_back_by_score_highest_first(fake_packages, chunks, scores, expected):
    reranker = FlagEmbeddingReranker("m")
    reranker.reranker.scores = scores
    result = await reranker.rerank(chunks, " cats ")
    assert [c.id for c in result] == expected and all(any(c is g for g in chunks) for c in result)
    assert [c.score for c in chunks] == [0.1, 0.2, 0.3]
    assert reranker.reranker.calls == [[[" cats ", c.content] for c in chunks]]


async def test_default_scores_order_by_relevance(fake_packages, chunks):
    assert [c.id for c in await FlagEmbeddingReranker("m").rerank(chunks, "dogs chase")] == ["b", "a", "c"]


@pytest.mark.parametrize("given", [[], [Chunk(id="x", content="only")]])
async def test_zero_or_one_chunk_skips_the_model(fake_packages, given):
    reranker = FlagEmbeddingReranker("m")
    assert await reranker.rerank(given, "q") is given
    assert reranker.reranker.calls == []


@pytest.mark.parametrize(
    ("scores", "error"),
    [([0.1, 0.2], ValueError), ([0.1, 0.2, 0.3, 0.4], ValueError), (0.5, TypeError), (RuntimeError("gpu"), RuntimeError)],
)
async def test_unusable_scores_and_model_failures_pass_through(fake_packages, chunks, scores, error):
    reranker = FlagEmbeddingReranker("m")
    reranker.reranker.scores = scores
    with pytest.raises(error):
        await reranker.rerank(chunks, "q")
