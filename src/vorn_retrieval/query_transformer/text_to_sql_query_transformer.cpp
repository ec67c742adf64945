// vorn_retrieval.query_transformer.text_to_sql_query_transformer: questions into SQL queries. A generation model
// writes one statement per question; each is cleaned and must parse as one read-only query in the configured
// dialect that each common engine reads safely on its own, and a repair model gets what fails, with the error, up to
// `max_retries` times.
#include <exception>
#include <optional>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/query_transformer/one_to_one_query_transformer.hpp"
#include "vorn_retrieval/query_transformer/query_transformer.hpp"
#include "shared/sql/sql_statement.hpp"

namespace vr = vorn::host;
namespace qt = vorn::retrieval::query_transformers;
namespace rt = vorn::retrieval;
using namespace vr::literals;

namespace {

// The Python names the steps below use, each tied to this module by imports.bind(m) when the
// module loads and then read with get() where it is used, so a step never holds its own copy.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_core.schema", main);
    VORN_FROM("vorn_inference.component.lm_component", LMComponent);
    VORN_FROM("vorn_inference.component.lm_component", LMComponentSlot);
    VORN_FROM("vorn_inference.lm_invoker.lm_invoker", BaseLMInvoker);
    VORN_FROM("vorn_inference.request_processor", LMRequestProcessor);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.query_transformer", OneToOneQueryTransformer);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", BaseQueryTransformer);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", ErrorHandling);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", Queries);
    VORN_FROM("vorn_retrieval.utils.sql_utils", format_sql_query);
    VORN_FROM("vorn_retrieval.utils.sql_utils", validate_query);
    VORN_FROM("collections.abc", Mapping);
    VORN_IMPORT(sqlglot);
    VORN_IMPORT(pglast);
} imports;

// The prompts, read where the constructor sets the slots up, as a Python function reads its globals.
struct Globals : vr::ImportRecord {
    // Both names are set on the module from the two C strings below at load, so assigning a new
    // DEFAULT_SYSTEM_PROMPT or DEFAULT_RETRY_SYSTEM_PROMPT on the module changes the templates of
    // instances constructed after it.
    VORN_GLOBAL(DEFAULT_SYSTEM_PROMPT);
    VORN_GLOBAL(DEFAULT_RETRY_SYSTEM_PROMPT);
} globals;

// The class object, set once by the module initialiser; transform needs it to build its super
// object.
vr::Leaked TextToSQLQueryTransformer;

// Its {query} and {schema} placeholders match the prompt_vars of the "default" slot, which init
// builds only when a repair model is given.
constexpr const char *default_system_prompt =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert at converting natural language queries into optimized SQL queries based on a given database "
    "schema.\n"
    "\n"
    "Guidelines:\n"
    "1. Analyze the input query to understand the intent.\n"
    "2. Use the schema to identify correct tables, columns, and relationships.\n"
    "3. Generate valid, optimized SQL adhering to standard syntax.\n"
    "4. Address ambiguities by noting assumptions or clarifications.\n"
    "\n"
    "Input:\n"
    "- Query: A natural language question.\n"
    "{query}\n"
    "- Schema: Tables, columns, and relationships.\n"
    "{schema}\n"
    "\n"
    "Output:\n"
    "- The SQL query, formatted and efficient.\n"
    "</SYSTEM INSTRUCTION>";

// Its four placeholders match the "retry" slot's prompt_vars; failed_query and error_message come
// from repair_variables, while query and schema reach the model only if `retry_params` names them.
constexpr const char *default_retry_system_prompt =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert at debugging and fixing SQL queries based on error messages and database schema.\n"
    "\n"
    "Guidelines:\n"
    "1. Carefully analyze the SQL error message to understand the specific issue.\n"
    "2. Examine the failed SQL query and identify syntax errors, incorrect table/column references, or logical "
    "problems.\n"
    "3. Use the schema to verify correct table names, column names, and relationships.\n"
    "4. Generate a corrected SQL query that resolves the specific error while maintaining the original query "
    "intent.\n"
    "5. Ensure the fixed query adheres to standard SQL syntax and is optimized.\n"
    "6. Do not output anything other than the corrected SQL query.\n"
    "\n"
    "Input:\n"
    "- Original Query: The natural language question that was being converted to SQL.\n"
    "{query}\n"
    "- Failed SQL: The SQL query that produced an error.\n"
    "{failed_query}\n"
    "- Error Message: The specific error returned by the database.\n"
    "{error_message}\n"
    "- Schema: Tables, columns, and relationships.\n"
    "{schema}\n"
    "\n"
    "Output:\n"
    "- A corrected SQL query.\n"
    "</SYSTEM INSTRUCTION>";

