// vorn_retrieval.retriever.basic_sql_retriever_v2: the SQL retriever that runs the caller's statement and, when
// it fails, has a language model repair it a bounded number of times.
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

// sqlglot and pglast come in as whole modules. Together with the error type and format_sql_query,
// they make up repair_names for the shared SQL helpers.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.retriever.sql_retriever_v2", BaseSQLRetriever);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.utils.sql_utils", format_sql_query);
    VORN_FROM("vorn_datastore.data_store.base", BaseDataStore);
    VORN_FROM("vorn_inference.request_processor", LMRequestProcessor);
    VORN_IMPORT(sqlglot);
    VORN_IMPORT(pglast);
} imports;

// One bundle passed to every shared sql_retrieval helper below, so each check and repair raises
// the same error type and parses with the same libraries.
const sql_retrieval::RepairNames repair_names{imports.RetrievalValueError, imports.format_sql_query, imports.sqlglot,
                                              imports.pglast};

// The builtin the attempts count with, read where they start, as a Python function reads its builtins.
struct Globals : vr::ImportRecord {
    VORN_GLOBAL(range);
} globals;
// The class object, set once the module builds it; init passes it to super_of to reach the base
// constructor.
vr::Leaked BasicSQLRetriever;

constexpr const char *failed_attempt_message = "Query execution failed on attempt {}: {}";
// There are max_retries + 1 attempts: with max_retries 2, the message reads "after 3 attempts (2
// retries)".
constexpr const char *gave_up_message =
    "Failed to retrieve data after {} attempts ({} retries). Check the SQL query and database connection, then "
    "retry.";

constexpr const char *init_signature =
    "(self, data_store, lm_request_processor=None, extract_func=None, max_retries=0, preprocess_query_func=None, *, "
    "dialect='postgres')";
// max_retries is checked against the request processor and kept before the base constructor runs
// with the four shared arguments. The keyword-only dialect is checked and kept last.
void init(nb::handle self, nb::handle data_store, nb::handle lm_request_processor, nb::handle extract_func,
          nb::handle max_retries, nb::handle preprocess_query_func, nb::handle dialect) {
    sql_retrieval::keep_max_retries(self, max_retries, lm_request_processor, imports.RetrievalValueError);
    vr::super_of(BasicSQLRetriever.get(), self)
        .attr("__init__"_name)(data_store, lm_request_processor, extract_func, preprocess_query_func);
    sql_retrieval::keep_dialect(self, dialect, imports.sqlglot);
}

// Builds the final error but does not raise it; the caller decides whether to raise it from a
// failure or on its own.
nb::object gave_up(nb::handle self) {
    nb::object max_retries = self.attr("max_retries"_name);
    return imports.RetrievalValueError.get()(nb::str(gave_up_message).format(max_retries + nb::int_(1), max_retries));
}

constexpr const char *retrieve_single_signature =
    "(self, query=None, params=None, max_rows=None, prompt_kwargs=None, return_query=False, **kwargs)";
