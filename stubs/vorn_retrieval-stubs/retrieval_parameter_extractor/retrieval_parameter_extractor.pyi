from abc import ABC, abstractmethod
from typing import Any

from pydantic import BaseModel
from vorn_core.schema import Component

_Validator = dict[str, Any] | type[BaseModel] | None

class BaseRetrievalParameterExtractor(Component, ABC):
    validator: _Validator
    def __init__(self, validator: _Validator = None) -> None: ...
    async def extract_parameters(self, query: str, **kwargs: Any) -> dict[str, Any]: ...
    @abstractmethod
    async def _extract_parameters(self, query: str, **kwargs: Any) -> dict[str, Any]: ...
    def _validate_parameters(self, extracted_params: dict[str, Any]) -> None: ...

__all__ = ["BaseRetrievalParameterExtractor"]
