"""Builders of filter clauses and combinations. Values are passed on as given."""

from typing import Any

from vorn_datastore.core.filters.schema import FilterClause, FilterCondition, FilterOperator, QueryFilter


def _clause(key: str, operator: FilterOperator, value: Any) -> FilterClause:
    return FilterClause(key=key, operator=operator, value=value)


def eq(key: str, value: Any) -> FilterClause:
    return _clause(key, FilterOperator.EQ, value)


def ne(key: str, value: Any) -> FilterClause:
    return _clause(key, FilterOperator.NE, value)


def gt(key: str, value: Any) -> FilterClause:
    return _clause(key, FilterOperator.GT, value)


def gte(key: str, value: Any) -> FilterClause:
    return _clause(key, FilterOperator.GTE, value)


def lt(key: str, value: Any) -> FilterClause:
    return _clause(key, FilterOperator.LT, value)


def lte(key: str, value: Any) -> FilterClause:
    return _clause(key, FilterOperator.LTE, value)


def in_(key: str, values: Any) -> FilterClause:
    """The field's value is one of `values`."""
    return _clause(key, FilterOperator.IN, values)


def nin(key: str, values: Any) -> FilterClause:
    return _clause(key, FilterOperator.NIN, values)


def array_contains(key: str, values: Any) -> FilterClause:
    return _clause(key, FilterOperator.ARRAY_CONTAINS, values)


def any_(key: str, values: Any) -> FilterClause:
    """The field's list holds at least one of `values`."""
    return _clause(key, FilterOperator.ANY, values)


def all_(key: str, values: Any) -> FilterClause:
    return _clause(key, FilterOperator.ALL, values)


def and_(*filters: FilterClause | QueryFilter) -> QueryFilter:
    """Everything the given filters all match; nesting is kept as given."""
    return QueryFilter(filters=list(filters), condition=FilterCondition.AND)


def or_(*filters: FilterClause | QueryFilter) -> QueryFilter:
    return QueryFilter(filters=list(filters), condition=FilterCondition.OR)