// Each pass of the loop is one attempt, numbered from 0 by range(max_retries + 1). A pass builds
// the statement, runs it on the data store and returns its table. A ValueError or RuntimeError
// ends the pass. Without a request processor, that error reaches the caller as raised. On the last
// attempt, it becomes the cause of the final RetrievalValueError. Otherwise, the language model's
// repair becomes the next statement. With max_retries 2: attempt 0 fails and is repaired, attempt
// 1 fails and is repaired, attempt 2 fails and the call gives up. Extra keyword arguments are
// accepted and ignored.
vr::Task<nb::object> retrieve_single(nb::handle self, nb::handle query, nb::handle params, nb::handle max_rows,
                                     nb::handle prompt_kwargs, nb::handle return_query, nb::dict) {
    // What the attempts keep across their awaits is held where the collector sees it.
    vr::Held<nb::object> current = nb::borrow(query);  // before pre-processing
    // Set once a repair is asked for; it holds only texts, which join no reference cycle.
    std::optional<sql_retrieval::RepairRule> repair_rule;
    vr::Held<nb::object> ran;  // the caller's statement as pre-processed, when that step passed
    vr::Held<nb::object> attempts =
        vr::checked(PyObject_GetIter(globals.range.get()(self.attr("max_retries"_name) + nb::int_(1)).ptr()));
    vr::Held<nb::object> attempt;
    while ((attempt = vr::next_item(attempts))) {
        vr::Held<nb::object> failure;
        std::exception_ptr raised;
        try {
            // attempt_statement receives the current text, the repair rule once one exists, and
            // ran, which it can fill with the pre-processed caller statement. A ValueError or
            // RuntimeError raised while building the statement counts as a failed attempt, just
            // like one from the store.
            vr::Held<nb::object> statement =
                sql_retrieval::attempt_statement(self, current, repair_rule, ran, params, repair_names);
            nb::object run;
            {  // only the store's run is kept while it runs
                nb::object store = self.attr("data_store"_name);
                run = vr::MethodCall(store, "query"_name)
                          .arg(statement)
                          .kw("params"_name, params)
                          .kw("max_rows"_name, max_rows)();
            }
            nb::object table = co_await std::move(run);
            // With return_query, the pair holds the statement that actually ran, which after a
            // repair is the repaired one.
            if (vr::truthy(return_query)) co_return nb::make_tuple(statement, table);
            co_return table;
        } catch (nb::python_error &error) {
            // matches also accepts subclasses. Any other exception leaves at once, with no logging
            // and no repair.
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_RuntimeError)) throw;
            failure = nb::borrow(error.value());
            raised = std::current_exception();
        }
        {
            nb::object logger = self.attr("_logger"_name);
            // Logged at debug level with the attempt number, counted from 0, and the error's text.
            vr::MethodCall(logger, "debug"_name).arg(nb::str(failed_attempt_message).format(attempt, failure))();
        }
        // The caught error is let go of before the repair is awaited: `failure` keeps its exception.
        if (self.attr("lm_request_processor"_name).is_none()) std::rethrow_exception(raised);
        raised = nullptr;
        // attempt equals max_retries only on the last pass, so no repair is requested that could
        // never run.
        if (attempt.equal(self.attr("max_retries"_name))) vr::raise_from(gave_up(self), failure);
        // The rule is fixed at the first repair. It is drawn from the caller's own statement
        // (pre-processed when that step passed, raw otherwise), never from a repair, so every
        // later repair is held to what the caller wrote. Whether params were given is part of the
        // rule.
        if (!repair_rule)
            repair_rule = sql_retrieval::repair_rule(ran ? nb::object(ran) : nb::borrow(query),
                                                     self.attr("dialect"_name), !params.is_none(), repair_names);
        try {
            nb::object repair =
                vr::MethodCall(self, "_correct_query_with_lm"_name).arg(current).arg(failure).arg(prompt_kwargs)();
            current = co_await std::move(repair);
        } catch (nb::python_error &error) {
            // A failing repair request ends the retrieval; the attempt's error is handed to
            // add_context with it before it propagates.
            sql_retrieval::add_context(error.value(), failure);
            throw;
        }
    }
    // Reached when the range yields no attempt at all. Every pass that runs either returns,
    // raises, or repairs and moves on, and the pass numbered max_retries raises.
    vr::raise(gave_up(self));
}

