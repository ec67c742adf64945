// vorn_retrieval.reranker.similarity_based_reranker: the former name of the similarity reranker, with its former
// constructor, a cosine default and a factory; every instance logs that it is deprecated.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/method.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_inference.em_invoker", build_em_invoker);
    VORN_FROM("vorn_inference.em_invoker.em_invoker", BaseEMInvoker);
    VORN_FROM("vorn_inference.schema", ModelId);
    VORN_FROM("vorn_inference.schema", Vector);
    VORN_FROM_AS("scipy.spatial.distance", cosine, cosine_distance);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.reranker.similarity_reranker", SimilarityReranker);
} imports;

vr::Leaked SimilarityBasedReranker;  // the class, once built: `super()` starts after it

constexpr const char *not_callable_message = "similarity_func must be a callable. Pass a callable and retry.";
constexpr const char *deprecated_message =
    "SimilarityBasedReranker is deprecated; use SimilarityReranker instead. It will be removed in v0.8.";

constexpr const char *cosine_similarity_signature = "(query_vector, vector)";
nb::object cosine_similarity(nb::handle query_vector, nb::handle vector) {
    return nb::int_(1) - imports.cosine_distance.get()(query_vector, vector);
}

// Unlike the similarity reranker, an absent function is refused, and before anything is set up.
constexpr const char *init_signature = "(self, embeddings, similarity_func=_cosine_similarity)";
void init(nb::handle self, nb::handle embeddings, nb::handle similarity_func) {
    if (!PyCallable_Check(similarity_func.ptr())) vr::raise(imports.RetrievalValueError.get(), not_callable_message);
    vr::MethodCall(vr::super_of(SimilarityBasedReranker.get(), self), "__init__"_name)
        .kw("em_invoker"_name, embeddings)
        .kw("similarity_func"_name, similarity_func)();
    vr::MethodCall(self.attr("_logger"_name), "warn"_name).arg(nb::str(deprecated_message))();
}

constexpr const char *from_config_signature = "(cls, model_id, credentials=None, config=None, **kwargs)";
nb::object from_config(nb::handle cls, nb::handle model_id, nb::handle credentials, nb::handle config,
                       nb::dict kwargs) {
    nb::object invoker = vr::Call(imports.build_em_invoker.get())
                             .kw("model_id"_name, model_id)
                             .kw("credentials"_name, credentials)
                             .kw("config"_name, config)();
    return vr::Call(cls).kw("embeddings"_name, invoker).kwargs(kwargs)();
}

}  // namespace

VORN_MODULE("vorn_retrieval.reranker.similarity_based_reranker") {
    vr::set_doc(m, "Deprecated similarity reranker; use SimilarityReranker.");
    imports.bind(m);

    // One function object, made with the class and shared by every instance that brings none; a module name of
    // its own lets it pickle by reference.
    vr::def_function(m, "_cosine_similarity", cosine_similarity_signature, cosine_similarity,
                     "1 minus the cosine distance of the two vectors: their cosine similarity.");
    nb::object default_similarity = m.attr("_cosine_similarity");
    nb::module_ builtins = vr::import("builtins");
    SimilarityBasedReranker.set(
        vr::ClassBuilder(m, "SimilarityBasedReranker")
            .base(imports.SimilarityReranker.get())
            .doc("Deprecated: use SimilarityReranker. Takes the embedding invoker as `embeddings` and scores each "
                 "chunk with `similarity_func`, by default the cosine similarity; logs a deprecation warning for "
                 "every instance.")
            .method("__init__", init_signature, init, nullptr, {vr::Default{"_cosine_similarity", default_similarity}})
            .method("from_config", from_config_signature, from_config,
                    "Builds the embedding invoker from a model identifier, credentials and settings.")
            .decorate({builtins.attr("classmethod")})
            .build());
    m.attr("SimilarityBasedReranker") = SimilarityBasedReranker.get();
}
