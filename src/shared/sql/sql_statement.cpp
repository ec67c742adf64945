// Classifying one SQL statement with sqlglot, and holding it to what the engines read (see sql_statement.hpp).
#include "shared/sql/sql_statement.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "shared/sql/bind_markers.hpp"
#include "shared/sql/engine_lexing.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace vorn::retrieval {
namespace {

// sqlglot expression classes, by name in sqlglot.expressions.
// A VALUES list is a query too: it only reads.
const char *const query_roots[] = {"Select", "SetOperation", "Subquery", "Values"};
const char *const data_modifying_nodes[] = {"Insert", "Update", "Delete", "Merge"};
const char *const schema_changing_roots[] = {"Create", "Drop", "Alter", "TruncateTable", "Comment", "Undrop"};
// Inside a query, INTO makes SELECT ... INTO, which creates a table.
const char *const schema_changing_in_query[] = {"Create",  "Drop",   "Alter", "TruncateTable",
                                                "Comment", "Undrop", "Into"};
// Everything that writes, wherever it stands in a statement. An ALTER TABLE holds some drops as nodes of their own.
const char *const writing_nodes[] = {"Insert",        "Update",         "Delete", "Merge",         "Create",  "Drop",
                                     "DropPartition", "DropPrimaryKey", "Alter",  "TruncateTable", "Comment", "Undrop",
                                     "Into"};
// A row lock writes in all but name; a command is text sqlglot could not read, so nothing is known of it.
const char *const other_in_query[] = {"Lock", "Command"};
// Nor of a data or schema change holding one (an ALTER TABLE action sqlglot has no grammar for).
const char *const unread[] = {"Command"};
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

// What one walk over a statement's tree finds in it (the statement itself included), for its kind and type.
struct TreeFacts {
    bool data_modifying = false;   // a node of data_modifying_nodes
    bool schema_changing = false;  // a node of schema_changing_in_query
    bool locks = false;            // a node of other_in_query
    bool unread = false;           // a node of unread
    // `x := ...` with anything but a plain name on the left: MySQL's assignment to a user variable, which sets it
    // even in a read-only transaction (a named argument, `f(a := 1)`, has a plain name there).
    bool assigns = false;
    std::vector<nb::object> writes;       // nodes of writing_nodes
    std::vector<nb::object> branches;     // a MERGE's WHEN branches
    std::vector<nb::object> table_hints;  // T-SQL's WITH (...) table hints
};

// sqlglot's expression classes the walk sorts nodes by, each kind of node decided once per walk.
class TreeWalk {
public:
    explicit TreeWalk(nb::handle expressions)
        : expressions_(nb::borrow(expressions)),
          groups_{classes(expressions, data_modifying_nodes),
                  classes(expressions, schema_changing_in_query),
                  classes(expressions, other_in_query),
                  classes(expressions, unread),
                  classes(expressions, writing_nodes),
                  nb::make_tuple(expressions.attr("When"_name)),
                  nb::make_tuple(expressions.attr("WithTableHint"_name)),
                  nb::make_tuple(expressions.attr("PropertyEQ"_name))},
          expression_(nb::borrow(expressions.attr("Expr"_name))),
          identifier_(expressions.attr("Identifier"_name)) {
        if (!PyType_Check(expression_.ptr())) throw nb::type_error("sqlglot.expressions.Expr is not a class");
    }

    // A walk with a stack of its own, so that no depth of nesting recurses in C++. The tree's nodes and their
    // `args` dicts are sqlglot's plain objects: reading them runs no Python code.
    TreeFacts walk(nb::handle root) {
        TreeFacts facts;
        auto *expression_type = reinterpret_cast<PyTypeObject *>(expression_.ptr());
        std::vector<nb::object> stack{nb::borrow(root)};
        while (!stack.empty()) {
            nb::object node = std::move(stack.back());
            stack.pop_back();
            unsigned groups = groups_of(Py_TYPE(node.ptr()));
            if (groups & (1u << data_modifying)) facts.data_modifying = true;
            if (groups & (1u << schema_changing)) facts.schema_changing = true;
            if (groups & (1u << locking)) facts.locks = true;
            if (groups & (1u << unread_text)) facts.unread = true;
            if (groups & (1u << writing)) facts.writes.push_back(node);
            if (groups & (1u << branch)) facts.branches.push_back(node);
            if (groups & (1u << table_hint)) facts.table_hints.push_back(node);
            nb::object args = node.attr("args"_name);
            if (groups & (1u << assignment)) {
                nb::object target = args.attr("get"_name)("this");
                if (!vr::isinstance(target, identifier_)) facts.assigns = true;
            }
            if (!PyDict_Check(args.ptr())) continue;
            Py_ssize_t position = 0;
            PyObject *key, *value;
            while (PyDict_Next(args.ptr(), &position, &key, &value)) {
                if (PyList_Check(value)) {
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                        PyObject *item = PyList_GET_ITEM(value, i);
                        if (PyObject_TypeCheck(item, expression_type)) stack.push_back(nb::borrow(item));
                    }
                } else if (PyObject_TypeCheck(value, expression_type)) {
                    stack.push_back(nb::borrow(value));
                }
            }
        }
        return facts;
    }

private:
    enum Group : unsigned {
        data_modifying,
        schema_changing,
        locking,
        unread_text,
        writing,
        branch,
        table_hint,
        assignment,
        group_count
    };

