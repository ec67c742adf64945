"""A Graphiti-shaped knowledge-graph store over in-memory facts and episodes."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from datetime import datetime
from typing import Any

from vorn_datastore.core.scoring import bm25_scores, tokenize


@dataclass
class Fact:
    """A relationship edge carrying a fact text."""

    uuid: str
    name: str
    fact: str
    source_node_uuid: str
    target_node_uuid: str
    valid_at: datetime | None = None
    invalid_at: datetime | None = None


@dataclass
class Episode:
    """A stored episode (source text) of the graph."""

    uuid: str
    name: str
    content: str
    source: str = ""
    source_description: str = ""
    group_id: str = ""
    valid_at: datetime | None = None


@dataclass
class SearchResults:
    episodes: list[Episode] = field(default_factory=list)


def _ranked(query: str, items: Sequence[Any], texts: list[str]) -> list[Any]:
    """Items scoring above 0 for the query, best first, ties in the given order."""
    scores = bm25_scores(tokenize(query), [tokenize(text) for text in texts])
    scored = [(item, score) for item, score in zip(items, scores) if score > 0]
    scored.sort(key=lambda pair: pair[1], reverse=True)
    return [item for item, _ in scored]


class _GraphitiClient:
    """The part of a Graphiti client that the retrievers call: a keyword search over episodes."""

    def __init__(self, episodes: list[Episode]) -> None:
        self.episodes = episodes

    async def search_(self, query: str, *, config: Any = None, group_ids: list[str] | None = None) -> SearchResults:
        # `config` comes from graphiti_core and only ever asks for BM25 over episodes here.
        episodes = [e for e in self.episodes if group_ids is None or e.group_id in group_ids]
        return SearchResults(episodes=_ranked(query, episodes, [e.content for e in episodes]))


class GraphitiGraphRAGDataStore:
    """Answers fact searches; its `_graphiti` client answers episode searches."""

    def __init__(
        self,
        facts: Iterable[Fact] = (),
        episodes: Iterable[Episode] = (),
        *,
        index_name: str | None = None,
    ) -> None:
        self.facts = list(facts)
        self.index_name = index_name
        self._graphiti = _GraphitiClient(list(episodes))

    async def query(self, query: str, *, num_results: int | None = None) -> list[Fact]:
        """Facts matching the query, best first; at most `num_results` when given."""
        ranked = _ranked(query, self.facts, [fact.fact for fact in self.facts])
        return ranked if num_results is None else ranked[:num_results]
