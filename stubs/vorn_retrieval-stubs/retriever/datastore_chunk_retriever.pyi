from vorn_core.schema import Chunk
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.base import BaseDataStore
from vorn_retrieval.retriever.retriever import BaseRetriever

class DatastoreChunkRetriever(BaseRetriever[list[Chunk]]):
    data_store: BaseDataStore
    def __init__(self, data_store: BaseDataStore) -> None: ...
    def _apply_threshold_filter(self, results: list[Chunk], threshold: float | None) -> list[Chunk]: ...
    def _create_query_options(self, top_k: int | None) -> QueryOptions | None: ...
