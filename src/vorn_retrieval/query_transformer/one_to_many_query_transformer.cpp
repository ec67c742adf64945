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

struct Imports {
    vr::Leaked LMComponent;
    vr::Leaked RetrievalValueError;
    vr::Leaked ErrorHandling;
} imports;

constexpr const char *non_string_items_message =
    "Expected list of strings, but found non-string items in: {}. Update the extractor to return only strings and "
    "retry.";
constexpr const char *not_a_string_or_list_message =
    "The extraction result is not a string or list: {}. Update the extractor to return a string or list and retry.";

bool all_strings(nb::handle list) {
    for (nb::handle item : list)
        if (!PyUnicode_Check(item.ptr())) return false;
    return true;
}

constexpr const char *init_signature =
    "(self, lm_request_processor=None, extract_func=None, on_error=ErrorHandling.RAISE, *, lm_invoker=None, "
    "fallback_lms=None)";
void init(nb::handle self, nb::handle lm_request_processor, nb::handle extract_func, nb::handle on_error,
          nb::handle lm_invoker, nb::handle fallback_lms) {
    qt::init_lm_transformer(self, imports.LMComponent.get(), lm_request_processor, extract_func, on_error, lm_invoker,
                            fallback_lms);
}

constexpr const char *transform_signature = "(self, query)";
vr::Task<nb::object> transform(nb::handle self, nb::handle query) {
    // The base's own normaliser, whatever a subclass redefines.
    nb::object outputs = co_await qt::invoke_each(nb::borrow(self), nb::borrow(qt::base_class()), qt::work_list(query));
    nb::list transformed;
    for (nb::handle output : outputs) {
        nb::object extracted = vr::MethodCall(self, "extract_func"_name).arg(output)();
        if (PyUnicode_Check(extracted.ptr())) {
            transformed.append(extracted);
        } else if (PyList_Check(extracted.ptr())) {
            if (!all_strings(extracted))
                vr::raise(imports.RetrievalValueError.get()(nb::str(non_string_items_message).format(extracted)));
            for (nb::handle item : extracted) transformed.append(item);
        } else {
            vr::raise(imports.RetrievalValueError.get()(nb::str(not_a_string_or_list_message).format(extracted)));
        }
    }
    co_return transformed;
}

}  // namespace

VORN_MODULE("vorn_retrieval.query_transformer.one_to_many_query_transformer") {
    vr::set_doc(m, "A query transformer that turns each query into one or more queries, for query expansion or "
                   "decomposition.");
    vr::import("asyncio");
    imports.LMComponent.set(vr::import_from("vorn_inference.component.lm_component", "LMComponent"));
    vr::import("vorn_inference.lm_invoker.lm_invoker");  // for annotations, as the request processor below
    vr::import("vorn_inference.request_processor");
    imports.RetrievalValueError.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    imports.ErrorHandling.set(vr::import_from("vorn_retrieval.query_transformer.query_transformer", "ErrorHandling"));
    nb::module_ builtins = vr::import("builtins");

    nb::set prompt_vars;
    prompt_vars.add(nb::str("query"));
    m.attr("OneToManyQueryTransformer") =
        vr::ClassBuilder(m, "OneToManyQueryTransformer")
            .base(qt::base_class())
            .base(imports.LMComponent.get())
            .doc("Transforms every query into one or more queries with one language-model call per query, all "
                 "awaited together; the results form one flat list in input order.")
            .annotation("prompt_vars", builtins.attr("set")[builtins.attr("str")])
            .attr("prompt_vars", prompt_vars)
            .attr("supports_single_output", nb::bool_(false))
            .method("__init__", init_signature, init, nullptr,
                    {vr::Default{"ErrorHandling.RAISE", imports.ErrorHandling.get().attr("RAISE")}})
            .method("_transform", transform_signature, transform,
                    "One model call per query, all at once; every string extracted from each output, in input order.")
            .build();
}
