"""Documented use of the library, as a user writes it: type-checked against the stubs with mypy (and pyright),
and run, so a call the stubs refuse or a result type they misstate fails either way."""

import asyncio
from typing import Any, assert_type

from vorn_core.schema import Chunk
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_inference.scripted import HashEMInvoker, ScriptedLMInvoker

from vorn_retrieval import BaseRetrievalError, RetrievalNotImplementedError, RetrievalValueError
from vorn_retrieval.chunk_processor import ChunkMetadataMerger
from vorn_retrieval.query_transformer import (
    ManyToOneQueryTransformer,
    NoOpQueryTransformer,
    OneToManyQueryTransformer,
    OneToOneQueryTransformer,
)
from vorn_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling
from vorn_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer
from vorn_retrieval.retriever import (
    EnsembleRetriever,
    FulltextRetriever,
    HierarchicalRetriever,
    HybridRetriever,
    VectorRetriever,
)
from vorn_retrieval.retriever.hierarchical_retriever import HierarchicalRetrieverConfig, LevelConfig
from vorn_retrieval.utils import passthrough_fusion, rrf_fusion, validate_query


async def retrieval() -> None:
    store = InMemoryDataStore(HashEMInvoker(dimension=64))
    await store.add_chunks([Chunk(id="1", content="green tea"), Chunk(id="2", content="black coffee")])

    one = await VectorRetriever(store).retrieve("tea", top_k=1)
    assert_type(one, list[Chunk])
    queries = ["tea", "coffee"]
    batch = await VectorRetriever(store).retrieve(queries, top_k=1)
    assert_type(batch, list[list[Chunk]])
    by_words = await FulltextRetriever(store).retrieve("tea", top_k=2)
    hybrid = await HybridRetriever(store).retrieve("tea", None, top_k=2, threshold=0.0)
    fused: list[Chunk] = rrf_fusion([hybrid, by_words], weights=[0.5, 0.5], rank_constant=60)
    ensemble = EnsembleRetriever([VectorRetriever(store), FulltextRetriever(store)], min_candidate=2)
    assert [chunk.id for chunk in one] == ["1"] and len(batch) == 2 and fused
    assert_type(await ensemble.retrieve("tea", top_k=2), list[Chunk])
    # Levels need a query: without one the retriever raises, and the stubs refuse the call.
    level = LevelConfig(name="all", retriever=VectorRetriever(store), top_k=2, filter_key="id")
    config = HierarchicalRetrieverConfig(levels=[level])
    try:
        await HierarchicalRetriever(config).retrieve()  # type: ignore[call-overload]
    except RetrievalValueError:
        pass
    else:
        raise AssertionError("a hierarchy answered without a query")
    # Pass-through fusion answers each member's list, unfused.
    members = [VectorRetriever(store), FulltextRetriever(store)]
    by_name = EnsembleRetriever(members, fusion_fn="passthrough")
    for each in (by_name, EnsembleRetriever(members, None, passthrough_fusion)):
        lists = await each.retrieve("tea", top_k=2)
        assert_type(lists, list[list[Chunk]])
        assert len(lists) == 2 and all(isinstance(chunk, Chunk) for found in lists for chunk in found)


async def transformers() -> None:
    model = ScriptedLMInvoker(default={"q": "green tea"})
    # A strategy by its value, as the docs write it, and by its member.
    keep = OneToOneQueryTransformer(lm_invoker=model, extract_func=BaseQueryTransformer.json_extractor("q"), on_error="keep")
    text = await keep.transform("tea?", return_str=True)
    assert_type(text, str | None)
    assert text == "green tea"
    either = await keep.transform("tea?", return_str=len(text) > 1)
    assert_type(either, list[str] | str | None)
    texts = await OneToManyQueryTransformer(lm_invoker=ScriptedLMInvoker(default=["a", "b"]), on_error="empty").transform("q")
    assert_type(texts, list[str])
    combined = ManyToOneQueryTransformer(lm_invoker=model, extract_func=lambda output: "x", on_error=ErrorHandling.RAISE)
    assert await combined.transform(["a", "b"]) == ["x"]
    assert await NoOpQueryTransformer(on_error="raise").transform("same") == ["same"]
    # return_str=True where a transformer gives one query; one-to-many refuses it, and so do the stubs.
    assert await combined.transform(["a", "b"], return_str=True) == "x"
    assert await NoOpQueryTransformer().transform("same", return_str=True) == "same"
    many = OneToManyQueryTransformer(lm_invoker=ScriptedLMInvoker(default=["a", "b"]))
    try:
        await many.transform("q", return_str=True)  # type: ignore[arg-type]
    except RetrievalNotImplementedError:
        pass
    else:
        raise AssertionError("one-to-many gave a single query")
    # A missing key is the step's failure, which "keep" absorbs by keeping the query.
    missing = OneToOneQueryTransformer(lm_invoker=model, extract_func=BaseQueryTransformer.json_extractor("k"), on_error="keep")
    assert await missing.transform("as asked") == ["as asked"]
    TextToSQLQueryTransformer(lm_invoker=model, dialect="sqlite", on_error="keep")
    # dialect None: the SQL is read in sqlglot's own grammar.
    to_sql = TextToSQLQueryTransformer(lm_invoker=ScriptedLMInvoker(default="SELECT 1"), dialect=None)
    sql = await to_sql.transform("how many?", return_str=True)
    assert_type(sql, str | None)
    assert sql == "SELECT 1"


def metadata() -> None:
    merged = ChunkMetadataMerger().merge({"page": page, "source": "a"} for page in (1, 2))
    assert_type(merged, dict[str, Any])
    assert merged == {"page": 1, "source": "a"}
    assert ChunkMetadataMerger().merge(None) == {}


def sql_check() -> None:
    validate_query("SELECT 1", None)
    validate_query("SELECT 1", "postgres")
    try:
        validate_query("SELEC 1 FROM", None)
    except RetrievalValueError as error:
        assert isinstance(error, BaseRetrievalError) and error.code
    else:
        raise AssertionError("a text that does not parse passed")


if __name__ == "__main__":
    asyncio.run(retrieval())
    asyncio.run(transformers())
    sql_check()
    metadata()
    print("documented use: ran")
