"""The reranker package: its ten names, loaded eagerly, without the optional packages; the rerankers read what
their modules import, and their modules' own constants, at each use."""

import subprocess
import sys
import types
from unittest import mock

import aiohttp
import pytest
from module_globals import Global, table_tests
from vorn_core.schema import Chunk, ContextConfig
from vorn_inference.exceptions import ProviderRateLimitError
from vorn_inference.schema import DMQuestion
from vorn_inference.scripted import HashEMInvoker, ScriptedDMInvoker

from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.reranker import (
    CohereBedrockReranker,
    DMReranker,
    JinaReranker,
    SimilarityBasedReranker,
    SimilarityReranker,
    TEIReranker,
)
from vorn_retrieval.reranker.jina_error_extractor import JinaCompatExtractionStrategy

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


def two_chunks():
    return [Chunk(id="a", content="cats purr"), Chunk(id="b", content="dogs bark")]


async def dm_rerank(relevance_question=None):
    """The one request a decisions-model reranking sends, and the ids it ranks: "b" is graded above "a"."""
    grades = {"relevance_doc_0": 1, "relevance_doc_1": 4}
    invoker = ScriptedDMInvoker(scorer=lambda state, name, question: grades.get(name, 0))
    ranked = await DMReranker(invoker, relevance_question=relevance_question).rerank(two_chunks(), "cats")
    (call,) = invoker.calls
    return call, [chunk.id for chunk in ranked]


async def dm_state():
    return (await dm_rerank())[0].state


async def dm_question_names():
    return list((await dm_rerank())[0].questions)


async def dm_order():
    return (await dm_rerank())[1]


async def dm_document():
    """The text the first chunk stands as in its question."""
    bare = DMQuestion.score(instructions="{document}", criteria=["0", "1", "2", "3", "4"])
    return (await dm_rerank(bare))[0].questions["relevance_doc_0"].instructions


def dm_default_question():
    return DMReranker(ScriptedDMInvoker()).relevance_question.instructions


def dm_two_criteria():
    question = DMQuestion.score(instructions="{document}", criteria=["no", "yes"])
    try:
        return DMReranker(ScriptedDMInvoker(), relevance_question=question).relevance_question.criteria
    except RetrievalValueError:
        return "refused"


async def similarity_order():
    scores = iter([0.1, 0.9])
    reranker = SimilarityReranker(HashEMInvoker(4), similarity_func=lambda query, vector: next(scores))
    return [chunk.id for chunk in await reranker.rerank(two_chunks(), "cats")]


def compat_error_class():
    class Failed(Exception):
        status = 429

    error = JinaCompatExtractionStrategy()._build_error(ProviderRateLimitError, Failed(), "JinaReranker", {})
    return type(error).__name__


DM = "vorn_retrieval.reranker.dm_reranker"
JUDGE = "Judge {document}"
DESCRIBED = "A search query with candidate documents being evaluated for retrieval relevance."
GLOBALS = [
    Global(
        DM,
        "_DEFAULT_RELEVANCE_QUESTION",
        DMQuestion.score(instructions=JUDGE, criteria=["no", "yes"]),
        dm_default_question,
        JUDGE,
        DMReranker(ScriptedDMInvoker()).relevance_question.instructions,
    ),
    Global(DM, "MIN_CRITERIA", 3, dm_two_criteria, "refused", ["no", "yes"]),
    Global(
        DM,
        "Key",
        types.SimpleNamespace(DESCRIPTION="about", QUERY="asked"),
        dm_state,
        {"about": DESCRIBED, "asked": "cats"},
        {"description": DESCRIBED, "query": "cats"},
    ),
    Global(
        DM,
        "STATE_DESCRIPTION",
        "patched",
        dm_state,
        {"description": "patched", "query": "cats"},
        {"description": DESCRIBED, "query": "cats"},
    ),
    Global(DM, "QUESTION_PREFIX", "q", dm_question_names, ["q0", "q1"], ["relevance_doc_0", "relevance_doc_1"]),
    Global(
        DM,
        "CHUNK_CONTENT_CONTEXT_CONFIG",
        ContextConfig(fields=["id"], template="<{id}>"),
        dm_document,
        "<a>",
        "cats purr",
    ),
    Global(DM, "sorted", lambda pairs, key, reverse: list(pairs), dm_order, ["a", "b"], ["b", "a"]),
    Global(DM, "zip", lambda scores, items, strict: zip(scores[::-1], items), dm_order, ["a", "b"], ["b", "a"]),
    Global(
        "vorn_retrieval.reranker.similarity_reranker",
        "sorted",
        lambda pairs, key, reverse: list(pairs),
        similarity_order,
        ["a", "b"],
        ["b", "a"],
    ),
    Global(
        "vorn_retrieval.reranker.jina_error_extractor",
        "_get_compat_error",
        lambda legacy_error, error_factory: types.SimpleNamespace,
        compat_error_class,
        "SimpleNamespace",
        "JinaProviderRateLimitError",
    ),
]


(
    test_a_patched_module_global_serves_the_next_call_and_the_original_comes_back,
    test_a_deleted_module_global_is_a_name_error_at_the_next_call,
) = table_tests(GLOBALS)


@pytest.mark.parametrize(
    ("ordered", "error"),
    [([1, 2], "cannot unpack non-iterable int object"), ([(0.9,), (0.1,)], "not enough values to unpack")],
)
async def test_an_ordering_replaced_by_anything_fails_as_unpacking_its_pairs_would(ordered, error):
    target = "vorn_retrieval.reranker.similarity_reranker.sorted"
    with mock.patch(target, lambda pairs, key, reverse: ordered, create=True):
        with pytest.raises((TypeError, ValueError), match=f"^{error}"):
            await similarity_order()
