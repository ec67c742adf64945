"""Data stores whose capabilities record the keywords of each call and answer with scripted lists."""

from vorn_core.schema import Chunk
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.in_memory import InMemoryDataStore


class RecordingCapability:
    """Records the keywords of each `retrieve` call; answers with the list scripted for its query."""

    def __init__(self, answers=None):
        self.answers = answers or {}
        self.calls = []

    async def retrieve(self, **kwargs):
        self.calls.append(kwargs)
        return self.answers.get(kwargs.get("query"), [])


def scripted_store(capability: CapabilityType, answers=None, *, also=()):
    """An in-memory store whose `capability` is scripted; `also` registers the store's own handlers too."""
    store = InMemoryDataStore(capabilities=also)
    store.register_capability(capability, RecordingCapability(answers))
    return store


def scored(*scores):
    """Chunks with ids "0", "1", ... and the given scores."""
    return [Chunk(id=str(i), score=score) for i, score in enumerate(scores)]
