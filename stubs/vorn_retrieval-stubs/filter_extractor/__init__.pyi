from vorn_retrieval.filter_extractor.lm_filter_extractor import LMFilterExtractor as LMFilterExtractor
from vorn_retrieval.filter_extractor.rule_based_filter_extractor import RuleBasedFilterExtractor as RuleBasedFilterExtractor
from vorn_retrieval.filter_extractor.schema import (
    ExtractorRule as ExtractorRule,
    FieldDescriptor as FieldDescriptor,
    FieldExtractionRule as FieldExtractionRule,
    FieldKey as FieldKey,
    FilterExtractionResult as FilterExtractionResult,
    MetadataCatalog as MetadataCatalog,
    RuleBasedFilterConfig as RuleBasedFilterConfig,
)

__all__ = [
    "ExtractorRule",
    "FieldDescriptor",
    "FieldExtractionRule",
    "FieldKey",
    "FilterExtractionResult",
    "LMFilterExtractor",
    "MetadataCatalog",
    "RuleBasedFilterConfig",
    "RuleBasedFilterExtractor",
]
