// vorn_retrieval.retriever: gathers the public retrievers under one path. It loads their modules in the
// order of their names and binds the classes; it defines nothing of its own.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.retriever.ensemble_retriever_v2", EnsembleRetriever);
    VORN_FROM("vorn_retrieval.retriever.fulltext_retriever", FulltextRetriever);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever", LightRAGRetriever);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever", LlamaIndexGraphRAGRetriever);
    VORN_FROM("vorn_retrieval.retriever.hierarchical_retriever", HierarchicalRetriever);
    VORN_FROM("vorn_retrieval.retriever.hybrid_retriever", HybridRetriever);
    VORN_FROM("vorn_retrieval.retriever.multimodal_vector_retriever", MultimodalVectorRetriever);
    VORN_FROM("vorn_retrieval.retriever.parent_document_retriever", ParentDocumentRetriever);
    VORN_FROM("vorn_retrieval.retriever.pii_aware_retriever", PIIAwareRetriever);
    VORN_FROM("vorn_retrieval.retriever.sorvaq_retriever", SorvaqWebRetriever);
    VORN_FROM("vorn_retrieval.retriever.sql_retriever", BasicSQLRetriever);
    VORN_FROM("vorn_retrieval.retriever.vector_retriever_v2", VectorRetriever);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.retriever") {
    vr::set_doc(m, "Module for retriever classes.");
    imports.bind(m);
    // Alphabetical without regard to case, unlike the loading order above.
    vr::set_all(m, {"BasicSQLRetriever", "EnsembleRetriever", "FulltextRetriever", "HierarchicalRetriever",
                    "HybridRetriever", "LightRAGRetriever", "LlamaIndexGraphRAGRetriever", "MultimodalVectorRetriever",
                    "ParentDocumentRetriever", "PIIAwareRetriever", "SorvaqWebRetriever", "VectorRetriever"});
}
