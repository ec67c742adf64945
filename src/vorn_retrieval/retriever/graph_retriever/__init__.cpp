// vorn_retrieval.retriever.graph_retriever: gathers the graph retrievers under one path. It loads their
// modules in the order of its names and binds the classes; it defines nothing of its own.
#include "host/module.hpp"

namespace vr = vorn::host;

VORN_MODULE("vorn_retrieval.retriever.graph_retriever") {
    vr::set_doc(m, "Graph retrievers.");
}
