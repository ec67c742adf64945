// vorn_retrieval.reranker: gathers the rerankers and the deprecated Jina error classes under one path. It loads
// their modules in the order of their names and binds the classes; it defines nothing of its own.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.reranker._legacy_jina_errors", JinaAPIError);
    VORN_FROM("vorn_retrieval.reranker._legacy_jina_errors", JinaClientError);
    VORN_FROM("vorn_retrieval.reranker._legacy_jina_errors", JinaServerError);
    VORN_FROM("vorn_retrieval.reranker.cohere_bedrock_reranker", CohereBedrockReranker);
    VORN_FROM("vorn_retrieval.reranker.dm_reranker", DMReranker);
    VORN_FROM("vorn_retrieval.reranker.flag_embedding_reranker", FlagEmbeddingReranker);
    VORN_FROM("vorn_retrieval.reranker.jina_reranker", JinaReranker);
    VORN_FROM("vorn_retrieval.reranker.similarity_based_reranker", SimilarityBasedReranker);
    VORN_FROM("vorn_retrieval.reranker.similarity_reranker", SimilarityReranker);
    VORN_FROM("vorn_retrieval.reranker.tei_reranker", TEIReranker);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.reranker") {
    vr::set_doc(m, "Module for reranker classes.");
    imports.bind(m);
    vr::set_all(m, {"CohereBedrockReranker", "DMReranker", "FlagEmbeddingReranker", "JinaAPIError", "JinaClientError",
                    "JinaReranker", "JinaServerError", "SimilarityBasedReranker", "SimilarityReranker", "TEIReranker"});
}
