"""BaseSQLRetriever (current): the input check, one statement versus a batch, keywords to the step, defaults."""

import copy
import inspect
import logging
import pickle
from abc import ABC

import pandas as pd
import pytest

from vorn_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vorn_retrieval.retriever.retriever import BaseRetriever
from vorn_retrieval.retriever.sql_retriever_v2 import BaseSQLRetriever

INVALID_QUERY = "The input query is empty or not a string. Pass a non-empty string and retry."
UNSUPPORTED_OUTPUT = (
    "The language model returned an unsupported output. Use a language model that returns text or structured output "
    "and retry."
)


class Recorder(BaseSQLRetriever):
    """Answers f"<statement>" and records every step call with its keywords."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    async def _retrieve_single(self, query=None, **kwargs):
        self.calls.append((query, kwargs))
        return f"<{query}>"


class Text(str):
    pass


@pytest.fixture
def recorder():
    return Recorder(data_store=object())


def test_class_shape():
    assert BaseSQLRetriever.__orig_bases__ == (BaseRetriever[pd.DataFrame], ABC)
    assert str(inspect.signature(BaseSQLRetriever.retrieve)) == (
        "(self, query, query_filter=None, *, return_query=False, **kwargs)"
    )
    with pytest.raises(TypeError, match="abstract"):
        BaseSQLRetriever(object())


@pytest.mark.parametrize(
    "query",
    [None, 42, ("SELECT 1",), "", " \n\t", ["SELECT 1", "  "], ["SELECT 1", 3], [None]],
)
async def test_anything_but_non_blank_text_or_a_list_of_it_is_refused_before_any_step(recorder, query):
    with pytest.raises(RetrievalValueError) as raised:
        await recorder.retrieve(query)
    assert raised.value.message == INVALID_QUERY
    assert recorder.calls == []


async def test_one_statement_reaches_the_step_untrimmed_with_every_keyword(recorder):
    assert await recorder.retrieve("  SELECT 1 ", params={"x": 1}, max_rows=5, other="kept") == "<  SELECT 1 >"
    assert recorder.calls == [
        ("  SELECT 1 ", {"return_query": False, "params": {"x": 1}, "max_rows": 5, "other": "kept"})
    ]


async def test_a_batch_runs_each_statement_with_the_same_keywords_in_order(recorder):
    assert await recorder.retrieve(["SELECT 1", Text("SELECT 2")], return_query=True, max_rows=1) == [
        "<SELECT 1>",
        "<SELECT 2>",
    ]
    assert recorder.calls == [
        ("SELECT 1", {"return_query": True, "max_rows": 1}),
        ("SELECT 2", {"return_query": True, "max_rows": 1}),
    ]
    assert await recorder.retrieve([]) == []
    assert len(recorder.calls) == 2


async def test_return_query_is_keyword_only(recorder):
    with pytest.raises(TypeError):
        await recorder.retrieve("SELECT 1", None, True)


async def test_an_unused_filter_is_logged_once_for_one_statement_and_not_for_a_batch(recorder, caplog):
    caplog.set_level(logging.DEBUG, logger="Recorder")
    await recorder.retrieve("SELECT 1", query_filter="a filter")
    await recorder.retrieve(["SELECT 1"], query_filter="a filter")
    await recorder.retrieve("SELECT 1")
    assert [r.getMessage() for r in caplog.records] == [
        "query_filter is not used in SQL retrieval and will be ignored."
    ]
    assert all("query_filter" not in kwargs for _, kwargs in recorder.calls)


async def test_the_base_step_raises_not_implemented():
    class Plain(BaseSQLRetriever):
        async def _retrieve_single(self, query=None, **kwargs):
            return await BaseSQLRetriever._retrieve_single(self, query=query, **kwargs)

    with pytest.raises(RetrievalNotImplementedError) as raised:
        await Plain(object()).retrieve("SELECT 1")
    assert raised.value.message == RetrievalNotImplementedError().message


def test_configuration_and_its_defaults():
    store, processor = object(), object()

    def extract(output):
        return output

    def preprocess(statement):
        return statement

    given = Recorder(store, processor, extract, preprocess)
    assert (given.data_store, given.lm_request_processor, given.extract_func, given.preprocess_query_func) == (
        store,
        processor,
        extract,
        preprocess,
    )
    for falsy in (None, "", 0):
        defaulted = Recorder(store, extract_func=falsy, preprocess_query_func=falsy)
        assert defaulted.extract_func is BaseSQLRetriever._default_extract_func
        assert defaulted.preprocess_query_func("  SELECT 1 ") == "  SELECT 1 "
        assert defaulted.lm_request_processor is None
    assert given._logger.name == "Recorder"


@pytest.mark.parametrize("result", ["SELECT * FROM chunks", Text("SELECT 1"), ""])
def test_default_extractor_passes_text_unchanged(recorder, result):
    assert BaseSQLRetriever._default_extract_func(result) is result
    assert recorder._default_extract_func(result) is result


@pytest.mark.parametrize("result", [["SELECT * FROM chunks"], {"sql": "SELECT 1"}, None, b"SELECT 1"])
def test_default_extractor_refuses_everything_else(result):
    with pytest.raises(RetrievalValueError) as raised:
        BaseSQLRetriever._default_extract_func(result)
    assert raised.value.message == UNSUPPORTED_OUTPUT


def test_a_deep_copy_keeps_the_default_functions_as_python_keeps_a_lambda():
    retriever = Recorder({"tables": ["chunks"]})
    copied = copy.deepcopy(retriever)
    assert copied.data_store == retriever.data_store and copied.data_store is not retriever.data_store
    assert copied.extract_func is BaseSQLRetriever._default_extract_func
    assert copied.preprocess_query_func is retriever.preprocess_query_func
    assert pickle.loads(pickle.dumps(BaseSQLRetriever._default_extract_func)) is BaseSQLRetriever._default_extract_func
    with pytest.raises((pickle.PicklingError, AttributeError), match="local object"):
        pickle.dumps(retriever.preprocess_query_func)  # as a lambda made in __init__
