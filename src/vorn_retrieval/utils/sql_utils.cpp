// vorn_retrieval.utils.sql_utils: cleaning and validating SQL that a language model wrote.
#include <string>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/method.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

// Python objects the functions below reach through get(); the module body calls bind(m) on this
// record before defining those functions.
struct Imports : vr::ImportRecord {
    VORN_FROM("sqlglot", parse_one);
    VORN_FROM("sqlglot.errors", ParseError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
} imports;

constexpr const char *fence_opener = "```sql";  // lower case only: other openers are left to the caller
constexpr const char *fence_closer = "```";
constexpr const char *invalid_query_message = "Invalid SQL query generated: {}. Fix the SQL syntax and retry.";

// The length as a Python int so it can serve as a slice bound: 6 for "```sql" and 3 for "```",
// negated for the closing slice.
nb::int_ length_of(const char *fence) { return nb::int_(static_cast<long>(std::char_traits<char>::length(fence))); }

// The text's own methods do the work, so a value that is not text fails as `query.strip()` would.
constexpr const char *format_sql_query_signature = "(query)";
// For "  ```sql\nSELECT 1\n```  ": the first strip leaves "```sql\nSELECT 1\n```", [6:] drops the
// opener, [:-3] drops the closer, and the last strip gives "SELECT 1". Each fence is cut at most
// once.
nb::object format_sql_query(nb::handle query) {
    nb::object text = query.attr("strip"_name)();
    if (vr::truthy(text.attr("startswith"_name)(fence_opener)))
        text = text[nb::slice(length_of(fence_opener), nb::none(), nb::none())];
    // The first strip removed trailing whitespace, so a closer followed by spaces or a newline is
    // still found.
    if (vr::truthy(text.attr("endswith"_name)(fence_closer)))
        text = text[nb::slice(nb::none(), -length_of(fence_closer), nb::none())];
    return text.attr("strip"_name)();
}

constexpr const char *validate_query_signature = "(query, dialect='postgres')";
void validate_query(nb::handle query, nb::handle dialect) {
    nb::object cause;
    // The parse result is discarded: only failure matters. Errors other than ParseError propagate
    // unchanged.
    try {
        vr::Call(imports.parse_one.get()).arg(query).kw("dialect"_name, dialect)();
    } catch (nb::python_error &error) {
        if (!error.matches(imports.ParseError.get())) throw;
        cause = nb::borrow(error.value());
    }
    // The new error is raised after the handler ends, with the kept parser error as its cause.
    if (cause) {
        nb::object message = nb::str(invalid_query_message).format(vr::format(query, ""));
        vr::raise_from(imports.RetrievalValueError.get()(message), cause);
    }
}

}  // namespace

VORN_MODULE("vorn_retrieval.utils.sql_utils") {
    vr::set_doc(m, "Cleaning and validation of generated SQL queries.");
    imports.bind(m);

    vr::def_function(m, "format_sql_query", format_sql_query_signature, format_sql_query,
                     "Trim the query, drop a leading \"```sql\" and a trailing \"```\", and trim again.");
    vr::def_function(m, "validate_query", validate_query_signature, validate_query,
                     "Raise RetrievalValueError, caused by the parser's error, when `query` does not parse in "
                     "`dialect`.");
}
