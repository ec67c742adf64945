// vorn_retrieval.query_transformer.many_to_one_query_transformer: several queries combined into one prompt, one
// language-model call, at most one transformed query.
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
    VORN_FROM("typing", Callable);
    VORN_FROM("vorn_inference.component", LMComponent);
    VORN_FROM("vorn_inference.lm_invoker.lm_invoker", BaseLMInvoker);
    VORN_FROM("vorn_inference.request_processor", LMRequestProcessor);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", BaseQueryTransformer);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", ErrorHandling);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", Queries);
    VORN_FROM("collections.abc", Mapping);
} imports;

// The text put between combined queries by the default combiner: ["a", "b"] becomes "a\n\nb".
constexpr const char *query_separator = "\n\n";
constexpr const char *unsupported_query_message =
    "The query type is unsupported. Pass a string, list of strings, or dictionary and retry.";

constexpr const char *init_signature =
    "(self, lm_request_processor=None, extract_func=None, combine_func=None, on_error=ErrorHandling.RAISE, *, "
    "lm_invoker=None, fallback_lms=None)";
// Resolves the model inputs and runs both base initialisers through init_lm_transformer before
// combine_func is set.
void init(nb::handle self, nb::handle lm_request_processor, nb::handle extract_func, nb::handle combine_func,
          nb::handle on_error, nb::handle lm_invoker, nb::handle fallback_lms) {
    qt::init_lm_transformer(self, imports.LMComponent, imports.BaseQueryTransformer, lm_request_processor, extract_func,
                            on_error, lm_invoker, fallback_lms);
    // A None combine_func falls back to the instance's _default_combine_func, so a subclass that
    // redefines that static method gets its own.
    self.attr("combine_func"_name) =
        combine_func.is_none() ? self.attr("_default_combine_func"_name) : nb::borrow(combine_func);
}

constexpr const char *default_combine_func_signature = "(queries)";
// Uses str.join, so every item must be a string; an empty list gives the empty string.
nb::object default_combine_func(nb::handle queries) { return nb::str(query_separator).attr("join"_name)(queries); }

nb::object combined(nb::handle self, nb::handle queries) {
    // combine_func is read from the instance on each call, so reassigning it after construction
    // takes effect on the next transform.
    return vr::MethodCall(self, "combine_func"_name).arg(queries)();
}

// The prompt variables: a string as `query`, a list combined into `query`, a mapping with each list value combined.
nb::object prompt_variables(nb::handle self, nb::handle query) {
    // A string fills only the `query` variable; a mapping's keys become the prompt variables
    // themselves, e.g. {"history": ["hi", "bye"], "lang": "en"} gives {"history": "hi\n\nbye",
    // "lang": "en"}.
    nb::dict variables;
    if (PyUnicode_Check(query.ptr())) {
        variables["query"_name] = query;
    } else if (PyList_Check(query.ptr())) {
        variables["query"_name] = combined(self, query);
    } else if (qt::is_mapping(query, imports.Mapping)) {
        for (nb::handle item : query.attr("items"_name)()) {
            // Each mapping item is unpacked as a key and value pair; values that are not lists
            // pass to the prompt unchanged.
            std::vector<nb::object> entry = vr::unpack(item, 2);
            variables[entry[0]] = PyList_Check(entry[1].ptr()) ? combined(self, entry[1]) : entry[1];
        }
    } else {
        // Reached only for types other than string, list and mapping; the base `transform` already
        // rejects those before it awaits `_transform`.
        vr::raise(imports.RetrievalValueError.get(), unsupported_query_message);
    }
    return variables;
}

constexpr const char *transform_signature = "(self, query)";
vr::Task<nb::object> transform(nb::handle self, nb::handle query) {
    // The base's own normaliser, whatever a subclass redefines.
    nb::object output =
        co_await qt::invoke_normalized(nb::borrow(self), &imports.BaseQueryTransformer, prompt_variables(self, query));
    // extract_func turns the normalised output into a string or a list, and extracted_strings
    // raises RetrievalValueError for any other type or for non-string items.
    nb::object extracted = vr::MethodCall(self, "extract_func"_name).arg(output)();
    nb::object texts = qt::extracted_strings(extracted, imports.RetrievalValueError);
    nb::list transformed;
    // Only the first string is kept: an extraction of ["q1", "q2", "q3"] gives ["q1"], and an
    // empty list gives [].
    if (nb::len(texts) > 0) transformed.append(texts[0]);
    co_return transformed;
}

}  // namespace

VORN_MODULE("vorn_retrieval.query_transformer.many_to_one_query_transformer") {
    vr::set_doc(m, "A query transformer that turns several queries into one, such as the turns of a conversation "
                   "into one standalone query.");
    imports.bind(m);
    nb::module_ builtins = vr::import("builtins");

    // lm_transformer_class supplies both bases and prompt_vars {"query"}; wrapping
    // _default_combine_func as a staticmethod makes self.attr return a function that takes only
    // the queries.
    m.attr("ManyToOneQueryTransformer") =
        qt::lm_transformer_class(m, "ManyToOneQueryTransformer", imports.BaseQueryTransformer.get(),
                                 imports.LMComponent.get(),
                                 "Transforms several queries into at most one query: the queries are combined into "
                                 "one prompt and the language model is called once.")
            .method("__init__", init_signature, init, nullptr,
                    {vr::Default{"ErrorHandling.RAISE", imports.ErrorHandling.get().attr("RAISE")}})
            .method("_default_combine_func", default_combine_func_signature, default_combine_func,
                    "The queries joined with a blank line between each two.")
            .decorate({builtins.attr("staticmethod")})
            .method("_transform", transform_signature, transform,
                    "One model call with the combined queries; a list of the first extracted string, or an empty "
                    "list.")
            .build();
}