// Raised when any processor argument and any invoker-path argument are given together.
constexpr const char *combined_paths_message =
    "The lm_request_processor path and the lm_invoker path cannot be combined. Use only one of them and retry.";
constexpr const char *missing_repair_model_message =
    "retry_lm_request_processor or retry_lm_invoker must be provided when max_retries is greater than 0. Provide a "
    "retry language model and retry.";
// Formatted with the described statement kind and the statement, and used only when the check
// gives no reason of its own.
constexpr const char *not_read_only_message =
    "Only a single read-only query is allowed, but the generated SQL is {}: {}. Write one SELECT query and retry.";
// A refusal for a reason of the text's own says what to change, and nothing of the statement type it already has.
constexpr const char *not_accepted_message = "The generated SQL was not accepted: {}. {} The generated SQL: {}";
// The remedy for a statement the check marks ambiguous.
constexpr const char *read_otherwise_remedy =
    "Write that part so that PostgreSQL, MySQL, MariaDB and SQLite all read it alike, and retry.";
// The remedy for the "other" kind, a form the check refuses.
constexpr const char *refused_form_remedy = "Write one SELECT query without it and retry.";
// The remedy for every remaining kind that comes with a reason.
constexpr const char *not_one_statement_remedy = "Write one SELECT query and retry.";
// Filled with the 1-based attempt number and the error, so the first failure logs as attempt 1.
constexpr const char *validation_failed_log = "Query validation failed on attempt {}: {}";
constexpr const char *not_a_string_message =
    "The extracted SQL is not a string: {}. Update the extractor to return a string and retry.";
// Filled with max_retries, not with the attempt count: max_retries 2 reads "after 2 retries"
// although three attempts ran.
constexpr const char *no_valid_query_message =
    "Failed to generate a valid query after {} retries. Check the language model and the schema, then retry.";

// Both None and an empty or otherwise falsy list count as not supplied, so fallback_lms=[] never
// selects the invoker path.
bool supplied_list(nb::handle list) { return !list.is_none() && vr::truthy(list); }

// A supplied list is kept by reference; otherwise each call makes a new list, so no two instances
// share one.
nb::object list_or_new(nb::handle list) { return supplied_list(list) ? nb::borrow(list) : nb::object(nb::list()); }

// prompt_vars is passed as a set, so the order of the names in the tuple the caller gives does not
// matter.
nb::object slot(nb::handle prompt_vars, nb::handle system_template) {
    return vr::Call(imports.LMComponentSlot.get())
        .kw("prompt_vars"_name, nb::set(prompt_vars))
        .kw("default_system_template"_name, system_template)();
}

// `self._resolve_lm_component_inputs(...)` as the pair (invoker, fallback list).
std::vector<nb::object> resolve(nb::handle self, nb::handle lm_request_processor, nb::handle lm_invoker,
                                nb::handle fallback_lms) {
    // The method is looked up on the instance, so a subclass's resolution applies to both the
    // generation and the repair inputs.
    return vr::unpack(vr::MethodCall(self, "_resolve_lm_component_inputs"_name)
                          .kw("lm_request_processor"_name, lm_request_processor)
                          .kw("lm_invoker"_name, lm_invoker)
                          .kw("fallback_lms"_name, fallback_lms)(),
                      2);
}

// The text Python shows; the real on_error default is the ErrorHandling.RAISE object bound when
// the class is built.
constexpr const char *init_signature =
    "(self, lm_request_processor=None, extract_func=None, dialect='postgres', retry_lm_request_processor=None, "
    "retry_extract_func=None, max_retries=0, retry_params=None, on_error=ErrorHandling.RAISE, *, lm_invoker=None, "
    "fallback_lms=None, retry_lm_invoker=None, retry_fallback_lms=None)";
