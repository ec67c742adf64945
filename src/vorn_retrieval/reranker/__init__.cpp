// vorn_retrieval.reranker: gathers the rerankers and the deprecated Jina error classes under one path. It loads
// their modules in the order of their names and binds the classes; it defines nothing of its own.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

struct Export {
    const char *module;
    const char *name;
};

}  // namespace

VORN_MODULE("vorn_retrieval.reranker") {
    vr::set_doc(m, "Module for reranker classes.");
    static constexpr Export exports[] = {
        {"vorn_retrieval.reranker._legacy_jina_errors", "JinaAPIError"},
        {"vorn_retrieval.reranker._legacy_jina_errors", "JinaClientError"},
        {"vorn_retrieval.reranker._legacy_jina_errors", "JinaServerError"},
        {"vorn_retrieval.reranker.cohere_bedrock_reranker", "CohereBedrockReranker"},
        {"vorn_retrieval.reranker.dm_reranker", "DMReranker"},
        {"vorn_retrieval.reranker.flag_embedding_reranker", "FlagEmbeddingReranker"},
        {"vorn_retrieval.reranker.jina_reranker", "JinaReranker"},
        {"vorn_retrieval.reranker.similarity_based_reranker", "SimilarityBasedReranker"},
        {"vorn_retrieval.reranker.similarity_reranker", "SimilarityReranker"},
        {"vorn_retrieval.reranker.tei_reranker", "TEIReranker"},
    };
    for (const Export &item : exports) m.attr(item.name) = vr::import_from(item.module, item.name);
    vr::set_all(m, {"CohereBedrockReranker", "DMReranker", "FlagEmbeddingReranker", "JinaAPIError", "JinaClientError",
                    "JinaReranker", "JinaServerError", "SimilarityBasedReranker", "SimilarityReranker",
                    "TEIReranker"});
}
