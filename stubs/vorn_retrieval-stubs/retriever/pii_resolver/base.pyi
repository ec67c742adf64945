from abc import ABC, abstractmethod
from collections.abc import Mapping
from dataclasses import dataclass

from vorn_core.schema import Chunk

@dataclass
class AnonymizationResult:
    anonymized_query: str
    pii_entities: list[str]

class BasePIIResolver(ABC):
    @abstractmethod
    async def process_query(self, query: str, pii_map: Mapping[str, str], is_masked: bool = False) -> AnonymizationResult: ...
    @abstractmethod
    async def deanonymize_chunk(self, chunk: Chunk) -> Chunk: ...
