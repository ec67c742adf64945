from vorn_retrieval.reranker._legacy_jina_errors import JinaAPIError, JinaClientError, JinaServerError
from vorn_retrieval.reranker.jina_reranker import JinaReranker
from vorn_retrieval.reranker.tei_reranker import TEIReranker

__all__ = ["JinaAPIError", "JinaClientError", "JinaReranker", "JinaServerError", "TEIReranker"]
