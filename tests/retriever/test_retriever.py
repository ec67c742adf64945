"""BaseRetriever: batch versus single query, options by name, gathering of a batch, the abstract step."""

import asyncio
import inspect
import pickle
from abc import ABC, abstractmethod

import pandas as pd
import pytest

from vorn_retrieval.exceptions import RetrievalNotImplementedError
from vorn_retrieval.retriever.retriever import BaseRetriever, QueryType, T


class Recorder(BaseRetriever[str]):
    """Answers f"<query>" and records every single call with its options."""

    def __init__(self):
        super().__init__()
        self.calls = []

    async def _retrieve_single(self, query=None, **kwargs):
        self.calls.append((query, kwargs))
        return f"<{query}>"


class Scripted(BaseRetriever[str]):
    """Each query names its own delay and outcome: {"q": (delay, error or None)}."""

    def __init__(self, script):
        super().__init__()
        self.script = script
        self.finished = []

    async def _retrieve_single(self, query=None, **kwargs):
        delay, error = self.script[query]
        await asyncio.sleep(delay)
        if error is not None:
            raise error
        self.finished.append(query)
        return query.upper()


class Queries(list):
    pass


@pytest.mark.parametrize(
    ("query", "expected", "single_queries"),
    [
        ("a", "<a>", ["a"]),
        (("a", "b"), "<('a', 'b')>", [("a", "b")]),  # a tuple is one query
        (None, "<None>", [None]),
        ([], [], []),
        (["a"], ["<a>"], ["a"]),  # a list of one is still a batch
        (["a", "a"], ["<a>", "<a>"], ["a", "a"]),  # nothing merged
        (Queries(["x", "y"]), ["<x>", "<y>"], ["x", "y"]),
    ],
)
async def test_a_list_is_a_batch_and_anything_else_one_query(query, expected, single_queries):
    retriever = Recorder()
    assert await retriever.retrieve(query) == expected
    assert [call[0] for call in retriever.calls] == single_queries


async def test_filter_and_options_reach_every_single_call_by_name():
    retriever = Recorder()
    await retriever.retrieve(["a", "b"], "the filter", top_k=3, timeout=0.001)
    await retriever.retrieve()
    assert retriever.calls == [
        ("a", {"query_filter": "the filter", "top_k": 3, "timeout": 0.001}),
        ("b", {"query_filter": "the filter", "top_k": 3, "timeout": 0.001}),
        (None, {"query_filter": None}),
    ]


async def test_each_single_call_of_a_batch_gets_its_own_options():
    class Popping(Recorder):
        async def _retrieve_single(self, query=None, **kwargs):
            if query == "first":
                kwargs.pop("top_k")
                kwargs["extra"] = 1
            return await super()._retrieve_single(query, **kwargs)

    retriever = Popping()
    await retriever.retrieve(["first", "second"], top_k=5)
    assert retriever.calls[1] == ("second", {"query_filter": None, "top_k": 5})


async def test_a_queries_option_beside_a_list_fails_before_any_query_runs():
    retriever = Recorder()
    with pytest.raises(TypeError, match="multiple values for keyword argument 'queries'"):
        await retriever.retrieve(["a"], queries=["b"])
    assert retriever.calls == []
    # Beside a single query it is one more option.
    await retriever.retrieve("a", queries=["b"])
    assert retriever.calls == [("a", {"query_filter": None, "queries": ["b"]})]


async def test_batch_results_keep_query_order_whatever_order_they_finish_in():
    retriever = Scripted({"slow": (0.03, None), "fast": (0.0, None), "mid": (0.01, None)})
    assert await retriever.retrieve(["slow", "fast", "mid"]) == ["SLOW", "FAST", "MID"]
    assert retriever.finished == ["fast", "mid", "slow"]


async def test_the_first_failure_in_time_fails_the_batch_and_the_others_run_on():
    later, sooner = LookupError("later"), KeyError("sooner")
    retriever = Scripted({"ok": (0.02, None), "late": (0.01, later), "early": (0.0, sooner)})
    with pytest.raises(KeyError) as caught:
        await retriever.retrieve(["ok", "late", "early"])
    assert caught.value is sooner
    assert retriever.finished == []
    await asyncio.sleep(0.04)  # not cancelled: the slow query still completes
    assert retriever.finished == ["ok"]


async def test_the_abstract_step_raises_the_not_implemented_error_with_its_default_message():
    class Bare(BaseRetriever[list]):
        pass

    for query in ("a", ["a", "b"]):
        with pytest.raises(RetrievalNotImplementedError) as caught:
            await Bare().retrieve(query)
        assert caught.value.message == RetrievalNotImplementedError.default_message


async def test_python_subclasses_may_replace_the_batch_step_and_call_the_base_one():
    class Prefixed(Recorder):
        async def _retrieve_batch(self, queries, **kwargs):
            return ["batch"] + await super()._retrieve_batch(queries, **kwargs)

    assert await Prefixed().retrieve(["a"], top_k=1) == ["batch", "<a>"]


async def test_it_combines_with_abc_as_a_second_base():
    class TableRetriever(BaseRetriever[pd.DataFrame], ABC):
        @abstractmethod
        async def _retrieve_single(self, query=None, **kwargs): ...

    class Tables(TableRetriever):
        async def _retrieve_single(self, query=None, **kwargs):
            return pd.DataFrame({"q": [query]})

    with pytest.raises(TypeError, match="abstract"):
        TableRetriever()
    frames = await Tables()._retrieve_batch(["a", "b"])
    assert [frame["q"][0] for frame in frames] == ["a", "b"]


def test_the_class_shape():
    retriever = Recorder()
    assert retriever._logger.name == "Recorder"
    assert BaseRetriever.__parameters__ == (T,)
    # The type parameter belongs to this module, so it pickles by reference like any module global.
    assert T.__module__ == "vorn_retrieval.retriever.retriever"
    assert pickle.loads(pickle.dumps(T)) is T
    assert BaseRetriever[int].__origin__ is BaseRetriever
    assert QueryType == str | list[str]
    assert BaseRetriever.retrieve.__vorn_main__ is True
    assert BaseRetriever._retrieve_single.__isabstractmethod__ is True
    for name in ("retrieve", "_retrieve_single", "_retrieve_batch"):
        assert inspect.iscoroutinefunction(getattr(BaseRetriever, name))
    assert str(inspect.signature(BaseRetriever.retrieve)) == "(self, query=None, query_filter=None, **kwargs)"
