"""Times JinaReranker.rerank against the same request written in plain Python with aiohttp.

Both sides rerank 100 chunks through the local rerank service of the tests (tests/rerank_server.py, on 127.0.0.1),
with one client session each, kept open: the library through its entry, input checks, retry runner and logging;
the plain side posts the same body with the same headers and picks the chunks at the answer's indexes. Results are
compared before timing. Calls alternate between the two sides so that the service's own variation falls on both;
prints the median time per call and the speed-up, plain time / library time (1x means the library adds nothing
measurable to the round trip; below 1x it adds time).

Run: .venv/bin/python bench/bench_jina_reranker.py [calls]
"""

import asyncio
import logging
import os
import statistics
import sys
import time

import aiohttp
from vorn_core.schema import Chunk

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from rerank_server import JINA_KEY, RerankServer  # noqa: E402

from vorn_retrieval.reranker import jina_reranker  # noqa: E402
from vorn_retrieval.reranker.jina_reranker import JinaReranker  # noqa: E402

CHUNKS = 100


class PlainJina:
    """One session, one POST per call, the chunks at the answer's indexes."""

    def __init__(self, url, api_key, model="jina-reranker-v3"):
        self.url = url
        self.api_key = api_key
        self.model = model
        self.session = None

    async def rerank(self, chunks, query):
        if self.session is None:
            self.session = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=30))
        payload = {
            "model": self.model,
            "query": query,
            "documents": [chunk.content for chunk in chunks],
            "return_documents": False,
        }
        headers = {"Content-Type": "application/json", "Authorization": f"Bearer {self.api_key}"}
        async with self.session.post(self.url, json=payload, headers=headers) as response:
            if response.status != 200:
                raise RuntimeError(await response.text())
            answer = await response.json()
        return [chunks[entry["index"]] for entry in answer["results"]]

    async def close(self):
        if self.session is not None:
            await self.session.close()


async def timed(rerank, chunks, query):
    start = time.perf_counter()
    await rerank(chunks, query)
    return time.perf_counter() - start


async def main(calls):
    logging.disable(logging.CRITICAL)  # neither side pays for log output
    words = ["invoice", "shipping", "refund", "warranty", "delivery", "payment", "account", "order"]
    chunks = [
        Chunk(id=str(i), content=" ".join(words[(i + k) % len(words)] for k in range(i % 5 + 3)) + f" item {i}")
        for i in range(CHUNKS)
    ]
    query = "refund for a late delivery"
    async with RerankServer(jina_key=JINA_KEY) as server:
        jina_reranker.JINA_RERANK_API_URL = server.jina_url
        library = JinaReranker(api_key=JINA_KEY)
        plain = PlainJina(server.jina_url, JINA_KEY)
        try:
            expected = await plain.rerank(chunks, query)
            assert [c.id for c in await library.rerank(chunks, query)] == [c.id for c in expected]
            for _ in range(3):  # warm both sessions' connections
                await library.rerank(chunks, query)
                await plain.rerank(chunks, query)
            # Calls alternate one by one, so the service's drift and the machine's noise fall on both sides, and
            # which side goes first alternates too: the first call of a pair pays for waking the idle loop.
            library_times, plain_times = [], []
            for call in range(calls):
                if call % 2:
                    plain_times.append(await timed(plain.rerank, chunks, query))
                    library_times.append(await timed(library.rerank, chunks, query))
                else:
                    library_times.append(await timed(library.rerank, chunks, query))
                    plain_times.append(await timed(plain.rerank, chunks, query))
        finally:
            await library.close()
            await plain.close()
    library_time = statistics.median(library_times)
    plain_time = statistics.median(plain_times)
    print(f"rerank {CHUNKS} chunks over the local service, median of {calls} alternating calls each")
    print(f"  library JinaReranker: {library_time * 1e6:9.1f} us per call")
    print(f"  plain aiohttp:        {plain_time * 1e6:9.1f} us per call")
    print(f"  speed-up (plain / library time): {plain_time / library_time:.3f}x")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000))
