// vorn_retrieval.retriever.graph_retriever: gathers the graph retrievers under one path. It loads their
// modules in the order of its names and binds the classes; it defines nothing of its own.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever", GraphitiGraphRAGRetriever);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.light_rag_retriever", LightRAGRetriever);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever", LlamaIndexGraphRAGRetriever);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.graph_retriever") {
    vr::set_doc(m, "Graph retrievers.");
    imports.bind(m);
    vr::set_all(m, {"GraphitiGraphRAGRetriever", "LightRAGRetriever", "LlamaIndexGraphRAGRetriever"});
}
