from vorn_retrieval.retriever.fulltext_retriever import FulltextRetriever as FulltextRetriever
from vorn_retrieval.retriever.hybrid_retriever import HybridRetriever as HybridRetriever
from vorn_retrieval.retriever.vector_retriever_v2 import VectorRetriever as VectorRetriever

__all__ = ["FulltextRetriever", "HybridRetriever", "VectorRetriever"]
