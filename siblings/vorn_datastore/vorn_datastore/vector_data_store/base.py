"""Base of the older vector stores, which take filters in a Mongo-like mapping form."""

from typing import Any

from vorn_datastore.core.filters.schema import FilterClause, FilterOperator, QueryFilter
from vorn_datastore.data_store.exceptions import DatastoreValueError

UNSUPPORTED_FILTER_MESSAGE = "Unsupported filter type: {type}."


class BaseVectorDataStore:
    @classmethod
    def translate_query_filter(cls, filter: FilterClause | QueryFilter) -> dict[str, Any]:
        """`{key: {"$op": value}}` for a clause, `{"$and" | "$or": [...]}` for a combination."""
        if isinstance(filter, FilterClause):
            return {filter.key: {"$" + FilterOperator(filter.operator).value: filter.value}}
        if isinstance(filter, QueryFilter):
            return {"$" + filter.condition.value: [cls.translate_query_filter(item) for item in filter.filters]}
        raise DatastoreValueError(UNSUPPORTED_FILTER_MESSAGE.format(type=type(filter).__name__))
