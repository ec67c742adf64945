"""Filter records, builders and evaluation."""

from vorn_datastore.core.filters import filter
from vorn_datastore.core.filters.filter import (
    all_,
    and_,
    any_,
    array_contains,
    eq,
    gt,
    gte,
    in_,
    lt,
    lte,
    ne,
    nin,
    or_,
)
from vorn_datastore.core.filters.matching import matches
from vorn_datastore.core.filters.schema import (
    ARRAY_FILTER_OPERATORS,
    FilterClause,
    FilterCondition,
    FilterOperator,
    QueryFilter,
    QueryOptions,
)

__all__ = [
    "ARRAY_FILTER_OPERATORS",
    "FilterClause",
    "FilterCondition",
    "FilterOperator",
    "QueryFilter",
    "QueryOptions",
    "all_",
    "and_",
    "any_",
    "array_contains",
    "eq",
    "filter",
    "gt",
    "gte",
    "in_",
    "lt",
    "lte",
    "matches",
    "ne",
    "nin",
    "or_",
]
