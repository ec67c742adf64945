// The SQL retrievers' shared plumbing (see sql_retrieval.hpp).
#include "shared/sql/sql_retrieval.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/method.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "shared/sql/engine_readings.hpp"
#include "shared/sql/statement_check.hpp"
#include "shared/sql/statement_forms.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace vorn::retrieval::sql_retrieval {
namespace {

constexpr const char *unsupported_output_message =
    "The language model returned an unsupported output. Use a language model that returns text or structured "
    "output and retry.";
constexpr const char *refused_repair_message =
    "The repaired SQL query was not run: it is {}, and only {} may run in place of the original query. Return "
    "one such statement and retry.";
// A refusal for a reason of the text's own says what to change, and nothing of the statement type it already has.
constexpr const char *read_otherwise_message =
    "The repaired SQL query was not run: {}. Write that part so that PostgreSQL, MySQL, MariaDB and SQLite all read "
    "it alike, and retry.";
constexpr const char *refused_form_message = "The repaired SQL query was not run: {}. Return {} without it and retry.";
constexpr const char *not_one_statement_message = "The repaired SQL query was not run: {}. Return {} alone and retry.";
// For a caller no reading types, the model is told so, never that the caller was a read-only query.
constexpr const char *unread_caller_message =
    "The repaired SQL query was not run: it is {}, and the original query could not be read as one query, data "
    "change or schema change, so only a read-only query may run in its place. Return one such statement and retry.";
constexpr const char *unread_write_message =
    "The repaired SQL query was not run: the original query could not be read as one statement of a known type, "
    "and to some engine it starts with {}, a change, so nothing may run in its place: a query would drop the change "
    "unseen, and another change could do more than it asks.";
// The same where some engine's reading holds a change where a statement starts (at the head, or heading a CTE body),
// or does as its writer meant a word there: misspelt, or in full-width letters.
constexpr const char *unread_meant_message =
    "The repaired SQL query was not run: the original query could not be read as one statement of a known type, "
    "and to some engine it holds {}, a change, so nothing may run in its place: a query would drop the change "
    "unseen, and another change could do more than it asks.";
// For a caller read through a misspelt first word, the model is told the word and what it was read as: the type
// it is held to is that word's, not the text's. A word two edits from what its writer meant may be nearer another:
// the model is asked for that statement only where the original asks for it.
constexpr const char *misspelt_caller_message =
    "The repaired SQL query was not run: it is {}, and the original query starts with `{}`, read as {}, so only {} "
    "may run in its place. Return one such statement if the original query asks for one, and retry.";
// `SELETE` is one edit from DELETE and two from SELECT, whose first letter it keeps: its writer may have meant
// either, and holding the repair to a DELETE would ask the model to delete where a read was meant.
constexpr const char *misspelt_either_message =
    "The repaired SQL query was not run: the original query starts with `{}`, nearest to {} but as likely a "
    "misspelt {}, so it may be a change or a query, and nothing may run in its place: a query would drop a change "
    "unseen, and a change could do what the original never asked.";
constexpr const char *misspelt_write_message =
    "The repaired SQL query was not run: the original query could not be read as one statement of a known type, "
    "even with its first word `{}` read as {}, and to some engine it then starts with {}, a change, so nothing may "
    "run in its place: a query would drop the change unseen, and another change could do more than it asks.";
// A repair of a change does nothing its caller does not: each message names what it does beyond, and asks for
// what passes. An ALTER's (or CREATE TABLE's) kind of change the caller does not make, or an option it sets to
// another value:
constexpr const char *kind_message =
    "The repaired SQL query was not run: {} {}: a kind of change the original {} statement does not make ({}). "
    "Return {} statement that makes only its kinds of change and retry.";
constexpr const char *value_message =
    "The repaired SQL query was not run: {} {}; the original {} statement {}. Return {} statement that sets each "
    "option as the original does and retry.";
// An object the original's text does not name, as the engine compares names:
constexpr const char *object_message =
    "The repaired SQL query was not run: it {} {}, which the original query does not name{}. Return {} that writes "
    "only what the original names, or those names spelt right, and retry.";
constexpr const char *unknown_object_message =
    "The repaired SQL query was not run: {}: an object the check cannot read, so what it writes is not known. "
    "Return {} that names each table, view or index it writes plainly, as the original does, and retry.";
// Every row, where the original writes some:
constexpr const char *every_row_message =
    "The repaired SQL query was not run: its {} has no WHERE clause, so it {} every row, and the original {} has "
    "one. Return {} with a WHERE clause and retry.";
// A function that is neither the original's nor one that only computes:
constexpr const char *call_message =
    "The repaired SQL query was not run: {}: the original query does not call `{}`, and it is no built-in {} of {} "
    "that only computes a value. Return {} that calls only what the original calls, or functions that only "
    "compute, and retry.";
constexpr const char *unholdable_message =
    "The repaired SQL query was not run: {}: a Unicode escape that names no character (past U+10FFFF, or a "
    "surrogate), which no engine can hold. Write the character itself or a valid escape, and retry.";
constexpr const char *not_a_string_message =
    "The extracted SQL is not a string: {}. Update the extractor to return a string and retry.";
// A str may hold a lone surrogate (JSON's "\ud800" decodes to one), but UTF-8 has none: a client fails to send
// the text or the value, with an encoding error that says nothing of SQL.
constexpr const char *surrogate_statement_message =
    "The SQL query was not run: it holds a lone surrogate ({}) at index {}{}, which has no UTF-8 form, so no engine "
    "can be sent it. Remove it and retry.";
constexpr const char *surrogate_param_message =
    "The SQL query was not run: params{} holds a lone surrogate ({}) at index {} of its value, which has no UTF-8 "
    "form, so no engine can be sent it. Replace it and retry.";
constexpr const char *dropped_markers_message =
    "The repaired SQL query was not run: it drops {} of the original query, which params gives {} for. Keep {} and "
    "retry.";

using engine_readings::Text;

// Whether each code point is code to every reading: a marker elsewhere (`'10:30'`, a comment) takes no value.
std::vector<bool> code_everywhere(const Text &text) {
    std::vector<bool> code(text.size, true);
    for (const engine_readings::Reading &reading : engine_readings::readings) {
        engine_lexing::Scan scan = engine_readings::scan(reading, text);
        for (size_t i = 0; i < text.size; ++i)
            if (scan.regions[i] != engine_lexing::Region::code) code[i] = false;
    }
    return code;
}

// The markers values bound to `statement` land in; none in what is no text.
bind_markers::Bound bound_markers(nb::handle statement) {
    if (!PyUnicode_Check(statement.ptr())) return {};
    Text text(statement.ptr());
    std::vector<bool> code = code_everywhere(text);
    return bind_markers::bound(text, [&code](bind_markers::Span span) {
        for (size_t i = span.begin; i < span.end; ++i)
            if (!code[i]) return false;
        return true;
    });
}

nb::object text_of(const std::u32string &text) {
    return vr::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), Py_ssize_t(text.size())));
}

