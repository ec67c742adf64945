"""LightRAG-shaped stores answering sectioned context text."""

from __future__ import annotations

import inspect
import json
from abc import ABC, abstractmethod
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from vorn_datastore.core.scoring import tokenize

ENTITIES_HEADER = "-----Entities(KG)-----"
RELATIONSHIPS_HEADER = "-----Relationships(KG)-----"
DOCUMENT_CHUNKS_HEADER = "-----Document Chunks(DC)-----"
DEFAULT_TOP_K = 10


class BaseLightRAGDataStore(ABC):
    """A store queried with a lightrag `QueryParam`, read only through `getattr`."""

    @abstractmethod
    async def query(self, *, query: str, param: Any) -> str: ...


def _item_tokens(item: Mapping[str, Any]) -> set[str]:
    return {token for value in item.values() if isinstance(value, str) for token in tokenize(value)}


class InMemoryLightRAGDataStore(BaseLightRAGDataStore):
    """Keeps entity, relationship and chunk records and answers the ones sharing a word with the query.

    With `only_need_context` the answer is the context text; otherwise `answer(query, context)`
    when given, else the context text.
    """

    def __init__(
        self,
        entities: Iterable[Mapping[str, Any]] = (),
        relationships: Iterable[Mapping[str, Any]] = (),
        chunks: Iterable[Mapping[str, Any]] = (),
        *,
        answer: Callable[[str, str], Any] | None = None,
    ) -> None:
        self.entities = list(entities)
        self.relationships = list(relationships)
        self.chunks = list(chunks)
        self.answer = answer

    def _context(self, query: str, top_k: int | None) -> str:
        wanted = set(tokenize(query))
        # A count below 1 gives empty sections (a negative slice bound would count from the end).
        cut = None if top_k is None else max(top_k, 0)
        sections = []
        for header, items in (
            (ENTITIES_HEADER, self.entities),
            (RELATIONSHIPS_HEADER, self.relationships),
            (DOCUMENT_CHUNKS_HEADER, self.chunks),
        ):
            found = [dict(item) for item in items if wanted & _item_tokens(item)][:cut]
            sections.append(f"{header}\n{json.dumps(found)}")
        return "\n\n".join(sections)

    async def query(self, *, query: str, param: Any) -> str:
        context = self._context(query, getattr(param, "top_k", DEFAULT_TOP_K))
        if getattr(param, "only_need_context", False) or self.answer is None:
            return context
        result = self.answer(query, context)
        if inspect.isawaitable(result):
            result = await result
        return result
