from abc import ABC
from collections.abc import Callable
from typing import Any, Literal, overload

import pandas as pd
from vorn_datastore.core.filters.schema import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore
from vorn_inference.request_processor import LMRequestProcessor

from vorn_retrieval.retriever.retriever import BaseRetriever

class BaseSQLRetriever(BaseRetriever[pd.DataFrame], ABC):
    data_store: BaseDataStore
    lm_request_processor: LMRequestProcessor | None
    extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]]
    preprocess_query_func: Callable[[str], str]
    def __init__(
        self,
        data_store: BaseDataStore,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = None,
        preprocess_query_func: Callable[[str], str] | None = None,
    ) -> None: ...
    # The query is required and return_query adds the query text to the result, where the base's retrieve
    # lets the query default to None and returns only the frame.
    @overload  # type: ignore[override]
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: Literal[True],
        **kwargs: Any,
    ) -> tuple[str, pd.DataFrame]: ...
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: Literal[False] = False,
        **kwargs: Any,
    ) -> pd.DataFrame: ...
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: Literal[True],
        **kwargs: Any,
    ) -> list[tuple[str, pd.DataFrame]]: ...
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: Literal[False] = False,
        **kwargs: Any,
    ) -> list[pd.DataFrame]: ...
    # With return_query the step returns the query text beside the frame.
    async def _retrieve_single(  # type: ignore[override]
        self, query: str | None = None, **kwargs: Any
    ) -> pd.DataFrame | tuple[str, pd.DataFrame]: ...
    @staticmethod
    def _default_extract_func(result: str | list[str] | dict[str, str | list[str]]) -> str | list[str]: ...