// "a", "a and b", "a, b and c"; "a and b, and c" where the last item stands apart from a list before it.
nb::object listed(const std::vector<nb::object> &items, bool apart = false) {
    nb::list pieces;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) pieces.append(nb::str(i + 1 < items.size() ? ", " : apart ? ", and " : " and "));
        pieces.append(items[i]);
    }
    return nb::str("").attr("join"_name)(pieces);
}

// "the bind marker `:id`", "the bind markers `:id`, `?2` and `?`", "the bind marker `:id` and 1 of the 2 bind
// markers `?`": each named or numbered marker, and the plain ones by count where more than one stood there.
nb::object dropped_markers_refusal(const bind_markers::Dropped &lost) {
    std::vector<nb::object> named, counted;
    for (const std::u32string &marker : lost.named) named.push_back(nb::str("`{}`").format(text_of(marker)));
    auto count = [&](size_t dropped, size_t of, const char *marker) {
        if (!dropped) return;
        if (of == 1) named.push_back(nb::str("`{}`").format(marker));
        else if (dropped < of) counted.push_back(nb::str("{} of the {} bind markers `{}`").format(dropped, of, marker));
        else counted.push_back(nb::str("the {} bind markers `{}`").format(of, marker));
    };
    count(lost.question, lost.of_question, "?");
    count(lost.percent_s, lost.of_percent_s, "%s");
    std::vector<nb::object> groups;
    if (!named.empty())
        groups.push_back(
            nb::str(named.size() == 1 ? "the bind marker {}" : "the bind markers {}").format(listed(named)));
    groups.insert(groups.end(), counted.begin(), counted.end());
    bool one = lost.named.size() + lost.question + lost.percent_s == 1;
    return nb::str(dropped_markers_message)
        .format(listed(groups, named.size() > 1), one ? "a value" : "values", one ? "it" : "them");
}

