// Classifying one SQL statement with sqlglot (see sql_statement.hpp).
#include "shared/sql/sql_statement.hpp"

#include <cstddef>

#include "host/call.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace vorn::retrieval {
namespace {

// sqlglot expression classes, by name in sqlglot.expressions.
const char *const query_roots[] = {"Select", "SetOperation", "Subquery"};
const char *const data_modifying_nodes[] = {"Insert", "Update", "Delete", "Merge"};
const char *const schema_changing_roots[] = {"Create", "Drop", "Alter", "TruncateTable", "Comment", "Undrop"};
// Inside a query, INTO makes SELECT ... INTO, which creates a table.
const char *const schema_changing_in_query[] = {"Create",  "Drop",   "Alter", "TruncateTable",
                                                "Comment", "Undrop", "Into"};
// Everything that writes, wherever it stands in a statement.
const char *const writing_nodes[] = {"Insert", "Update",        "Delete",  "Merge",  "Create", "Drop",
                                     "Alter",  "TruncateTable", "Comment", "Undrop", "Into"};
// A row lock writes in all but name; a command is text sqlglot could not read, so nothing is known of it.
const char *const other_in_query[] = {"Lock", "Command"};
// T-SQL's table hints that lock for writing, or hold shared locks to the end of the transaction: its FOR UPDATE.
const char *const locking_table_hints[] = {"UPDLOCK",  "XLOCK",        "HOLDLOCK",
                                           "TABLOCKX", "SERIALIZABLE", "REPEATABLEREAD"};

// Reserved words of SQL Server that begin a statement: never a bare name there.
const char *const transact_sql_statement_words[] = {
    "ALTER",    "BACKUP",  "BEGIN",      "BREAK",      "BULK",     "CHECKPOINT",  "CLOSE",     "COMMIT",
    "CONTINUE", "CREATE",  "DBCC",       "DEALLOCATE", "DECLARE",  "DELETE",      "DENY",      "DROP",
    "EXEC",     "EXECUTE", "FETCH",      "GOTO",       "GRANT",    "IF",          "INSERT",    "KILL",
    "MERGE",    "OPEN",    "PRINT",      "RAISERROR",  "READTEXT", "RECONFIGURE", "RESTORE",   "RETURN",
    "REVERT",   "REVOKE",  "ROLLBACK",   "SAVE",       "SELECT",   "SET",         "SETUSER",   "SHUTDOWN",
    "TRUNCATE", "UPDATE",  "UPDATETEXT", "USE",        "WAITFOR",  "WHILE",       "WRITETEXT",
};

template <size_t N> nb::tuple classes(nb::handle expressions, const char *const (&names)[N]) {
    nb::list found;
    for (const char *name : names) found.append(expressions.attr(name));
    return nb::tuple(found);
}

// `node.find(*kinds)` is a breadth-first walk that includes the node itself.
template <size_t N> bool holds(nb::handle node, nb::handle expressions, const char *const (&names)[N]) {
    nb::tuple kinds = classes(expressions, names);
    return !node.attr("find"_name)(*kinds).is_none();
}

bool holds_locking_hint(nb::handle node, nb::handle expressions) {
    nb::object variable = expressions.attr("Var"_name);
    for (nb::handle hint : node.attr("find_all"_name)(expressions.attr("WithTableHint"_name)))
        for (nb::handle item : hint.attr("expressions"_name)) {
            if (!vr::isinstance(item, variable)) continue;  // INDEX(...) and other hints with arguments
            nb::object name = item.attr("name"_name).attr("upper"_name)();
            for (const char *locking : locking_table_hints)
                if (name.equal(nb::str(locking))) return true;
        }
    return false;
}

// MySQL runs the text of /*! ... */ (MariaDB also of /*M! ... */) as part of the statement; sqlglot keeps it as a
// comment, so what it holds would run unread. sqlglot keeps a comment's text from just after its opener.
bool holds_executable_comment(nb::handle tokens) {
    nb::tuple openers = nb::make_tuple("!", "M!");
    for (nb::handle token : tokens)
        for (nb::handle comment : token.attr("comments"_name))
            if (vr::truthy(comment.attr("startswith"_name)(openers))) return true;
    return false;
}

// T-SQL runs statements one after another with no separator, and sqlglot reads some reserved words as names
// (`SELECT 1 DELETE FROM t` as a column called DELETE): where it holds one bare, SQL Server sees two statements.
bool holds_bare_statement_word(nb::handle statement, nb::handle expressions) {
    nb::object identifier = expressions.attr("Identifier"_name);
    for (nb::handle name : statement.attr("find_all"_name)(identifier)) {
        if (vr::truthy(name.attr("quoted"_name))) continue;
        nb::object word = name.attr("name"_name).attr("upper"_name)();
        for (const char *reserved : transact_sql_statement_words)
            if (word.equal(nb::str(reserved))) return true;
    }
    return false;
}

StatementKind classify(nb::handle statement, nb::handle expressions) {
    if (vr::isinstance(statement, classes(expressions, query_roots))) {
        // The order decides what a query holding several writes is called; any of them makes it no read.
        if (holds(statement, expressions, data_modifying_nodes)) return StatementKind::data_modifying;
        if (holds(statement, expressions, schema_changing_in_query)) return StatementKind::schema_changing;
        if (holds(statement, expressions, other_in_query)) return StatementKind::other;
        if (holds_locking_hint(statement, expressions)) return StatementKind::other;
        return StatementKind::read_only;
    }
    if (vr::isinstance(statement, classes(expressions, data_modifying_nodes))) return StatementKind::data_modifying;
    if (vr::isinstance(statement, classes(expressions, schema_changing_roots))) return StatementKind::schema_changing;
    return StatementKind::other;
}

bool is_a(nb::handle node, nb::handle expressions, const char *name) {
    return vr::isinstance(node, expressions.attr(name));
}

bool is_replace(nb::handle alternative) {
    return vr::truthy(alternative) && nb::str(alternative).attr("upper"_name)().equal(nb::str("REPLACE"));
}

// A write as SQL names it, with the options that let it replace or change what is already stored: an INSERT that
// overwrites the table, replaces rows or updates them on a conflict is not a plain INSERT. Options that only
// write less (OR IGNORE, DO NOTHING) leave the name as it is.
nb::str write_name(nb::handle node, nb::handle expressions) {
    nb::object args = node.attr("args"_name);
    auto option = [&](const char *name) { return args.attr("get"_name)(name); };
    nb::list words;
    auto add_kind = [&] {
        nb::object kind = option("kind");
        if (vr::truthy(kind)) words.append(nb::str(kind).attr("upper"_name)());
    };
    if (is_a(node, expressions, "Insert")) {
        words.append("INSERT");
        if (vr::truthy(option("overwrite"))) words.append("OVERWRITE");
        if (is_replace(option("alternative"))) words.append("OR REPLACE");
        nb::object conflict = option("conflict");
        if (!conflict.is_none() && vr::truthy(conflict.attr("args"_name).attr("get"_name)("expressions")))
            words.append("ON CONFLICT DO UPDATE");
    } else if (is_a(node, expressions, "Update")) {
        words.append("UPDATE");
        if (is_replace(option("alternative"))) words.append("OR REPLACE");
    } else if (is_a(node, expressions, "Delete")) {
        words.append("DELETE");
    } else if (is_a(node, expressions, "Merge")) {
        words.append("MERGE");
    } else if (is_a(node, expressions, "Create")) {
        words.append("CREATE");
        if (vr::truthy(option("replace"))) words.append("OR REPLACE");
        add_kind();
    } else if (is_a(node, expressions, "Drop")) {
        words.append("DROP");
        add_kind();
        if (vr::truthy(option("cascade"))) words.append("CASCADE");
    } else if (is_a(node, expressions, "Alter")) {
        words.append("ALTER");
        add_kind();
    } else if (is_a(node, expressions, "TruncateTable")) {
        words.append("TRUNCATE");
    } else if (is_a(node, expressions, "Comment")) {
        words.append("COMMENT ON");
        add_kind();
    } else if (is_a(node, expressions, "Undrop")) {
        words.append("UNDROP");
        add_kind();
    } else if (is_a(node, expressions, "Into")) {
        words.append("INTO");
    } else {
        words.append(node.type().attr("__name__"_name).attr("upper"_name)());  // a kind sqlglot added later
    }
    return nb::str(nb::str(" ").attr("join"_name)(words));
}

// The statement type of a data or schema change (see StatementCheck::type). What it holds besides its own
// clauses counts too: a MERGE that deletes is not one that updates, nor an ALTER TABLE that drops a column one that
// adds it.
nb::str statement_type(nb::handle statement, nb::handle expressions) {
    nb::str type = vr::isinstance(statement, classes(expressions, query_roots))
                       ? nb::str("query")
                       : nb::str("{} statement").format(write_name(statement, expressions));
    nb::tuple writes = classes(expressions, writing_nodes);
    nb::list held;
    for (nb::handle node : statement.attr("find_all"_name)(*writes))
        if (!node.is(statement)) held.append(write_name(node, expressions));
    if (nb::len(held) == 0) return type;
    nb::object names = nb::handle(reinterpret_cast<PyObject *>(&PySet_Type))(held);
    nb::object sorted = vr::import_from("builtins", "sorted")(names);
    return nb::str("{} with {}").format(type, nb::str(", ").attr("join"_name)(sorted));
}

}  // namespace

