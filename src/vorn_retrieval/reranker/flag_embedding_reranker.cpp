// vorn_retrieval.reranker.flag_embedding_reranker: reorders chunks by the scores of a reranking model run in
// this process through FlagEmbedding. Scoring blocks the event loop by design.
#include "host/call.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/reranker/reranker.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_core.utils.imports", check_optional_packages);
    VORN_FROM("vorn_retrieval.reranker.reranker", BaseReranker);
} imports;

// `zip` and `sorted`, read where the chunks are ordered, as a Python function reads its builtins.
vorn::retrieval::reranker::OrderingBuiltins ordering;

// FlagEmbedding is loaded here, not with the module, so the reranker package loads without it.
constexpr const char *init_signature = "(self, model_path, use_fp16=True)";
void init(nb::handle self, nb::handle model_path, nb::handle use_fp16) {
    vr::Call(imports.check_optional_packages.get())
        .arg(nb::str("FlagEmbedding"))
        .kw("extras"_name, nb::str("flag_embedding"))();
    nb::object FlagReranker = vr::import_from("FlagEmbedding", "FlagReranker");
    self.attr("reranker"_name) = vr::Call(FlagReranker).arg(model_path).kw("use_fp16"_name, use_fp16)();
}

constexpr const char *rerank_signature = "(self, chunks, query=None)";
vr::Task<nb::object> rerank(nb::handle self, nb::handle chunks, nb::handle query) {
    if (nb::len(chunks) <= 1) co_return nb::borrow(chunks);
    nb::list pairs;
    for (nb::handle chunk : chunks) {
        nb::list pair;
        pair.append(query);
        pair.append(chunk.attr("content"_name));
        pairs.append(pair);
    }
    nb::object scores = vr::MethodCall(self.attr("reranker"_name), "compute_score"_name).arg(pairs)();
    co_return vorn::retrieval::reranker::by_score(scores, chunks, ordering);
}

}  // namespace

VORN_MODULE("vorn_retrieval.reranker.flag_embedding_reranker") {
    vr::set_doc(m, "Reranker over a reranking model run locally through FlagEmbedding.");
    imports.bind(m);
    ordering.bind(m);

    m.attr("FlagEmbeddingReranker") =
        vr::ClassBuilder(m, "FlagEmbeddingReranker")
            .base(imports.BaseReranker.get())
            .doc("Reranks chunks by a FlagEmbedding reranking model loaded from `model_path`, highest score first.\n\n"
                 "All query-chunk pairs are scored in one model call, which blocks the event loop. Needs the "
                 "`FlagEmbedding` package (extra \"flag_embedding\").")
            .method("__init__", init_signature, init)
            .method("_rerank", rerank_signature, rerank, "Reorders the chunks by the model's scores.")
            .build();
}