// The index of the first lone surrogate in the str `text`, or -1.
Py_ssize_t first_surrogate(PyObject *text) {
    int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return -1;
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, size = PyUnicode_GET_LENGTH(text); i < size; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c < 0xE000) return i;
    }
    return -1;
}

nb::object code_point_name(PyObject *text, Py_ssize_t at) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", unsigned(PyUnicode_READ_CHAR(text, at)));
    return nb::str(name);
}

// The error for the first lone surrogate in `statement` (a str), or null.
nb::object surrogate_in_statement(nb::handle statement, const vr::Import &RetrievalValueError) {
    PyObject *text = statement.ptr();
    Py_ssize_t at = first_surrogate(text);
    if (at < 0) return nb::object();
    // What stands before it, to find it by.
    Py_ssize_t from = std::max<Py_ssize_t>(0, at - 20);
    std::string before = statement_check::quoted_fragment(retrieval::Text(statement), size_t(from), size_t(at));
    nb::object after = at > 0 ? nb::object(nb::str(" (after {})").format(nb::str(before.data(), before.size())))
                              : nb::object(nb::str(""));
    return RetrievalValueError.get()(
        nb::str(surrogate_statement_message).format(code_point_name(text, at), nb::int_(at), after));
}

// The error for the first lone surrogate in a value of `params` (a mapping's values, a sequence's items, and the
// values of the dicts, lists and tuples nested in them, which drivers send as arrays, IN lists or JSON), naming
// where it stands, or null.
nb::object surrogate_in_params(nb::handle params, const vr::Import &RetrievalValueError) {
    auto container = [](nb::handle value) {
        return PyDict_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
    };
    if (!container(params)) return nb::object();
    // A walk with a stack of its own, each container entered once (one may hold itself). It reads the containers'
    // own slots and runs no Python code, so that nothing changes them while it walks.
    struct Frame {
        PyObject *container;
        Py_ssize_t position = 0;  // PyDict_Next's, or the next item's index
        PyObject *key = nullptr;  // the key of the dict's value being read
    };
    std::vector<Frame> stack;
    std::unordered_set<PyObject *> entered;
    auto enter = [&](PyObject *value) {
        if (entered.insert(value).second) stack.push_back({value});
    };
    enter(params.ptr());
    while (!stack.empty()) {
        Frame &frame = stack.back();
        PyObject *value = nullptr;
        if (PyDict_Check(frame.container)) {
            if (!PyDict_Next(frame.container, &frame.position, &frame.key, &value)) value = nullptr;
        } else if (frame.position < PySequence_Fast_GET_SIZE(frame.container)) {
            value = PySequence_Fast_GET_ITEM(frame.container, frame.position++);
        }
        if (!value) {
            stack.pop_back();
            continue;
        }
        if (container(value)) {
            enter(value);
            continue;
        }
        if (!PyUnicode_Check(value)) continue;
        Py_ssize_t at = first_surrogate(value);
        if (at < 0) continue;
        // Where it stands, as Python indexes it: `['id']`, `[0]`, `['ids'][1]`.
        nb::list path;
        for (const Frame &each : stack) {
            nb::object shown = PyDict_Check(each.container) ? vr::checked(PyObject_ASCII(each.key))
                                                            : nb::object(nb::int_(each.position - 1));
            path.append(nb::str("[{}]").format(shown));
        }
        return RetrievalValueError.get()(
            nb::str(surrogate_param_message)
                .format(nb::str("").attr("join"_name)(path), code_point_name(value, at), nb::int_(at)));
    }
    return nb::object();
}

