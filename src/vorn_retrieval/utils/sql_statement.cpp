// Classifying one SQL statement with sqlglot (see sql_statement.hpp).
#include "vorn_retrieval/utils/sql_statement.hpp"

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
const char *const schema_changing_in_query[] = {"Create", "Drop", "Alter", "TruncateTable", "Comment", "Undrop", "Into"};
// A row lock writes in all but name; a command is text sqlglot could not read, so nothing is known of it.
const char *const other_in_query[] = {"Lock", "Command"};
// T-SQL's table hints that lock for writing, or hold shared locks to the end of the transaction: its FOR UPDATE.
const char *const locking_table_hints[] = {"UPDLOCK", "XLOCK", "HOLDLOCK", "TABLOCKX", "SERIALIZABLE", "REPEATABLEREAD"};

// Reserved words of SQL Server that begin a statement: never a bare name there.
const char *const transact_sql_statement_words[] = {
    "ALTER", "BACKUP", "BEGIN", "BREAK", "BULK", "CHECKPOINT", "CLOSE", "COMMIT", "CONTINUE", "CREATE", "DBCC",
    "DEALLOCATE", "DECLARE", "DELETE", "DENY", "DROP", "EXEC", "EXECUTE", "FETCH", "GOTO", "GRANT", "IF", "INSERT",
    "KILL", "MERGE", "OPEN", "PRINT", "RAISERROR", "READTEXT", "RECONFIGURE", "RESTORE", "RETURN", "REVERT",
    "REVOKE", "ROLLBACK", "SAVE", "SELECT", "SET", "SETUSER", "SHUTDOWN", "TRUNCATE", "UPDATE", "UPDATETEXT", "USE",
    "WAITFOR", "WHILE", "WRITETEXT",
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
bool holds_bare_statement_word(nb::handle sqlglot, nb::handle statement) {
    nb::object identifier = sqlglot.attr("expressions"_name).attr("Identifier"_name);
    for (nb::handle name : statement.attr("find_all"_name)(identifier)) {
        if (vr::truthy(name.attr("quoted"_name))) continue;
        nb::object word = name.attr("name"_name).attr("upper"_name)();
        for (const char *reserved : transact_sql_statement_words)
            if (word.equal(nb::str(reserved))) return true;
    }
    return false;
}

StatementKind classify(nb::handle sqlglot, nb::handle statement) {
    nb::object expressions = sqlglot.attr("expressions"_name);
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

}  // namespace

StatementCheck check_statement(nb::handle sqlglot, nb::handle sql, nb::handle dialect) {
    if (!PyUnicode_Check(sql.ptr())) return {StatementKind::invalid, nb::object()};
    // What sqlglot.parse(sql, read=dialect) does, keeping the tokens to read their comments.
    nb::object reader = sqlglot.attr("Dialect"_name).attr("get_or_raise"_name)(dialect);
    nb::object tokens, parsed;
    try {
        tokens = reader.attr("tokenize"_name)(sql);
        parsed = reader.attr("parser"_name)().attr("parse"_name)(tokens, sql);
    } catch (nb::python_error &error) {
        if (!error.matches(sqlglot.attr("errors"_name).attr("SqlglotError"_name))) throw;
        return {StatementKind::invalid, nb::borrow(error.value())};
    }
    // Empty statements (a lone or doubled semicolon) come back as None and do not count.
    nb::object statement;
    size_t count = 0;
    for (nb::handle tree : parsed) {
        if (tree.is_none()) continue;
        if (++count > 1) return {StatementKind::invalid, nb::object()};
        statement = nb::borrow(tree);
    }
    if (count == 0) return {StatementKind::invalid, nb::object()};
    nb::object transact_sql = sqlglot.attr("dialects"_name).attr("TSQL"_name);
    if (vr::isinstance(reader, transact_sql) && holds_bare_statement_word(sqlglot, statement))
        return {StatementKind::invalid, nb::object()};
    // Whichever dialect the text is read in: a MySQL server would still run the comment.
    if (holds_executable_comment(tokens)) return {StatementKind::other, nb::object()};
    return {classify(sqlglot, statement), nb::object()};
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

}  // namespace vorn::retrieval