    unsigned groups_of(PyTypeObject *type) {
        for (const auto &[known, groups] : seen_)
            if (known == type) return groups;
        unsigned groups = 0;
        for (unsigned g = 0; g < group_count; ++g)
            for (nb::handle cls : groups_[g])
                if (PyType_Check(cls.ptr()) && PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(cls.ptr())))
                    groups |= 1u << g;
        seen_.emplace_back(type, groups);
        return groups;
    }

    nb::object expressions_;
    std::array<nb::tuple, group_count> groups_;
    nb::object expression_;
    nb::object identifier_;
    std::vector<std::pair<PyTypeObject *, unsigned>> seen_;  // the classes met, kept alive by the tree's nodes
};

bool holds_locking_hint(const TreeFacts &facts, nb::handle expressions) {
    if (facts.table_hints.empty()) return false;
    nb::object variable = expressions.attr("Var"_name);
    for (const nb::object &hint : facts.table_hints)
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

StatementKind classify(nb::handle statement, nb::handle expressions, const TreeFacts &facts) {
    if (vr::isinstance(statement, classes(expressions, query_roots))) {
        // The order decides what a query holding several writes is called; any of them makes it no read.
        if (facts.data_modifying) return StatementKind::data_modifying;
        if (facts.schema_changing) return StatementKind::schema_changing;
        if (facts.locks || facts.assigns) return StatementKind::other;
        if (holds_locking_hint(facts, expressions)) return StatementKind::other;
        return StatementKind::read_only;
    }
    if (facts.unread) return StatementKind::other;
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
    } else if (is_a(node, expressions, "DropPartition")) {
        words.append("DROP PARTITION");
    } else if (is_a(node, expressions, "DropPrimaryKey")) {
        words.append("DROP PRIMARY KEY");
    } else if (is_a(node, expressions, "Alter")) {
        words.append("ALTER");
        add_kind();
    } else if (is_a(node, expressions, "TruncateTable")) {
        words.append("TRUNCATE");
        // CASCADE also empties the tables that refer to it, as DROP ... CASCADE drops them.
        nb::object behaviour = option("option");
        if (vr::truthy(behaviour) && nb::str(behaviour).attr("upper"_name)().equal(nb::str("CASCADE")))
            words.append("CASCADE");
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
nb::str statement_type(nb::handle statement, nb::handle expressions, const TreeFacts &facts) {
    nb::str type = vr::isinstance(statement, classes(expressions, query_roots))
                       ? nb::str("query")
                       : nb::str("{} statement").format(write_name(statement, expressions));
    nb::list held;
    for (const nb::object &node : facts.writes)
        if (!node.is(statement)) held.append(write_name(node, expressions));
    // sqlglot keeps a MERGE's `THEN DELETE` as a word, not as a DELETE.
    nb::object variable = expressions.attr("Var"_name);
    for (const nb::object &branch : facts.branches) {
        nb::object then = branch.attr("args"_name).attr("get"_name)("then");
        if (vr::isinstance(then, variable) && then.attr("name"_name).attr("upper"_name)().equal(nb::str("DELETE")))
            held.append("DELETE");
    }
    if (nb::len(held) == 0) return type;
    nb::object names = nb::handle(reinterpret_cast<PyObject *>(&PySet_Type))(held);
    nb::object sorted = vr::import_from("builtins", "sorted")(names);
    return nb::str("{} with {}").format(type, nb::str(", ").attr("join"_name)(sorted));
}

// What one sqlglot dialect reads in a text.
struct Reading {
    StatementKind kind;
    nb::object parse_error;  // sqlglot's error when the text does not tokenize or parse; null otherwise
    nb::object type;         // as StatementCheck::type
    nb::object tokens;       // null when the text does not tokenize
};

Reading read_in(nb::handle sqlglot, nb::handle reader, nb::handle sql) {
    // What sqlglot.parse(sql, read=dialect) does, keeping the tokens to read their comments and extents.
    nb::object tokens, parsed;
    try {
        tokens = reader.attr("tokenize"_name)(sql);
        parsed = reader.attr("parser"_name)().attr("parse"_name)(tokens, sql);
    } catch (nb::python_error &error) {
        // sqlglot also fails with errors of its own code on some texts (an IndexError on an empty VALUES row in
        // ClickHouse): a text it cannot read is no statement, whatever the error.
        if (!error.matches(PyExc_Exception)) throw;
        return {StatementKind::invalid, nb::borrow(error.value()), nb::object(), tokens};
    }
    // Empty statements (a lone or doubled semicolon) come back as None, and sqlglot keeps comments after the last
    // semicolon as a statement of their own: neither counts, as models often end a statement with a comment.
    nb::object expressions = sqlglot.attr("expressions"_name);
    nb::object empty = expressions.attr("Semicolon"_name);
    nb::object statement;
    size_t count = 0;
    for (nb::handle tree : parsed) {
        if (tree.is_none() || vr::isinstance(tree, empty)) continue;
        if (++count > 1) return {StatementKind::invalid, nb::object(), nb::object(), tokens};
        statement = nb::borrow(tree);
    }
    if (count == 0) return {StatementKind::invalid, nb::object(), nb::object(), tokens};
    nb::object transact_sql = sqlglot.attr("dialects"_name).attr("TSQL"_name);
    if (vr::isinstance(reader, transact_sql) && holds_bare_statement_word(statement, expressions))
        return {StatementKind::invalid, nb::object(), nb::object(), tokens};
    // Whichever dialect the text is read in: a MySQL server would still run the comment. Such a comment's text
    // starts with `!`, so a text without one holds none.
    if (PyUnicode_FindChar(sql.ptr(), '!', 0, PyUnicode_GET_LENGTH(sql.ptr()), 1) >= 0 &&
        holds_executable_comment(tokens))
        return {StatementKind::other, nb::object(), nb::object(), tokens};
    TreeFacts facts = TreeWalk(expressions).walk(statement);
    StatementKind kind = classify(statement, expressions, facts);
    if (kind == StatementKind::data_modifying || kind == StatementKind::schema_changing)
        return {kind, nb::object(), statement_type(statement, expressions, facts), tokens};
    return {kind, nb::object(), nb::object(), tokens};
}

namespace lexing = engine_lexing;
using lexing::Region;

// A text's code points, as the Python string holds them.
struct Text {
    int kind;
    const void *data;
    size_t size;

    explicit Text(nb::handle sql)
        : kind(PyUnicode_KIND(sql.ptr())),
          data(PyUnicode_DATA(sql.ptr())),
          size(size_t(PyUnicode_GET_LENGTH(sql.ptr()))) {}
    Py_UCS4 operator[](size_t i) const { return i < size ? PyUnicode_READ(kind, data, i) : 0; }
};

// How one reading cuts a text, one value per code point: quoted text (a literal or a quoted name, with its quotes
// and prefix), code, or what is skipped (space and comments). White space is code only inside a token that spans
// words (sqlglot's `ORDER BY`), so outside quoted text it counts as skipped in every reading.
enum class Cut : uint8_t { skipped, code, quoted };
using Cuts = std::vector<Cut>;

// White space to every engine: PostgreSQL also skips \v, where SQLite sees an illegal character.
bool plain_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

void cut(Cuts &cuts, const Text &text, size_t begin, size_t end, Region region) {
    if (end > cuts.size()) end = cuts.size();
    for (size_t i = begin; i < end; ++i) {
        if (region == Region::literal || region == Region::name) cuts[i] = Cut::quoted;
        else if (region == Region::code && !plain_space(text[i])) cuts[i] = Cut::code;
        else cuts[i] = Cut::skipped;
    }
}

Cuts cuts_of(const lexing::Scan &scan, const Text &text) {
    Cuts cuts(text.size, Cut::skipped);
    for (size_t i = 0; i < text.size; ++i) cut(cuts, text, i, i + 1, scan.regions[i]);
    return cuts;
}

// Whether code points `start` to `end` hold a quote: sqlglot also calls a hex or bit number (`0x1F`, `0b101`) a
// string, which every engine reads as the number it is, code.
bool holds_quote(const Text &text, size_t start, size_t end) {
    for (size_t i = start; i <= end; ++i) {
        Py_UCS4 c = text[i];
        if (c == '\'' || c == '"' || c == '`' || c == '$') return true;
    }
    return false;
}

// A dialect's cut of `sql` from its tokens: a quoted string of any kind is a literal, a quoted name a name, every
// other token code; what no token covers is space or a comment. sqlglot drops comments and keeps an optimizer hint
// (`/*+ ... */`) as a token, which every engine reads as a comment. Token offsets are inclusive code-point indices.
Cuts sqlglot_cuts(nb::handle tokens, const Text &text) {
    Cuts cuts(text.size, Cut::skipped);
    // Token types are members of one enumeration: each is named once.
    enum class Kind : uint8_t { code, name, hint, string };
    std::vector<std::pair<PyObject *, Kind>> kinds;
    for (nb::handle token : tokens) {
        Py_ssize_t start = nb::cast<Py_ssize_t>(token.attr("start"_name));
        Py_ssize_t end = nb::cast<Py_ssize_t>(token.attr("end"_name));
        if (start < 0 || end < start || size_t(start) >= text.size) continue;
        if (size_t(end) >= text.size) end = Py_ssize_t(text.size) - 1;
        nb::object token_type = token.attr("token_type"_name);
        Kind kind = Kind::code;
        bool known = false;
        for (const auto &[type, type_kind] : kinds)
            if (type == token_type.ptr()) {
                kind = type_kind;
                known = true;
                break;
            }
        if (!known) {
            nb::str type_name = nb::str(token_type.attr("name"_name));
            const char *name = type_name.c_str();
            size_t length = std::strlen(name);
            if (std::strcmp(name, "IDENTIFIER") == 0) kind = Kind::name;
            else if (std::strcmp(name, "HINT") == 0) kind = Kind::hint;
            else if (std::strcmp(name, "STRING") == 0 || (length > 7 && std::strcmp(name + length - 7, "_STRING") == 0))
                kind = Kind::string;
            kinds.emplace_back(token_type.ptr(), kind);  // an enumeration member, kept by its class
        }
        Region region = kind == Kind::name                                                      ? Region::name
                        : kind == Kind::hint                                                    ? Region::comment
                        : kind == Kind::string && holds_quote(text, size_t(start), size_t(end)) ? Region::literal
                                                                                                : Region::code;
        cut(cuts, text, size_t(start), size_t(end) + 1, region);
    }
    return cuts;
}

// PostgreSQL's own scanner, through pglast: its tokens as code points (comments are tokens too), a string
// constant joined across lines included. Tokens are (start, end, name, kind) tuples with inclusive offsets.
bool postgres_cuts(nb::handle tokens, const Text &text, Cuts &cuts) {
    cuts.assign(text.size, Cut::skipped);
    if (!PyTuple_Check(tokens.ptr()) && !PyList_Check(tokens.ptr())) return false;
    for (nb::handle token : tokens) {
        if (!PyTuple_Check(token.ptr()) || PyTuple_GET_SIZE(token.ptr()) < 3) return false;
        Py_ssize_t start = PyLong_AsSsize_t(PyTuple_GET_ITEM(token.ptr(), 0));
        Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(token.ptr(), 1));
        if (PyErr_Occurred()) throw nb::python_error();
        PyObject *name = PyTuple_GET_ITEM(token.ptr(), 2);
        if (!PyUnicode_Check(name) || start < 0 || end < start || size_t(end) >= text.size) return false;
        auto is = [name](const char *which) { return PyUnicode_CompareWithASCIIString(name, which) == 0; };
        Region region = Region::code;
        if (is("SQL_COMMENT") || is("C_COMMENT")) region = Region::comment;
        else if (is("SCONST") || is("USCONST") || is("BCONST") || is("XCONST")) region = Region::literal;
        else if ((is("IDENT") || is("UIDENT")) && text[size_t(end)] == '"') region = Region::name;  // "..." or U&"..."
        cut(cuts, text, size_t(start), size_t(end) + 1, region);
    }
    return true;
}

// The engines' readings that the native scan gives: server settings that move where literals end (MySQL's
// sql_mode ANSI_QUOTES and NO_BACKSLASH_ESCAPES, alone and together; PostgreSQL with standard_conforming_strings
// off), and SQLite. PostgreSQL as it comes out of the box is read by its own scanner instead.
struct NativeReading {
    lexing::Engine engine;
    lexing::Settings settings;
};
constexpr std::array<NativeReading, 6> native_readings = {{
    {lexing::Engine::postgres, {.ansi_quotes = false, .backslash_escapes = true}},
    {lexing::Engine::mysql, {.ansi_quotes = false, .backslash_escapes = true}},
    {lexing::Engine::mysql, {.ansi_quotes = true, .backslash_escapes = true}},
    {lexing::Engine::mysql, {.ansi_quotes = false, .backslash_escapes = false}},
    {lexing::Engine::mysql, {.ansi_quotes = true, .backslash_escapes = false}},
    {lexing::Engine::sqlite, {.ansi_quotes = false, .backslash_escapes = false}},
}};

lexing::Scan scan_natively(const NativeReading &reading, const Text &text) {
    switch (text.kind) {
        case PyUnicode_1BYTE_KIND:
            return lexing::scan(reading.engine, reading.settings, static_cast<const Py_UCS1 *>(text.data), text.size);
        case PyUnicode_2BYTE_KIND:
            return lexing::scan(reading.engine, reading.settings, static_cast<const Py_UCS2 *>(text.data), text.size);
        default:
            return lexing::scan(reading.engine, reading.settings, static_cast<const Py_UCS4 *>(text.data), text.size);
    }
}

// The engines whose sqlglot grammar reads the statement, by their sqlglot dialect names.
constexpr std::array<const char *, 3> engine_dialects = {"postgres", "mysql", "sqlite"};

// PostgreSQL's parse tree as libpg_query writes it in JSON. A node's type stands there as a key
// (`"DeleteStmt":`); JSON escapes every quote inside a value, so a quote, a type, a quote and a colon together are
// a key wherever they stand.
bool holds_key(nb::handle json, const char *key) {
    nb::str pattern = nb::str("\"{}\":").format(nb::str(key));
    return PyUnicode_Find(json.ptr(), pattern.ptr(), 0, PyUnicode_GET_LENGTH(json.ptr()), 1) >= 0;
}

// The data changes that sqlglot's statement types name by their SQL word, and the node types PostgreSQL parses
// them into.
constexpr std::array<std::array<const char *, 2>, 4> postgres_writes = {{
    {"INSERT", "InsertStmt"},
    {"UPDATE", "UpdateStmt"},
    {"DELETE", "DeleteStmt"},
    {"MERGE", "MergeStmt"},
}};
// Node types of schema changes beyond CREATE ..., ALTER ... and DROP ...
const char *const postgres_schema_changes[] = {"IndexStmt",   "ViewStmt",   "RenameStmt",       "TruncateStmt",
                                               "CommentStmt", "DefineStmt", "CompositeTypeStmt"};

// The kind of the one statement in PostgreSQL's parse tree `json`, whose top node type is `top`.
StatementKind postgres_kind(nb::handle json, const std::string &top) {
    if (top == "SelectStmt") {
        for (const auto &[word, node] : postgres_writes)
            if (holds_key(json, node)) return StatementKind::data_modifying;
        if (holds_key(json, "intoClause")) return StatementKind::schema_changing;  // SELECT ... INTO
        if (holds_key(json, "lockingClause")) return StatementKind::other;
        return StatementKind::read_only;
    }
    for (const auto &[word, node] : postgres_writes)
        if (top == node) return StatementKind::data_modifying;
    if (top.starts_with("Create") || top.starts_with("Alter") || top.starts_with("Drop"))
        return StatementKind::schema_changing;
    for (const char *change : postgres_schema_changes)
        if (top == change) return StatementKind::schema_changing;
    return StatementKind::other;
}

// Whether `type` names `word` as a word of its own ("UPDATE statement with DELETE, INSERT" names DELETE).
bool names_word(std::string_view type, std::string_view word) {
    for (size_t from = type.find(word); from != std::string_view::npos; from = type.find(word, from + 1)) {
        size_t after = from + word.size();
        if ((from == 0 || type[from - 1] == ' ') && (after == type.size() || type[after] == ' ' || type[after] == ','))
            return true;
    }
    return false;
}

// Whether PostgreSQL's own parser reads one statement of the configured reading's kind: a query for a query, the
// same data change for a data change, and no data change the configured type does not name.
bool postgres_parses_alike(nb::handle json, const Reading &configured) {
    // {"version":N,"stmts":[{"stmt":{"SelectStmt":{...
    nb::str opener("\"stmts\":[{\"stmt\":{\"");
    Py_ssize_t length = PyUnicode_GET_LENGTH(json.ptr());
    Py_ssize_t at = PyUnicode_Find(json.ptr(), opener.ptr(), 0, length, 1);
    if (at < 0) return false;
    at += PyUnicode_GET_LENGTH(opener.ptr());
    Py_ssize_t close = PyUnicode_FindChar(json.ptr(), '"', at, length, 1);
    if (close < 0) return false;
    std::string top = nb::cast<std::string>(nb::object(vr::checked(PyUnicode_Substring(json.ptr(), at, close))));
    if (postgres_kind(json, top) != configured.kind) return false;
    if (!configured.type) return true;
    std::string type = nb::cast<std::string>(configured.type);
    // The type's first word is the statement itself ("query" for a query that writes).
    std::string_view first = std::string_view(type).substr(0, type.find(' '));
    if (first == "query" && top != "SelectStmt") return false;
    for (const auto &[word, node] : postgres_writes) {
        if (first == word && top != node) return false;
        if (holds_key(json, node) && !names_word(type, word)) return false;
    }
    return true;
}

// PostgreSQL's reading of a text through its own scanner and parser (pglast): scanned to the end with `own`'s
// cut, one statement, and that statement (`json`, its parse tree, null when it does not parse) parsed alike.
bool postgres_reads_alike(nb::handle pglast, nb::handle sql, const Text &text, const Cuts &own, nb::handle json,
                          const Reading &configured) {
    if (!json) return false;  // no statement PostgreSQL's grammar reads: it would not run the text
    nb::object parser = pglast.attr("parser"_name);
    try {
        Cuts cuts;
        if (!postgres_cuts(parser.attr("scan"_name)(sql), text, cuts) || cuts != own) return false;
        if (nb::len(parser.attr("split"_name)(sql)) != 1) return false;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
    return postgres_parses_alike(json, configured);
}

// PostgreSQL's parse tree of `sql` as JSON, or null where its parser rejects the text.
nb::object postgres_parse(nb::handle parser, nb::handle sql) {
    try {
        return parser.attr("parse_sql_json"_name)(sql);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return nb::object();
    }
}

// Where MySQL's executable comments (/*! ... */, /*!NNNNN ... */, MariaDB's /*M! ... */) may open. What they
// hold runs or is skipped by the server's vendor and version, so such an opener means nothing sure anywhere but
// inside a literal, even inside another comment or a quoted name.
std::vector<size_t> executable_openers(const Text &text) {
    std::vector<size_t> openers;
    for (size_t i = 0; i + 2 < text.size; ++i)
        if (text[i] == '/' && text[i + 1] == '*' &&
            (text[i + 2] == '!' || (text[i + 2] == 'M' && i + 3 < text.size && text[i + 3] == '!')))
            openers.push_back(i);
    return openers;
}

using bind_markers::Span;

// `sql` with each of `spans` (in order, apart) replaced by `value`, or, when `value` is null, by as many zeros as
// it has code points: a number to every grammar, cut as code where the marker stood to every reading.
nb::object with_values(nb::handle sql, const std::vector<Span> &spans, const char *value) {
    if (spans.empty()) return nb::borrow(sql);
    Py_ssize_t length = PyUnicode_GET_LENGTH(sql.ptr());
    if (!value) {
        nb::object copy = vr::checked(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(sql.ptr())));
        if (PyUnicode_CopyCharacters(copy.ptr(), 0, sql.ptr(), 0, length) < 0) throw nb::python_error();
        for (const Span &span : spans)
            if (PyUnicode_Fill(copy.ptr(), Py_ssize_t(span.begin), Py_ssize_t(span.end - span.begin), '0') < 0)
                throw nb::python_error();
        return copy;
    }
    nb::list pieces;
    size_t from = 0;
    for (const Span &span : spans) {
        pieces.append(vr::checked(PyUnicode_Substring(sql.ptr(), Py_ssize_t(from), Py_ssize_t(span.begin))));
        pieces.append(value);
        from = span.end;
    }
    pieces.append(vr::checked(PyUnicode_Substring(sql.ptr(), Py_ssize_t(from), length)));
    return nb::str("").attr("join"_name)(pieces);
}

using NativeScans = std::array<lexing::Scan, native_readings.size()>;

// A text as the readings take it. The native scans read its own characters, as the engines' clients send them.
// The grammars (sqlglot's and PostgreSQL's) read it with each bind marker that stands in code to every native
// reading read as a value in its place: a driver, or the engine itself, puts one there.
struct Prepared {
    nb::object sql;
    Text text;
    NativeScans scans;
    // Every marker that a driver finds by reading the text (SQLAlchemy's `:name`, the pyformat drivers' specs),
    // wherever it stands, in order.
    std::vector<Span> textual;
    // Every marker some driver may bind that stands in code to every native reading.
    std::vector<Span> code_markers;
    std::vector<Span> substituted;  // the plain ones among them (see bind_markers::plain_marker)
    nb::object grammar_sql;         // `sql` with those as zeros
    Text grammar_text;

    explicit Prepared(nb::handle plain)
        : sql(nb::borrow(plain)),
          text(plain),
          scans(scan_all(text)),
          textual(bind_markers::textual_markers(text)),
          grammar_sql(),
          grammar_text(plain) {
        for (const Span &span : bind_markers::every_marker(text, textual)) {
            if (!code_everywhere(span)) continue;
            code_markers.push_back(span);
            if (bind_markers::plain_marker(text, span)) substituted.push_back(span);
        }
        grammar_sql = with_values(sql, substituted, nullptr);
        grammar_text = Text(grammar_sql);
    }

private:
    static NativeScans scan_all(const Text &text) {
        NativeScans scans;
        for (size_t i = 0; i < native_readings.size(); ++i) scans[i] = scan_natively(native_readings[i], text);
        return scans;
    }

    bool code_everywhere(Span span) const {
        for (const lexing::Scan &scan : scans)
            for (size_t i = span.begin; i < span.end; ++i)
                if (scan.regions[i] != Region::code) return false;
        return true;
    }
};

// Whether every marker that a driver fills in by reading the text (SQLAlchemy's `:name`, every printf-style spec
// psycopg2 or PyMySQL reads) is one the grammars read as a whole value: a plain marker in code to every reading.
// Anywhere else the value lands where no reading looked for one: in a literal, quoted name or comment it ends; glued
// to a word or quote it makes another token (`E%s` an escape string on PostgreSQL, `_utf8%s`, `N%s`); as `%r` or
// `%a` it is a Python repr, quoted otherwise than the engine reads it. `?`, `?NNN` and `$n` are bound by the engine
// (sqlite3, asyncpg, psycopg's server-side binding) or by drivers that skip quoted text, so they may stand there.
bool textual_markers_substituted(const Prepared &prepared) {
    return bind_markers::all_substituted(prepared.textual, prepared.substituted);
}

// What a value a driver binds may look like to PostgreSQL's grammar: a number, a string, NULL, a boolean, and the
// parenthesized list psycopg2 makes of a tuple (`IN %s`).
constexpr std::array<const char *, 5> value_forms = {"0", "'0'", "NULL", "TRUE", "(0)"};

// Whether PostgreSQL would run nothing of `prepared`: it parses a whole text before it runs any statement in it,
// so a text its parser rejects runs nothing there, whatever its scanner would cut. The caller has seen the parser
// reject the text with its plain markers as zeros; it must reject it with every marker in code as any other value a
// driver binds, and as the text stands when nothing is bound, too.
bool postgres_rejects(nb::handle parser, const Prepared &prepared) {
    if (!prepared.grammar_sql.is(prepared.sql) && postgres_parse(parser, prepared.sql)) return false;
    if (prepared.code_markers.empty()) return true;
    for (const char *value : value_forms)
        if (postgres_parse(parser, with_values(prepared.sql, prepared.code_markers, value))) return false;
    return true;
}

// Whether every engine reads `prepared` as the one statement the configured dialect read (`configured`, one
// statement that may run, read in `reader`). A statement is held to what each engine would run, not to what one
// parser reads: each reading (sqlglot's in the dialect; PostgreSQL's own scanner and parser; the native scan of
// PostgreSQL with standard_conforming_strings off, of MySQL under each setting and of SQLite; sqlglot's grammar of
// each engine) must scan the text to its end with nothing left open, find one statement, and cut code, comments
// and quoted text where the dialect's reading cuts them; each grammar must find the configured statement type. A
// literal against a quoted name is the same cut (`"..."` in MySQL and elsewhere: one token either way). An
// executable comment's opener must stand inside a literal to every reading.
// Only PostgreSQL's readings (its scanner and parser, its scan with standard_conforming_strings off, sqlglot's
// grammar of it) are ever set aside, and only where PostgreSQL would run nothing of the text: its parser rejects
// it, no setting of standard_conforming_strings can matter (the text holds no backslash), and the configured
// dialect is not PostgreSQL's own or a kin of it. Any other reading models its engine, and its failure is no
// evidence that the engine runs nothing.
bool read_alike(nb::handle sqlglot, nb::handle pglast, nb::handle reader, nb::handle dialect, const Prepared &prepared,
                const Reading &configured, bool values_bound) {
    const Text &text = prepared.text;
    for (size_t i = 0; i < text.size; ++i) {
        // libpq and SQLite end a text at NUL, MySQL reads on: no text holding one means the same to them all.
        // Shift-JIS and EUC-JP clients send U+00A5 as a backslash and U+203E as a tilde, which the readings
        // take for a character of a name or literal: a text holding either is refused rather than read twice.
        Py_UCS4 c = text[i];
        if (c == 0 || c == 0xA5 || c == 0x203E) return false;
    }
    if (values_bound && !textual_markers_substituted(prepared)) return false;
    Cuts own = sqlglot_cuts(configured.tokens, prepared.grammar_text);

    std::vector<size_t> openers = executable_openers(text);
    auto native_reads_alike = [&](size_t i) {
        const lexing::Scan &scan = prepared.scans[i];
        if (scan.unterminated || scan.statements != 1 || cuts_of(scan, text) != own) return false;
        for (size_t opener : openers)
            if (scan.regions[opener] != Region::literal) return false;
        return true;
    };
    for (size_t i = 0; i < native_readings.size(); ++i)
        if (native_readings[i].engine != lexing::Engine::postgres && !native_reads_alike(i)) return false;

    nb::object parser = pglast.attr("parser"_name);
    nb::object postgres_tree = postgres_parse(parser, prepared.grammar_sql);
    bool postgres_set_aside = false;
    if (!postgres_tree && PyUnicode_FindChar(prepared.sql.ptr(), '\\', 0, Py_ssize_t(text.size), 1) < 0) {
        nb::object postgres_family = sqlglot.attr("dialects"_name).attr("Postgres"_name);
        postgres_set_aside = !vr::isinstance(reader, postgres_family) && postgres_rejects(parser, prepared);
    }
    for (size_t i = 0; i < native_readings.size(); ++i)
        if (native_readings[i].engine == lexing::Engine::postgres && !postgres_set_aside && !native_reads_alike(i))
            return false;
    if (!postgres_set_aside &&
        !postgres_reads_alike(pglast, prepared.grammar_sql, prepared.grammar_text, own, postgres_tree, configured))
        return false;
    nb::object get_dialect = sqlglot.attr("Dialect"_name).attr("get_or_raise"_name);
    for (const char *engine : engine_dialects) {
        if (postgres_set_aside && std::strcmp(engine, "postgres") == 0) continue;
        // The configured reading is this engine's own when it is named so: no need to read it twice.
        if (PyUnicode_Check(dialect.ptr()) && dialect.equal(nb::str(engine))) continue;
        Reading reading = read_in(sqlglot, get_dialect(engine), prepared.grammar_sql);
        if (reading.parse_error || !reading.tokens) return false;
        if (!same_type({reading.kind, nb::object(), reading.type}, {configured.kind, nb::object(), configured.type}))
            return false;
        if (sqlglot_cuts(reading.tokens, prepared.grammar_text) != own) return false;
    }
    return true;
}

}  // namespace

