from abc import ABC, abstractmethod
from collections.abc import Callable
from typing import Any

import pandas as pd
from vorn_core.event import EventEmitter
from vorn_core.schema import Component
from vorn_datastore.sql_data_store.sql_data_store import BaseSQLDataStore
from vorn_inference.request_processor import LMRequestProcessor

class BaseSQLRetriever(Component, ABC):
    sql_data_store: BaseSQLDataStore
    lm_request_processor: LMRequestProcessor | None
    extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]]
    preprocess_query_func: Callable[[str], str]
    def __init__(
        self,
        sql_data_store: BaseSQLDataStore,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = None,
        preprocess_query_func: Callable[[str], str] | None = None,
    ) -> None: ...
    @abstractmethod
    async def retrieve(
        self,
        query: str,
        event_emitter: EventEmitter | None = None,
        prompt_kwargs: dict[str, Any] | None = None,
        return_query: bool = False,
    ) -> pd.DataFrame | tuple[str, pd.DataFrame]: ...
    @staticmethod
    def _default_extract_func(result: str | list[str] | dict[str, str | list[str]]) -> str | list[str]: ...
