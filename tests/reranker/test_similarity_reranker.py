"""SimilarityReranker and the deprecated SimilarityBasedReranker: ordering, the query-embedding cache, errors."""

import asyncio
import logging
import pickle

import pytest
from vorn_core.schema import Chunk
from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.scripted import HashEMInvoker

from vorn_retrieval.exceptions import RetrievalRuntimeError, RetrievalValueError
from vorn_retrieval.reranker import SimilarityBasedReranker, SimilarityReranker

DEPRECATED = "SimilarityBasedReranker is deprecated; use SimilarityReranker instead. It will be removed in v0.8."


class Vectors(BaseEMInvoker):
    """Embeds texts from a table; records every call; `gate` holds the query embedding back."""

    def __init__(self, table, extra=0):
        super().__init__("scripted/vectors")
        self.table = table
        self.extra = extra
        self.calls = []
        self.gate = None

    async def _embed(self, contents):
        self.calls.append(list(contents))
        if self.gate is not None and len(contents) == 1:
            await self.gate.wait()
        vectors = [self.table[c] for c in contents]
        return vectors + [[0.0, 0.0]] * self.extra if len(contents) > 1 else vectors


TABLE = {"q": [1.0, 0.0], "same": [2.0, 0.0], "across": [0.0, 1.0], "opposite": [-1.0, 0.0], "Q": [0.0, 1.0]}


def chunk_list(*contents):
    return [Chunk(id=c, content=c, score=0.5) for c in contents]


@pytest.mark.parametrize("make", [lambda inv: SimilarityReranker(inv), lambda inv: SimilarityBasedReranker(inv)])
async def test_cosine_order_with_the_callers_chunks(make, caplog):
    reranker = make(Vectors(TABLE))
    given = chunk_list("opposite", "across", "same")
    result = await reranker.rerank(given, "q")
    assert [c.id for c in result] == ["same", "across", "opposite"]
    assert all(any(c is g for g in given) for c in result) and {c.score for c in given} == {0.5}


async def test_equal_scores_keep_input_order_and_a_function_scores_each_pair():
    pairs = []

    def score(query_vector, vector):
        pairs.append((query_vector, vector))
        return 1.0

    reranker = SimilarityReranker(Vectors(TABLE), similarity_func=score)
    assert [c.id for c in await reranker.rerank(chunk_list("across", "same", "opposite"), "q")] == [
        "across",
        "same",
        "opposite",
    ]
    assert pairs == [([1.0, 0.0], [0.0, 1.0]), ([1.0, 0.0], [2.0, 0.0]), ([1.0, 0.0], [-1.0, 0.0])]


async def test_query_embedding_is_cached_per_exact_query():
    invoker = Vectors({**TABLE, " q": [1.0, 0.0]})
    reranker = SimilarityReranker(invoker)
    for query in ["q", "q", "Q", "q", " q"]:
        await reranker.rerank(chunk_list("same"), query)
    assert [call for call in invoker.calls if call != ["same"]] == [["q"], ["Q"], ["q"], [" q"]]
    assert reranker._query == " q"


async def test_concurrent_calls_with_one_new_query_embed_it_once():
    invoker = Vectors(TABLE)
    invoker.gate = asyncio.Event()
    reranker = SimilarityReranker(invoker)
    calls = [asyncio.create_task(reranker.rerank(chunk_list("same", "across"), "q")) for _ in range(3)]
    await asyncio.sleep(0.01)
    invoker.gate.set()
    results = await asyncio.gather(*calls)
    assert [[c.id for c in r] for r in results] == [["same", "across"]] * 3
    assert invoker.calls.count(["q"]) == 1


@pytest.mark.parametrize(
    ("chunks", "query", "error", "message"),
    [
        ([], " ", RetrievalValueError, "The query for reranker must be a non-empty `str`"),
        ([], None, RetrievalValueError, "The query for reranker must be a non-empty `str`"),
        (chunk_list("same") + [Chunk(id="n", content=3)], "q", RetrievalValueError,
         "The chunk content for similarity reranker must be a `str`"),
    ],
)
async def test_input_errors_come_before_any_embedding(chunks, query, error, message):
    invoker = Vectors(TABLE)
    with pytest.raises(error, match=message):
        await SimilarityReranker(invoker)._rerank(chunks, query)
    assert invoker.calls == []


async def test_empty_list_is_a_new_list_without_embedding():
    invoker = Vectors(TABLE)
    given = []
    result = await SimilarityReranker(invoker).rerank(given, "q")
    assert result == [] and result is not given and invoker.calls == []


async def test_pairing_is_strict_and_keeps_the_cached_query():
    reranker = SimilarityReranker(Vectors(TABLE, extra=1))
    with pytest.raises(ValueError, match="zip"):
        await reranker.rerank(chunk_list("same", "across"), "q")
    assert reranker._query == "q" and reranker._query_embedding == [1.0, 0.0]


async def test_inconsistent_cache_and_a_failed_embedding_release_the_lock():
    reranker = SimilarityReranker(Vectors(TABLE))
    reranker._query = "q"
    with pytest.raises(RetrievalRuntimeError, match="^The query embedding cache is inconsistent"):
        await reranker.rerank(chunk_list("same"), "q")
    with pytest.raises(KeyError):
        await reranker.rerank(chunk_list("same"), "unknown")
    assert not reranker._query_lock.locked() and reranker._query == "q"


def test_similarity_function_must_be_callable(caplog):
    with pytest.raises(RetrievalValueError, match="^similarity_func must be a callable"):
        SimilarityReranker(Vectors(TABLE), similarity_func=5)
    assert SimilarityReranker(Vectors(TABLE), similarity_func=None).similarity_func is None
    with caplog.at_level(logging.WARNING), pytest.raises(RetrievalValueError, match="^similarity_func must be"):
        SimilarityBasedReranker(Vectors(TABLE), similarity_func=None)
    assert caplog.records == []


def test_deprecated_reranker_warns_once_per_instance_and_shares_one_default(caplog):
    invoker = HashEMInvoker(8)
    with caplog.at_level(logging.WARNING):
        first = SimilarityBasedReranker(invoker)
        second = SimilarityBasedReranker(embeddings=invoker)
    assert [r.getMessage() for r in caplog.records] == [DEPRECATED, DEPRECATED]
    assert first.similarity_func is second.similarity_func and first.em_invoker is invoker
    assert first.similarity_func([1.0, 0.0], [-2.0, 0.0]) == pytest.approx(-1.0)
    assert pickle.loads(pickle.dumps(first.similarity_func)) is first.similarity_func


def test_deprecated_factory(caplog):
    class Mine(SimilarityBasedReranker):
        pass

    with caplog.at_level(logging.WARNING):
        reranker = Mine.from_config("hash/16", similarity_func=max)
    assert type(reranker) is Mine and reranker.similarity_func is max and len(caplog.records) == 1
    with pytest.raises(TypeError):
        Mine.from_config("hash/16", embeddings=HashEMInvoker(4))
