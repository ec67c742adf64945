import re
from collections.abc import Callable
from typing import Any

from pydantic import TypeAdapter
from vorn_inference.schema import Message
from vorn_retrieval.filter_extractor.filter_extractor import BaseFilterExtractor
from vorn_retrieval.filter_extractor.schema import (
    ExtractorRule,
    FieldDescriptor,
    FieldExtractionRule,
    FilterExtractionResult,
    MetadataCatalog,
    RetrieverParamsType,
    RuleBasedFilterConfig,
)

_BOOL_TRUE_VALUES: frozenset[str]
_BOOL_FALSE_VALUES: frozenset[str]

_CompiledRule = re.Pattern[str] | Callable[[str], Any]

class RuleBasedFilterExtractor(BaseFilterExtractor):
    _rules: RuleBasedFilterConfig
    _catalog: MetadataCatalog | None
    _retrieval_params_type: RetrieverParamsType
    _catalog_lookup: dict[str, FieldDescriptor]
    _type_adapters: dict[str, TypeAdapter[Any]]
    _element_type_adapters: dict[str, TypeAdapter[Any]]
    _compiled_query: _CompiledRule | None
    _compiled_fields: dict[str, tuple[_CompiledRule, FieldExtractionRule]]
    def __init__(
        self,
        rules: RuleBasedFilterConfig,
        metadata_catalog: MetadataCatalog | None = None,
        retrieval_params_type: RetrieverParamsType = None,
    ) -> None: ...
    def _compile_field_rules(
        self, query_filter: dict[str, FieldExtractionRule] | None
    ) -> dict[str, tuple[_CompiledRule, FieldExtractionRule]]: ...
    @staticmethod
    def _compile_rule(rule: ExtractorRule | Callable[[str], Any]) -> _CompiledRule: ...
    def _apply_query_rule(self, rule: _CompiledRule, original_input: str) -> str: ...
    @staticmethod
    def _extract_from_match(match: re.Match[str]) -> str | None: ...
    def _apply_field_rule(self, compiled_rule: _CompiledRule, original_input: str) -> Any: ...
    def _coerce_value(self, key: str, raw: str, descriptor: FieldDescriptor) -> Any: ...
    def _validate_field_value(self, key: str, value: Any, descriptor: FieldDescriptor) -> None: ...
    def _resolve_collection_value(self, key: str, raw: Any, descriptor: FieldDescriptor) -> list[Any]: ...
    def _resolve_scalar_value(self, key: str, raw: Any, descriptor: FieldDescriptor | None) -> Any: ...
    def _resolve_field_value(self, key: str, raw: Any, field_rule: FieldExtractionRule) -> Any: ...
    async def _extract(self, query: str, history: list[Message] | None = None) -> FilterExtractionResult: ...

__all__ = ["RuleBasedFilterExtractor"]
