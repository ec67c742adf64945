"""GraphitiGraphRAGRetriever: facts and BM25-found episodes of a Graphiti store as chunks, texts or one text."""

import sys
from datetime import datetime, timezone
from types import SimpleNamespace

import pytest
from graphiti_core.search.search_config import EpisodeSearchMethod, SearchConfig
from vorn_core.exceptions import MissingOptionalPackageError
from vorn_datastore.graph_data_store.graphiti_graph_rag_data_store import (
    Episode,
    Fact,
    GraphitiGraphRAGDataStore,
)

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.retriever.graph_retriever.constants import ReturnType
from vorn_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever import GraphitiGraphRAGRetriever

WHEN = datetime(2024, 5, 1, 12, 30, tzinfo=timezone.utc)


def fact(i, **fields):
    return Fact(uuid=f"f{i}", name=f"REL{i}", fact=f"lamp fact {i}", source_node_uuid=f"s{i}",
                target_node_uuid=f"t{i}", **fields)


def episode(i, **fields):
    return Episode(uuid=f"e{i}", name=f"ep{i}", content=f"lamp episode {i}", **fields)


class Recording(GraphitiGraphRAGDataStore):
    """The in-memory Graphiti store, recording what each search is asked."""

    def __init__(self, *args, answer_facts=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.fact_calls, self.episode_calls, self.answer_facts = [], [], answer_facts
        search = self._graphiti.search_

        async def recording_search(query, **keywords):
            self.episode_calls.append((query, keywords))
            return await search(query, **keywords)

        self._graphiti.search_ = recording_search

    async def query(self, query, **keywords):
        self.fact_calls.append((query, keywords))
        if self.answer_facts is not None:
            return self.answer_facts
        return await super().query(query, **keywords)


def store(facts=8, episodes=12, **kwargs):
    return Recording([fact(i) for i in range(facts)], [episode(i, group_id="g") for i in range(episodes)], **kwargs)


async def test_defaults_give_fact_chunks():
    data = store()
    chunks = await GraphitiGraphRAGRetriever(data).retrieve("lamp")
    assert data.fact_calls == [("lamp", {"num_results": 5})] and data.episode_calls == []
    assert [c.id for c in chunks] == ["f0", "f1", "f2", "f3", "f4"]
    assert chunks[0].content == "lamp fact 0" and chunks[0].score is None
    assert chunks[0].metadata == {"type": "fact", "uuid": "f0", "name": "REL0", "source_node_uuid": "s0",
                                  "target_node_uuid": "t0"}


@pytest.mark.parametrize(
    "params, asked, facts, episodes",
    [
        ({"num_results": 3}, 3, 3, 3),
        ({"num_results": 3, "num_facts": 10}, 10, 8, 3),
        ({"num_facts": 0}, 0, 0, 5),
        ({"num_facts": None, "num_episodes": 2}, None, 8, 2),
        ({"num_episodes": -10}, 5, 5, 2),
        ({}, 5, 5, 5),
        (None, 5, 5, 5),
    ],
)
async def test_counts(params, asked, facts, episodes):
    data = store()
    kept = dict(params) if params else params
    chunks = await GraphitiGraphRAGRetriever(data, include_episodes=True).retrieve("lamp", params)
    assert data.fact_calls == [("lamp", {"num_results": asked})]
    assert [c.metadata["type"] for c in chunks] == ["fact"] * facts + ["episode"] * episodes
    assert params == kept


async def test_a_store_answering_more_is_cut_and_keyword_counts_are_ignored():
    data = store(answer_facts=[fact(i) for i in range(8)])
    chunks = await GraphitiGraphRAGRetriever(data).retrieve("lamp", num_results=3)
    assert [c.id for c in chunks] == ["f0", "f1", "f2", "f3", "f4"]


@pytest.mark.parametrize("index_name, group_keywords", [(None, {}), ("", {}), ("g", {"group_ids": ["g"]})])
async def test_episode_search(index_name, group_keywords):
    data = store(index_name=index_name)
    await GraphitiGraphRAGRetriever(data, include_episodes=True).retrieve("lamp")
    [(query, keywords)] = data.episode_calls
    config = keywords.pop("config")
    assert query == "lamp" and keywords == group_keywords
    assert isinstance(config, SearchConfig) and config.episode_config.search_methods == [EpisodeSearchMethod.bm25]
    assert config.edge_config is None and config.node_config is None and config.limit == SearchConfig().limit


@pytest.mark.parametrize("result", [SimpleNamespace(episodes=[]), SimpleNamespace(episodes=None), SimpleNamespace()])
async def test_no_episodes_found(result):
    data = store(facts=1)

    async def search(query, **keywords):
        return result

    data._graphiti.search_ = search
    retriever = GraphitiGraphRAGRetriever(data, include_episodes=True, default_return_type=ReturnType.STRING)
    assert await retriever.retrieve("lamp") == "-----Facts(KG)-----\nlamp fact 0"


@pytest.mark.parametrize(
    "facts, episodes, text",
    [
        (2, 1, "-----Facts(KG)-----\nlamp fact 0\n\nlamp fact 1\n\n-----Episodes-----\nlamp episode 0"),
        (0, 2, "-----Episodes-----\nlamp episode 0\n\nlamp episode 1"),
        (0, 0, ""),
    ],
)
async def test_one_text(facts, episodes, text):
    data = store(facts, episodes)
    retriever = GraphitiGraphRAGRetriever(data, include_episodes=True)
    params = {"num_facts": facts, "num_episodes": episodes}
    assert await retriever.retrieve("lamp", params, return_type=ReturnType.STRING) == text
    assert await retriever.retrieve("lamp", params, return_type="strings") == text.replace(
        "-----Facts(KG)-----\n", "").replace("-----Episodes-----\n", "").split("\n\n") * bool(text)


@pytest.mark.parametrize("shape, shown", [(ReturnType.DICT, "dict"), (None, "None"), ("rows", "rows")])
async def test_unsupported_shapes(shape, shown):
    data = store()
    message = f"Invalid return type: {shown}. Use a supported return type and retry."
    with pytest.raises(RetrievalValueError) as raised:
        await GraphitiGraphRAGRetriever(data).retrieve("lamp", return_type=shape)
    assert raised.value.message == message and data.fact_calls == []
    with pytest.raises(RetrievalValueError) as raised:
        GraphitiGraphRAGRetriever(data, default_return_type=shape)
    assert raised.value.message == message


def test_metadata_of_optional_fields():
    retriever = GraphitiGraphRAGRetriever(store())
    assert retriever._build_fact_metadata(fact(1, valid_at=WHEN))["valid_at"] == "2024-05-01T12:30:00+00:00"
    assert "invalid_at" not in retriever._build_fact_metadata(fact(1, valid_at=WHEN))
    bare = SimpleNamespace(uuid="e", name="n", content="c")
    assert retriever._build_episode_metadata(bare) == {
        "type": "episode", "uuid": "e", "name": "n", "source": None, "source_description": None, "group_id": None
    }
    unset = SimpleNamespace(uuid="e", name="n", content="c", source=None, source_description=None, group_id=7,
                            valid_at=WHEN)
    assert retriever._build_episode_metadata(unset) == {
        "type": "episode", "uuid": "e", "name": "n", "source": "None", "source_description": None, "group_id": 7,
        "valid_at": "2024-05-01T12:30:00+00:00",
    }
    with pytest.raises(AttributeError):
        retriever._convert_to_chunks([SimpleNamespace(uuid="x", fact="y")], [])


async def test_failures_pass_through_and_subclass_steps_are_used():
    class Boom(Exception):
        pass

    data = store()

    async def failing(query, **keywords):
        raise Boom

    data._graphiti.search_ = failing
    with pytest.raises(Boom):
        await GraphitiGraphRAGRetriever(data, include_episodes=True).retrieve("lamp")

    class Upper(GraphitiGraphRAGRetriever):
        def _convert_to_strings(self, facts, episodes):
            return [f.fact.upper() for f in facts]

    assert await Upper(store(1)).retrieve("lamp", return_type="strings") == ["LAMP FACT 0"]


def test_construction(monkeypatch):
    data = store()
    retriever = GraphitiGraphRAGRetriever(data_store=data, include_episodes=1, unknown="ignored")
    assert (retriever._data_store, retriever._include_episodes, retriever._default_return_type) == (
        data, 1, ReturnType.CHUNKS
    )
    assert "unknown" not in vars(retriever)
    assert GraphitiGraphRAGRetriever(data, default_return_type="string")._default_return_type == "string"
    monkeypatch.setitem(sys.modules, "graphiti_core", None)
    with pytest.raises(MissingOptionalPackageError, match="graphiti_core"):
        GraphitiGraphRAGRetriever(data)
