// vorn_retrieval_testing.sql_statement: the library's SQL statement check, reachable from the tests.
#include "host/module.hpp"
#include "shared/sql/sql_statement.hpp"

namespace vr = vorn::host;
namespace retrieval = vorn::retrieval;

namespace {

const char *kind_name(retrieval::StatementKind kind) {
    switch (kind) {
        case retrieval::StatementKind::invalid: return "invalid";
        case retrieval::StatementKind::read_only: return "read_only";
        case retrieval::StatementKind::data_modifying: return "data_modifying";
        case retrieval::StatementKind::schema_changing: return "schema_changing";
        case retrieval::StatementKind::other: return "other";
        case retrieval::StatementKind::ambiguous: return "ambiguous";
    }
    return "";
}

// (kind name, sqlglot's parse error or None, the statement type or None, the phrase for messages)
nb::object check_statement(nb::handle sql, nb::handle dialect) {
    retrieval::StatementCheck check = retrieval::check_statement(vr::import("sqlglot"), sql, dialect);
    nb::object error = check.parse_error ? check.parse_error : nb::none();
    nb::object type = check.type ? check.type : nb::none();
    return nb::make_tuple(kind_name(check.kind), error, type, retrieval::describe(check));
}

}  // namespace

VORN_MODULE("vorn_retrieval_testing.sql_statement") {
    vr::set_doc(m, "The SQL statement check, for tests.");
    m.def("check_statement", &check_statement, nb::arg("sql").none(), nb::arg("dialect").none());
}
