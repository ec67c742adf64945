from vorn_retrieval.retriever.ensemble_retriever_v2 import EnsembleRetriever as EnsembleRetriever
from vorn_retrieval.retriever.fulltext_retriever import FulltextRetriever as FulltextRetriever
from vorn_retrieval.retriever.graph_retriever import LightRAGRetriever as LightRAGRetriever
from vorn_retrieval.retriever.graph_retriever import LlamaIndexGraphRAGRetriever as LlamaIndexGraphRAGRetriever
from vorn_retrieval.retriever.hierarchical_retriever import HierarchicalRetriever as HierarchicalRetriever
from vorn_retrieval.retriever.hybrid_retriever import HybridRetriever as HybridRetriever
from vorn_retrieval.retriever.multimodal_vector_retriever import MultimodalVectorRetriever as MultimodalVectorRetriever
from vorn_retrieval.retriever.parent_document_retriever import ParentDocumentRetriever as ParentDocumentRetriever
from vorn_retrieval.retriever.pii_aware_retriever import PIIAwareRetriever as PIIAwareRetriever
from vorn_retrieval.retriever.sorvaq_retriever import SorvaqWebRetriever as SorvaqWebRetriever
from vorn_retrieval.retriever.sql_retriever import BasicSQLRetriever as BasicSQLRetriever
from vorn_retrieval.retriever.vector_retriever_v2 import VectorRetriever as VectorRetriever

__all__ = [
    "BasicSQLRetriever",
    "EnsembleRetriever",
    "FulltextRetriever",
    "HierarchicalRetriever",
    "HybridRetriever",
    "LightRAGRetriever",
    "LlamaIndexGraphRAGRetriever",
    "MultimodalVectorRetriever",
    "ParentDocumentRetriever",
    "PIIAwareRetriever",
    "SorvaqWebRetriever",
    "VectorRetriever",
]
