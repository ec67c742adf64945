from collections.abc import Callable, Mapping
from typing import Any, Literal

from vorn_inference.component.lm_component import LMComponent
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.request_processor import LMRequestProcessor
from vorn_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling, Queries, _Strategy

class OneToManyQueryTransformer(BaseQueryTransformer, LMComponent):
    # A mutable set, as the class has always held, where the component base declares a frozenset.
    prompt_vars: set[str]  # type: ignore[assignment]
    supports_single_output: bool
    def __init__(
        self,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[Queries | Mapping[str, Any]], Queries] | None = None,
        on_error: ErrorHandling | _Strategy = ...,
        *,
        lm_invoker: BaseLMInvoker | None = None,
        fallback_lms: list[BaseLMInvoker] | None = None,
    ) -> None: ...
    # return_str=True raises RetrievalNotImplementedError here: one query becomes several.
    async def transform(  # type: ignore[override]
        self, query: Queries | Mapping[str, Queries], *, return_str: Literal[False] = False
    ) -> list[str]: ...
    async def _transform(self, query: Queries | Mapping[str, Any]) -> list[str]: ...
