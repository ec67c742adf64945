import pytest
from vorn_core.schema import Chunk
from vorn_core.utils import retries

import rerank_server
from rerank_server import JINA_KEY, TEI_KEY


@pytest.fixture
def chunks():
    return [
        Chunk(id="a", content="cats sleep all day", score=0.1),
        Chunk(id="b", content="dogs chase cats", score=0.2),
        Chunk(id="c", content="birds sing", score=0.3),
    ]


@pytest.fixture
async def server():
    async with rerank_server.RerankServer(jina_key=JINA_KEY, tei_authorization=f"Bearer {TEI_KEY}") as running:
        yield running


@pytest.fixture
def sleeps(monkeypatch):
    """The retry runner's waits, recorded instead of slept."""
    waited = []

    async def record(delay):
        waited.append(delay)

    monkeypatch.setattr(retries, "sleep", record)
    return waited


@pytest.fixture
def fake_packages(monkeypatch):
    """Puts the stand-ins for `cohere` and FlagEmbedding on the import path for one test."""
    import os
    import sys

    monkeypatch.syspath_prepend(os.path.join(os.path.dirname(os.path.dirname(__file__)), "fake_packages"))
    yield
    for name in ("cohere", "FlagEmbedding"):
        sys.modules.pop(name, None)
