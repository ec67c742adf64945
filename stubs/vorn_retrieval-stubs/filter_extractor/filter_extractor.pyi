from abc import ABC, abstractmethod

from vorn_core.schema import Component
from vorn_inference.schema import Message
from vorn_retrieval.filter_extractor.schema import FilterExtractionResult

class BaseFilterExtractor(Component, ABC):
    async def extract(self, query: str, history: list[Message] | None = None) -> FilterExtractionResult: ...
    @abstractmethod
    async def _extract(self, query: str, history: list[Message] | None = None) -> FilterExtractionResult: ...