// A type that lets a repair run in place of a caller: a query, a data change or a schema change.
bool typed(const StatementCheck &check) {
    return check.kind == StatementKind::read_only || check.kind == StatementKind::data_modifying ||
           check.kind == StatementKind::schema_changing;
}

// `type` with a leading INSERT OR REPLACE written as REPLACE, which SQLite reads as its alias; as it is otherwise.
nb::object as_sqlite_writes(const nb::object &type) {
    constexpr std::string_view alias = "INSERT OR REPLACE ";
    if (!type || !PyUnicode_Check(type.ptr())) return type;
    nb::str prefix(alias.data(), alias.size());
    if (!vr::truthy(type.attr("startswith"_name)(prefix))) return type;
    return nb::str("REPLACE {}")
        .format(vr::checked(PyUnicode_Substring(type.ptr(), Py_ssize_t(alias.size()), PY_SSIZE_T_MAX)));
}

// Whether `check` and `required` are one type in the sqlite setting, where REPLACE is INSERT OR REPLACE.
bool same_in_sqlite(const StatementCheck &check, const StatementCheck &required, nb::handle dialect,
                    nb::handle sqlglot) {
    if (check.kind != StatementKind::data_modifying || required.kind != StatementKind::data_modifying) return false;
    nb::object one = as_sqlite_writes(check.type), other = as_sqlite_writes(required.type);
    if (one.is(check.type) && other.is(required.type)) return false;  // neither names the alias
    nb::object reader = sqlglot.attr("Dialect"_name).attr("get_or_raise"_name)(dialect);
    if (!vr::isinstance(reader, sqlglot.attr("dialects"_name).attr("SQLite"_name))) return false;
    return same_statement_type({check.kind, {}, one}, {required.kind, {}, other});
}

// "a CREATE TABLE", "an ALTER TABLE": a statement's name with its article.
nb::object with_article(const std::string &statement) {
    bool vowel = !statement.empty() && std::strchr("AEIOU", statement[0]);
    return nb::str((std::string(vowel ? "an " : "a ") + statement).c_str());
}

// The engines whose lists of what only computes were judged (computing_functions.hpp), as a message names them.
const char *engines_named(unsigned engines) {
    switch (engines) {
        case sql_names::postgres: return "PostgreSQL";
        case sql_names::mysql: return "MySQL or MariaDB";
        case sql_names::sqlite: return "SQLite";
        default: return "PostgreSQL, MySQL, MariaDB or SQLite";
    }
}

