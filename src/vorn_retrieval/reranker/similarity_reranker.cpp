// vorn_retrieval.reranker.similarity_reranker: reorders chunks by the similarity of their embeddings to the
// query's, keeping the last query's embedding under an asynchronous lock.
#include "host/aio.hpp"
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/reranker/reranker.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

// Each name is bound into the module by `imports.bind(m)` when the module is made and read through
// `.get()` where it is used; `Lock` is asyncio's, so waiting for the query cache suspends the
// coroutine and never blocks the thread.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_inference.component", EMComponent);
    VORN_FROM("vorn_inference.em_invoker.em_invoker", BaseEMInvoker);
    VORN_FROM("vorn_inference.schema", EMContent);
    VORN_FROM("vorn_inference.schema", Vector);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalRuntimeError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.reranker.reranker", BaseReranker);
    VORN_FROM("asyncio", Lock);
} imports;

// `zip` and `sorted`, read where the chunks are ordered, as a Python function reads its builtins.
vorn::retrieval::reranker::OrderingBuiltins ordering;

constexpr const char *not_callable_message = "similarity_func must be a callable. Pass a callable and retry.";
constexpr const char *query_message =
    "The query for reranker must be a non-empty `str`. Pass a non-empty string and retry.";
constexpr const char *content_message =
    "The chunk content for similarity reranker must be a `str`. Pass chunks with text content and retry.";
constexpr const char *inconsistent_cache_message =
    "The query embedding cache is inconsistent. Clear the cache and retry.";

// The embedding component's initialiser does not go on to the next base, so both bases are set up here.
constexpr const char *init_signature = "(self, em_invoker, similarity_func=None)";
// The component is set up with the invoker first, then the reranker base with nothing; a
// `similarity_func` of None is allowed and later selects the component's batch similarity instead
// of per-pair calls.
void init(nb::handle self, nb::handle em_invoker, nb::handle similarity_func) {
    imports.EMComponent.get().attr("__init__"_name)(self, em_invoker);
    imports.BaseReranker.get().attr("__init__"_name)(self);
    if (!similarity_func.is_none() && !PyCallable_Check(similarity_func.ptr()))
        vr::raise(imports.RetrievalValueError.get(), not_callable_message);
    self.attr("similarity_func"_name) = similarity_func;
    // With `_query` None, the first string query always differs from it and gets embedded, so the
    // cache is only ever read after a real embedding was stored.
    self.attr("_query"_name) = nb::none();
    self.attr("_query_embedding"_name) = nb::none();
    // One lock per instance: instances never wait on each other's queries.
    self.attr("_query_lock"_name) = imports.Lock.get()();
}

// The cached pair is read and written only under the lock, the embedding written before its query.
vr::Task<nb::object> query_vector(nb::object self, nb::object query) {
    // The lock stays held across the await of `_invoke_em`, so two concurrent reranks with the
    // same new query embed it once: the second waits, then finds `_query` equal and takes the
    // cached vector.
    vr::LockGuard guard = co_await vr::acquire(self.attr("_query_lock"_name));
    if (query.not_equal(self.attr("_query"_name))) {
        nb::object embedding = co_await vr::MethodCall(self, "_invoke_em"_name).arg(query)();
        self.attr("_query_embedding"_name) = embedding;
        self.attr("_query"_name) = query;
        co_return embedding;
    }
    nb::object cached = self.attr("_query_embedding"_name);
    // Reached only when `_query` matches but `_query_embedding` is None, which happens only if
    // something outside this function changed the pair.
    if (cached.is_none()) vr::raise(imports.RetrievalRuntimeError.get(), inconsistent_cache_message);
    co_return cached;
}

constexpr const char *rerank_signature = "(self, chunks, query=None)";
vr::Task<nb::object> rerank(nb::handle self, nb::handle chunks, nb::handle query) {
    // A whitespace-only query is refused too: "  " strips to "", which is falsy; a non-str query
    // fails before `strip` is called.
    if (!PyUnicode_Check(query.ptr()) || !vr::truthy(query.attr("strip"_name)()))
        vr::raise(imports.RetrievalValueError.get(), query_message);
    // The query is validated before this, so an invalid query with no chunks still raises; a valid
    // one gives a new empty list without any embedding call.
    if (nb::len(chunks) == 0) co_return nb::list();
    nb::list texts;
    // Every content is checked before any embedding request, so one non-text chunk raises without
    // the query or the chunks being embedded.
    for (nb::handle chunk : chunks) {
        nb::object content = chunk.attr("content"_name);
        if (!PyUnicode_Check(content.ptr())) vr::raise(imports.RetrievalValueError.get(), content_message);
        texts.append(content);
    }
    // The query goes first, then all chunk texts in one batch call; the vectors are taken to come
    // back in chunk order, so scores line up with chunks by position.
    nb::object query_embedding = co_await query_vector(nb::borrow(self), nb::borrow(query));
    nb::object vectors = co_await vr::MethodCall(self, "_invoke_em"_name).arg(texts)();
    nb::object similarity_func = self.attr("similarity_func"_name);
    nb::object scores;
    if (similarity_func.is_none()) {
        scores = vr::MethodCall(self, "_calculate_similarities"_name).arg(query_embedding).arg(vectors)();
    } else {
        nb::list each;
        // One call per pair, in vector order; whatever each call returns is used as the score as
        // it is.
        for (nb::handle vector : vectors) each.append(similarity_func(query_embedding, vector));
        scores = each;
    }
    // `by_score` pairs scores with chunks using the `zip` and `sorted` bound in `ordering`,
    // highest score first.
    co_return vorn::retrieval::reranker::by_score(scores, chunks, ordering);
}

}  // namespace

VORN_MODULE("vorn_retrieval.reranker.similarity_reranker") {
    vr::set_doc(m, "Reranker by embedding similarity between the query and the chunks.");
    imports.bind(m);
    ordering.bind(m);

    // Both bases are listed, and `init` calls each initialiser explicitly in this same order.
    m.attr("SimilarityReranker") =
        vr::ClassBuilder(m, "SimilarityReranker")
            .base(imports.EMComponent.get())
            .base(imports.BaseReranker.get())
            .doc("Reranks chunks by the similarity of their embeddings to the query's, highest first.\n\n"
                 "Without `similarity_func` the embedding component's batch cosine similarity scores all chunks; "
                 "with one it scores each (query vector, chunk vector) pair. The last query's embedding is kept and "
                 "reused while the same query comes again.")
            .method("__init__", init_signature, init)
            .method("_rerank", rerank_signature, rerank, "Reorders the chunks by similarity to the query.")
            .build();
}
