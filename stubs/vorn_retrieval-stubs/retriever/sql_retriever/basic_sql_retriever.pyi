from collections.abc import Callable
from logging import Logger
from typing import Any

import pandas as pd
from vorn_core.event import EventEmitter
from vorn_datastore.sql_data_store.sql_data_store import BaseSQLDataStore
from vorn_inference.request_processor import LMRequestProcessor

from vorn_retrieval.retriever.sql_retriever.sql_retriever import BaseSQLRetriever

DEFAULT_RETRYER_SYSTEM_PROMPT: str

class BasicSQLRetriever(BaseSQLRetriever):
    max_retries: int
    logger: Logger
    dialect: str | None
    def __init__(
        self,
        sql_data_store: BaseSQLDataStore,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = None,
        max_retries: int = 0,
        preprocess_query_func: Callable[[str], str] | None = None,
        *,
        dialect: str | None = "postgres",
    ) -> None: ...
    async def retrieve(
        self,
        query: str,
        event_emitter: EventEmitter | None = None,
        prompt_kwargs: dict[str, Any] | None = None,
        return_query: bool = False,
    ) -> pd.DataFrame | tuple[str, pd.DataFrame]: ...
