from collections.abc import Callable, Mapping
from typing import Any

import pandas as pd
from vorn_datastore.data_store.base import BaseDataStore
from vorn_inference.request_processor import LMRequestProcessor

from vorn_retrieval.retriever.sql_retriever_v2 import BaseSQLRetriever

class BasicSQLRetriever(BaseSQLRetriever):
    max_retries: int
    dialect: str | None
    def __init__(
        self,
        data_store: BaseDataStore,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = None,
        max_retries: int = 0,
        preprocess_query_func: Callable[[str], str] | None = None,
        *,
        dialect: str | None = "postgres",
    ) -> None: ...
    # With return_query the step returns the query text beside the frame.
    async def _retrieve_single(  # type: ignore[override]
        self,
        query: str | None = None,
        params: Mapping[str, Any] | None = None,
        max_rows: int | None = None,
        prompt_kwargs: Mapping[str, Any] | None = None,
        return_query: bool = False,
        **kwargs: Any,
    ) -> pd.DataFrame | tuple[str, pd.DataFrame]: ...
    async def _correct_query_with_lm(
        self, current_query: str, error: Exception, prompt_kwargs: Mapping[str, Any] | None
    ) -> str: ...
