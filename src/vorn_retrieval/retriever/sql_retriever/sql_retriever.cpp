// vorn_retrieval.retriever.sql_retriever.sql_retriever: the deprecated base of the first SQL retrievers, which take
// one statement per call and are not retrievers of the common retriever contract.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/method.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "shared/sql/sql_retrieval.hpp"

namespace vr = vorn::host;
namespace sql_retrieval = vorn::retrieval::sql_retrieval;
using namespace vr::literals;

namespace {

// Handed to make_unchanged when the default pre-processing function is built.
constexpr const char *module_name = "vorn_retrieval.retriever.sql_retriever.sql_retriever";

// Bound onto the module at load. Each member is read through .get().
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_core.utils.imports", deprecated);
    VORN_FROM("vorn_core.schema", Component);
    VORN_FROM("abc", ABC);
    VORN_FROM("vorn_datastore.sql_data_store.sql_data_store", BaseSQLDataStore);
    VORN_FROM("vorn_inference.request_processor", LMRequestProcessor);
    VORN_FROM("vorn_core.schema", main);
    VORN_FROM("abc", abstractmethod);
    VORN_FROM("vorn_core.event", EventEmitter);
    VORN_IMPORT_AS("pandas", pd);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalNotImplementedError);
} imports;

// Set once in module init. init uses it so that super() starts after this class.
vr::Leaked BaseSQLRetriever;
// It must be built before the class, because every __init__ passes it as the fallback.
vr::Leaked unchanged;  // the default pre-processing function

constexpr const char *invalid_query_message =
    "The input query is empty or not a string. Pass a non-empty string and retry.";
constexpr const char *deprecated_details =
    "Use BaseSQLRetriever from vorn_retrieval.retriever.sql_retriever_v2 instead.";

constexpr const char *init_signature =
    "(self, sql_data_store, lm_request_processor=None, extract_func=None, preprocess_query_func=None)";
void init(nb::handle self, nb::handle sql_data_store, nb::handle lm_request_processor, nb::handle extract_func,
          nb::handle preprocess_query_func) {
    // The parent __init__ is called with no arguments, before any attribute of this class is
    // stored.
    vr::super_of(BaseSQLRetriever.get(), self).attr("__init__"_name)();
    self.attr("sql_data_store"_name) = sql_data_store;
    // unchanged.get() stands in when no preprocess_query_func is given, so pre-processing always
    // has a function to call.
    sql_retrieval::keep_repair_steps(self, lm_request_processor, extract_func, preprocess_query_func, unchanged.get());
}

constexpr const char *retrieve_signature = "(self, query, event_emitter=None, prompt_kwargs=None, return_query=False)";
// A blank or non-string query raises RetrievalValueError. Any other query raises
// RetrievalNotImplementedError, which leaves running to subclasses.
vr::Task<nb::object> retrieve(nb::handle, nb::handle query, nb::handle, nb::handle, nb::handle) {
    if (!sql_retrieval::is_statement(query)) vr::raise(imports.RetrievalValueError.get(), invalid_query_message);
    vr::raise(imports.RetrievalNotImplementedError.get()());
    // The co_return makes the body a coroutine, as the Task return type needs.
    co_return nb::none();
}

constexpr const char *default_extract_func_signature = "(result)";
// Exposed as a staticmethod, so it is called with `result` alone.
nb::object default_extract_func(nb::handle result) {
    return sql_retrieval::default_extract(result, imports.RetrievalValueError);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.sql_retriever.sql_retriever") {
    vr::set_doc(m, "The deprecated base of the SQL retrievers that take one statement per call.");
    imports.bind(m);
    // Fetched from builtins to decorate _default_extract_func, the last method built.
    nb::object staticmethod = vr::import_from("builtins", "staticmethod");

    // Set before the class is built, since instances read it in __init__.
    unchanged.set(sql_retrieval::make_unchanged(module_name));
    // The deprecation decorator is applied only to __init__, through the decorate call after it.
    nb::object deprecation = vr::Call(imports.deprecated.get())
                                 .kw("deprecated_in"_name, nb::str("0.6.5"))
                                 .kw("removed_in"_name, nb::str("0.7.0"))
                                 .kw("details"_name, nb::str(deprecated_details))();
    // The bases are Component, then ABC. The abstractmethod decorator on retrieve only blocks
    // instances when combined with ABC.
    BaseSQLRetriever.set(
        vr::ClassBuilder(m, "BaseSQLRetriever")
            .base(imports.Component.get())
            .base(imports.ABC.get())
            .doc("Deprecated base of the SQL retrievers that run one SQL statement, written by the caller, per "
                 "call on an SQL data store and answer with its result table; use BaseSQLRetriever from "
                 "vorn_retrieval.retriever.sql_retriever_v2 instead.\n\n"
                 "A language-model request processor, when given, repairs a statement that fails; `extract_func` "
                 "takes the repaired statement out of its output, and `preprocess_query_func` is applied to a "
                 "statement before it runs. Subclasses replace `retrieve`.")
            .method("__init__", init_signature, init)
            .decorate({deprecation})
            .method("retrieve", retrieve_signature, retrieve,
                    "Runs one SQL statement and returns its table, or the pair (statement, table) with "
                    "`return_query`; subclasses supply it. `event_emitter` is not used.")
            .decorate({imports.abstractmethod.get(), imports.main.get()})
            .method("_default_extract_func", default_extract_func_signature, default_extract_func,
                    "Returns `result` when it is a string; raises RetrievalValueError otherwise.")
            .decorate({staticmethod})
            .build());
    // The class is stored on the module so that importing it by name finds it.
    m.attr("BaseSQLRetriever") = BaseSQLRetriever.get();
}
