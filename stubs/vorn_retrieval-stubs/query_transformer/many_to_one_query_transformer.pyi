from collections.abc import Callable, Mapping
from typing import Any

from vorn_inference.component.lm_component import LMComponent
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.request_processor import LMRequestProcessor
from vorn_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling, Queries, _Strategy

class ManyToOneQueryTransformer(BaseQueryTransformer, LMComponent):
    # A mutable set, as the class has always held, where the component base declares a frozenset.
    prompt_vars: set[str]  # type: ignore[assignment]
    combine_func: Callable[[list[str]], str]
    def __init__(
        self,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[Queries | Mapping[str, Any]], Queries] | None = None,
        combine_func: Callable[[list[str]], str] | None = None,
        on_error: ErrorHandling | _Strategy = ...,
        *,
        lm_invoker: BaseLMInvoker | None = None,
        fallback_lms: list[BaseLMInvoker] | None = None,
    ) -> None: ...
    @staticmethod
    def _default_combine_func(queries: list[str]) -> str: ...
    async def _transform(self, query: Queries | Mapping[str, Queries]) -> list[str]: ...
