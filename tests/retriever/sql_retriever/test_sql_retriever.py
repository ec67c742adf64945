"""The deprecated SQL retriever base and its subpackage: abstractness, the deprecation marker on the constructor,
configuration defaults, the base body of `retrieve`."""

import inspect
import warnings
from abc import ABC

import pytest
from vorn_core.schema import Component

import vorn_retrieval.retriever.sql_retriever as package
from vorn_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vorn_retrieval.retriever.sql_retriever.basic_sql_retriever import BasicSQLRetriever
from vorn_retrieval.retriever.sql_retriever.sql_retriever import BaseSQLRetriever

BASE_DEPRECATION = (
    "BaseSQLRetriever.__init__ is deprecated since version 0.6.5 and will be removed in version 0.7.0. Use "
    "BaseSQLRetriever from vorn_retrieval.retriever.sql_retriever_v2 instead."
)


class Passing(BaseSQLRetriever):
    """Replaces `retrieve` by the base's own body, as a subclass that defers to it would."""

    async def retrieve(self, query, event_emitter=None, prompt_kwargs=None, return_query=False):
        return await BaseSQLRetriever.retrieve(self, query, event_emitter, prompt_kwargs, return_query)


def test_subpackage_exposes_only_the_basic_retriever():
    assert package.__all__ == ["BasicSQLRetriever"]
    assert package.BasicSQLRetriever is BasicSQLRetriever
    assert not hasattr(package, "BaseSQLRetriever")


def test_class_shape():
    assert BaseSQLRetriever.__bases__ == (Component, ABC)
    assert str(inspect.signature(BaseSQLRetriever.__init__)) == (
        "(self, sql_data_store, lm_request_processor=None, extract_func=None, preprocess_query_func=None)"
    )
    assert str(inspect.signature(BaseSQLRetriever.retrieve)) == (
        "(self, query, event_emitter=None, prompt_kwargs=None, return_query=False)"
    )
    assert inspect.iscoroutinefunction(BaseSQLRetriever.retrieve)
    with pytest.raises(TypeError, match="abstract"):
        BaseSQLRetriever(object())


def test_construction_warns_every_time_and_stores_the_configuration():
    store, processor = object(), object()

    def extract(output):
        return output

    for _ in range(2):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            retriever = Passing(store, processor, extract, str.upper)
        assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, BASE_DEPRECATION)]
    assert (retriever.sql_data_store, retriever.lm_request_processor, retriever.extract_func) == (
        store,
        processor,
        extract,
    )
    assert retriever.preprocess_query_func is str.upper


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_falsy_functions_get_the_defaults():
    retriever = Passing(object(), extract_func="", preprocess_query_func=None)
    assert retriever.lm_request_processor is None
    assert retriever.extract_func is BaseSQLRetriever._default_extract_func
    assert retriever.preprocess_query_func(" SELECT 1 ") == " SELECT 1 "
    assert retriever.extract_func("SELECT 1") == "SELECT 1"
    for output in (["SELECT 1"], {"sql": "SELECT 1"}, None):
        with pytest.raises(RetrievalValueError, match="unsupported output"):
            retriever.extract_func(output)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize(
    "query, error_type",
    [(" \t", RetrievalValueError), ("", RetrievalValueError), (None, RetrievalValueError), (["SELECT 1"], RetrievalValueError),
     ("SELECT * FROM chunks", RetrievalNotImplementedError)],
)
async def test_the_base_body_checks_the_query_then_refuses(query, error_type):
    retriever = Passing(object())
    for extra in ((), (object(), {"k": 1}, True)):  # event_emitter, prompt_kwargs and return_query change nothing
        with pytest.raises(error_type) as raised:
            await retriever.retrieve(query, *extra)
        assert raised.value.message == (
            "The input query is empty or not a string. Pass a non-empty string and retry."
            if error_type is RetrievalValueError
            else RetrievalNotImplementedError().message
        )
