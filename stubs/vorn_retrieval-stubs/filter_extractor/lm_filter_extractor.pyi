from typing import Any

from vorn_datastore.core.filters.schema import FilterClause, FilterOperator
from vorn_inference.component import LMComponent
from vorn_inference.lm_invoker import BaseLMInvoker
from vorn_inference.schema import Message
from vorn_retrieval.filter_extractor.filter_extractor import BaseFilterExtractor
from vorn_retrieval.filter_extractor.schema import (
    FieldDescriptor,
    FilterExtractionResult,
    MetadataCatalog,
    RetrieverParamsType,
)

DEFAULT_SYSTEM_TEMPLATE: str
DEFAULT_USER_TEMPLATE: str
ARRAY_FILTER_OPERATORS: frozenset[FilterOperator]

class LMFilterExtractor(BaseFilterExtractor, LMComponent):
    # A mutable set, as the class has always held, where the component base declares a frozenset.
    prompt_vars: set[str]  # type: ignore[assignment]
    default_system_template: str
    default_user_template: str
    lm_invoker: BaseLMInvoker
    metadata_catalog: MetadataCatalog
    retrieval_params_type: RetrieverParamsType
    _constrained_request_class: type[FilterExtractionResult]
    def __init__(
        self,
        lm_invoker: BaseLMInvoker,
        metadata_catalog: MetadataCatalog,
        retrieval_params_type: RetrieverParamsType = None,
        response_schema: type[FilterExtractionResult] | None = None,
    ) -> None: ...
    @classmethod
    def from_metadata_catalog(
        cls,
        model_id: str,
        metadata_catalog: MetadataCatalog,
        retrieval_params_type: RetrieverParamsType = None,
        system_template: str | None = None,
        user_template: str | None = None,
    ) -> LMFilterExtractor: ...
    @staticmethod
    def _build_constrained_request_class(
        catalog: MetadataCatalog, retrieval_params_type: RetrieverParamsType
    ) -> type[FilterExtractionResult]: ...
    @staticmethod
    def _build_clause_model(idx: int, field: FieldDescriptor) -> type[FilterClause]: ...
    @staticmethod
    def _build_constrained_query_filter(clause_models: list[type[FilterClause]]) -> tuple[Any, None]: ...
    async def _extract(self, query: str, history: list[Message] | None = None) -> FilterExtractionResult: ...

__all__ = ["ARRAY_FILTER_OPERATORS", "DEFAULT_SYSTEM_TEMPLATE", "DEFAULT_USER_TEMPLATE", "LMFilterExtractor"]
