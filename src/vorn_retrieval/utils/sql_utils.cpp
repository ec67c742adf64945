// vorn_retrieval.utils.sql_utils: cleaning and validating SQL that a language model wrote.
#include <cstring>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/method.hpp"
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

constexpr const char *module_name = "vorn_retrieval.utils.sql_utils";
constexpr const char *fence_opener = "```sql";  // lower case only: other openers are left to the caller
constexpr const char *fence_closer = "```";
constexpr const char *invalid_query_message = "Invalid SQL query generated: {}. Fix the SQL syntax and retry.";

vr::Leaked value_error;
vr::Leaked parse_one;
vr::Leaked parse_error;

// `text[start:]` and `text[:stop]`, as slices that Python would build.
nb::object slice(nb::handle start, nb::handle stop) {
    PyObject *made = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

// The text's own methods do the work, so a value that is not text fails as `query.strip()` would.
nb::object format_sql_query(vr::Args &a) {
    static const long opener_length = static_cast<long>(std::strlen(fence_opener));
    static const long closer_length = static_cast<long>(std::strlen(fence_closer));
    nb::object query = a[0].attr("strip")();
    if (vr::truthy(query.attr("startswith")(fence_opener))) query = query[slice(nb::int_(opener_length), nb::none())];
    if (vr::truthy(query.attr("endswith")(fence_closer))) query = query[slice(nb::none(), nb::int_(-closer_length))];
    return query.attr("strip")();
}

nb::object validate_query(vr::Args &a) {
    nb::object query = a[0];
    nb::object cause;
    try {
        vr::Call(parse_one.get()).arg(query).kw("dialect", a[1])();
    } catch (nb::python_error &error) {
        if (!error.matches(parse_error.get())) throw;
        cause = nb::borrow(error.value());
    }
    if (cause) {
        nb::object exception = value_error.get()(nb::str(invalid_query_message).format(vr::format(query, "")));
        vr::raise_from(exception, cause);
    }
    return nb::none();
}

}  // namespace

VORN_MODULE("vorn_retrieval.utils.sql_utils") {
    vr::set_doc(m, "Cleaning and validation of generated SQL queries.");
    parse_one.set(vr::import_from("sqlglot", "parse_one"));
    parse_error.set(vr::import_from("sqlglot.errors", "ParseError"));
    value_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));

    m.attr("format_sql_query") = vr::make_function(
        "format_sql_query", "format_sql_query", module_name, "(query)", format_sql_query,
        "Trim the query, drop a leading \"```sql\" and a trailing \"```\", and trim again.");
    m.attr("validate_query") = vr::make_function(
        "validate_query", "validate_query", module_name, "(query, dialect='postgres')", validate_query,
        "Raise RetrievalValueError, caused by the parser's error, when `query` does not parse in `dialect`.");
}
