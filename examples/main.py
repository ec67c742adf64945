"""The library's main job on one machine: search a data store by vector, keyword and hybrid search, fuse the
ranked lists, and handle the library's coded errors."""

import asyncio
from collections.abc import Iterable

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import eq
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_inference.scripted import HashEMInvoker

from vorn_retrieval import BaseRetrievalError
from vorn_retrieval.retriever import FulltextRetriever, HybridRetriever, VectorRetriever
from vorn_retrieval.utils import rrf_fusion

DOCUMENTS = [
    ("tea-1", "Green tea is steamed or pan fired soon after picking.", "tea"),
    ("tea-2", "Black tea leaves are fully oxidised before drying.", "tea"),
    ("tea-3", "Oolong tea sits between green and black tea in oxidation.", "tea"),
    ("coffee-1", "Coffee beans are roasted; darker roasts taste more bitter.", "coffee"),
    ("coffee-2", "Espresso forces hot water through finely ground coffee.", "coffee"),
]


def show(title: str, chunks: Iterable[Chunk]) -> None:
    print(title)
    for chunk in chunks:
        score = "-" if chunk.score is None else f"{chunk.score:.4f}"
        print(f"  {chunk.id:<9} {score:>6}  {chunk.content}")


async def main() -> None:
    store = InMemoryDataStore(HashEMInvoker(dimension=256))
    await store.add_chunks(
        Chunk(id=doc_id, content=text, metadata={"topic": topic}) for doc_id, text, topic in DOCUMENTS
    )

    query = "how is green tea made"
    hybrid = await HybridRetriever(store).retrieve(query, eq("topic", "tea"), top_k=3, threshold=0.1)
    show(f"hybrid search for {query!r} among tea documents:", hybrid)

    tea, coffee = await VectorRetriever(store).retrieve([query, "bitter coffee"], top_k=2)
    show("vector search, first query of a batch:", tea)
    show("vector search, second query of the batch:", coffee)

    by_words = await FulltextRetriever(store).retrieve("oxidised tea leaves", top_k=3)
    fused = rrf_fusion([hybrid, by_words], weights=[0.5, 0.5], rank_constant=60)
    show("hybrid and keyword results fused by reciprocal rank:", fused[:3])

    try:
        # Not a data store, on purpose: the library refuses it, and so do type checkers.
        VectorRetriever(object())  # type: ignore[arg-type]
    except BaseRetrievalError as error:
        print(f"refused a store that is not one: {type(error).__name__} [{error.code}]: {error.message}")


if __name__ == "__main__":
    asyncio.run(main())
