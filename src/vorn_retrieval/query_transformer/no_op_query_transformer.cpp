// vorn_retrieval.query_transformer.no_op_query_transformer: a query transformer that hands its input back.
#include "host/call.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/query_transformer/query_transformer.hpp"

namespace vr = vorn::host;
namespace qt = vorn::retrieval::query_transformers;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", BaseQueryTransformer);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", ErrorHandling);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", Queries);
    VORN_FROM("collections.abc", Mapping);
} imports;

// Set to the built class when the module loads; init reads it to reach the base initialiser
// through super.
vr::Leaked NoOpQueryTransformer;

constexpr const char *init_signature = "(self, on_error=ErrorHandling.RAISE)";
// Calls the base initialiser with extract_func None, so the default extractor is installed; only
// on_error can be chosen.
void init(nb::handle self, nb::handle on_error) {
    vr::Call(vr::super_of(NoOpQueryTransformer.get(), self).attr("__init__"_name))
        .kw("extract_func"_name, nb::none())
        .kw("on_error"_name, on_error)();
}

constexpr const char *from_lm_components_signature = "(cls, *args, **kwargs)";
// Every argument is dropped, so the instance always gets the default on_error, RAISE.
nb::object from_lm_components(nb::handle cls, nb::tuple, nb::dict) { return cls(); }

constexpr const char *transform_signature = "(self, query)";
// No model is called: a string gives a one-item list, and a mapping such as {"a": "x", "b": "y"}
// gives ["x", "y"], values taken as they are.
vr::Task<nb::object> transform(nb::handle, nb::handle query) {
    if (PyUnicode_Check(query.ptr())) {
        nb::list one;
        one.append(query);
        co_return one;
    }
    if (qt::is_mapping(query, imports.Mapping)) co_return nb::list(query.attr("values"_name)());
    // The very list object the caller passed is returned, not a copy, so changing the result
    // changes the input.
    co_return nb::borrow(query);  // the caller's own list
}

}  // namespace

VORN_MODULE("vorn_retrieval.query_transformer.no_op_query_transformer") {
    vr::set_doc(m, "A query transformer that returns its input without transforming it.");
    imports.bind(m);
    nb::module_ builtins = vr::import("builtins");

    // Built directly rather than with lm_transformer_class, so the class has no LMComponent base
    // and no prompt_vars.
    NoOpQueryTransformer.set(
        vr::ClassBuilder(m, "NoOpQueryTransformer")
            .base(imports.BaseQueryTransformer.get())
            .doc("Returns the queries it is given, without a language model: a string as a one-item list, the "
                 "values of a mapping as a list, a list as it is.")
            .method("__init__", init_signature, init, nullptr,
                    {vr::Default{"ErrorHandling.RAISE", imports.ErrorHandling.get().attr("RAISE")}})
            .method("from_lm_components", from_lm_components_signature, from_lm_components,
                    "A new default instance of the class; every argument is ignored.")
            .decorate({builtins.attr("classmethod")})
            .method("_transform", transform_signature, transform, "The query, untransformed, as a list.")
            .build());
    m.attr("NoOpQueryTransformer") = NoOpQueryTransformer.get();
}