// The refusal of a repair that does more than the change it stands in for, `required` the statement the model is
// asked for.
nb::object excess_refusal(const Excess &excess, const StatementCheck &required) {
    auto text = [](const std::string &utf8) { return nb::str(utf8.data(), utf8.size()); };
    nb::str quoted = text(excess.quoted), statement = text(excess.statement);
    // What the model is asked to return: an ALTER by the object it alters, any other change by its type.
    nb::object asked = excess.statement.starts_with("ALTER ")
                           ? nb::object(nb::str("{} statement").format(with_article(excess.statement)))
                           : nb::object(describe(required));
    switch (excess.what) {
        case Excess::What::unholdable: return nb::str(unholdable_message).format(quoted);
        case Excess::What::unknown_object: return nb::str(unknown_object_message).format(quoted, asked);
        case Excess::What::object: {
            std::vector<nb::object> writes;
            for (const std::string &piece : excess.caller_writes) writes.push_back(text(piece));
            nb::object what = writes.empty() ? nb::object(nb::str(""))
                                             : nb::object(nb::str(" (the original {})").format(listed(writes)));
            return nb::str(object_message).format(text(excess.action), quoted, what, asked);
        }
        case Excess::What::every_row: {
            const char *verb = excess.update ? "UPDATE" : "DELETE";
            return nb::str(every_row_message)
                .format(verb, excess.update ? "writes" : "deletes", excess.caller_update ? "UPDATE" : "DELETE", asked);
        }
        case Excess::What::call: {
            bool function = !excess.call.empty() && (std::isalpha(static_cast<unsigned char>(excess.call[0])) ||
                                                     static_cast<unsigned char>(excess.call[0]) >= 0x80 ||
                                                     excess.call[0] == '_' || excess.call[0] == '"');
            bool operator_call = excess.call.starts_with("operator(");
            return nb::str(call_message)
                .format(quoted, text(excess.call), function && !operator_call ? "function" : "operator",
                        engines_named(excess.engines), asked);
        }
        case Excess::What::kind:
        case Excess::What::value: break;
    }
    // The kinds speak of a table; an ALTER VIEW or ALTER INDEX changes a view or an index.
    auto of_object = [&excess](const char *phrase) {
        nb::object said = nb::str(phrase);
        const char *object = excess.statement == "ALTER VIEW"    ? "the view"
                             : excess.statement == "ALTER INDEX" ? "the index"
                                                                 : nullptr;
        if (object) {
            said = said.attr("replace"_name)("the table or an index", object);
            said = said.attr("replace"_name)("the table", object);
        }
        return said;
    };
    const alter_table::KindInfo &kind = alter_table::kinds[size_t(*excess.kind)];
    nb::object asked_alike = nb::object(with_article(excess.statement));
    if (excess.what == Excess::What::value) {
        // "sets the table UNLOGGED"; the caller's values joined by "or".
        nb::list values;
        for (const std::string &value : excess.caller_values)
            if (!value.empty()) values.append(of_object(kind.sets).attr("format"_name)(text(value)));
        nb::object caller_sets = nb::str("does not");
        if (nb::len(values) > 0) caller_sets = nb::str(" or ").attr("join"_name)(values);
        return nb::str(value_message)
            .format(quoted, of_object(kind.sets).attr("format"_name)(text(excess.value)), statement, caller_sets,
                    asked_alike);
    }
    std::vector<nb::object> may;
    for (size_t k = 0; k < alter_table::kind_count; ++k)
        if (excess.caller_kinds & (uint64_t(1) << k)) may.push_back(of_object(alter_table::kinds[k].may));
    nb::object caller_may =
        may.empty() ? nb::object(nb::str("it makes none")) : nb::object(nb::str("it may only {}").format(listed(may)));
    return nb::str(kind_message).format(quoted, of_object(kind.does), statement, caller_may, asked_alike);
}

}  // namespace

nb::object default_extract(nb::handle result, const vr::Import &RetrievalValueError) {
    if (!PyUnicode_Check(result.ptr())) vr::raise(RetrievalValueError.get(), unsupported_output_message);
    return nb::borrow(result);
}

constexpr const char *unchanged_signature = "(query)";
nb::object unchanged(nb::handle query) { return nb::borrow(query); }

nb::object make_unchanged(const char *module) {
    return vr::make_function("<lambda>", "BaseSQLRetriever.__init__.<locals>.<lambda>", module, unchanged_signature,
                             unchanged);
}

bool is_statement(nb::handle query) { return PyUnicode_Check(query.ptr()) && vr::truthy(query.attr("strip"_name)()); }

void keep_repair_steps(nb::handle self, nb::handle lm_request_processor, nb::handle extract_func,
                       nb::handle preprocess_query_func, nb::handle unchanged) {
    self.attr("lm_request_processor"_name) = lm_request_processor;
    self.attr("extract_func"_name) =
        vr::truthy(extract_func) ? nb::borrow(extract_func) : self.attr("_default_extract_func"_name);
    self.attr("preprocess_query_func"_name) =
        vr::truthy(preprocess_query_func) ? nb::borrow(preprocess_query_func) : nb::borrow(unchanged);
}

void keep_max_retries(nb::handle self, nb::handle max_retries, nb::handle lm_request_processor,
                      const vr::Import &RetrievalValueError) {
    self.attr("max_retries"_name) = max_retries;
    if (self.attr("max_retries"_name) > nb::int_(0) && !vr::truthy(lm_request_processor))
        vr::raise(RetrievalValueError.get(), missing_processor_message);
}

