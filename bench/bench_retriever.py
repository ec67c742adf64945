"""Times VectorRetriever.retrieve against the same retriever written as plain Python `async def` code.

The store answers at once: its vector capability returns a ready list of 20 scored Chunks without
suspending, so the timings show the retriever's own per-call cost (entry, batch gathering, query options,
store call, threshold filter). Both retrievers run over the same store with `top_k` and `threshold`, and
their results are compared before timing. The two run in alternating rounds (each round the best of a few
timings of many calls); prints each side's median time per call and the median of the rounds' speed-ups, Python
time / C++ time (above 1x the C++ retriever is faster).

Run: .venv/bin/python bench/bench_retriever.py [rounds]
"""

import asyncio
import gc
import statistics
import sys
import time

from vorn_core.schema import Chunk, Component, main
from vorn_core.utils import LoggerManager
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.in_memory import InMemoryDataStore

from vorn_retrieval.exceptions import RetrievalNotImplementedError, RetrievalTypeError, RetrievalValueError
from vorn_retrieval.retriever.vector_retriever_v2 import VectorRetriever

BATCH = 100
ROUNDS = 2_000  # single-query calls per timing; a batch timing runs ROUNDS // BATCH batches


class PythonBaseRetriever(Component):
    def __init__(self):
        self._logger = LoggerManager().get_logger(self.__class__.__name__)

    @main
    async def retrieve(self, query=None, query_filter=None, **kwargs):
        if isinstance(query, list):
            return await self._retrieve_batch(queries=query, query_filter=query_filter, **kwargs)
        return await self._retrieve_single(query=query, query_filter=query_filter, **kwargs)

    async def _retrieve_single(self, query=None, **kwargs):
        raise RetrievalNotImplementedError()

    async def _retrieve_batch(self, queries, **kwargs):
        return await asyncio.gather(*[self._retrieve_single(query=query, **kwargs) for query in queries])


class PythonDatastoreChunkRetriever(PythonBaseRetriever):
    def __init__(self, data_store):
        super().__init__()
        if not isinstance(data_store, BaseDataStore):
            raise RetrievalTypeError("The data store is invalid. Pass a valid data store and retry.")
        self.data_store = data_store

    def _apply_threshold_filter(self, results, threshold):
        if threshold is None:
            return results
        return [chunk for chunk in results if chunk.score is not None and chunk.score >= threshold]

    def _create_query_options(self, top_k):
        if top_k is None:
            return None
        return QueryOptions(limit=top_k)


class PythonVectorRetriever(PythonDatastoreChunkRetriever):
    def __init__(self, data_store):
        super().__init__(data_store)
        if CapabilityType.VECTOR not in data_store.registered_capabilities:
            raise RetrievalValueError(
                f"`data_store` must have vector capability registered. Registered capabilities: "
                f"{data_store.registered_capabilities}. Use a data store that supports the required capability "
                f"and retry."
            )

    async def retrieve(self, query, query_filter=None, top_k=None, threshold=None, **kwargs):
        return await super().retrieve(query, query_filter=query_filter, top_k=top_k, threshold=threshold, **kwargs)

    async def _retrieve_single(self, query=None, query_filter=None, top_k=None, threshold=None, **kwargs):
        options = self._create_query_options(top_k)
        results = await self.data_store.vector.retrieve(query=query, filters=query_filter, options=options, **kwargs)
        return self._apply_threshold_filter(results, threshold)


class InstantVector:
    """A vector capability that answers every query at once with the same ready list."""

    def __init__(self, answer):
        self.answer = answer

    async def retrieve(self, **kwargs):
        return self.answer


def instant_store():
    answer = [Chunk(id=str(i), content="", score=None if i % 5 == 0 else i / 20) for i in range(20)]
    store = InMemoryDataStore(capabilities=())
    store.register_capability(CapabilityType.VECTOR, InstantVector(answer))
    return store


async def best(timings, calls, call):
    times = []
    for _ in range(timings):
        start = time.perf_counter()
        for _ in range(calls):
            await call()
        times.append((time.perf_counter() - start) / calls)
    return min(times)


async def compare(label, rounds, calls, cpp, python):
    assert await cpp() == await python(), "results differ"
    await best(1, calls, cpp), await best(1, calls, python)  # warm both up
    cpp_times, python_times, ratios = [], [], []
    for _ in range(rounds):
        cpp_time = await best(3, calls, cpp)
        python_time = await best(3, calls, python)
        cpp_times.append(cpp_time)
        python_times.append(python_time)
        ratios.append(python_time / cpp_time)
    print(
        f"{label:<36} C++ {statistics.median(cpp_times) * 1e6:8.2f} us   "
        f"Python {statistics.median(python_times) * 1e6:8.2f} us   "
        f"speed-up (Python / C++ time) {statistics.median(ratios):.2f}x"
    )


async def run(repeats):
    store = instant_store()
    cpp, python = VectorRetriever(store), PythonVectorRetriever(store)
    queries = [f"query {i}" for i in range(BATCH)]
    print(f"VectorRetriever over an instant store (20 chunks per answer); median of {repeats} alternating rounds")
    await compare(
        "one query, top_k and threshold",
        repeats,
        ROUNDS,
        lambda: cpp.retrieve("query", top_k=10, threshold=0.5),
        lambda: python.retrieve("query", top_k=10, threshold=0.5),
    )
    await compare(
        f"batch of {BATCH}, top_k and threshold",
        repeats,
        ROUNDS // BATCH,
        lambda: cpp.retrieve(queries, top_k=10, threshold=0.5),
        lambda: python.retrieve(queries, top_k=10, threshold=0.5),
    )


def main_entry(repeats):
    gc.disable()  # collections would land in whichever timing happens to run then
    try:
        asyncio.run(run(repeats))
    finally:
        gc.enable()


if __name__ == "__main__":
    main_entry(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
