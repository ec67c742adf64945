from abc import ABC, abstractmethod
from collections.abc import Callable, Mapping
from enum import StrEnum
from typing import Any, Literal, TypeAlias, overload

from vorn_core.schema import Component
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.request_processor import LMRequestProcessor
from vorn_inference.schema import LMOutput

Queries: TypeAlias = str | list[str]
# The strategies by their values, which the members equal.
_Strategy: TypeAlias = Literal["keep", "empty", "raise"]

class ErrorHandling(StrEnum):
    KEEP = "keep"
    EMPTY = "empty"
    RAISE = "raise"

class BaseQueryTransformer(Component, ABC):
    supports_single_output: bool
    extract_func: Callable[[Queries | Mapping[str, Any]], Queries]
    on_error: ErrorHandling | str
    def __init__(
        self,
        extract_func: Callable[[Queries | Mapping[str, Any]], Queries] | None = None,
        on_error: ErrorHandling | _Strategy = ...,
    ) -> None: ...
    @abstractmethod
    async def _transform(self, query: Queries | Mapping[str, Queries]) -> list[str]: ...
    @overload
    async def transform(self, query: Queries | Mapping[str, Queries], *, return_str: Literal[True]) -> str | None: ...
    @overload
    async def transform(
        self, query: Queries | Mapping[str, Queries], *, return_str: Literal[False] = False
    ) -> list[str]: ...
    @overload
    async def transform(
        self, query: Queries | Mapping[str, Queries], *, return_str: bool
    ) -> list[str] | str | None: ...
    def _resolve_lm_component_inputs(
        self,
        lm_request_processor: LMRequestProcessor | None = None,
        lm_invoker: BaseLMInvoker | None = None,
        fallback_lms: list[BaseLMInvoker] | None = None,
    ) -> tuple[BaseLMInvoker, list[BaseLMInvoker]]: ...
    def _keep_fallback(self, query: Queries | Mapping[str, Queries]) -> list[str]: ...
    @staticmethod
    def _normalize_lm_output(lm_output: LMOutput) -> Queries | Mapping[str, Any]: ...
    # Called with the model's output whatever its shape: on a text or a list the look-up fails as the step's failure.
    @staticmethod
    def json_extractor(key: str) -> Callable[[Queries | Mapping[str, Any]], Queries]: ...
    @staticmethod
    def _default_extract_func(result: Queries | Mapping[str, Queries]) -> Queries: ...
