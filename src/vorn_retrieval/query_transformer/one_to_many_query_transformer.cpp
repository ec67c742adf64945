// vorn_retrieval.query_transformer.one_to_many_query_transformer: one language-model call per query, any number
// of transformed queries from each.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/query_transformer/query_transformer.hpp"

namespace vr = vorn::host;
namespace qt = vorn::retrieval::query_transformers;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_IMPORT(asyncio);
    VORN_FROM("typing", Callable);
    VORN_FROM("vorn_inference.component.lm_component", LMComponent);
    VORN_FROM("vorn_inference.lm_invoker.lm_invoker", BaseLMInvoker);
    VORN_FROM("vorn_inference.request_processor", LMRequestProcessor);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", BaseQueryTransformer);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", ErrorHandling);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", Queries);
    VORN_FROM("collections.abc", Mapping);
} imports;

constexpr const char *init_signature =
    "(self, lm_request_processor=None, extract_func=None, on_error=ErrorHandling.RAISE, *, lm_invoker=None, "
    "fallback_lms=None)";
// Shares its setup with the other model-backed transformers: resolve the invoker, then run the
// LMComponent and base initialisers.
void init(nb::handle self, nb::handle lm_request_processor, nb::handle extract_func, nb::handle on_error,
          nb::handle lm_invoker, nb::handle fallback_lms) {
    qt::init_lm_transformer(self, imports.LMComponent, imports.BaseQueryTransformer, lm_request_processor, extract_func,
                            on_error, lm_invoker, fallback_lms);
}

constexpr const char *transform_signature = "(self, query)";
// work_list wraps a string or a mapping in a one-item list and keeps a list as it is; invoke_each
// then starts one model call per item and awaits them together.
vr::Task<nb::object> transform(nb::handle self, nb::handle query) {
    // The base's own normaliser, whatever a subclass redefines.
    nb::object outputs = co_await qt::invoke_each(nb::borrow(self), &imports.BaseQueryTransformer,
                                                  qt::work_list(query, imports.Mapping), imports.asyncio);
    nb::list transformed;
    // Outputs arrive in work-list order, so each extraction is placed where its query was.
    for (nb::handle output : outputs) {
        nb::object extracted = vr::MethodCall(self, "extract_func"_name).arg(output)();
        // Each output's strings are appended flat: extractions ["a", "b"] and ["c"] give ["a",
        // "b", "c"], and an empty extraction adds nothing.
        for (nb::handle item : qt::extracted_strings(extracted, imports.RetrievalValueError)) transformed.append(item);
    }
    co_return transformed;
}

}  // namespace

VORN_MODULE("vorn_retrieval.query_transformer.one_to_many_query_transformer") {
    vr::set_doc(m, "A query transformer that turns each query into one or more queries, for query expansion or "
                   "decomposition.");
    imports.bind(m);

    m.attr("OneToManyQueryTransformer") =
        qt::lm_transformer_class(m, "OneToManyQueryTransformer", imports.BaseQueryTransformer.get(),
                                 imports.LMComponent.get(),
                                 "Transforms every query into one or more queries with one language-model call per "
                                 "query, all awaited together; the results form one flat list in input order.")
            .attr("supports_single_output", nb::bool_(false))
            .method("__init__", init_signature, init, nullptr,
                    {vr::Default{"ErrorHandling.RAISE", imports.ErrorHandling.get().attr("RAISE")}})
            .method("_transform", transform_signature, transform,
                    "One model call per query, all at once; every string extracted from each output, in input order.")
            .build();
}