// Runs the two base initialisers itself, LMComponent's and then BaseQueryTransformer's, and no
// other.
void init(nb::handle self, nb::handle lm_request_processor, nb::handle extract_func, nb::handle dialect,
          nb::handle retry_lm_request_processor, nb::handle retry_extract_func, nb::handle max_retries,
          nb::handle retry_params, nb::handle on_error, nb::handle lm_invoker, nb::handle fallback_lms,
          nb::handle retry_lm_invoker, nb::handle retry_fallback_lms) {
    // Stored first because the repair check below reads it back from the instance and compares it
    // as Python does.
    self.attr("max_retries"_name) = max_retries;
    // A fallback list makes the invoker path only when it is non-empty: a processor with
    // fallback_lms=[] passes, a processor with fallback_lms=[x] raises.
    bool processor_path = !lm_request_processor.is_none() || !retry_lm_request_processor.is_none();
    bool invoker_path = !lm_invoker.is_none() || !retry_lm_invoker.is_none() || supplied_list(fallback_lms) ||
                        supplied_list(retry_fallback_lms);
    // Raised before any model input is resolved; only max_retries has been set by then.
    if (processor_path && invoker_path) vr::raise(imports.RetrievalValueError.get(), combined_paths_message);
    // retry_fallback_lms alone is no repair model here: max_retries=1 with only retry fallbacks
    // raises, max_retries=0 never does.
    if (self.attr("max_retries"_name) > nb::int_(0) && retry_lm_request_processor.is_none() &&
        retry_lm_invoker.is_none())
        vr::raise(imports.RetrievalValueError.get(), missing_repair_model_message);

    // Resolved first so that a failure in the generation inputs surfaces before the repair inputs
    // are touched; the result is read as (invoker, fallback list).
    std::vector<nb::object> generation = resolve(self, lm_request_processor, lm_invoker, fallback_lms);
    // A repair model given, even with no repairs allowed, makes two slots.
    if (!retry_lm_request_processor.is_none() || !retry_lm_invoker.is_none() || supplied_list(retry_fallback_lms)) {
        // Resolved by the same method as the generation inputs, so both paths get the same
        // treatment.
        std::vector<nb::object> repair =
            resolve(self, retry_lm_request_processor, retry_lm_invoker, retry_fallback_lms);
        // The slot names "default" and "retry" key the slots, the invokers and the fallbacks
        // alike; _invoke_lm picks the repair model by passing slot="retry".
        nb::dict slots;
        slots["default"_name] = slot(nb::make_tuple("schema", "query"), globals.DEFAULT_SYSTEM_PROMPT.get());
        slots["retry"_name] = slot(nb::make_tuple("schema", "query", "failed_query", "error_message"),
                                   globals.DEFAULT_RETRY_SYSTEM_PROMPT.get());
        self.attr("lm_slots"_name) = slots;  // the component's constructor reads it
        nb::dict invokers, fallbacks;
        invokers["default"_name] = generation[0];
        invokers["retry"_name] = repair[0];
        // A fallback the resolution gives back empty or None becomes an empty list for each slot.
        fallbacks["default"_name] = list_or_new(generation[1]);
        fallbacks["retry"_name] = list_or_new(repair[1]);
        vr::Call(imports.LMComponent.get().attr("__init__"_name))
            .arg(self)
            .kw("lm_invoker"_name, invokers)
            .kw("fallback_lms"_name, fallbacks)();
    } else {
        // None tells the component it has one model; it is set before LMComponent.__init__ for the
        // same reason as the slot dict.
        self.attr("lm_slots"_name) = nb::none();
        vr::Call(imports.LMComponent.get().attr("__init__"_name))
            .arg(self)
            .kw("lm_invoker"_name, generation[0])
            .kw("fallback_lms"_name, generation[1])();
    }
    // Runs after LMComponent's initialiser, so it sees the model state that initialiser set up.
    vr::Call(imports.BaseQueryTransformer.get().attr("__init__"_name))
        .arg(self)
        .kw("extract_func"_name, extract_func)
        .kw("on_error"_name, on_error)();
    // Stored unchecked; an unknown dialect shows up only when validate_query rejects every
    // statement.
    self.attr("dialect"_name) = dialect;
    // Without a repair extractor, the instance's _default_extract_func as looked up now is used,
    // so a subclass's override applies.
    self.attr("retry_extract_func"_name) =
        retry_extract_func.is_none() ? self.attr("_default_extract_func"_name) : nb::borrow(retry_extract_func);
    // An empty list by default, which forwards none of the input's entries to the repair model.
    self.attr("retry_params"_name) = list_or_new(retry_params);
}

