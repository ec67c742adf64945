// vorn_retrieval.retriever: gathers the public retrievers under one path. It loads their modules in the
// order of their names and binds the classes; it defines nothing of its own.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

struct Export {
    const char *module;
    const char *name;
};

}  // namespace

VORN_MODULE("vorn_retrieval.retriever") {
    vr::set_doc(m, "Module for retriever classes.");
    static constexpr Export exports[] = {
        {"vorn_retrieval.retriever.ensemble_retriever_v2", "EnsembleRetriever"},
        {"vorn_retrieval.retriever.fulltext_retriever", "FulltextRetriever"},
        {"vorn_retrieval.retriever.graph_retriever", "LightRAGRetriever"},
        {"vorn_retrieval.retriever.graph_retriever", "LlamaIndexGraphRAGRetriever"},
        {"vorn_retrieval.retriever.hierarchical_retriever", "HierarchicalRetriever"},
        {"vorn_retrieval.retriever.hybrid_retriever", "HybridRetriever"},
        {"vorn_retrieval.retriever.multimodal_vector_retriever", "MultimodalVectorRetriever"},
        {"vorn_retrieval.retriever.parent_document_retriever", "ParentDocumentRetriever"},
        {"vorn_retrieval.retriever.pii_aware_retriever", "PIIAwareRetriever"},
        {"vorn_retrieval.retriever.sorvaq_retriever", "SorvaqWebRetriever"},
        {"vorn_retrieval.retriever.sql_retriever", "BasicSQLRetriever"},
        {"vorn_retrieval.retriever.vector_retriever_v2", "VectorRetriever"},
    };
    for (const Export &item : exports) m.attr(item.name) = vr::import_from(item.module, item.name);
    // Alphabetical without regard to case, unlike the loading order above.
    vr::set_all(m, {"BasicSQLRetriever", "EnsembleRetriever", "FulltextRetriever", "HierarchicalRetriever",
                    "HybridRetriever", "LightRAGRetriever", "LlamaIndexGraphRAGRetriever", "MultimodalVectorRetriever", "ParentDocumentRetriever", "PIIAwareRetriever",
                    "SorvaqWebRetriever", "VectorRetriever"});
}
