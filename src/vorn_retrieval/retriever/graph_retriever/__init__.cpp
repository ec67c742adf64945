// vorn_retrieval.retriever.graph_retriever: gathers the graph retrievers under one path. It loads their
// modules in the order of its names and binds the classes; it defines nothing of its own.
#include "host/module.hpp"

namespace vr = vorn::host;

VORN_MODULE("vorn_retrieval.retriever.graph_retriever") {
    vr::set_doc(m, "Graph retrievers.");
    m.attr("GraphitiGraphRAGRetriever") = vr::import_from(
        "vorn_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever", "GraphitiGraphRAGRetriever");
    m.attr("LightRAGRetriever") =
        vr::import_from("vorn_retrieval.retriever.graph_retriever.light_rag_retriever", "LightRAGRetriever");
    m.attr("LlamaIndexGraphRAGRetriever") = vr::import_from(
        "vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever", "LlamaIndexGraphRAGRetriever");
    vr::set_all(m, {"GraphitiGraphRAGRetriever", "LightRAGRetriever", "LlamaIndexGraphRAGRetriever"});
}