void keep_dialect(nb::handle self, nb::handle dialect, const vr::Import &sqlglot) {
    sqlglot.get().attr("Dialect"_name).attr("get_or_raise"_name)(dialect);
    self.attr("dialect"_name) = dialect;
}

nb::object attempt_statement(nb::handle self, nb::handle current, const std::optional<RepairRule> &required,
                             nb::object &ran, nb::handle params, const RepairNames &names) {
    nb::object statement = vr::MethodCall(self, "preprocess_query_func"_name).arg(current)();
    if (required) {
        nb::object refusal = refuse_repair(statement, *required, self.attr("dialect"_name), !params.is_none(), names);
        if (refusal) vr::raise(refusal);
    } else {
        ran = statement;
    }
    // What no client can send fails here, where the store's client would fail with an encoding error: a repair
    // holding one has been refused above already.
    nb::object unsendable =
        PyUnicode_Check(statement.ptr()) ? surrogate_in_statement(statement, names.RetrievalValueError) : nb::object();
    if (!unsendable && !params.is_none()) unsendable = surrogate_in_params(params, names.RetrievalValueError);
    if (unsendable) vr::raise(unsendable);
    return statement;
}

vr::Task<nb::object> ask_for_repair(vr::Held<nb::object> self, nb::dict prompt, vr::Held<nb::object> failure,
                                    const RepairNames &names) {
    nb::object answer;
    {  // only the model's call is kept while it runs
        nb::dict variables = std::move(prompt);
        answer = vr::MethodCall(self.attr("lm_request_processor"_name), "process"_name).kwargs(variables)();
    }
    nb::object output = co_await std::move(answer);
    nb::object extracted = vr::MethodCall(self, "extract_func"_name).arg(output)();
    if (!PyUnicode_Check(extracted.ptr())) {
        nb::object message = nb::str(not_a_string_message).format(extracted);
        vr::raise_from(names.RetrievalValueError.get()(message), failure);
    }
    co_return names.format_sql_query.get()(extracted);
}

RepairRule repair_rule(nb::handle statement, nb::handle dialect, bool values_bound, const RepairNames &names) {
    RepairRule rule;
    if (values_bound) rule.markers = bound_markers(statement);
    if (!PyUnicode_Check(statement.ptr())) {
        // What is no text holds no statement: only a query may stand in for it.
        rule.unread = true;
        rule.type = {StatementKind::read_only, nb::object(), nb::object()};
        return rule;
    }
    // The caller's own text, read once: where it holds a marker that a driver would fill in as no whole value, that
    // is the caller's doing, and says nothing about the type it is.
    StatementReading caller = read_engines(names.pglast.get(), statement, true);
    rule.type = check_statement(names.sqlglot.get(), caller, dialect, false);
    if (typed(rule.type)) return rule;
    EngineHeads engines = read_heads(caller);
    // `DELET FROM t WHERE ...` is a DELETE to whoever wrote it: read as one, it is repaired by a DELETE, and never by
    // a query that would return as if the rows were gone. The text with the word spelt out is read once more.
    Misspelling misspelling = misspelt_head(engines, caller);
    if (misspelling.word) {
        rule.misspelt = misspelling.word;
        rule.read_as = misspelling.read_as;
        if (misspelling.rival) {
            rule.type = {StatementKind::invalid, nb::object(), nb::object()};
            rule.head = misspelling.read_as;
            rule.rival = misspelling.rival;
            return rule;
        }
        caller = read_engines(names.pglast.get(), misspelling.corrected, true);
        rule.type = check_statement(names.sqlglot.get(), caller, dialect, false);
        if (typed(rule.type)) return rule;
        engines = read_heads(caller);
    }
    if (engines.type) {
        rule.type = {engines.kind, nb::object(), engines.type, nb::object(), engines.effects};
        return rule;
    }
    rule.unread = true;
    rule.type = {StatementKind::read_only, nb::object(), nb::object()};
    for (const std::string &head : engines.heads)
        if (statement_forms::change_head(head)) {
            rule.type = {StatementKind::invalid, nb::object(), nb::object()};
            rule.head = nb::str(head.data(), head.size());
            return rule;
        }
    // A change as its writer meant it, where some reading finds the word misspelt or in full-width letters, at the
    // head (`DELET` after a comment that PostgreSQL ends at \r) or heading a CTE body.
    if (!engines.change.empty()) {
        rule.type = {StatementKind::invalid, nb::object(), nb::object()};
        rule.head = nb::str(engines.change.data(), engines.change.size());
        rule.head_written = engines.change_written;
    }
    return rule;
}

