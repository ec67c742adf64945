// Classifying one SQL statement with sqlglot and with PostgreSQL's own parser, the grammars that confirm what the
// engines' readings make of it; the check's entry points; and what a repair is compared with its caller by (see
// sql_statement.hpp).
#include "shared/sql/sql_statement.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "shared/sql/alter_table.hpp"
#include "shared/sql/computing_functions.hpp"
#include "shared/sql/engine_lexing.hpp"
#include "shared/sql/statement_check.hpp"
#include "shared/sql/statement_forms.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace vorn::retrieval {
namespace {

using statement_check::Reading;

// sqlglot expression classes, by name in sqlglot.expressions.
// A VALUES list is a query too: it only reads.
const char *const query_roots[] = {"Select", "SetOperation", "Subquery", "Values"};
const char *const data_modifying_nodes[] = {"Insert", "Update", "Delete", "Merge"};
const char *const schema_changing_roots[] = {"Create", "Drop", "Alter", "TruncateTable", "Comment", "Undrop"};
// Inside a query, INTO makes SELECT ... INTO, which creates a table.
const char *const schema_changing_in_query[] = {"Create",  "Drop",   "Alter", "TruncateTable",
                                                "Comment", "Undrop", "Into"};
// Everything that writes, wherever it stands in a statement. An ALTER TABLE holds some drops as nodes of their own,
// its column changes, which rewrite every value of a column when they change its type, and its storage engine.
const char *const writing_nodes[] = {
    "Insert", "Update",        "Delete",  "Merge",  "Create", "Drop",        "DropPartition", "DropPrimaryKey",
    "Alter",  "TruncateTable", "Comment", "Undrop", "Into",   "AlterColumn", "ModifyColumn",  "EngineProperty"};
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
    } else if (is_a(node, expressions, "AlterColumn")) {
        // A new type casts or recomputes (USING) every stored value; a default or NOT NULL leaves them as they are.
        if (option("dtype").is_none()) return nb::str("");
        words.append("ALTER COLUMN TYPE");
    } else if (is_a(node, expressions, "EngineProperty")) {
        // MySQL copies every row into the new engine, and BLACKHOLE keeps none of them; a new table's engine
        // holds no rows yet.
        if (!is_a(node.attr("parent"_name), expressions, "Alter")) return nb::str("");
        words.append("ENGINE");
    } else if (is_a(node, expressions, "ModifyColumn")) {
        // MySQL's MODIFY and CHANGE restate the whole column, its type included; CHANGE also renames it.
        words.append(option("rename_from").is_none() ? "MODIFY COLUMN" : "CHANGE COLUMN");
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
    for (const nb::object &node : facts.writes) {
        if (node.is(statement)) continue;
        nb::str name = write_name(node, expressions);
        if (nb::len(name) > 0) held.append(name);
    }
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

std::string type_name_of(nb::handle node) { return nb::cast<std::string>(node.type().attr("__name__"_name)); }

bool same_name(nb::handle a, nb::handle b) { return a.attr("upper"_name)().equal(b.attr("upper"_name)()); }

// The kinds of change (alter_table.hpp) that sqlglot's tree of an ALTER TABLE, VIEW or INDEX names, by the nodes it
// has for them (an ALTER VIEW's query, of `query_class`, as a whole); its other nodes are left aside. The engines'
// readings of the words decide an ALTER TABLE's kinds: a grammar's tree only confirms them, since sqlglot drops some
// actions unread (`, SET UNLOGGED` after another action, MySQL's ORDER BY) and reads others as columns (ADD SYSTEM
// VERSIONING).
uint64_t grammar_alter_kinds(nb::handle statement, nb::handle query_class) {
    using alter_table::bit;
    using alter_table::Kind;
    uint64_t kinds = 0;
    auto add = [&kinds](Kind kind) { kinds |= bit(kind); };
    for (nb::handle node : statement.attr("walk"_name)()) {
        std::string name = type_name_of(node);
        nb::object args = node.attr("args"_name);
        auto arg = [&args](const char *key) { return args.attr("get"_name)(key); };
        if (name == "ColumnDef") {
            if (node.attr("parent"_name).is(statement)) add(Kind::add_column);
        } else if (name == "ModifyColumn") {
            add(Kind::modify_column);
            nb::object from = arg("rename_from");
            if (!from.is_none() && !same_name(from.attr("name"_name), node.attr("this"_name).attr("name"_name)))
                add(Kind::rename_column);
        } else if (name == "CheckColumnConstraint" || name == "UniqueColumnConstraint" ||
                   name == "PrimaryKeyColumnConstraint" || name == "PrimaryKey" || name == "ForeignKey" ||
                   name == "IndexColumnConstraint" || name == "AddConstraint") {
            add(Kind::add_constraint);
        } else if (name == "Reference") {
            add(Kind::add_constraint);
            nb::object options = arg("options");
            if (!options.is_none())
                for (nb::handle option : options) {
                    nb::object upper = nb::str(option).attr("upper"_name)();
                    for (const char *action : {"CASCADE", "SET NULL", "SET DEFAULT"})
                        if (vr::contains(upper, nb::str(action))) add(Kind::cascading_foreign_key);
                }
        } else if (name == "GeneratedAsIdentityColumnConstraint" || name == "AutoIncrementColumnConstraint") {
            add(Kind::identity);
        } else if (name == "GeneratedAsRowColumnConstraint") {
            add(Kind::versioning);
        } else if (name == "Drop" && node.attr("parent"_name).is(statement)) {
            nb::object kind = arg("kind");
            bool column = vr::truthy(kind) && nb::str(kind).attr("upper"_name)().equal(nb::str("COLUMN"));
            add(column ? Kind::drop_column : Kind::drop_constraint);
            if (vr::truthy(arg("cascade"))) add(Kind::drop_cascade);
        } else if (name == "DropPrimaryKey") {
            add(Kind::drop_constraint);
        } else if (name == "DropPartition") {
            add(Kind::drop_partition);  // ClickHouse's DROP PARTITION p, ... and Hive's DROP PARTITION (spec) drop rows
        } else if (name == "RenameColumn") {
            add(Kind::rename_column);
        } else if (name == "RenameIndex") {
            add(Kind::rename_constraint);
        } else if (name == "AlterRename") {
            nb::object table = node.attr("this"_name);
            bool qualified = !table.is_none() && vr::truthy(table.attr("args"_name).attr("get"_name)("db"));
            add(qualified ? Kind::move_schema : Kind::rename_table);
        } else if (name == "AlterColumn") {
            if (vr::truthy(arg("dtype"))) add(Kind::column_type);
            if (!arg("default").is_none()) add(Kind::set_default);
            if (!arg("allow_null").is_none()) add(Kind::set_not_null);
            else if (vr::truthy(arg("drop"))) add(Kind::set_default);
        } else if (name == "AlterSet") {
            if (vr::truthy(arg("tablespace"))) add(Kind::tablespace);
            nb::object option = arg("option");
            if (vr::truthy(option)) {
                nb::object upper = nb::str(option).attr("upper"_name)();
                if (vr::contains(upper, nb::str("LOGGED"))) add(Kind::logging);
                else if (vr::contains(upper, nb::str("CLUSTER"))) add(Kind::clustering);
                else add(Kind::table_options);
            }
            if (vr::truthy(arg("expressions"))) add(Kind::table_options);
            if (vr::truthy(arg("access_method"))) add(Kind::engine);
        } else if (name == "EngineProperty") {
            add(Kind::engine);
        } else if (name == "ForceProperty" || name == "AlgorithmProperty" || name == "LockProperty") {
            add(Kind::run_options);
        } else if (name == "CharacterSetProperty" || name == "CollateProperty") {
            add(Kind::character_set);
        } else if (name == "SchemaCommentProperty" || name == "AutoIncrementProperty" || name == "RowFormatProperty") {
            add(Kind::table_options);
        } else if (name == "Order" && node.attr("parent"_name).is(statement)) {
            add(Kind::clustering);
        } else if (node.attr("parent"_name).is(statement) && vr::isinstance(node, query_class)) {
            add(Kind::view_query);  // ALTER VIEW v AS SELECT ...
        }
    }
    return kinds;
}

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
    if (vr::isinstance(statement, expressions.attr("Command"_name)))
        return {StatementKind::other, nb::object(), nb::object(), tokens, true};
    TreeFacts facts = TreeWalk(expressions).walk(statement);
    StatementKind kind = classify(statement, expressions, facts);
    // An ALTER TABLE, VIEW or INDEX, whose kinds of change the engines' readings read (alter_table.hpp).
    nb::object altered = vr::isinstance(statement, expressions.attr("Alter"_name))
                             ? nb::str(statement.attr("args"_name).attr("get"_name)("kind", "")).attr("upper"_name)()
                             : nb::object();
    bool alter_table = altered && (altered.equal(nb::str("TABLE")) || altered.equal(nb::str("VIEW")) ||
                                   altered.equal(nb::str("INDEX")));
    if (alter_table && kind == StatementKind::other && facts.unread)
        return {StatementKind::other, nb::object(), nb::object(), tokens, true};
    if (kind == StatementKind::data_modifying || kind == StatementKind::schema_changing) {
        Reading reading{kind, nb::object(), statement_type(statement, expressions, facts), tokens};
        if (alter_table && kind == StatementKind::schema_changing)
            reading.alter_kinds = grammar_alter_kinds(statement, expressions.attr("Query"_name));
        return reading;
    }
    return {kind, nb::object(), nb::object(), tokens};
}

