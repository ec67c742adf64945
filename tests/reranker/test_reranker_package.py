"""The reranker package: its ten names, loaded eagerly, without the optional packages."""

import subprocess
import sys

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
