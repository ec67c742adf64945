"""Filter and query-option records."""

from __future__ import annotations

from enum import StrEnum
from typing import Any

from pydantic import BaseModel


class FilterOperator(StrEnum):
    # A str enum, so that the plain texts a model answers validate as members.
    EQ = "eq"
    NE = "ne"
    GT = "gt"
    GTE = "gte"
    LT = "lt"
    LTE = "lte"
    IN = "in"
    NIN = "nin"
    ARRAY_CONTAINS = "array_contains"
    ANY = "any"
    ALL = "all"


# Operators whose value is a list.
ARRAY_FILTER_OPERATORS: frozenset[FilterOperator] = frozenset(
    {
        FilterOperator.IN,
        FilterOperator.NIN,
        FilterOperator.ARRAY_CONTAINS,
        FilterOperator.ANY,
        FilterOperator.ALL,
    }
)


class FilterCondition(StrEnum):
    AND = "and"
    OR = "or"


class FilterClause(BaseModel):
    """A condition on one field. No validators, so subclasses may redefine every field."""

    key: str
    operator: FilterOperator = FilterOperator.EQ
    value: Any


class QueryFilter(BaseModel):
    """Clauses and nested filters joined by one condition."""

    filters: list[FilterClause | QueryFilter]
    condition: FilterCondition = FilterCondition.AND


class QueryOptions(BaseModel):
    """Options of one search. Any whole `limit` is accepted; a store answers nothing for one below 1."""

    limit: int | None = None
    order_by: str | None = None
    order_desc: bool = False


QueryFilter.model_rebuild()
