// vorn_retrieval.retriever.sql_retriever.basic_sql_retriever: the deprecated SQL retriever that runs the caller's
// statement and has a language model repair it when it fails.
#include <exception>
#include <optional>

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

// The names are bound onto the module at load. Later code reads each one through .get().
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.utils.sql_utils", format_sql_query);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_core.utils.imports", deprecated);
    VORN_FROM("vorn_retrieval.retriever.sql_retriever.sql_retriever", BaseSQLRetriever);
    VORN_FROM("vorn_core.utils", LoggerManager);
    VORN_FROM("vorn_datastore.sql_data_store.sql_data_store", BaseSQLDataStore);
    VORN_FROM("vorn_inference.request_processor", LMRequestProcessor);
    VORN_IMPORT(sqlglot);
    VORN_IMPORT(pglast);
} imports;

// This bundle of names is handed to the shared repair helpers so that they raise, format and parse
// with this module's imports.
const sql_retrieval::RepairNames repair_names{imports.RetrievalValueError, imports.format_sql_query, imports.sqlglot,
                                              imports.pglast};

// The builtin the attempts count with, read where they start, as a Python function reads its builtins.
struct Globals : vr::ImportRecord {
    // Bound by globals.bind at module load. retrieve calls it once per call to build the sequence
    // of attempts.
    VORN_GLOBAL(range);
} globals;
// Set once in module init. init needs it so that super() starts after this class.
vr::Leaked BasicSQLRetriever;

constexpr const char *deprecated_details =
    "Use BasicSQLRetriever from vorn_retrieval.retriever.basic_sql_retriever_v2 instead.";
constexpr const char *retryer_system_prompt =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert SQL troubleshooter. Fix SQL queries based on provided error messages.\n"
    "\n"
    "Guidelines:\n"
    "1. Analyze the query and error message to identify issues.\n"
    "2. Correct syntax, references, and logic while optimizing the query.\n"
    "3. Provide assumptions if context is missing.\n"
    "4. Ensure the corrected query resolves the error.\n"
    "\n"
    "Input:\n"
    "- Query: {query}\n"
    "- Error Message: {error_message}\n"
    "\n"
    "Output:\n"
    "- Corrected SQL query.\n"
    "</SYSTEM INSTRUCTION>";
constexpr const char *failed_attempt_message = "Query execution failed on attempt {}: {}";
constexpr const char *gave_up_message =
    "Failed to retrieve data after {} attempts. Check the SQL query and database connection, then retry.";

// The text signature exposed for __init__. Note that `dialect` is keyword-only.
constexpr const char *init_signature =
    "(self, sql_data_store, lm_request_processor=None, extract_func=None, max_retries=0, "
    "preprocess_query_func=None, *, dialect='postgres')";
void init(nb::handle self, nb::handle sql_data_store, nb::handle lm_request_processor, nb::handle extract_func,
          nb::handle max_retries, nb::handle preprocess_query_func, nb::handle dialect) {
    // Runs before the base __init__. A max_retries above 0 with no request processor therefore
    // fails before any attribute is set.
    sql_retrieval::keep_max_retries(self, max_retries, lm_request_processor, imports.RetrievalValueError);
    // The base receives only four arguments. max_retries and dialect are kept by this class alone.
    vr::super_of(BasicSQLRetriever.get(), self)
        .attr("__init__"_name)(sql_data_store, lm_request_processor, extract_func, preprocess_query_func);
    // The logger is named after the instance's actual type, so a subclass logs under its own name.
    nb::object name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr("__name__"_name);
    self.attr("logger"_name) = vr::MethodCall(imports.LoggerManager.get()(), "get_logger"_name).arg(name)();
    // Kept last. An unknown dialect raises sqlglot's ValueError only after the base __init__ and
    // the logger are already set.
    sql_retrieval::keep_dialect(self, dialect, imports.sqlglot);
}

