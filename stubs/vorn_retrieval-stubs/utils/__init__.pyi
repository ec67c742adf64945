"""Utility modules for vorn-retrieval."""

from vorn_retrieval.utils.fusion import (
    FUSION_REGISTRY as FUSION_REGISTRY,
    FusionCallable as FusionCallable,
    concat_fusion as concat_fusion,
    passthrough_fusion as passthrough_fusion,
    resolve_fusion_fn as resolve_fusion_fn,
    rrf_fusion as rrf_fusion,
)
from vorn_retrieval.utils.rank_fusion import (
    Fuseable as Fuseable,
    FuseableT as FuseableT,
    weighted_reciprocal_rank as weighted_reciprocal_rank,
)
from vorn_retrieval.utils.sql_utils import format_sql_query as format_sql_query, validate_query as validate_query

__all__ = [
    "FUSION_REGISTRY",
    "Fuseable",
    "FuseableT",
    "FusionCallable",
    "concat_fusion",
    "format_sql_query",
    "passthrough_fusion",
    "resolve_fusion_fn",
    "rrf_fusion",
    "validate_query",
    "weighted_reciprocal_rank",
]