namespace {

StatementCheck check(nb::handle sqlglot, nb::handle pglast, nb::handle sql, nb::handle dialect, bool values_bound) {
    if (!PyUnicode_Check(sql.ptr())) return {StatementKind::invalid, nb::object(), nb::object()};
    // An engine's client sends the text's own characters; a subclass of str could show sqlglot others through
    // its methods (`__getitem__`, `__len__`), so everything reads a plain copy.
    nb::object text = vr::checked(PyUnicode_FromObject(sql.ptr()));
    nb::object reader = sqlglot.attr("Dialect"_name).attr("get_or_raise"_name)(dialect);
    if (!pglast) {
        Reading alone = read_in(sqlglot, reader, text);
        return {alone.kind, alone.parse_error, alone.type};
    }
    Prepared prepared(text);
    Reading configured = read_in(sqlglot, reader, prepared.grammar_sql);
    // Only what may run is held to the engines' readings; anything else is refused as what the dialect reads.
    if (configured.kind == StatementKind::invalid || configured.kind == StatementKind::other)
        return {configured.kind, configured.parse_error, nb::object()};
    if (!read_alike(sqlglot, pglast, reader, dialect, prepared, configured, values_bound))
        return {StatementKind::ambiguous, nb::object(), nb::object()};
    return {configured.kind, nb::object(), configured.type};
}

}  // namespace

StatementCheck check_statement(nb::handle sqlglot, nb::handle pglast, nb::handle sql, nb::handle dialect,
                               bool values_bound) {
    return check(sqlglot, pglast, sql, dialect, values_bound);
}

StatementCheck read_statement(nb::handle sqlglot, nb::handle sql, nb::handle dialect) {
    return check(sqlglot, nb::handle(), sql, dialect, false);
}

const char *describe(StatementKind kind) {
    switch (kind) {
        case StatementKind::invalid: return "not exactly one statement that parses";
        case StatementKind::read_only: return "a read-only query";
        case StatementKind::data_modifying: return "a data-modifying statement";
        case StatementKind::schema_changing: return "a schema-changing statement";
        // Also a query that locks rows, or text sqlglot kept only as a command.
        case StatementKind::other: return "another kind of statement (not a plain query, data change or schema change)";
        case StatementKind::ambiguous: return "a statement that database engines read differently";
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