nb::object refuse_repair(nb::handle repaired, const RepairRule &required, nb::handle dialect, bool values_bound,
                         const RepairNames &names) {
    if (required.rival)
        return names.RetrievalValueError.get()(
            nb::str(misspelt_either_message).format(required.misspelt, required.read_as, required.rival));
    if (required.head && required.misspelt)
        return names.RetrievalValueError.get()(
            nb::str(misspelt_write_message).format(required.misspelt, required.read_as, required.head));
    if (required.head && required.head_written) {
        nb::object word = required.head.equal(required.head_written)
                              ? nb::object(nb::str("`{}`").format(required.head_written))
                              : nb::object(nb::str("`{}` (read as {})").format(required.head_written, required.head));
        return names.RetrievalValueError.get()(nb::str(unread_meant_message).format(word));
    }
    if (required.head) return names.RetrievalValueError.get()(nb::str(unread_write_message).format(required.head));
    StatementCheck check = check_statement(names.sqlglot.get(), names.pglast.get(), repaired, dialect, values_bound);
    // Of the caller's statement type, it runs when it does nothing the caller does not; a change runs only where
    // what both do is read.
    bool change = check.kind == StatementKind::data_modifying || check.kind == StatementKind::schema_changing;
    bool alike = (same_statement_type(check, required.type) ||
                  same_in_sqlite(check, required.type, dialect, names.sqlglot.get())) &&
                 (!change || (check.effects && required.type.effects));
    std::optional<Excess> beyond = alike ? excess(check, required.type) : std::nullopt;
    if (alike && !beyond) {
        if (!values_bound || required.markers.empty()) return nb::object();
        bind_markers::Dropped lost = bind_markers::dropped(required.markers, bound_markers(repaired));
        if (lost.empty()) return nb::object();
        return names.RetrievalValueError.get()(dropped_markers_refusal(lost));
    }
    nb::object message;
    if (check.reason && check.kind == StatementKind::ambiguous)
        message = nb::str(read_otherwise_message).format(check.reason);
    else if (check.reason && check.kind == StatementKind::other)
        message = nb::str(refused_form_message).format(check.reason, describe(required.type));
    else if (check.reason && check.kind == StatementKind::invalid)
        message = nb::str(not_one_statement_message).format(check.reason, describe(required.type));
    else if (beyond) message = excess_refusal(*beyond, required.type);
    else if (required.unread) message = nb::str(unread_caller_message).format(describe(check));
    else if (required.misspelt)
        message = nb::str(misspelt_caller_message)
                      .format(describe(check), required.misspelt, required.read_as, describe(required.type));
    else message = nb::str(refused_repair_message).format(describe(check), describe(required.type));
    nb::object refusal = names.RetrievalValueError.get()(message);
    // The error class may have been replaced by something that makes no exception; raising it says so.
    if (check.parse_error && PyExceptionInstance_Check(refusal.ptr()))
        PyException_SetCause(refusal.ptr(), check.parse_error.inc_ref().ptr());
    return refusal;
}

void add_context(nb::handle error, nb::handle context) {
    // Walks the chain as Python leaves it (without cycles); a chain that already holds `context` stays.
    std::vector<PyObject *> seen;
    PyObject *last = error.ptr();
    while (true) {
        if (last == context.ptr()) return;
        for (PyObject *earlier : seen)
            if (earlier == last) return;
        seen.push_back(last);
        nb::object next = nb::steal(PyException_GetContext(last));
        if (!next) break;
        last = next.ptr();  // kept alive by the exception that holds it
    }
    PyException_SetContext(last, context.inc_ref().ptr());
}

}  // namespace vorn::retrieval::sql_retrieval
