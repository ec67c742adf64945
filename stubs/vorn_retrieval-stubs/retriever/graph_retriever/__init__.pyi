from vorn_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever import (
    GraphitiGraphRAGRetriever as GraphitiGraphRAGRetriever,
)
from vorn_retrieval.retriever.graph_retriever.light_rag_retriever import LightRAGRetriever as LightRAGRetriever
from vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever import (
    LlamaIndexGraphRAGRetriever as LlamaIndexGraphRAGRetriever,
)

__all__ = ["GraphitiGraphRAGRetriever", "LightRAGRetriever", "LlamaIndexGraphRAGRetriever"]
