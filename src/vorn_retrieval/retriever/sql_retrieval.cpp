// The SQL retrievers' shared plumbing (see sql_retrieval.hpp).
#include "vorn_retrieval/retriever/sql_retrieval.hpp"

#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/module.hpp"

namespace vr = vorn::host;

namespace vorn::retrieval::sql_retrieval {
namespace {

// Raised by default_extract for any model result that is not a Python str.
constexpr const char *unsupported_output_message =
    "The language model returned an unsupported output. Use a language model that returns text or structured "
    "output and retry.";
// refuse_repair fills the first {} with the repair's own kind and the second with the kind that
// was required, both through describe().
constexpr const char *refused_repair_message =
    "The repaired SQL query was not run: it is {}, and only {} may run in place of the original query. Return "
    "one such statement and retry.";

// The class is looked up by module and name through vr::import_from each time an error is built.
nb::object value_error_type() { return vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"); }

}  // namespace

nb::object default_extract(nb::handle result) {
    // PyUnicode_Check accepts str and its subclasses. Anything else, None included, raises, so a
    // non-text model answer never reaches the data store.
    if (!PyUnicode_Check(result.ptr())) vr::raise(value_error_type(), unsupported_output_message);
    // Returns a new reference to the same object rather than building a new string.
    return nb::borrow(result);
}

nb::object unchanged(nb::handle query) { return nb::borrow(query); }

StatementKind repair_kind(nb::handle statement, nb::handle dialect) {
    // Example: a caller's UPDATE checks as data_modifying, so a repair must be data_modifying too.
    // A caller's text that fails to parse checks as invalid and falls through to read_only.
    StatementKind kind = check_statement(statement, dialect).kind;
    switch (kind) {
    case StatementKind::read_only:
    case StatementKind::data_modifying:
    case StatementKind::schema_changing: return kind;
    case StatementKind::invalid:
    case StatementKind::other: break;
    }
    return StatementKind::read_only;
}

nb::object refuse_repair(nb::handle repaired, StatementKind required, nb::handle dialect) {
    StatementCheck check = check_statement(repaired, dialect);
    // An empty nb::object means the repair is accepted. Callers test the result for null before
    // running anything.
    if (check.kind == required) return nb::object();
    nb::object message = nb::str(refused_repair_message).format(describe(check.kind), describe(required));
    nb::object refusal = value_error_type()(message);
    // PyException_SetCause steals a reference, hence inc_ref, so check.parse_error keeps its own.
    if (check.parse_error) PyException_SetCause(refusal.ptr(), check.parse_error.inc_ref().ptr());
    return refusal;
}

void add_context(nb::handle error, nb::handle context) {
    // Walks the chain as Python leaves it (without cycles); a chain that already holds `context` stays.
    std::vector<PyObject *> seen;
    PyObject *last = error.ptr();
    while (true) {
        // If `context` already sits anywhere in the chain, nothing is added, which avoids a loop
        // or a repeated link.
        if (last == context.ptr()) return;
        // A linear scan of the links already visited stops a chain that loops back on itself. Long
        // chains cost quadratic time.
        for (PyObject *earlier : seen)
            if (earlier == last) return;
        seen.push_back(last);
        // PyException_GetContext returns a new reference, which steal takes over. Null marks the
        // end of the chain.
        nb::object next = nb::steal(PyException_GetContext(last));
        if (!next) break;
        last = next.ptr();  // kept alive by the exception that holds it
    }
    // PyException_SetContext steals a reference, hence inc_ref, so the caller's `context` handle
    // stays valid.
    PyException_SetContext(last, context.inc_ref().ptr());
}

}  // namespace vorn::retrieval::sql_retrieval