// Prompt variables, the processor's answer, extraction and cleaning: what one repair of `current` takes.
vr::Task<nb::object> repair(nb::object self, nb::object current, nb::object failure, nb::object prompt_kwargs) {
    // The caller's variables win over the retriever's of the same name.
    nb::dict prompt;
    {  // only what the repair asks with is kept while it runs
        nb::object statement = std::move(current), variables = std::move(prompt_kwargs);
        prompt["query"_name] = statement;
        // The prompt receives the error's str() text, not the exception object.
        prompt["error_message"_name] = nb::str(failure);
        // A None or empty prompt_kwargs is skipped by the truthiness test.
        if (vr::truthy(variables)) prompt.attr("update"_name)(variables);
    }
    // The failure goes along with the prompt so the shared step can refer to the run that failed.
    co_return co_await sql_retrieval::ask_for_repair(std::move(self), std::move(prompt), std::move(failure),
                                                     repair_names);
}

constexpr const char *retrieve_signature = "(self, query, event_emitter=None, prompt_kwargs=None, return_query=False)";
vr::Task<nb::object> retrieve(nb::handle self, nb::handle query, nb::handle, nb::handle prompt_kwargs,
                              nb::handle return_query) {
    // What the attempts keep across their awaits is held where the collector sees it.
    vr::Held<nb::object> current = nb::borrow(query);  // before pre-processing
    vr::Held<nb::object> failure;                      // the last run's error
    // Set once a repair is asked for; it holds only texts, which join no reference cycle.
    std::optional<sql_retrieval::RepairRule> repair_rule;
    vr::Held<nb::object> ran;  // the caller's statement as pre-processed, when that step passed
    // The attempts are range(max_retries + 1). For example, max_retries=2 yields attempts 0, 1, 2:
    // the first run plus two repairs.
    vr::Held<nb::object> attempts =
        vr::checked(PyObject_GetIter(globals.range.get()(self.attr("max_retries"_name) + nb::int_(1)).ptr()));
    vr::Held<nb::object> attempt;
    // next_item yields an empty object once the range is used up. The loop then ends and falls
    // through to the gave-up error.
    while ((attempt = vr::next_item(attempts))) {
        try {
            nb::object run;
            {  // only the store's run is kept while it runs
                // Anything this raises is an Exception and is caught below, so it counts as a
                // failed attempt like a failed run.
                nb::object statement =
                    sql_retrieval::attempt_statement(self, current, repair_rule, ran, nb::none(), repair_names);
                nb::object store = self.attr("sql_data_store"_name);
                run = vr::MethodCall(store, "query"_name).arg(statement)();
            }
            // The store's query call returns an awaitable. It is awaited only after the
            // statement's scope has closed.
            nb::object table = co_await std::move(run);
            // With return_query, the pair holds `current`, the statement as it was before
            // pre-processing.
            if (vr::truthy(return_query)) co_return nb::make_tuple(current, table);
            co_return table;
        } catch (nb::python_error &error) {
            // Only Exception subclasses count as failed attempts. BaseException types such as
            // KeyboardInterrupt or asyncio's CancelledError propagate unchanged.
            if (!error.matches(PyExc_Exception)) throw;
            failure = nb::borrow(error.value());
        }
        {
            nb::object logger = self.attr("logger"_name);
            // Attempt numbers start at 0, since they come from range.
            vr::MethodCall(logger, "debug"_name).arg(nb::str(failed_attempt_message).format(attempt, failure))();
        }
        // No repair follows the last attempt. With max_retries=0, attempt 0 equals 0, the loop
        // breaks at once, and no request processor is ever touched.
        if (attempt.equal(self.attr("max_retries"_name))) break;
        // max_retries raised after construction leaves nothing to ask for a repair.
        if (self.attr("lm_request_processor"_name).is_none())
            vr::raise_from(imports.RetrievalValueError.get()(sql_retrieval::missing_processor_message), failure);
        // The store gets the statement alone, so no values are bound to it.
        if (!repair_rule)
            repair_rule = sql_retrieval::repair_rule(ran ? nb::object(ran) : nb::borrow(query),
                                                     self.attr("dialect"_name), false, repair_names);
        try {
            // The repaired text replaces `current`, and the next attempt runs it. A failure in the
            // repair step itself ends retrieve instead of counting as an attempt.
            current = co_await repair(nb::borrow(self), current, failure, nb::borrow(prompt_kwargs));
        } catch (nb::python_error &error) {
            // The repair runs outside the except block, so the run's error is attached by hand at
            // the end of the repair error's context chain.
            sql_retrieval::add_context(error.value(), failure);
            throw;
        }
    }
    // The count reported is the number of runs. For example, max_retries=2 reports 3.
    nb::object message = nb::str(gave_up_message).format(self.attr("max_retries"_name) + nb::int_(1));
    nb::object gave_up = imports.RetrievalValueError.get()(message);
    // `failure` stays unset only when the range was empty and no attempt ran. The gave-up error is
    // then raised with no cause.
    if (failure) vr::raise_from(gave_up, failure);
    vr::raise(gave_up);
}

}  // namespace

