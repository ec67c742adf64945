from vorn_retrieval.reranker._legacy_jina_errors import JinaAPIError, JinaClientError, JinaServerError
from vorn_retrieval.reranker.cohere_bedrock_reranker import CohereBedrockReranker
from vorn_retrieval.reranker.dm_reranker import DMReranker
from vorn_retrieval.reranker.flag_embedding_reranker import FlagEmbeddingReranker
from vorn_retrieval.reranker.jina_reranker import JinaReranker
from vorn_retrieval.reranker.similarity_based_reranker import SimilarityBasedReranker
from vorn_retrieval.reranker.similarity_reranker import SimilarityReranker
from vorn_retrieval.reranker.tei_reranker import TEIReranker

__all__ = [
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