namespace lexing = engine_lexing;
using lexing::Region;
using statement_forms::Cut;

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

}  // namespace

namespace statement_check {

// Whether PostgreSQL's own parse tree (`json`, one statement) is of the kind and type `kind` and `type` say: a query
// for a query, the same data change for a data change, and no data change the type does not name.
bool postgres_parses_alike(nb::handle json, StatementKind kind, nb::handle type) {
    // {"version":N,"stmts":[{"stmt":{"SelectStmt":{...
    nb::str opener("\"stmts\":[{\"stmt\":{\"");
    Py_ssize_t length = PyUnicode_GET_LENGTH(json.ptr());
    Py_ssize_t at = PyUnicode_Find(json.ptr(), opener.ptr(), 0, length, 1);
    if (at < 0) return false;
    at += PyUnicode_GET_LENGTH(opener.ptr());
    Py_ssize_t close = PyUnicode_FindChar(json.ptr(), '"', at, length, 1);
    if (close < 0) return false;
    std::string top = nb::cast<std::string>(nb::object(vr::checked(PyUnicode_Substring(json.ptr(), at, close))));
    if (postgres_kind(json, top) != kind) return false;
    if (!type) return true;
    std::string text = nb::cast<std::string>(type);
    // The type's first word is the statement itself ("query" for a query that writes).
    std::string_view first = std::string_view(text).substr(0, text.find(' '));
    if (first == "query" && top != "SelectStmt") return false;
    for (const auto &[word, node] : postgres_writes) {
        if (first == word && top != node) return false;
        if (holds_key(json, node) && !names_word(text, word)) return false;
    }
    return true;
}

// PostgreSQL's parse tree of `sql` as JSON, or null where its parser rejects the text.
nb::object postgres_parse(nb::handle parser, nb::handle sql) {
    try {
        nb::object json = parser.attr("parse_sql_json"_name)(sql);
        // One statement, as the scanners found (a trailing `;` adds none).
        if (!PyUnicode_Check(json.ptr())) return nb::object();
        return json;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return nb::object();
    }
}

std::string dialect_name(nb::handle dialect) {
    if (dialect.is_none()) return "sqlglot's own dialect";
    return "the " + message_utf8(nb::str(dialect)) + " dialect";
}

// Whether a grammar's reading is the statement that the tokens make: the same kind, its type led by the head (or
// "query"), every write nested in it named, and every form that its write words stand in (OR REPLACE, ON CONFLICT
// DO UPDATE, a MERGE's branches).
bool grammar_agrees(const Reading &reading, const statement_forms::SharedReading &shared) {
    if (reading.kind != shared_kind(shared)) return false;
    if (!reading.type) return shared.named.empty();
    std::string type = nb::cast<std::string>(reading.type);
    std::string_view first = std::string_view(type).substr(0, type.find(' '));
    if (shared.kind == statement_forms::HeadKind::query) {
        if (first != "query") return false;
    } else if (first != shared.head && !(shared.head == "REPLACE" && first == "INSERT")) {
        return false;
    }
    // A nested write is named after the type's own statement: "DELETE statement with DELETE".
    size_t held = type.find(" with ");
    for (const std::string &write : shared.writes)
        if (held == std::string::npos || !names_word(std::string_view(type).substr(held + 6), write)) return false;
    for (const std::string &form : shared.named)
        if (!names_word(type, form)) return false;
    return true;
}

// An error's first line without its closing full stop, to quote inside a sentence.
std::string first_line(nb::handle error) {
    std::string text = message_utf8(nb::str(error));
    size_t line = text.find('\n');
    if (line != std::string::npos) text.resize(line);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

// sqlglot's reading in `reader`, with the plain markers as zeros, or, where that does not parse, as strings (a full
// text search takes a string, `AGAINST(:q)`), or as they stand (PostgreSQL's jsonb operators `?`, `?|` and `?&`
// look like markers). Its tokens are always those of the text with zeros, whose code points stand where the text's
// own do.
Reading read_with_values(nb::handle sqlglot, nb::handle reader, const StatementReading &text) {
    Reading reading = read_in(sqlglot, reader, text.grammar_sql);
    if (reading.kind != StatementKind::invalid || text.substituted.empty()) return reading;
    for (nb::object other : {with_values(text.sql, text.substituted, "'0'"), text.sql}) {
        Reading valued = read_in(sqlglot, reader, other);
        if (valued.kind == StatementKind::invalid) continue;
        valued.tokens = reading.tokens;
        return valued;
    }
    return reading;
}

// How a grammar's tokens (sqlglot's, over the text with zeros) cover each code point: not at all, as code, or as
// quoted text (a literal or a quoted name). Empty where the grammar did not tokenize.
std::vector<uint8_t> grammar_words(nb::handle tokens, const Text &text) {
    std::vector<uint8_t> seen;
    if (!tokens || !PyList_Check(tokens.ptr())) return seen;
    seen.assign(text.size, uncovered);
    // Whether each token type is quoted text, decided once per type.
    std::vector<std::pair<PyObject *, bool>> quoted_types;
    for (nb::handle token : tokens) {
        Py_ssize_t start = PyLong_AsSsize_t(token.attr("start"_name).ptr());
        Py_ssize_t end = PyLong_AsSsize_t(token.attr("end"_name).ptr());
        if (PyErr_Occurred()) throw nb::python_error();
        if (start < 0 || end < start || size_t(start) >= text.size) continue;
        nb::object type = token.attr("token_type"_name);
        bool quoted = false, known = false;
        for (const auto &[seen_type, is_quoted] : quoted_types)
            if (seen_type == type.ptr()) {
                quoted = is_quoted;
                known = true;
                break;
            }
        if (!known) {
            nb::object name = type.attr("name"_name);
            quoted = PyUnicode_Check(name.ptr()) &&
                     (PyUnicode_CompareWithASCIIString(name.ptr(), "IDENTIFIER") == 0 ||
                      PyUnicode_Find(name.ptr(), nb::str("STRING").ptr(), 0, PY_SSIZE_T_MAX, 1) >= 0);
            quoted_types.emplace_back(type.ptr(), quoted);  // kept alive by the token types' enum
        }
        // sqlglot calls a hex number (0x61) a string, where every engine reads a number.
        if (quoted && text[size_t(start)] >= '0' && text[size_t(start)] <= '9') quoted = false;
        for (size_t i = size_t(start); i <= size_t(end) && i < text.size; ++i)
            if (!plain_space(text[i])) seen[i] = quoted ? covered_quoted : covered_code;
    }
    return seen;
}

// The first code point where a grammar reads other words than one engine's scan: code that the grammar reads as a
// literal, a quoted name or nothing at all (sqlglot splits a name at white space beyond ASCII, and takes the rest of
// a text after BEGIN and a command word for one string), or quoted text it reads as code. The text's size where the
// words line up; zero where the grammar did not tokenize.
size_t words_part(const std::vector<uint8_t> &seen, const engine_lexing::Scan &scan, const Text &text) {
    if (seen.size() != text.size) return 0;
    for (size_t i = 0; i < text.size; ++i) {
        Cut cut = cut_of(scan.regions[i], text[i]);
        if ((cut == Cut::code && seen[i] != covered_code) || (cut == Cut::quoted && seen[i] == covered_code)) return i;
    }
    return text.size;
}

// The reading of the engine that a grammar of `reader`'s dialect models (one of sqlglot's engine dialects or one
// derived from it), or none for a dialect of no engine here.
size_t engine_reading(nb::handle sqlglot, nb::handle reader) {
    nb::object dialects = sqlglot.attr("dialects"_name);
    for (const EngineDialect &engine : engine_dialects)
        if (vr::isinstance(reader, dialects.attr(engine.dialect_class))) return engine.reading;
    return no_reading;
}

}  // namespace statement_check

namespace {

StatementCheck checked(statement_check::Verdict verdict) {
    nb::object reason;
    if (!verdict.reason.empty()) reason = nb::str(verdict.reason.data(), verdict.reason.size());
    return {verdict.kind, verdict.parse_error, verdict.type, reason, std::move(verdict.effects)};
}

}  // namespace

StatementCheck check_statement(nb::handle sqlglot, nb::handle pglast, nb::handle sql, nb::handle dialect,
                               bool values_bound) {
    if (!PyUnicode_Check(sql.ptr())) return {StatementKind::invalid, nb::object(), nb::object()};
    nb::object reader = sqlglot.attr("Dialect"_name).attr("get_or_raise"_name)(dialect);
    return checked(
        statement_check::check_with_engines(sqlglot, reader, dialect, read_engines(pglast, sql), values_bound));
}

StatementCheck check_statement(nb::handle sqlglot, const StatementReading &text, nb::handle dialect,
                               bool values_bound) {
    nb::object reader = sqlglot.attr("Dialect"_name).attr("get_or_raise"_name)(dialect);
    return checked(statement_check::check_with_engines(sqlglot, reader, dialect, text, values_bound));
}

StatementCheck read_statement(nb::handle sqlglot, nb::handle sql, nb::handle dialect) {
    if (!PyUnicode_Check(sql.ptr())) return {StatementKind::invalid, nb::object(), nb::object()};
    // A subclass of str could show sqlglot other characters through its methods: it reads a plain copy.
    nb::object text = vr::checked(PyUnicode_FromObject(sql.ptr()));
    nb::object reader = sqlglot.attr("Dialect"_name).attr("get_or_raise"_name)(dialect);
    Reading alone = read_in(sqlglot, reader, text);
    return {alone.kind, alone.parse_error, alone.type};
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

bool same_statement_type(const StatementCheck &check, const StatementCheck &required) {
    if (check.kind != required.kind) return false;
    // An ALTER's changes stand for the words its type names: it is compared by them (excess), and here by the object
    // it alters.
    bool alters = check.effects && required.effects && check.effects->alter && required.effects->alter;
    if (alters) return check.effects->statement == required.effects->statement;
    if (!check.type || !required.type) return !check.type && !required.type;
    return check.type.equal(required.type);
}

bool same_type(const StatementCheck &check, const StatementCheck &required) {
    return same_statement_type(check, required) && !excess(check, required);
}

namespace {

using written_objects::Span;

// The names a repair's objects on `engine` (an index) are compared with: those of the caller's readings of that
// engine, or of all of them (gathered in `all`) where none is of it.
const written_objects::CallerNames &names_on(const ChangeEffects &caller, size_t engine,
                                             written_objects::CallerNames &all) {
    if (caller.engines & sql_names::engine_bits[engine]) return caller.on[engine].names;
    for (const ChangeEffects::OnEngine &on : caller.on) {
        all.names.insert(all.names.end(), on.names.names.begin(), on.names.names.end());
        all.runs.insert(all.runs.end(), on.names.runs.begin(), on.names.runs.end());
    }
    return all;
}

// What the caller writes, as the message after an unnamed object names it: each object once, in its text's order,
// with what it does to it ("writes to `sesions`"); a few at most.
std::vector<std::string> caller_writes(const ChangeEffects &caller, size_t engine) {
    const Text text(caller.sql);
    const std::vector<written_objects::Object> *objects = &caller.on[engine].objects;
    for (size_t e = 0; objects->empty() && e < sql_names::engine_count; ++e) objects = &caller.on[e].objects;
    std::vector<std::string> said;
    std::unordered_set<std::string> seen;
    for (const written_objects::Object &object : *objects) {
        std::string piece = std::string(written_objects::actions[size_t(object.action)]) + " " +
                            statement_check::quoted_fragment(text, object.at.begin, object.at.end);
        if (!seen.insert(piece).second) continue;
        said.push_back(std::move(piece));
        if (said.size() == 3) break;
    }
    return said;
}

}  // namespace

std::optional<Excess> excess(const StatementCheck &repair, const StatementCheck &caller) {
    if (!repair.effects || !caller.effects) return std::nullopt;
    const ChangeEffects &does = *repair.effects, &may = *caller.effects;
    Text text(does.sql);
    auto quoted = [&text](size_t begin, size_t end) { return statement_check::quoted_fragment(text, begin, end); };
    auto found = [&may](Excess::What what, std::string fragment) {
        Excess excess;
        excess.what = what;
        excess.quoted = std::move(fragment);
        excess.statement = may.statement;
        return excess;
    };
    if (does.unholdable) return found(Excess::What::unholdable, quoted(does.unholdable->begin, does.unholdable->end));
    if (does.unknown) return found(Excess::What::unknown_object, quoted(does.unknown->begin, does.unknown->end));

    // Every object it writes is one the caller's text names, as each engine compares names; of those on several
    // engines, the first in the text.
    std::optional<Excess> first;
    size_t first_at = text.size;
    for (size_t e = 0; e < sql_names::engine_count; ++e) {
        const std::vector<written_objects::Object> &objects = does.on[e].objects;
        if (objects.empty()) continue;
        written_objects::CallerNames all;
        written_objects::Comparison comparison(names_on(may, e, all), sql_names::engine_bits[e]);
        for (const written_objects::Object &object : objects) {
            if (object.at.begin >= first_at || comparison.names(object)) continue;
            first = found(Excess::What::object, quoted(object.at.begin, object.at.end));
            first->action = written_objects::actions[size_t(object.action)];
            first->caller_writes = caller_writes(may, e);
            first_at = object.at.begin;
        }
    }
    if (first) return first;

    // What CREATE TABLE makes beyond its table is the caller's, on each engine.
    for (size_t e = 0; e < sql_names::engine_count; ++e) {
        uint64_t allowed = 0;
        for (size_t c = 0; c < sql_names::engine_count; ++c)
            if (c == e || !(may.engines & sql_names::engine_bits[e]))
                for (const ChangeEffects::Made &made : may.on[c].made) allowed |= alter_table::bit(made.kind);
        for (const ChangeEffects::Made &made : does.on[e].made) {
            if ((allowed & alter_table::bit(made.kind)) || made.at.begin >= first_at) continue;
            first = found(Excess::What::kind, quoted(made.at.begin, made.at.end));
            first->kind = made.kind;
            first->caller_kinds = allowed;
            first_at = made.at.begin;
        }
    }
    if (first) return first;

    // Every row only where the caller writes every row: where some UPDATE or DELETE of the caller has a WHERE, each
    // of the repair's has one.
    if (may.where && does.every_row) {
        Excess excess = found(Excess::What::every_row, quoted(does.every_row->at.begin, does.every_row->at.end));
        excess.update = does.every_row->update;
        excess.caller_update = may.where->update;
        return excess;
    }

    // An ALTER's changes: each is one of the caller's, of its kind and value, or another way of making it.
    if (does.alter && may.alter) {
        const ChangeEffects::Alter &alter = *does.alter, &allowed = *may.alter;
        if (std::optional<alter_table::Beyond> beyond = alter_table::first_beyond(alter.changes, allowed.changes)) {
            const alter_table::Change &change = alter.changes[beyond->change];
            const char *sets = alter_table::kinds[size_t(change.kind)].sets;
            bool value = beyond->kind_made && sets && !change.value.empty();
            Excess excess =
                found(value ? Excess::What::value : Excess::What::kind, quoted(change.at.begin, change.at.end));
            excess.kind = change.kind;
            excess.caller_kinds = allowed.by_engine[size_t(std::countr_zero(unsigned(beyond->engine)))];
            excess.value = change.value;
            excess.caller_values = beyond->caller_values;
            return excess;
        }
    }

    // Every function it calls is one the caller's text calls, or a built-in of the judged engines that only
    // computes. Names are looked up in a hash set, so that a statement of many calls is compared in linear time.
    unsigned engines = does.call_engines;
    std::unordered_set<std::string_view> called;
    for (size_t e = 0; e < sql_names::engine_count; ++e) {
        bool judged = engines & sql_names::engine_bits[e];
        // The caller's calls on an engine judged, or on every engine where none of its readings is of that engine.
        if (judged || !(may.engines & engines))
            for (const function_calls::Call &call : may.on[e].calls) called.insert(call.name);
    }
    const function_calls::Call *call = nullptr;
    for (size_t e = 0; e < sql_names::engine_count; ++e) {
        if (!(engines & sql_names::engine_bits[e])) continue;
        for (const function_calls::Call &each : does.on[e].calls)
            if ((!call || each.at.begin < call->at.begin) && !called.contains(each.name) &&
                !computing_functions::computes_only(each, sql_names::EngineBit(engines)))
                call = &each;
    }
    if (call) {
        Excess excess = found(Excess::What::call, quoted(call->at.begin, call->at.end));
        excess.call = call->name;
        excess.engines = engines;
        return excess;
    }
    return std::nullopt;
}

}  // namespace vorn::retrieval
