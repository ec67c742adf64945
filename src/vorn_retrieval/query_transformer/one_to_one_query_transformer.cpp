// vorn_retrieval.query_transformer.one_to_one_query_transformer: one language-model call per query, one
// transformed query from each.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/query_transformer/one_to_one_query_transformer.hpp"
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

vr::Leaked OneToOneQueryTransformer;

constexpr const char *not_a_string_message =
    "The extraction result is not a string: {}. Update the extractor to return a string and retry.";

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
    qt::OneToOneResults results = co_await qt::one_per_query(nb::borrow(self), nb::borrow(query));
    co_return results.texts;
}

}  // namespace

namespace vorn::retrieval::query_transformers {

vr::Task<OneToOneResults> one_per_query(nb::object self, nb::object query) {
    nb::object queries = work_list(query);
    // Each call normalises through the instance, so a subclass's normaliser applies here.
    nb::object outputs = co_await invoke_each(self, self, queries);
    OneToOneResults results;
    Py_ssize_t input = -1;
    for (nb::handle output : outputs) {
        ++input;
        nb::object extracted = vr::MethodCall(self, "extract_func"_name).arg(output)();
        if (PyList_Check(extracted.ptr())) {
            if (nb::len(extracted) == 0) continue;  // this query yields nothing
            extracted = extracted[0];               // later items are never looked at
        }
        if (!PyUnicode_Check(extracted.ptr()))
            vr::raise(imports.RetrievalValueError.get()(nb::str(not_a_string_message).format(extracted)));
        results.texts.append(extracted);
        results.inputs.push_back(input);
    }
    co_return results;
}

bool runs_one_to_one_step(nb::handle self) {
    nb::object own = OneToOneQueryTransformer.get().attr("_transform"_name);
    if (!self.type().attr("_transform"_name).is(own)) return false;
    nb::object attributes = nb::getattr(self, "__dict__"_name, nb::none());
    return !(PyDict_Check(attributes.ptr()) && vr::check(PyDict_Contains(attributes.ptr(), "_transform"_name.ptr())));
}

}  // namespace vorn::retrieval::query_transformers

VORN_MODULE("vorn_retrieval.query_transformer.one_to_one_query_transformer") {
    vr::set_doc(m, "A query transformer that takes one query and outputs exactly one transformed query.\n\n"
                   "Use it for inputs that are expected to become exactly one output query.");
    vr::import("asyncio");
    imports.LMComponent.set(vr::import_from("vorn_inference.component.lm_component", "LMComponent"));
    vr::import("vorn_inference.lm_invoker.lm_invoker");  // for annotations, as the request processor below
    vr::import("vorn_inference.request_processor");
    imports.RetrievalValueError.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    imports.ErrorHandling.set(vr::import_from("vorn_retrieval.query_transformer.query_transformer", "ErrorHandling"));
    nb::module_ builtins = vr::import("builtins");

    nb::set prompt_vars;
    prompt_vars.add(nb::str("query"));
    OneToOneQueryTransformer.set(
        vr::ClassBuilder(m, "OneToOneQueryTransformer")
            .base(qt::base_class())
            .base(imports.LMComponent.get())
            .doc("Transforms every query into exactly one query with one language-model call per query, all "
                 "awaited together.")
            .annotation("prompt_vars", builtins.attr("set")[builtins.attr("str")])
            .attr("prompt_vars", prompt_vars)
            .method("__init__", init_signature, init, nullptr,
                    {vr::Default{"ErrorHandling.RAISE", imports.ErrorHandling.get().attr("RAISE")}})
            .method("_transform", transform_signature, transform,
                    "One model call per query, all at once; the first string extracted from each output, in input "
                    "order (none for an output whose extraction is an empty list).")
            .build());
    m.attr("OneToOneQueryTransformer") = OneToOneQueryTransformer.get();
}