// Imports and globals are bound first, because the deprecation decorator and the class bases read
// them.
VORN_MODULE("vorn_retrieval.retriever.sql_retriever.basic_sql_retriever") {
    vr::set_doc(m, "The deprecated SQL retriever that has failed statements repaired by a language model.");
    imports.bind(m);
    globals.bind(m);

    // Its placeholders {query} and {error_message} match the keys that `repair` puts into the
    // prompt.
    m.attr("DEFAULT_RETRYER_SYSTEM_PROMPT") = nb::str(retryer_system_prompt);
    // The decorator is applied only to __init__, by the decorate call that follows that method.
    nb::object deprecation = vr::Call(imports.deprecated.get())
                                 .kw("deprecated_in"_name, nb::str("0.6.5"))
                                 .kw("removed_in"_name, nb::str("0.7.0"))
                                 .kw("details"_name, nb::str(deprecated_details))();
    BasicSQLRetriever.set(
        vr::ClassBuilder(m, "BasicSQLRetriever")
            .base(imports.BaseSQLRetriever.get())
            .doc("Deprecated SQL retriever: runs one SQL statement per call on an SQL data store and answers with "
                 "its result table; use BasicSQLRetriever from vorn_retrieval.retriever.basic_sql_retriever_v2 "
                 "instead.\n\n"
                 "A statement that fails is repaired up to `max_retries` times by the request processor, given "
                 "the prompt variables `query` and `error_message` and then `prompt_kwargs`. A repaired statement "
                 "runs only as exactly one statement of the type the caller's statement is (any read-only query "
                 "for a read-only query; an UPDATE for an UPDATE, a DELETE for a DELETE, a DROP TABLE for a DROP "
                 "TABLE, and so on; a caller whose first word misspells a statement word, DELET for DELETE, is read "
                 "as that statement; a read-only query when the caller's statement is none of these), a repair of a "
                 "change only when each thing it does is one its caller does (the objects it writes are the "
                 "caller's, its UPDATE and DELETE keep a WHERE where the caller's has one, its changes are of the "
                 "caller's kinds with each option set to the caller's value, and each function it calls is the "
                 "caller's or a built-in that only computes), that "
                 "PostgreSQL, MySQL, MariaDB and SQLite each read safely on their own, with `dialect`'s engine "
                 "leaving nothing open and its grammar (with dialect None, some grammar) reading that type "
                 "(docs/sql-check.md in the source tree "
                 "has the rule and its cases); a refused repair counts as a failed attempt. A statement holding a "
                 "lone surrogate fails with RetrievalValueError naming where it stands. A read-only database "
                 "connection remains the real guard for reads; for changes, a user that may change only what the "
                 "model's SQL should.")
            .method("__init__", init_signature, init,
                    "Raises RetrievalValueError when `max_retries` is above 0 and no request processor is given, "
                    "and sqlglot's ValueError for an unknown `dialect`.")
            .decorate({deprecation})
            .method("retrieve", retrieve_signature, retrieve,
                    "Runs `query`, repairing it when it fails; returns the table, or the pair (statement that ran, "
                    "before pre-processing, table) with `return_query`. `event_emitter` is not used.")
            .build());
    // The class is stored on the module so that importing it by name finds it.
    m.attr("BasicSQLRetriever") = BasicSQLRetriever.get();
}