constexpr const char *correct_query_with_lm_signature = "(self, current_query, error, prompt_kwargs)";
// The prompt starts as a copy of prompt_kwargs when that is truthy; None or {} adds nothing. query
// and error_message are set afterwards, so {"query": "x", "schema": "..."} keeps schema but has
// its query replaced by current_query.
vr::Task<nb::object> correct_query_with_lm(nb::handle self, nb::handle current_query, nb::handle error,
                                           nb::handle prompt_kwargs) {
    // The retriever's own variables win over the caller's of the same name.
    nb::dict prompt;
    if (vr::truthy(prompt_kwargs)) prompt.attr("update"_name)(prompt_kwargs);
    prompt["query"_name] = current_query;
    prompt["error_message"_name] = nb::str(error);
    // The repair request and the cleaning of its answer are left to ask_for_repair, which gets the
    // same repair_names as the checks.
    co_return co_await sql_retrieval::ask_for_repair(nb::borrow(self), std::move(prompt), nb::borrow(error),
                                                     repair_names);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.basic_sql_retriever_v2") {
    vr::set_doc(m, "The SQL retriever that has failed statements repaired by a language model.");
    imports.bind(m);
    // globals supplies the range builtin that _retrieve_single reads.
    globals.bind(m);

    // The class is stored before it is published, so init can reach it.
    BasicSQLRetriever.set(
        vr::ClassBuilder(m, "BasicSQLRetriever")
            .base(imports.BaseSQLRetriever.get())
            .doc("Runs SQL statements on a data store and answers each with its result table.\n\n"
                 "Pass values that come from users through `params` (bound parameters, for example "
                 "\"SELECT * FROM chunks WHERE id = :chunk_id\" with params={\"chunk_id\": ...}), never inside "
                 "the statement text. A statement that fails with a value or runtime error (the store's "
                 "DatastoreValueError or DatastoreRuntimeError) reaches the caller unchanged when no request "
                 "processor is set; with one, the processor is asked up to `max_retries` times for a repaired "
                 "statement, given the prompt variables `query` and `error_message` beside `prompt_kwargs`.\n\n"
                 "A repaired statement runs only as exactly one statement of the type the caller's statement is "
                 "(any read-only query for a read-only query; an UPDATE for an UPDATE, a DELETE for a DELETE, a "
                 "DROP TABLE for a DROP TABLE, and so on; a caller whose first word misspells a statement word, "
                 "DELET for DELETE, is read as that statement; a read-only query when the caller's statement is "
                 "none of these), and a repair of a change only when each thing it does is one its caller does: "
                 "every table, view or index it writes is one the caller's text names (as the engine compares "
                 "names, in the same schema, or misspelt), every UPDATE and DELETE keeps a WHERE where the "
                 "caller's has one, every change it makes is of a kind the caller makes with each option set to "
                 "the caller's value, and every function it calls is the caller's or a built-in that only computes "
                 "a value on `dialect`'s engine (on any of PostgreSQL, MySQL/MariaDB and SQLite with dialect "
                 "None). It must be a statement that PostgreSQL, MySQL, MariaDB and SQLite, under every setting "
                 "that moves where a "
                 "literal or comment ends, each read safely on their own, with `dialect`'s engine leaving nothing "
                 "open and its grammar (with dialect None, some grammar) reading that type (bind markers such as "
                 ":name, ?, $1 and %s read as "
                 "values); a query that writes, locks or sets a variable on some engine (INTO, FOR UPDATE, :=, "
                 "EXPLAIN ANALYZE, ...) is no read-only query. With `params`, every :name or %-spec a driver would "
                 "put a value in place of must be a plain marker in code (not in a literal, quoted name or "
                 "comment, not glued to a word or quote, no conversion but %s), and the repair must keep the "
                 "markers of the caller's statement that stand in code (each :name, %(name)s, ?NNN and $n, and as "
                 "many ? and %s), so that the values land where the caller put them. docs/sql-check.md in the "
                 "source tree has the rule and its cases. A refused repair counts as a failed attempt, and its "
                 "message, which says what to change, goes to the next repair. A statement, or a value of "
                 "`params`, holding a lone surrogate fails with RetrievalValueError naming where it stands. A "
                 "read-only database connection remains the real guard for reads; for changes, a user that may "
                 "change only what the model's SQL should.")
            .method("__init__", init_signature, init,
                    "Raises RetrievalValueError when `max_retries` is above 0 and no request processor is given, "
                    "and sqlglot's ValueError for an unknown `dialect`.")
            .method("_retrieve_single", retrieve_single_signature, retrieve_single,
                    "Runs one statement, repairing it when it fails; returns the table, or the pair (statement "
                    "that ran, table) with `return_query`.")
            .method("_correct_query_with_lm", correct_query_with_lm_signature, correct_query_with_lm,
                    "Asks the request processor for a repair of `current_query` and returns it cleaned.")
            .build());
    m.attr("BasicSQLRetriever") = BasicSQLRetriever.get();
}
