from collections.abc import Callable, Mapping
from typing import Any, Literal, overload

from vorn_inference.component.lm_component import LMComponentSlot
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.request_processor import LMRequestProcessor
from vorn_retrieval.query_transformer import OneToOneQueryTransformer
from vorn_retrieval.query_transformer.query_transformer import ErrorHandling, Queries, _Strategy

DEFAULT_SYSTEM_PROMPT: str
DEFAULT_RETRY_SYSTEM_PROMPT: str

class TextToSQLQueryTransformer(OneToOneQueryTransformer):
    max_retries: int
    lm_slots: dict[str, LMComponentSlot] | None
    dialect: str | None
    retry_extract_func: Callable[[Queries | Mapping[str, Any]], Queries]
    retry_params: list[str]
    def __init__(
        self,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[Queries | Mapping[str, Any]], Queries] | None = None,
        dialect: str | None = "postgres",
        retry_lm_request_processor: LMRequestProcessor | None = None,
        retry_extract_func: Callable[[Queries | Mapping[str, Any]], Queries] | None = None,
        max_retries: int = 0,
        retry_params: list[str] | None = None,
        on_error: ErrorHandling | _Strategy = ...,
        *,
        lm_invoker: BaseLMInvoker | None = None,
        fallback_lms: list[BaseLMInvoker] | None = None,
        retry_lm_invoker: BaseLMInvoker | None = None,
        retry_fallback_lms: list[BaseLMInvoker] | None = None,
    ) -> None: ...
    @overload
    async def transform(self, query: Queries | Mapping[str, Any], *, return_str: Literal[True]) -> str | None: ...
    @overload
    async def transform(self, query: Queries | Mapping[str, Any], *, return_str: Literal[False] = False) -> list[str]: ...
    @overload
    async def transform(
        self, query: Queries | Mapping[str, Any], *, return_str: bool
    ) -> list[str] | str | None: ...
    async def _validate_with_retry(self, sql_query: str, query: str | Mapping[str, Any]) -> str: ...
    def _keep_fallback(self, query: Queries | Mapping[str, Any]) -> list[str]: ...
