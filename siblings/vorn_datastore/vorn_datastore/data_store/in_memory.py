"""A data store held in memory, with vector, full-text and hybrid search over real filters."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from vorn_core.schema import Chunk
from vorn_datastore.constants import DEFAULT_TOP_K
from vorn_datastore.core.filters.matching import MISSING, field_value, matches
from vorn_datastore.core.filters.schema import FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.scoring import bm25_scores, cosine, tokenize
from vorn_datastore.data_store.base import (
    BaseDataStore,
    CapabilityType,
    FulltextCapability,
    HybridCapability,
    VectorCapability,
)
from vorn_datastore.data_store.exceptions import DatastoreRuntimeError, DatastoreValueError

NO_INVOKER_MESSAGE = "Searching by similarity needs an embedding invoker; none was given to the store."
QUERY_TYPE_MESSAGE = "The query must be text, got {type}."
ORDER_MESSAGE = "Cannot order results by {key!r}: {error}"

Filter = FilterClause | QueryFilter | None
Scored = list[tuple[Chunk, float | None]]


class InMemoryDataStore(BaseDataStore):
    """Keeps deep copies of the chunks it is given and searches them.

    Every capability call is recorded in `calls` as (capability, method, keywords as given).
    """

    def __init__(
        self,
        em_invoker: Any = None,
        *,
        capabilities: Iterable[CapabilityType] = (
            CapabilityType.VECTOR,
            CapabilityType.FULLTEXT,
            CapabilityType.HYBRID,
        ),
        default_top_k: int = DEFAULT_TOP_K,
        hybrid_alpha: float = 0.5,
    ) -> None:
        super().__init__()
        self.em_invoker = em_invoker
        self.default_top_k = default_top_k
        self.hybrid_alpha = hybrid_alpha
        self.calls: list[tuple[CapabilityType, str, dict[str, Any]]] = []
        self._chunks: dict[str, Chunk] = {}
        self._tokens: dict[str, list[str]] = {}
        self._vectors: dict[str, list[float]] = {}
        handler_types = {
            CapabilityType.VECTOR: _VectorHandler,
            CapabilityType.FULLTEXT: _FulltextHandler,
            CapabilityType.HYBRID: _HybridHandler,
        }
        for capability in capabilities:
            capability = CapabilityType(capability)
            self.register_capability(capability, handler_types[capability](self))

    def __len__(self) -> int:
        return len(self._chunks)

    async def add_chunks(self, chunks: Iterable[Chunk]) -> None:
        """Store copies of the chunks (a repeated id replaces) and embed their text contents."""
        copies = [chunk.model_copy(deep=True) for chunk in chunks]
        texts = [chunk for chunk in copies if isinstance(chunk.content, str)]
        vectors: dict[str, list[float]] = {}
        if self.em_invoker is not None and texts:
            # Embed before storing anything, so a failing invoker leaves the store unchanged.
            embedded = await self.em_invoker.invoke([chunk.content for chunk in texts])
            vectors = {chunk.id: list(vector) for chunk, vector in zip(texts, embedded, strict=True)}
        for chunk in copies:
            self._chunks[chunk.id] = chunk
            self._tokens[chunk.id] = tokenize(chunk.content) if isinstance(chunk.content, str) else []
            if chunk.id in vectors:
                self._vectors[chunk.id] = vectors[chunk.id]
            else:
                self._vectors.pop(chunk.id, None)

    def get(self, ids: Iterable[str]) -> list[Chunk]:
        return [self._chunks[id_].model_copy(deep=True) for id_ in ids if id_ in self._chunks]

    def delete(self, ids: Iterable[str]) -> None:
        for id_ in ids:
            self._chunks.pop(id_, None)
            self._tokens.pop(id_, None)
            self._vectors.pop(id_, None)

    # Searching

    def _candidates(self, filters: Filter) -> list[Chunk]:
        return [chunk for chunk in list(self._chunks.values()) if matches(chunk, filters)]

    async def _embed_query(self, query: Any) -> list[float]:
        if self.em_invoker is None:
            raise DatastoreRuntimeError(NO_INVOKER_MESSAGE)
        return list(await self.em_invoker.invoke(query))

    def _bm25(self, query: Any, candidates: list[Chunk]) -> list[float]:
        if not isinstance(query, str):
            raise DatastoreValueError(QUERY_TYPE_MESSAGE.format(type=type(query).__name__))
        return bm25_scores(tokenize(query), [self._tokens[chunk.id] for chunk in candidates])

    def _finish(self, scored: Scored, options: QueryOptions | None, searched: bool) -> list[Chunk]:
        """Order, cut and copy; a fetch without a query has no default limit."""
        limit = options.limit if options is not None else None
        if limit is None and searched:
            limit = self.default_top_k
        if limit is not None and limit <= 0:
            return []
        results = [chunk.model_copy(update={"score": score}) for chunk, score in scored]
        if options is not None and options.order_by:
            results = _ordered(results, options.order_by, options.order_desc)
        if limit is not None:
            results = results[:limit]
        # Deep copies, so callers may rewrite scores and metadata without touching the store.
        return [chunk.model_copy(deep=True) for chunk in results]

    def fetch(self, filters: Filter, options: QueryOptions | None) -> list[Chunk]:
        return self._finish([(chunk, None) for chunk in self._candidates(filters)], options, searched=False)

    def rank_by_vector(self, vector: list[float], filters: Filter, options: QueryOptions | None) -> list[Chunk]:
        scored: Scored = [
            (chunk, cosine(vector, self._vectors[chunk.id]))
            for chunk in self._candidates(filters)
            if chunk.id in self._vectors
        ]
        scored.sort(key=lambda pair: pair[1], reverse=True)
        return self._finish(scored, options, searched=True)

    async def vector_search(self, query: Any, filters: Filter, options: QueryOptions | None) -> list[Chunk]:
        if query is None:
            return self.fetch(filters, options)
        return self.rank_by_vector(await self._embed_query(query), filters, options)

    def fulltext_search(self, query: Any, filters: Filter, options: QueryOptions | None) -> list[Chunk]:
        if query is None:
            return self.fetch(filters, options)
        candidates = self._candidates(filters)
        scored: Scored = [
            (chunk, score) for chunk, score in zip(candidates, self._bm25(query, candidates)) if score > 0
        ]
        scored.sort(key=lambda pair: pair[1], reverse=True)
        return self._finish(scored, options, searched=True)

    async def hybrid_search(self, query: Any, filters: Filter, options: QueryOptions | None) -> list[Chunk]:
        if query is None:
            return self.fetch(filters, options)
        vector = await self._embed_query(query)
        candidates = self._candidates(filters)
        keyword = self._bm25(query, candidates)
        top_keyword = max(keyword, default=0.0)
        alpha = self.hybrid_alpha
        scored: Scored = []
        for chunk, keyword_score in zip(candidates, keyword):
            similarity = cosine(vector, self._vectors[chunk.id]) if chunk.id in self._vectors else 0.0
            normalised = keyword_score / top_keyword if top_keyword > 0 else 0.0
            scored.append((chunk, alpha * similarity + (1 - alpha) * normalised))
        scored.sort(key=lambda pair: pair[1], reverse=True)
        return self._finish(scored, options, searched=True)


def _ordered(results: list[Chunk], key: str, descending: bool) -> list[Chunk]:
    """Stable sort by a field; chunks without a value go last in either direction."""
    present, absent = [], []
    for chunk in results:
        value = field_value(chunk, key)
        (absent if value is MISSING or value is None else present).append((value, chunk))
    try:
        present.sort(key=lambda pair: pair[0], reverse=descending)
    except TypeError as error:
        raise DatastoreValueError(ORDER_MESSAGE.format(key=key, error=error)) from error
    return [chunk for _, chunk in present + absent]


class _Handler:
    """Records each call on the store, then searches with the keywords it was given."""

    capability: CapabilityType

    def __init__(self, store: InMemoryDataStore) -> None:
        self._store = store

    def _record(self, method: str, args: tuple, kwargs: dict[str, Any]) -> None:
        given = {"query": args[0], **kwargs} if args else dict(kwargs)
        self._store.calls.append((self.capability, method, given))

    async def retrieve(self, *args: Any, **kwargs: Any) -> list[Chunk]:
        self._record("retrieve", args, kwargs)
        return await self._search(*args, **kwargs)

    async def _search(
        self, query: Any = None, *, filters: Filter = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        raise NotImplementedError


class _VectorHandler(_Handler, VectorCapability):
    capability = CapabilityType.VECTOR

    @property
    def em_invoker(self) -> Any:
        return self._store.em_invoker

    async def _search(self, query=None, *, filters=None, options=None, **kwargs):
        return await self._store.vector_search(query, filters, options)

    async def retrieve_by_vector(self, **kwargs: Any) -> list[Chunk]:
        self._record("retrieve_by_vector", (), kwargs)
        return self._by_vector(**kwargs)

    def _by_vector(self, *, vector, filters=None, options=None, **kwargs):
        return self._store.rank_by_vector(list(vector), filters, options)


class _FulltextHandler(_Handler, FulltextCapability):
    capability = CapabilityType.FULLTEXT

    async def _search(self, query=None, *, filters=None, options=None, **kwargs):
        return self._store.fulltext_search(query, filters, options)


class _HybridHandler(_Handler, HybridCapability):
    capability = CapabilityType.HYBRID

    async def _search(self, query=None, *, filters=None, options=None, **kwargs):
        return await self._store.hybrid_search(query, filters, options)
