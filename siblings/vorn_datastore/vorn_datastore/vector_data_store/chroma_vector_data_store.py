"""An older vector store that takes its filters in the Mongo-like mapping form of its base."""

from vorn_datastore.vector_data_store.base import BaseVectorDataStore


class ChromaVectorDataStore(BaseVectorDataStore):
    pass