constexpr const char *transform_signature = "(self, query, *, return_str=False)";
// Generation runs through the inherited transform; validation runs here, one statement after
// another.
vr::Task<nb::object> transform(nb::handle self, nb::handle query, nb::handle return_str) {
    // The inherited entry checks the query, generates and applies the failure strategy; the record says which
    // input each statement came from, as long as the step or the fallback that noted it is what answered.
    qt::OriginRecord record;
    nb::object generation;
    {  // the super object is let go of before the step is awaited
        // The record is already open, so the origins noted while the step is created go into it.
        nb::object base = vr::super_of(TextToSQLQueryTransformer.get(), self);
        generation = vr::MethodCall(base, "transform"_name).arg(query)();
    }
    // Stays empty when the record does not cover what answered; statements then pair by their own
    // position.
    std::optional<std::vector<Py_ssize_t>> inputs;
    vr::Held<nb::list> statements;  // kept across each statement's validation
    {
        // The record is read and closed only after the step has answered, so origins noted by a
        // fallback inside it are included.
        nb::object answered = co_await std::move(generation);
        inputs = record.positions(query, answered);
        record.close();
        statements = nb::list(answered);
    }
    vr::Held<nb::list> validated;
    // The count is taken once; validation never changes the list.
    Py_ssize_t count = nb::len(statements);
    // Each validation is awaited before the next starts, so repairs for different statements never
    // run at once.
    for (Py_ssize_t position = 0; position < count; ++position) {
        nb::object validation;
        {  // only the validation is kept while it runs
            // Without a record (a replaced step or fallback) a statement pairs with the input at its own position.
            Py_ssize_t input = inputs ? (*inputs)[position] : position;
            // Only a list query is indexed. A string or a mapping is one input, paired whole with
            // every statement; with keep_fallback inputs [1] the only statement pairs with
            // query[1].
            nb::object paired = PyList_Check(query.ptr()) ? nb::object(query[nb::int_(input)]) : nb::borrow(query);
            // Called through the instance, so a subclass's _validate_with_retry applies to each
            // statement.
            validation = vr::MethodCall(self, "_validate_with_retry"_name).arg(statements[position]).arg(paired)();
        }
        nb::object statement = co_await std::move(validation);
        validated.append(statement);
    }
    // With `return_str`, an empty result gives None rather than an error.
    co_return vr::truthy(return_str) ? qt::first_or_none(validated) : nb::object(validated);
}

// Raises unless `statement` parses in `dialect` (validate_query's own error) and is exactly one read-only query that
// each common engine reads safely on its own; the error says what to change.
void validate(nb::handle statement, nb::handle dialect) {
    // A statement that fails to parse raises validate_query's own error here, before the statement
    // check runs.
    vr::Call(imports.validate_query.get()).arg(statement).arg(dialect)();
    rt::StatementCheck check =
        rt::check_statement(imports.sqlglot.get(), imports.pglast.get(), statement, dialect, false);
    // Only the read_only kind passes; every other kind ends in RetrievalValueError.
    if (check.kind == rt::StatementKind::read_only) return;
    nb::object message;
    // A reason picks its remedy by kind; without one, the message describes the kind instead.
    if (check.reason) {
        const char *remedy = check.kind == rt::StatementKind::ambiguous ? read_otherwise_remedy
                             : check.kind == rt::StatementKind::other   ? refused_form_remedy
                                                                        : not_one_statement_remedy;
        message = nb::str(not_accepted_message).format(check.reason, remedy, vr::format(statement, ""));
    } else {
        message = nb::str(not_read_only_message).format(nb::str(rt::describe(check.kind)), vr::format(statement, ""));
    }
    nb::object error = imports.RetrievalValueError.get()(message);
    // A parse error the check met becomes the cause of the raised error, so it is not lost.
    if (check.parse_error) vr::raise_from(error, check.parse_error);
    vr::raise(error);
}

