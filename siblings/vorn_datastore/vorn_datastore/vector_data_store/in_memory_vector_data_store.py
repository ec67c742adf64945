"""The older in-memory vector store, which accepts no query filter."""

from typing import Any

from vorn_datastore.data_store.exceptions import NotSupportedException
from vorn_datastore.vector_data_store.base import BaseVectorDataStore


class InMemoryVectorDataStore(BaseVectorDataStore):
    @classmethod
    def translate_query_filter(cls, filter: Any) -> dict[str, Any]:
        raise NotSupportedException("Query Filter", cls)
