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
        {"vorn_retrieval.retriever.fulltext_retriever", "FulltextRetriever"},
        {"vorn_retrieval.retriever.hybrid_retriever", "HybridRetriever"},
        {"vorn_retrieval.retriever.vector_retriever_v2", "VectorRetriever"},
    };
    for (const Export &item : exports) m.attr(item.name) = vr::import_from(item.module, item.name);
    vr::set_all(m, {"FulltextRetriever", "HybridRetriever", "VectorRetriever"});
}