StatementCheck check_statement(nb::handle sqlglot, nb::handle sql, nb::handle dialect) {
    if (!PyUnicode_Check(sql.ptr())) return {StatementKind::invalid, nb::object(), nb::object()};
    // What sqlglot.parse(sql, read=dialect) does, keeping the tokens to read their comments.
    nb::object reader = sqlglot.attr("Dialect"_name).attr("get_or_raise"_name)(dialect);
    nb::object tokens, parsed;
    try {
        tokens = reader.attr("tokenize"_name)(sql);
        parsed = reader.attr("parser"_name)().attr("parse"_name)(tokens, sql);
    } catch (nb::python_error &error) {
        if (!error.matches(sqlglot.attr("errors"_name).attr("SqlglotError"_name))) throw;
        return {StatementKind::invalid, nb::borrow(error.value()), nb::object()};
    }
    // Empty statements (a lone or doubled semicolon) come back as None, and sqlglot keeps comments after the last
    // semicolon as a statement of their own: neither counts, as models often end a statement with a comment.
    nb::object expressions = sqlglot.attr("expressions"_name);
    nb::object empty = expressions.attr("Semicolon"_name);
    nb::object statement;
    size_t count = 0;
    for (nb::handle tree : parsed) {
        if (tree.is_none() || vr::isinstance(tree, empty)) continue;
        if (++count > 1) return {StatementKind::invalid, nb::object(), nb::object()};
        statement = nb::borrow(tree);
    }
    if (count == 0) return {StatementKind::invalid, nb::object(), nb::object()};
    nb::object transact_sql = sqlglot.attr("dialects"_name).attr("TSQL"_name);
    if (vr::isinstance(reader, transact_sql) && holds_bare_statement_word(statement, expressions))
        return {StatementKind::invalid, nb::object(), nb::object()};
    // Whichever dialect the text is read in: a MySQL server would still run the comment.
    if (holds_executable_comment(tokens)) return {StatementKind::other, nb::object(), nb::object()};
    StatementKind kind = classify(statement, expressions);
    if (kind == StatementKind::data_modifying || kind == StatementKind::schema_changing)
        return {kind, nb::object(), statement_type(statement, expressions)};
    return {kind, nb::object(), nb::object()};
}

const char *describe(StatementKind kind) {
    switch (kind) {
        case StatementKind::invalid: return "not exactly one statement that parses";
        case StatementKind::read_only: return "a read-only query";
        case StatementKind::data_modifying: return "a data-modifying statement";
        case StatementKind::schema_changing: return "a schema-changing statement";
        // Also a query that locks rows, or text sqlglot kept only as a command.
        case StatementKind::other: return "another kind of statement (not a plain query, data change or schema change)";
    }
    return "";
}

nb::str describe(const StatementCheck &check) {
    if (!check.type) return nb::str(describe(check.kind));
    // Every type starts with an SQL word in capitals, or with "query".
    nb::str first = nb::str(check.type.attr("__getitem__"_name)(0));
    bool vowel = vr::contains(nb::str("AEIOU"), first);
    return nb::str(vowel ? "an {}" : "a {}").format(check.type);
}

bool same_type(const StatementCheck &check, const StatementCheck &required) {
    if (check.kind != required.kind) return false;
    if (!check.type || !required.type) return !check.type && !required.type;
    return check.type.equal(required.type);
}

}  // namespace vorn::retrieval
