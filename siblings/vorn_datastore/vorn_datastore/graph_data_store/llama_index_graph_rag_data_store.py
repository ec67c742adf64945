"""A holder for a LlamaIndex property-graph store's models.

Real graph work needs llama_index, which the retriever loads itself; this store only carries the
models and flags the retriever reads.
"""

from typing import Any


class LlamaIndexGraphRAGDataStore:
    def __init__(
        self,
        lm_invoker: Any = None,
        em_invoker: Any = None,
        *,
        llm: Any = None,
        embed_model: Any = None,
        supports_vector_queries: bool = False,
    ) -> None:
        self.lm_invoker = lm_invoker
        self.em_invoker = em_invoker
        self.llm = llm
        self.embed_model = embed_model
        self.supports_vector_queries = supports_vector_queries
