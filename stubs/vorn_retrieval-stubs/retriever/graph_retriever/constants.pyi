from enum import StrEnum
from typing import ClassVar

class ReturnType(StrEnum):
    CHUNKS = "chunks"
    STRINGS = "strings"
    STRING = "string"
    DICT = "dict"

class LightRAGRetrievalSection(StrEnum):
    ENTITIES = "-----Entities(KG)-----"
    RELATIONSHIPS = "-----Relationships(KG)-----"
    DOCUMENT_CHUNKS = "-----Document Chunks(DC)-----"

class GraphitiRetrieverConfig:
    DEFAULT_NUM_RESULTS: ClassVar[int]

class GraphitiRetrieverSeparators:
    FACTS: ClassVar[str]
    EPISODES: ClassVar[str]
    SECTION: ClassVar[str]
    FACT: ClassVar[str]
    EPISODE: ClassVar[str]