// The repair model's variables: the failed statement and the error, then the input's entries named in
// `retry_params` (a string input stands for {"query": input}), which win over the two.
nb::dict repair_variables(nb::handle self, nb::handle formatted, nb::handle error, nb::handle query) {
    // failed_query and error_message go in first, so an input entry of the same name listed in
    // `retry_params` overwrites them.
    nb::dict variables;
    variables["failed_query"_name] = formatted;
    variables["error_message"_name] = nb::str(error);
    nb::object context = nb::borrow(query);
    // A string input counts as {"query": input}, so retry_params ["query"] forwards it; any other
    // input must provide items().
    if (PyUnicode_Check(query.ptr())) {
        nb::dict one;
        one["query"_name] = query;
        context = one;
    }
    nb::object forwarded = self.attr("retry_params"_name);
    // Each key is tested with `in` against retry_params. For example, retry_params ["schema"] with
    // input {"query": "q", "schema": "s"} adds only schema.
    for (nb::handle item : context.attr("items"_name)()) {
        std::vector<nb::object> entry = vr::unpack(item, 2);
        if (vr::check(PySequence_Contains(forwarded.ptr(), entry[0].ptr()))) variables[entry[0]] = entry[1];
    }
    return variables;
}

constexpr const char *validate_with_retry_signature = "(self, sql_query, query)";
// A loop of validate, log, repair and re-extract; it returns the first formatted statement that
// passes.
vr::Task<nb::object> validate_with_retry(nb::handle self, nb::handle sql_query, nb::handle query) {
    // What the attempts keep across each repair is held where the collector sees it.
    vr::Held<nb::object> current = nb::borrow(sql_query);
    vr::Held<nb::object> last_error;
    Py_ssize_t attempts;
    {
        // Attempts are max_retries + 1 through __index__: 2 gives 3 attempts, a non-integer raises
        // TypeError, a huge value OverflowError. At -1 or below no attempt runs and the final
        // error has no cause.
        nb::object stop = self.attr("max_retries"_name) + nb::int_(1);
        attempts = PyNumber_AsSsize_t(vr::checked(PyNumber_Index(stop.ptr())).ptr(), PyExc_OverflowError);
        if (attempts == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    for (Py_ssize_t attempt = 0; attempt < attempts; ++attempt) {
        nb::object repair;
        {  // only the repair call is kept while it runs
            // The formatted text, not the raw output, is both what is returned and what the repair
            // model sees as failed_query.
            nb::object formatted = imports.format_sql_query.get()(current);
            std::exception_ptr failure;
            // Any failure of validate, validate_query's own error included, counts as a failed
            // attempt and is kept as last_error.
            try {
                validate(formatted, self.attr("dialect"_name));
                co_return formatted;
            } catch (...) {
                vr::pass_forced_unwind();
                failure = std::current_exception();
            }
            last_error = vr::absorb(failure);
            vr::MethodCall(self.attr("_logger"_name), "debug"_name)
                .arg(nb::str(validation_failed_log).format(attempt + 1, last_error))();
            // With max_retries 2, attempts 0 and 1 are followed by a repair and attempt 2 breaks;
            // the comparison is Python equality with the stored value.
            if (nb::int_(attempt).equal(self.attr("max_retries"_name))) break;  // no repair after the last attempt

            nb::dict variables = repair_variables(self, formatted, last_error, query);
            // The repair variables go as keywords next to slot="retry", which selects the repair
            // model and its template.
            repair = vr::MethodCall(self, "_invoke_lm"_name).kwargs(variables).kw("slot"_name, nb::str("retry"))();
        }
        nb::object output = co_await std::move(repair);
        // The instance's normaliser and repair extractor are used, so overrides on a subclass or
        // instance apply.
        nb::object normalized = vr::MethodCall(self, "_normalize_lm_output"_name).arg(output)();
        nb::object extracted = vr::MethodCall(self, "retry_extract_func"_name).arg(normalized)();
        // A non-string extraction ends the repairs at once, with the last validation error as
        // cause, without using the remaining attempts.
        if (!PyUnicode_Check(extracted.ptr()))
            vr::raise_from(imports.RetrievalValueError.get()(nb::str(not_a_string_message).format(extracted)),
                           last_error);
        // The repaired text is formatted and validated again on the next pass.
        current = extracted;
    }
    nb::object error =
        imports.RetrievalValueError.get()(nb::str(no_valid_query_message).format(self.attr("max_retries"_name)));
    if (last_error) vr::raise_from(error, last_error);
    vr::raise(error);
}

// Under "keep" a failed generation gives each input's question, never its other entries (the schema above
// all), which are no SQL to hand on: a string itself, a mapping's "query" text; an input without one gives
// nothing. Each question is noted with its input, so that it is repaired with that input's variables.
constexpr const char *keep_fallback_signature = "(self, query)";
// The input counter advances for every item, skipped ones included, so the noted positions index
// the original list: ["a", {"schema": s}, {"query": "c"}] gives ["a", "c"] with inputs [0, 2].
nb::object keep_fallback(nb::handle, nb::handle query) {
    nb::list questions;
    std::vector<Py_ssize_t> inputs;
    Py_ssize_t input = -1;
    for (nb::handle item : qt::work_list(query, imports.Mapping)) {
        ++input;
        nb::object question = nb::borrow(item);
        if (qt::is_mapping(item, imports.Mapping)) {
            if (!vr::check(PySequence_Contains(item.ptr(), "query"_name.ptr()))) continue;
            question = item["query"_name];
        }
        if (!PyUnicode_Check(question.ptr())) continue;
        questions.append(question);
        inputs.push_back(input);
    }
    // These positions are what transform's record reads back to pair each question with its input
    // for repair.
    qt::note_origins(query, questions, inputs);
    return questions;
}

}  // namespace

// Binds the import and global records first, then exposes the prompts and builds the class.
VORN_MODULE("vorn_retrieval.query_transformer.text_to_sql_query_transformer") {
    vr::set_doc(m, "A query transformer that turns natural-language questions into validated SQL queries, repairing "
                   "invalid ones with a language model.");
    imports.bind(m);
    globals.bind(m);

    // The C strings become module attributes here; instances read them through the global records
    // when they are constructed.
    m.attr("DEFAULT_SYSTEM_PROMPT") = nb::str(default_system_prompt);
    m.attr("DEFAULT_RETRY_SYSTEM_PROMPT") = nb::str(default_retry_system_prompt);

    // The on_error default object is taken once, here, from ErrorHandling; the built class is
    // stored for transform's super call.
    TextToSQLQueryTransformer.set(
        vr::ClassBuilder(m, "TextToSQLQueryTransformer")
            .base(imports.OneToOneQueryTransformer.get())
            .doc("Turns questions into SQL queries: one statement per question from the generation model, each "
                 "cleaned and accepted only as one read-only query that parses in `dialect` and that PostgreSQL, "
                 "MySQL, MariaDB and SQLite each read safely on their own (`dialect`'s engine leaving no literal, "
                 "name or comment open; docs/sql-check.md in the source tree has the rule and its cases); what "
                 "fails goes to the repair model with the error, which says what to change, at most `max_retries` "
                 "times per statement.\n\n"
                 "An unknown `dialect` is accepted here, but then no statement parses: every question uses up its "
                 "repairs and ends in RetrievalValueError (\"... Check the language model and the schema, then "
                 "retry.\"). Check the dialect's name first, with validate_query(\"SELECT 1\", dialect).\n\n"
                 "Pass a mapping with \"query\" and \"schema\" to give the models the schema.")
            .method("__init__", init_signature, init, nullptr,
                    {vr::Default{"ErrorHandling.RAISE", imports.ErrorHandling.get().attr("RAISE")}})
            .method("transform", transform_signature, transform,
                    "The validated SQL query of each question, in input order; with `return_str`, the first or None. "
                    "The failure strategy covers only the generation.")
            .decorate({imports.main.get()})
            .method("_validate_with_retry", validate_with_retry_signature, validate_with_retry,
                    "The cleaned statement once it is one read-only query that parses, repaired in between; raises "
                    "after the last failed attempt.")
            .method("_keep_fallback", keep_fallback_signature, keep_fallback,
                    "The question of each input that has one, for the \"keep\" strategy: a string itself, a "
                    "mapping's \"query\" text.")
            .build());
    // Exported only after the class is stored, so transform never runs before the stored class is
    // set.
    m.attr("TextToSQLQueryTransformer") = TextToSQLQueryTransformer.get();
}
