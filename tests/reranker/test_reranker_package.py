"""The reranker package: its ten names, loaded eagerly, without the optional packages; the rerankers read what
their modules import at each use."""

import subprocess
import sys
import types
from unittest import mock

import aiohttp
import pytest
from vorn_inference.scripted import HashEMInvoker

from vorn_retrieval.reranker import CohereBedrockReranker, JinaReranker, SimilarityBasedReranker, TEIReranker

EXPORTS = [
    "CohereBedrockReranker",
    "DMReranker",
    "FlagEmbeddingReranker",
    "JinaAPIError",
    "JinaClientError",
    "JinaReranker",
    "JinaServerError",
    "SimilarityBasedReranker",
    "SimilarityReranker",
    "TEIReranker",
]

PROBE = """
import sys
sys.modules["cohere"] = None
sys.modules["FlagEmbedding"] = None
import vorn_retrieval.reranker.reranker
package = sys.modules["vorn_retrieval.reranker"]
print(package.__all__ == {exports!r} and all(hasattr(package, n) for n in package.__all__))
print(hasattr(package, "BaseReranker"))
print(all(name in sys.modules for name in [
    "vorn_retrieval.reranker.jina_error_extractor", "vorn_retrieval.reranker.dm_reranker",
    "vorn_retrieval.reranker.similarity_based_reranker", "scipy.spatial.distance", "aiohttp"]))
from vorn_retrieval.reranker import TEIReranker, JinaReranker
from vorn_inference.scripted import HashEMInvoker, ScriptedDMInvoker
TEIReranker("http://127.0.0.1:9"); JinaReranker(api_key="k")
package.SimilarityReranker(HashEMInvoker(4)); package.DMReranker(ScriptedDMInvoker())
print("cohere" not in [m for m in sys.modules if sys.modules[m] is not None])
"""


def test_importing_the_base_module_binds_all_ten_names_without_the_optional_packages():
    output = subprocess.run(
        [sys.executable, "-c", PROBE.format(exports=EXPORTS)], capture_output=True, text=True, check=True
    ).stdout.split()
    assert output == ["True", "False", "True", "True"]


class FakeSession:
    closed = False

    async def close(self):
        pass


FAKE_AIOHTTP = types.SimpleNamespace(ClientTimeout=aiohttp.ClientTimeout, ClientSession=lambda timeout: FakeSession())
FAKE_OS = types.SimpleNamespace(
    environ={"JINA_API_KEY": "patched", "AWS_ACCESS_KEY_ID": "patched", "AWS_SECRET_ACCESS_KEY": "patched"}
)
BUILT = HashEMInvoker(3)


async def session_type(reranker):
    try:
        return type(await reranker._get_session())
    finally:
        await reranker.close()


async def tei_session():
    return await session_type(TEIReranker("http://h"))


async def jina_session():
    return await session_type(JinaReranker(api_key="k"))


async def jina_key():
    return JinaReranker()._api_key


async def cohere_key():
    return CohereBedrockReranker("cohere.rerank-v3-5:0").access_key_id


async def built_by_the_factory():
    return SimilarityBasedReranker.from_config("hash/4").em_invoker is BUILT


@pytest.mark.parametrize(
    ("target", "replacement", "probe", "patched", "original"),
    [
        ("tei_reranker.aiohttp", FAKE_AIOHTTP, tei_session, FakeSession, aiohttp.ClientSession),
        ("jina_reranker.aiohttp", FAKE_AIOHTTP, jina_session, FakeSession, aiohttp.ClientSession),
        ("jina_reranker.os", FAKE_OS, jina_key, "patched", "env"),
        ("cohere_bedrock_reranker.os", FAKE_OS, cohere_key, "patched", "env"),
        ("similarity_based_reranker.build_em_invoker", lambda **_: BUILT, built_by_the_factory, True, False),
    ],
)
async def test_a_patched_import_serves_the_next_call_and_the_original_comes_back(
    monkeypatch, fake_packages, target, replacement, probe, patched, original
):
    for variable in ("JINA_API_KEY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        monkeypatch.setenv(variable, "env")
    with mock.patch(f"vorn_retrieval.reranker.{target}", replacement):
        assert await probe() == patched
    assert await probe() == original
