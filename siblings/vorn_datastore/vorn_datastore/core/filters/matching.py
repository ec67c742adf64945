"""Evaluating filters against chunks.

Filters are data: keys are only looked up and values only compared, never evaluated.
"""

from collections.abc import Mapping
from typing import Any

from vorn_core.schema import Chunk
from vorn_datastore.core.filters.schema import FilterClause, FilterCondition, FilterOperator, QueryFilter
from vorn_datastore.data_store.exceptions import DatastoreValueError

UNSUPPORTED_FILTER_MESSAGE = "Unsupported filter type: {type}."
UNSUPPORTED_OPERATOR_MESSAGE = "Unsupported filter operator: {operator}."
UNSUPPORTED_CONDITION_MESSAGE = "Unsupported filter condition: {condition}."

MISSING = object()
_METADATA_PREFIX = "metadata."


def _dotted(mapping: Any, path: str) -> Any:
    value = mapping
    for part in path.split("."):
        if not isinstance(value, Mapping) or part not in value:
            return MISSING
        value = value[part]
    return value


def field_value(chunk: Chunk, key: str) -> Any:
    """The chunk's value for a filter or ordering key, or `MISSING`."""
    if key in ("id", "_id"):
        return chunk.id
    if key in ("content", "score"):
        return getattr(chunk, key)
    if key.startswith(_METADATA_PREFIX):
        return _dotted(chunk.metadata, key[len(_METADATA_PREFIX) :])
    if key in chunk.metadata:
        return chunk.metadata[key]
    return _dotted(chunk.metadata, key)


def _as_list(value: Any) -> list:
    return list(value) if isinstance(value, (list, tuple, set, frozenset)) else [value]


def _compare(operator: FilterOperator, actual: Any, expected: Any) -> bool:
    try:
        match operator:
            case FilterOperator.GT:
                return bool(actual > expected)
            case FilterOperator.GTE:
                return bool(actual >= expected)
            case FilterOperator.LT:
                return bool(actual < expected)
            case _:
                return bool(actual <= expected)
    except TypeError:
        return False


def _clause_matches(chunk: Chunk, clause: FilterClause) -> bool:
    try:
        operator = FilterOperator(clause.operator)
    except ValueError:
        raise DatastoreValueError(UNSUPPORTED_OPERATOR_MESSAGE.format(operator=clause.operator)) from None
    actual = field_value(chunk, clause.key)
    if actual is MISSING:
        return operator in (FilterOperator.NE, FilterOperator.NIN)
    expected = clause.value
    match operator:
        case FilterOperator.EQ:
            return actual == expected
        case FilterOperator.NE:
            return actual != expected
        case FilterOperator.GT | FilterOperator.GTE | FilterOperator.LT | FilterOperator.LTE:
            return _compare(operator, actual, expected)
        case FilterOperator.IN:
            return actual in _as_list(expected)
        case FilterOperator.NIN:
            return actual not in _as_list(expected)
        case FilterOperator.ANY:
            held = _as_list(actual)
            return any(item in held for item in _as_list(expected))
        case _:  # ALL, ARRAY_CONTAINS
            held = _as_list(actual)
            return all(item in held for item in _as_list(expected))


def matches(chunk: Chunk, query_filter: FilterClause | QueryFilter | None) -> bool:
    """Whether the chunk satisfies the filter; no filter matches everything."""
    if query_filter is None:
        return True
    if isinstance(query_filter, FilterClause):
        return _clause_matches(chunk, query_filter)
    if isinstance(query_filter, QueryFilter):
        results = (matches(chunk, item) for item in query_filter.filters)
        if query_filter.condition == FilterCondition.AND:
            return all(results)
        if query_filter.condition == FilterCondition.OR:
            return any(results)
        raise DatastoreValueError(UNSUPPORTED_CONDITION_MESSAGE.format(condition=query_filter.condition))
    raise DatastoreValueError(UNSUPPORTED_FILTER_MESSAGE.format(type=type(query_filter).__name__))
