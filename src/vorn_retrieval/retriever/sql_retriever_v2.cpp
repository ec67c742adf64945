// vorn_retrieval.retriever.sql_retriever_v2: the base of the SQL retrievers, which run statements that the caller
// writes on a data store and answer each with its result table.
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
constexpr const char *module_name = "vorn_retrieval.retriever.sql_retriever_v2";

// Bound onto the module at load. Each member is read through .get().
struct Imports : vr::ImportRecord {
    VORN_IMPORT_AS("pandas", pd);
    VORN_FROM("vorn_retrieval.retriever.retriever", BaseRetriever);
    VORN_FROM("abc", ABC);
    VORN_FROM("vorn_datastore.data_store.base", BaseDataStore);
    VORN_FROM("vorn_inference.request_processor", LMRequestProcessor);
    VORN_FROM("typing", overload);
    VORN_FROM("vorn_core.schema", main);
    VORN_FROM("abc", abstractmethod);
    VORN_FROM("vorn_datastore.core.filters.schema", FilterClause);
    VORN_FROM("vorn_datastore.core.filters.schema", QueryFilter);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalNotImplementedError);
} imports;

// Set once in module init. init uses it so that super() starts after this class.
vr::Leaked BaseSQLRetriever;
// It must be built before the class, because every __init__ passes it as the fallback.
vr::Leaked unchanged;  // the default pre-processing function

constexpr const char *invalid_query_message =
    "The input query is empty or not a string. Pass a non-empty string and retry.";
constexpr const char *unused_filter_message = "query_filter is not used in SQL retrieval and will be ignored.";

constexpr const char *init_signature =
    "(self, data_store, lm_request_processor=None, extract_func=None, preprocess_query_func=None)";
void init(nb::handle self, nb::handle data_store, nb::handle lm_request_processor, nb::handle extract_func,
          nb::handle preprocess_query_func) {
    // The parent __init__ is called with no arguments, before data_store is stored.
    vr::super_of(BaseSQLRetriever.get(), self).attr("__init__"_name)();
    self.attr("data_store"_name) = data_store;
    // unchanged.get() stands in when no preprocess_query_func is given.
    sql_retrieval::keep_repair_steps(self, lm_request_processor, extract_func, preprocess_query_func, unchanged.get());
}

// return_query is keyword-only. Any other keyword is forwarded unchanged to the batch or single
// step.
constexpr const char *retrieve_signature = "(self, query, query_filter=None, *, return_query=False, **kwargs)";
vr::Task<nb::object> retrieve(nb::handle self, nb::handle query, nb::handle query_filter, nb::handle return_query,
                              nb::dict kwargs) {
    // PyList_Check accepts a list or a subclass of it. A tuple takes the single-statement path and
    // fails there as not a statement.
    if (PyList_Check(query.ptr())) {
        // Every item is checked before anything runs, so one bad item rejects the whole batch. An
        // empty list passes and goes to _retrieve_batch.
        for (nb::handle item : query)
            if (!sql_retrieval::is_statement(item)) vr::raise(imports.RetrievalValueError.get(), invalid_query_message);
        // The batch step gives every statement the same keywords; a filter has nothing to act on here.
        co_return co_await vr::MethodCall(self, "_retrieve_batch"_name)
            .kw("queries"_name, query)
            .kw("return_query"_name, return_query)
            .kwargs(kwargs)();
    }
    // A blank or non-string query stops here, before any filter warning or run.
    if (!sql_retrieval::is_statement(query)) vr::raise(imports.RetrievalValueError.get(), invalid_query_message);
    // The filter is only reported at debug level and is never forwarded.
    if (!query_filter.is_none())
        vr::MethodCall(self.attr("_logger"_name), "debug"_name).arg(nb::str(unused_filter_message))();
    // The query is passed by keyword, so a subclass's _retrieve_single receives it as `query`.
    co_return co_await vr::MethodCall(self, "_retrieve_single"_name)
        .kw("query"_name, query)
        .kw("return_query"_name, return_query)
        .kwargs(kwargs)();
}

constexpr const char *retrieve_single_signature = "(self, query=None, **kwargs)";
// The arguments are ignored. The body exists only to raise for subclasses that do not supply this
// method.
vr::Task<nb::object> retrieve_single(nb::handle, nb::handle, nb::dict) {
    vr::raise(imports.RetrievalNotImplementedError.get()());
    co_return nb::none();
}

constexpr const char *default_extract_func_signature = "(result)";
// Exposed as a staticmethod, so it is called with `result` alone.
nb::object default_extract_func(nb::handle result) {
    return sql_retrieval::default_extract(result, imports.RetrievalValueError);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.sql_retriever_v2") {
    vr::set_doc(m, "The base of the SQL retrievers: statements in, result tables out.");
    imports.bind(m);
    // Fetched from builtins to decorate _default_extract_func, the last method built.
    nb::object staticmethod = vr::import_from("builtins", "staticmethod");

    // Set before the class is built, since instances read it in __init__.
    unchanged.set(sql_retrieval::make_unchanged(module_name));
    BaseSQLRetriever.set(
        vr::ClassBuilder(m, "BaseSQLRetriever")
            .base(imports.BaseRetriever.get()[imports.pd.get().attr("DataFrame")])
            .base(imports.ABC.get())
            .doc("Base of the SQL retrievers: runs SQL statements that the caller writes on a data store and "
                 "answers each with its result table (a pandas DataFrame).\n\n"
                 "A language-model request processor, when given, repairs a statement that fails; `extract_func` "
                 "takes the repaired statement out of its output, and `preprocess_query_func` is applied to every "
                 "statement before it runs. Subclasses supply `_retrieve_single`.")
            .method("__init__", init_signature, init)
            .method("retrieve", retrieve_signature, retrieve,
                    "Runs one SQL statement, or each statement of a list (results in list order).\n\n"
                    "With `return_query` the result for a statement is the pair (statement that ran, table). "
                    "Further keywords (`params`, `max_rows`, `prompt_kwargs`) reach the single-statement step; "
                    "`query_filter` is not used. Raises RetrievalValueError for anything but a non-blank string "
                    "or a list of them.")
            .decorate({imports.main.get()})
            .method("_retrieve_single", retrieve_single_signature, retrieve_single,
                    "Runs one statement; concrete retrievers supply it.")
            .decorate({imports.abstractmethod.get()})
            .method("_default_extract_func", default_extract_func_signature, default_extract_func,
                    "Returns `result` when it is a string; raises RetrievalValueError otherwise.")
            .decorate({staticmethod})
            .build());
    // The class is stored on the module so that importing it by name finds it.
    m.attr("BaseSQLRetriever") = BaseSQLRetriever.get();
}
