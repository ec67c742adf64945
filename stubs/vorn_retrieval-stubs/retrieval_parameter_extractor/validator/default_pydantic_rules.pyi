from enum import StrEnum
from typing import Any

from pydantic import BaseModel, Field

class FilterOperator(StrEnum):
    EQUALS = "eq"
    NOT_EQUALS = "neq"
    GREATER_THAN = "gt"
    GREATER_THAN_EQUALS = "gte"
    LESS_THAN = "lt"
    LESS_THAN_EQUALS = "lte"
    IN = "in"
    NOT_IN = "nin"
    LIKE = "like"

class SortOrder(StrEnum):
    ASCENDING = "asc"
    DESCENDING = "desc"

class FilterCondition(BaseModel):
    field: str = Field(..., description="Field name to filter on")
    operator: FilterOperator = Field(..., description="Filter operator")
    value: str | int | float | bool | list[Any] = Field(..., description="Value to filter by")

class SortCondition(BaseModel):
    field: str = Field(..., description="Field name to sort by")
    order: SortOrder = Field(..., description="Sort order")

class DefaultRetrievalSchema(BaseModel):
    query: str = Field(..., description="The search query string")
    filters: list[FilterCondition] | None = Field(default_factory=list, description="List of filter conditions")
    sort: list[SortCondition] | None = Field(default_factory=list, description="List of sort conditions")
