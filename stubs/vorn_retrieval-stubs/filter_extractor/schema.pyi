import re
from collections.abc import Callable
from typing import Annotated, Any, Literal, TypeAlias

from pydantic import BaseModel, Field
from vorn_datastore.core.filters.schema import FilterOperator, QueryFilter, QueryOptions

class VectorRetrieverParams(BaseModel):
    retriever_type: Literal["vector"] = "vector"
    top_k: int | None = Field(default=None, gt=0)
    threshold: float | None = Field(default=None, ge=0, le=1)

class FulltextRetrieverParams(BaseModel):
    retriever_type: Literal["fulltext"] = "fulltext"
    top_k: int | None = Field(default=None, gt=0)
    strategy: str | None = None
    k1: float | None = None
    b: float | None = None

class HybridRetrieverParams(BaseModel):
    retriever_type: Literal["hybrid"] = "hybrid"
    top_k: int | None = Field(default=None, gt=0)
    threshold: float | None = Field(default=None, ge=0, le=1)

class SorvaqRetrieverParams(BaseModel):
    retriever_type: Literal["sorvaq"] = "sorvaq"
    top_k: int | None = Field(default=None, gt=0)
    site: str | list[str] | None = None
    result_type: str | None = None
    snippet_count: int | None = Field(default=None, gt=0)

RetrieverParams: TypeAlias = Annotated[
    VectorRetrieverParams | FulltextRetrieverParams | HybridRetrieverParams | SorvaqRetrieverParams,
    Field(discriminator="retriever_type"),
]
RetrieverParamsType: TypeAlias = (
    type[VectorRetrieverParams]
    | type[FulltextRetrieverParams]
    | type[HybridRetrieverParams]
    | type[SorvaqRetrieverParams]
    | None
)
ExtractorRule: TypeAlias = re.Pattern[str] | str | Callable[[str], str | None]

class FieldExtractionRule(BaseModel):
    rule: re.Pattern[str] | str | Callable[[str], Any]
    operator: FilterOperator

class RuleBasedFilterConfig(BaseModel):
    query: ExtractorRule | None = None
    query_filter: dict[str, FieldExtractionRule] | None = None
    query_options: Callable[[str], QueryOptions] | None = None

class FilterExtractionResult(BaseModel):
    query: str
    query_filter: QueryFilter | None = None
    query_options: QueryOptions = Field(default_factory=QueryOptions)
    retriever_params: RetrieverParams | None = None

class FieldKey:
    ALLOWED_OPERATORS: str
    ALLOWED_VALUES: str
    DESCRIPTION: str
    EXAMPLE_VALUES: str
    NAME: str
    PYTHON_TYPE: str

class FieldDescriptor(BaseModel):
    name: str
    python_type: Any
    description: str | None = None
    allowed_values: list[Any] | None = None
    allowed_operators: list[FilterOperator] = ...
    example_values: list[Any] | None = None
    @classmethod
    def _validate_json_schema_compatible(cls, value: Any) -> Any: ...
    def _serialize_python_type(self, value: Any) -> str: ...

class MetadataCatalog(BaseModel):
    fields: list[FieldDescriptor]
    @classmethod
    def from_pydantic(cls, model: type[BaseModel], prefix: str) -> MetadataCatalog: ...
    @classmethod
    def _resolve_prefix_to_submodel(cls, model: type[BaseModel], prefix: str) -> type[BaseModel]: ...
    @staticmethod
    def _resolve_field_annotation(annotation: Any) -> Any: ...
    @staticmethod
    def _map_type(type_: Any) -> tuple[Any, list[Any] | None]: ...
