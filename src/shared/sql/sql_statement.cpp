// Classifying one SQL statement with sqlglot, and holding it to what the engines read (see sql_statement.hpp).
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
#include <utility>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "shared/sql/alter_table.hpp"
#include "shared/sql/bind_markers.hpp"
#include "shared/sql/engine_lexing.hpp"
#include "shared/sql/engine_readings.hpp"
#include "shared/sql/statement_forms.hpp"
#include "shared/sql/statement_words.hpp"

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

// What one sqlglot dialect reads in a text.
struct Reading {
    StatementKind kind;
    nb::object parse_error;  // sqlglot's error when the text does not tokenize or parse; null otherwise
    nb::object type;         // as StatementCheck::type
    nb::object tokens;       // null when the text does not tokenize
    // The statement is text sqlglot keeps unparsed (a command): it read the head word alone. So is an ALTER TABLE
    // one of whose actions it keeps unparsed: it read only part of it.
    bool command = false;
    // For an ALTER TABLE, the kinds of change its tree names (grammar_alter_kinds).
    std::optional<uint64_t> alter_kinds = std::nullopt;
};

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

// A text's code points, as the Python string holds them.
struct Text : engine_readings::Text {
    explicit Text(nb::handle sql) : engine_readings::Text(sql.ptr()) {}
};

// White space to every engine: PostgreSQL also skips \v, where SQLite sees an illegal character.
bool plain_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// How a reading cuts one code point: quoted text (a literal or a quoted name, with its quotes and prefix), code, or
// what is skipped (space and comments). White space inside code counts as skipped: it separates tokens alike.
Cut cut_of(Region region, Py_UCS4 c) {
    if (region == Region::literal || region == Region::name) return Cut::quoted;
    if (region == Region::code && !plain_space(c)) return Cut::code;
    return Cut::skipped;
}

// PostgreSQL's own scanner, through pglast: its tokens as code points (comments are tokens too), a string
// constant joined across lines included. Tokens are (start, end, name, kind) tuples with inclusive offsets.
bool postgres_scan(nb::handle tokens, const Text &text, lexing::Scan &scan) {
    scan.regions.assign(text.size, Region::space);
    scan.splits.clear();
    size_t after_previous = 0;
    bool previous_code = false;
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
        for (size_t i = size_t(start); i <= size_t(end); ++i) scan.regions[i] = region;
        // Two tokens of code with nothing between them (a number and a word): words apart all the same.
        if (region == Region::code && start > 0 && size_t(start) == after_previous && previous_code &&
            statement_forms::detail::word_part(text[size_t(start)]) &&
            statement_forms::detail::word_part(text[size_t(start) - 1]))
            scan.splits.push_back(size_t(start));
        after_previous = size_t(end) + 1;
        previous_code = region == Region::code;
    }
    // Pieces between `;` in code that hold anything but space and comments, as the native scans count them.
    bool holds = false;
    scan.statements = 0;
    for (size_t i = 0; i < text.size; ++i) {
        Region region = scan.regions[i];
        if (region == Region::code && text[i] == ';') {
            scan.statements += holds;
            holds = false;
        } else if (region != Region::space && region != Region::comment) {
            holds = true;
        }
    }
    scan.statements += holds;
    scan.unterminated = false;
    return true;
}

// The engines' scanners, each under every server setting that moves where a literal or comment ends. PostgreSQL as
// it comes out of the box is read by its own scanner (pglast); the others, and PostgreSQL with
// standard_conforming_strings off, by the native scan of their rules.
using ScannerReading = engine_readings::Reading;
constexpr size_t own_postgres = 0;  // the reading pglast gives
constexpr const auto &scanner_readings = engine_readings::readings;
using Scans = std::array<lexing::Scan, engine_readings::readings.size()>;

lexing::Scan scan_natively(const ScannerReading &reading, const Text &text) {
    return engine_readings::scan(reading, text);
}

// The readings named together where they can be: "PostgreSQL" for both of its settings, "MySQL/MariaDB" for
// all four sql_modes.
std::string readings_named(unsigned readings) {
    std::vector<std::string> names;
    constexpr unsigned postgres = 0b11, mysql = 0b111100;
    if ((readings & postgres) == postgres) {
        names.emplace_back("PostgreSQL");
        readings &= ~postgres;
    } else if (readings & 1u) {
        names.emplace_back("PostgreSQL with standard_conforming_strings on");
        readings &= ~1u;
    }
    // MySQL's four settings by the bits of the readings above: default, ANSI_QUOTES, NO_BACKSLASH_ESCAPES, both.
    constexpr std::array<std::pair<unsigned, const char *>, 5> mysql_groups = {{
        {mysql, "MySQL/MariaDB"},
        {0b001100, "MySQL/MariaDB without NO_BACKSLASH_ESCAPES"},
        {0b110000, "MySQL/MariaDB with NO_BACKSLASH_ESCAPES"},
        {0b010100, "MySQL/MariaDB without ANSI_QUOTES"},
        {0b101000, "MySQL/MariaDB with ANSI_QUOTES"},
    }};
    for (const auto &[group, name] : mysql_groups)
        if ((readings & mysql) == group) {
            names.emplace_back(name);
            readings &= ~mysql;
            break;
        }
    for (size_t r = 0; r < scanner_readings.size(); ++r)
        if (readings & (1u << r)) names.emplace_back(scanner_readings[r].name);
    std::string joined;
    for (size_t n = 0; n < names.size(); ++n) {
        if (n > 0) joined += n + 1 == names.size() ? " and " : ", ";
        joined += names[n];
    }
    return joined;
}

// `text` (a str) in UTF-8 for a message, lone surrogates as U+FFFD: a cast would throw on them.
std::string message_utf8(nb::handle text) {
    PyObject *str = text.ptr();
    std::string out;
    Py_ssize_t size = PyUnicode_GET_LENGTH(str);
    int kind = PyUnicode_KIND(str);
    const void *data = PyUnicode_DATA(str);
    for (Py_ssize_t i = 0; i < size; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        statement_forms::append_utf8(out, c);
    }
    return out;
}

// Code points `begin` to `end` of the text as a message quotes them: line breaks and tabs written as escapes, a
// long run cut short. Lone surrogates, which no client sends, stand as U+FFFD.
std::string quoted_fragment(const Text &text, size_t begin, size_t end) {
    constexpr size_t longest = 40;
    bool cut_short = end - begin > longest;
    if (cut_short) end = begin + longest;
    bool backquoted = false;
    for (size_t i = begin; i < end; ++i) backquoted = backquoted || text[i] == '`';
    std::string out = backquoted ? "`` " : "`";
    for (size_t i = begin; i < end; ++i) {
        Py_UCS4 c = text[i];
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else statement_forms::append_utf8(out, c);
    }
    if (cut_short) out += "...";
    return out + (backquoted ? " ``" : "`");
}

// How a message quotes the word at `begin` to `end` that some reading found: where readings in `candidates` end a
// number right before it (`1e0INTO`), the number and the word, and which engines cut them apart.
std::string after_number(const Scans &scans, const Text &text, size_t begin, size_t end, unsigned candidates) {
    unsigned cut = 0;
    for (size_t r = 0; r < scans.size(); ++r)
        if ((candidates & (1u << r)) && std::binary_search(scans[r].splits.begin(), scans[r].splits.end(), begin))
            cut |= 1u << r;
    if (!cut) return quoted_fragment(text, begin, end) + ": ";
    // Back over the number: digits, letters, `.` and an exponent's sign.
    size_t start = begin;
    while (start > 0) {
        Py_UCS4 c = text[start - 1];
        bool sign = (c == '+' || c == '-') && start >= 2 && (text[start - 2] == 'e' || text[start - 2] == 'E');
        if (!sign && c != '.' && !statement_forms::detail::word_part(c)) break;
        --start;
    }
    // MySQL's `\N` (NULL) ends where a number does.
    bool null = start > 0 && text[start - 1] == '\\' && begin == start + 1 && text[start] == 'N';
    if (null) --start;
    size_t word_end = begin;
    while (word_end < end && statement_forms::detail::word_part(text[word_end])) ++word_end;
    // PostgreSQL reads on after a number only before version 15; later ones reject the text.
    constexpr unsigned postgres = 0b11;
    std::string engines = (cut & postgres) ? "PostgreSQL before 15" : "";
    if (cut & ~postgres) engines += (engines.empty() ? "" : " and ") + readings_named(cut & ~postgres);
    return quoted_fragment(text, start, end) + ": to " + engines + (null ? " NULL's shorthand " : " the number ") +
           quoted_fragment(text, start, begin) + " ends there, and " + quoted_fragment(text, begin, word_end) +
           " is a word of its own; ";
}

// A region's start in one reading: where a run of the same region that holds `i` begins.
size_t region_start(const lexing::Scan &scan, size_t i) {
    while (i > 0 && scan.regions[i - 1] == scan.regions[i]) --i;
    return i;
}

const char *region_phrase(Region region) {
    switch (region) {
        case Region::space: return "white space or a comment";
        case Region::code: return "code";
        case Region::comment: return "a comment";
        case Region::literal: return "a literal";
        case Region::name: return "a quoted name";
    }
    return "";
}

// Why the readings part at `i`, where the engines' rules are known to differ; empty where none of them explains it.
std::string why_readings_part(const Scans &scans, const Text &text, size_t start, size_t i) {
    auto reads = [&](size_t reading, size_t at, Region region) {
        return at < text.size && scans[reading].regions[at] == region;
    };
    Py_UCS4 first = text[start];
    if (first == '#' && reads(2, start, Region::comment))
        return "MySQL and MariaDB read `#` as the start of a comment there";
    if (first == '-' && text[start + 1] == '-' && reads(2, start, Region::code))
        return "MySQL and MariaDB read `--` as the start of a comment only before white space";
    if (first == '$' && reads(own_postgres, start, Region::literal))
        return "PostgreSQL reads `$$` or `$tag$` as the start of a dollar-quoted literal there";
    if (first == '/' && text[start + 1] == '*') {
        if (reads(2, start, Region::code)) return "MySQL and MariaDB run what `/*!` and `/*M!` comments hold";
        if (reads(own_postgres, i, Region::comment) && !reads(2, i, Region::comment))
            return "PostgreSQL nests block comments: it ends a comment only at the `*/` of every `/*` in it";
    }
    if (first == '-' && text[start + 1] == '-') {
        for (size_t k = start; k < i; ++k)
            if (text[k] == '\r')
                return "PostgreSQL ends a `--` comment at a carriage return (\\r), the others only "
                       "at a line feed (\\n)";
    }
    for (size_t k = start; k < i; ++k)
        if (text[k] == '\\' && (reads(2, k, Region::literal) || reads(1, k, Region::literal)))
            return "MySQL and MariaDB (unless sql_mode holds NO_BACKSLASH_ESCAPES) and PostgreSQL with "
                   "standard_conforming_strings off read a backslash in a literal as an escape";
    if (first == '`' && reads(own_postgres, start, Region::code))
        return "PostgreSQL reads backquotes as code, MySQL, MariaDB and SQLite as the quotes of a name";
    if (first == '[' && reads(scanner_readings.size() - 1, start, Region::name))
        return "SQLite reads brackets as the quotes of a name, the others as code";
    if (first == '"') return "MySQL and MariaDB read \"...\" as a literal, and end it otherwise";
    if (first == '\'') {
        for (size_t k = start; k <= i; ++k)
            if (text[k] == '\n' || text[k] == '\r')
                return "PostgreSQL joins a literal to one that follows on another line";
    }
    if (start + 1 < text.size && text[start + 1] == '\'' && reads(own_postgres, start, Region::literal))
        return "PostgreSQL reads a letter before a quote as a prefix of the literal (E'...' takes backslash escapes)";
    return "";
}

// Where the engines' readings cut the text otherwise, as a message for the model that wrote it: the fragment, then
// why (where the engines' rules are known to differ there) or which engine and setting read what there.
std::string readings_part(const Scans &scans, const Text &text, size_t i) {
    size_t start = i, widest = 0;
    bool found = false;
    for (size_t r = 0; r < scans.size(); ++r) {
        if (scans[r].regions[i] == Region::space) continue;
        size_t from = region_start(scans[r], i);
        bool wider = from < start || (from == start && scans[widest].regions[i] == Region::code);
        if (!found || wider) {
            start = from;
            widest = r;
            found = true;
        }
    }
    // To the end of the widest literal, quoted name or block comment there, or of the word (a line comment may run
    // on far).
    size_t end = i + 1;
    const lexing::Scan &wide = scans[widest];
    bool block_comment = wide.regions[i] == Region::comment && text[start] == '/' && text[start + 1] == '*';
    if (wide.regions[i] == Region::literal || wide.regions[i] == Region::name || block_comment)
        while (end < text.size && wide.regions[end] == wide.regions[i]) ++end;
    while (end < text.size && !plain_space(text[end]) && end - start < 40) ++end;
    std::string message = quoted_fragment(text, start, end) + ": ";
    std::string why = why_readings_part(scans, text, start, i);
    if (!why.empty()) return message + why;
    // The readings grouped by what they read at `i`, in the order first read.
    std::vector<std::pair<Region, unsigned>> groups;
    for (size_t r = 0; r < scans.size(); ++r) {
        Region region = scans[r].regions[i];
        if (region == Region::comment) region = Region::space;  // both skipped alike
        bool known = false;
        for (auto &[seen, readings] : groups)
            if (seen == region) {
                readings |= 1u << r;
                known = true;
            }
        if (!known) groups.emplace_back(region, 1u << r);
    }
    for (size_t g = 0; g < groups.size(); ++g)
        message += std::string(g == 0 ? "read as " : ", as ") + region_phrase(groups[g].first) + " by " +
                   readings_named(groups[g].second);
    return message;
}

// Where some readings (`open`, a bit each) end the text inside a literal, name or comment that the others close.
std::string left_open_part(const Scans &scans, const Text &text, unsigned open) {
    size_t last = text.size;
    while (last > 0 && plain_space(text[last - 1])) --last;
    if (last == 0) return "";
    size_t first_open = 0;
    while (!(open & (1u << first_open))) ++first_open;
    const lexing::Scan &scan = scans[first_open];
    size_t start = region_start(scan, last - 1);
    std::string why = why_readings_part(scans, text, start, last);
    std::string left = readings_named(open) + (std::popcount(open) == 1 ? " leaves " : " leave ") +
                       region_phrase(scan.regions[last - 1]) + " open there to the end of the text";
    return quoted_fragment(text, start, last) + ": " + (why.empty() ? left : why + ", which leaves it open to the end");
}

// The engines whose sqlglot grammar reads the statement, by their sqlglot dialect names, with the reading of each
// engine as it comes out of the box (see scanner_readings).
struct EngineDialect {
    const char *name;
    const char *dialect_class;  // in sqlglot.dialects
    size_t reading;
};
constexpr std::array<EngineDialect, 3> engine_dialects = {
    {{"postgres", "Postgres", 0}, {"mysql", "MySQL", 2}, {"sqlite", "SQLite", 6}}};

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

// A text as the readings take it. The scanners read its own characters, as the engines' clients send them. The
// grammars (sqlglot's and PostgreSQL's) and each reading's tokens read it with each bind marker that stands in code
// to every scanner as a value in its place: a driver, or the engine itself, puts one there.
struct Prepared {
    nb::object sql;
    Text text;
    Scans scans;  // PostgreSQL's own (filled in from pglast), then the native ones
    // Every marker that a driver finds by reading the text (SQLAlchemy's `:name`, the pyformat drivers' specs),
    // wherever it stands, in order.
    std::vector<Span> textual;
    std::vector<Span> substituted;  // the plain markers that stand in code (see bind_markers::plain_marker)
    nb::object grammar_sql;         // `sql` with those as zeros
    Text grammar_text;

    explicit Prepared(nb::handle plain)
        : sql(nb::borrow(plain)),
          text(plain),
          scans(scan_natively_all(text)),
          textual(bind_markers::textual_markers(text)),
          grammar_sql(),
          grammar_text(plain) {}

    // Once every scan is in: the markers in code to every one of them, and the text the grammars read.
    void place_markers() {
        for (const Span &span : bind_markers::every_marker(text, textual))
            if (code_everywhere(span) && bind_markers::plain_marker(text, span)) substituted.push_back(span);
        grammar_sql = with_values(sql, substituted, nullptr);
        grammar_text = Text(grammar_sql);
    }

private:
    static Scans scan_natively_all(const Text &text) {
        Scans scans;
        for (size_t i = 1; i < scanner_readings.size(); ++i) scans[i] = scan_natively(scanner_readings[i], text);
        return scans;
    }

    bool code_everywhere(Span span) const {
        for (const lexing::Scan &scan : scans)
            for (size_t i = span.begin; i < span.end; ++i)
                if (scan.regions[i] != Region::code) return false;
        return true;
    }
};

// The first marker that a driver fills in by reading the text (SQLAlchemy's `:name`, every printf-style spec
// psycopg2 or PyMySQL reads) where the grammars read no whole value: anywhere but as a plain marker in code. In a
// literal, quoted name or comment the value ends it; glued to a word or quote it makes another token (`E%s` an
// escape string on PostgreSQL, `_utf8%s`, `N%s`); as `%r` or `%a` it is a Python repr, quoted otherwise than the
// engine reads it. `?`, `?NNN` and `$n` are bound by the engine (sqlite3, asyncpg, psycopg's server-side binding)
// or by drivers that skip quoted text, so they may stand anywhere.
std::optional<Span> marker_out_of_place(const Prepared &prepared) {
    size_t at = 0;
    for (const Span &span : prepared.textual) {
        while (at < prepared.substituted.size() && prepared.substituted[at].begin < span.begin) ++at;
        if (at == prepared.substituted.size() || prepared.substituted[at].begin != span.begin ||
            prepared.substituted[at].end != span.end)
            return span;
    }
    return std::nullopt;
}

std::string marker_part(const Prepared &prepared, Span span) {
    Region region = prepared.scans[2].regions[span.begin];
    std::string where = region == Region::code
                            ? "where the text reads no whole value (glued to a word or quote, or "
                              "not a plain `%s`, `%(name)s` or `:name`)"
                            : std::string("inside ") + region_phrase(region) + ", which the value put there would end";
    return quoted_fragment(prepared.text, span.begin, span.end) +
           ": with values bound, a driver (SQLAlchemy, psycopg2, PyMySQL) fills in a value there, " + where;
}

// One reading that a grammar gives, and what it is called in messages.
struct GrammarReading {
    Reading reading;
    std::string name;
    size_t engine;  // the reading of the engine the grammar models
};

std::string dialect_name(nb::handle dialect) {
    if (dialect.is_none()) return "sqlglot's own dialect";
    return "the " + message_utf8(nb::str(dialect)) + " dialect";
}

// What the shared reading of the tokens makes of the statement, as a kind.
StatementKind shared_kind(const statement_forms::SharedReading &shared) {
    switch (shared.kind) {
        case statement_forms::HeadKind::query:
            return shared.writes.empty() ? StatementKind::read_only : StatementKind::data_modifying;
        case statement_forms::HeadKind::data_change: return StatementKind::data_modifying;
        case statement_forms::HeadKind::schema_change: return StatementKind::schema_changing;
        case statement_forms::HeadKind::other: return StatementKind::other;
    }
    return StatementKind::other;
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

struct Verdict {
    StatementKind kind;
    nb::object parse_error;
    nb::object type;
    std::string reason;  // empty for none
    std::shared_ptr<const AlterChanges> alter = nullptr;
};

// sqlglot's reading in `reader`, with the plain markers as zeros, or, where that does not parse, as strings (a full
// text search takes a string, `AGAINST(:q)`), or as they stand (PostgreSQL's jsonb operators `?`, `?|` and `?&`
// look like markers). Its tokens are always those of the text with zeros, whose code points stand where the text's
// own do.
Reading read_with_values(nb::handle sqlglot, nb::handle reader, const Prepared &prepared) {
    Reading reading = read_in(sqlglot, reader, prepared.grammar_sql);
    if (reading.kind != StatementKind::invalid || prepared.substituted.empty()) return reading;
    for (nb::object other : {with_values(prepared.sql, prepared.substituted, "'0'"), prepared.sql}) {
        Reading valued = read_in(sqlglot, reader, other);
        if (valued.kind == StatementKind::invalid) continue;
        valued.tokens = reading.tokens;
        return valued;
    }
    return reading;
}

// How a grammar's tokens (sqlglot's, over the text with zeros) cover each code point: not at all, as code, or as
// quoted text (a literal or a quoted name). Empty where the grammar did not tokenize.
enum : uint8_t { uncovered, covered_code, covered_quoted };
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
size_t words_part(const std::vector<uint8_t> &seen, const lexing::Scan &scan, const Text &text) {
    if (seen.size() != text.size) return 0;
    for (size_t i = 0; i < text.size; ++i) {
        Cut cut = cut_of(scan.regions[i], text[i]);
        if ((cut == Cut::code && seen[i] != covered_code) || (cut == Cut::quoted && seen[i] == covered_code)) return i;
    }
    return text.size;
}

// White space to Python's str.isspace, which sqlglot splits names at, that no engine skips: beyond ASCII every engine
// reads it as a character of a name (MariaDB over latin1 and the other single-byte character sets reads a no-break
// space as white space), and in ASCII \v and the information separators \x1c to \x1f.
bool unusual_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c) && !plain_space(c); }

// The word around code point `i`, to quote.
std::string word_around(const Text &text, size_t i) {
    size_t begin = i, end = i + 1;
    while (begin > 0 && !plain_space(text[begin - 1]) && i - begin < 20) --begin;
    while (end < text.size && !plain_space(text[end]) && end - i < 20) ++end;
    return quoted_fragment(text, begin, end);
}

// The reading of the engine that a grammar of `reader`'s dialect models (one of sqlglot's engine dialects or one
// derived from it), or none for a dialect of no engine here.
constexpr size_t no_reading = size_t(-1);
size_t engine_reading(nb::handle sqlglot, nb::handle reader) {
    nb::object dialects = sqlglot.attr("dialects"_name);
    for (const EngineDialect &engine : engine_dialects)
        if (vr::isinstance(reader, dialects.attr(engine.dialect_class))) return engine.reading;
    return no_reading;
}

// A reading's statement as a phrase: "a read-only query", "a query with DELETE", "a DELETE statement".
std::string shared_phrase(const statement_forms::SharedReading &shared) {
    using statement_forms::HeadKind;
    std::string writes;
    for (const std::string &write : shared.writes) writes += (writes.empty() ? " with " : ", ") + write;
    switch (shared.kind) {
        case HeadKind::query: return writes.empty() ? "a read-only query" : "a query" + writes;
        case HeadKind::data_change:
        case HeadKind::schema_change: {
            bool vowel = !shared.head.empty() && std::strchr("AEIOU", shared.head[0]);
            return (vowel ? "an " : "a ") + shared.head + " statement" + writes;
        }
        case HeadKind::other: break;
    }
    return describe(StatementKind::other);
}

// A schema change's statement as its type names it, from one engine's tokens where its words tell it: CREATE [OR
// REPLACE] TABLE, VIEW or INDEX, DROP TABLE, VIEW or INDEX [CASCADE], ALTER TABLE, VIEW or INDEX; "" otherwise.
std::string schema_statement(const std::vector<statement_forms::detail::Token> &tokens) {
    using statement_forms::detail::TokenKind;
    auto word = [&tokens](size_t i, const char *what) {
        return i < tokens.size() && tokens[i].kind == TokenKind::word && tokens[i].upper == what;
    };
    size_t size = tokens.size();
    while (size > 0 && tokens[size - 1].kind == TokenKind::mark && tokens[size - 1].mark == U';') --size;
    size_t i = 1;
    if (word(0, "CREATE")) {
        std::string statement = "CREATE";
        if (word(i, "OR") && word(i + 1, "REPLACE")) {
            statement += " OR REPLACE";
            i += 2;
        }
        if (word(i, "TEMP") || word(i, "TEMPORARY")) ++i;
        else if (word(i, "UNLOGGED") && word(i + 1, "TABLE")) ++i;
        else if (word(i, "UNIQUE") && word(i + 1, "INDEX") && statement == "CREATE") ++i;
        if (word(i, "TABLE")) return statement + " TABLE";
        if (word(i, "VIEW")) return statement + " VIEW";
        if (word(i, "INDEX") && statement == "CREATE") return statement + " INDEX";
        return "";
    }
    if (word(0, "DROP")) {
        if (word(i, "TEMPORARY")) ++i;
        const char *object = word(i, "TABLE")   ? "TABLE"
                             : word(i, "VIEW")  ? "VIEW"
                             : word(i, "INDEX") ? "INDEX"
                                                : nullptr;
        if (!object) return "";
        // CASCADE drops what depends on what it drops: as the last word only, since before it, it is a name.
        for (size_t k = i + 1; k + 1 < size; ++k)
            if (word(k, "CASCADE")) return "";
        return std::string("DROP ") + object + (size > i + 1 && word(size - 1, "CASCADE") ? " CASCADE" : "");
    }
    if (word(0, "ALTER")) {
        if (word(1, "VIEW")) return "ALTER VIEW";
        if (word(1, "INDEX")) return "ALTER INDEX";
        while (word(i, "ONLINE") || word(i, "IGNORE")) ++i;
        if (word(i, "TABLE")) return "ALTER TABLE";
    }
    return "";
}

// What one engine's tokens make of a schema change: its statement, and an ALTER TABLE's changes.
struct SchemaReading {
    std::string statement;
    std::optional<alter_table::Reading> alter;
};

template <class T>
SchemaReading read_schema(const T &text, const std::vector<Cut> &cuts, const std::vector<size_t> &splits) {
    std::vector<statement_forms::detail::Token> tokens = statement_forms::detail::tokens(text, cuts, splits);
    SchemaReading found{schema_statement(tokens), std::nullopt};
    if (found.statement.starts_with("ALTER ")) found.alter = alter_table::read(text, tokens);
    return found;
}

// The first part of an ALTER TABLE that a reading (of `readable`, a bit each) could not read, or nullopt. A reading
// that stops at another engine's quote of a name in its code (a backquote to PostgreSQL, SQLite's `[` to PostgreSQL
// and MySQL), where another reading reads that quoted name and the whole statement, is one whose engine rejects the
// text: neither grammar has such a mark where a name or keyword stands. It is set aside (`set_aside`).
template <size_t N>
std::optional<alter_table::Span> unread_alter(const std::array<SchemaReading, N> &schema, unsigned readable,
                                              const Scans &scans, const Text &text, unsigned &set_aside) {
    unsigned whole = 0;
    for (size_t r = 0; r < N; ++r)
        if ((readable & (1u << r)) && schema[r].alter && !schema[r].alter->unknown) whole |= 1u << r;
    for (size_t r = 0; r < N; ++r) {
        if (!(readable & (1u << r)) || !schema[r].alter || !schema[r].alter->unknown) continue;
        alter_table::Span at = *schema[r].alter->unknown;
        Py_UCS4 mark = text[at.begin];
        bool quoted_elsewhere = false;
        for (size_t other = 0; other < N; ++other)
            if ((whole & (1u << other)) && cut_of(scans[other].regions[at.begin], mark) == Cut::quoted)
                quoted_elsewhere = true;
        if ((mark == '`' || mark == '[') && cut_of(scans[r].regions[at.begin], mark) == Cut::code && quoted_elsewhere)
            set_aside |= 1u << r;
        else return at;
    }
    return std::nullopt;
}

// An ALTER TABLE's changes to one reading, its fragments quoted from `text` for messages.
std::shared_ptr<AlterChanges> alter_changes(const alter_table::Reading &reading, const Text &text,
                                            const std::string &statement) {
    auto changes = std::make_shared<AlterChanges>();
    changes->statement = statement;
    changes->kinds = reading.kinds;
    changes->by_engine = reading.by_engine;
    for (size_t k = 0; k < alter_table::kind_count; ++k) {
        if (!(reading.kinds & (uint64_t(1) << k))) continue;
        changes->where[k] = quoted_fragment(text, reading.first[k].begin, reading.first[k].end);
        changes->position[k] = reading.first[k].begin;
    }
    for (const alter_table::Call &call : reading.evaluated)
        changes->evaluated.push_back({call.name, quoted_fragment(text, call.at.begin, call.at.end)});
    changes->called = reading.called;
    return changes;
}

// Takes in another reading of the same ALTER TABLE: what some reading evaluates, what every reading calls. False
// where the readings make other kinds of change.
bool merge_alter(AlterChanges &changes, const alter_table::Reading &other, const Text &text) {
    if (other.kinds != changes.kinds || other.by_engine != changes.by_engine) return false;
    for (const alter_table::Call &call : other.evaluated) {
        bool known = false;
        for (const AlterChanges::Call &seen : changes.evaluated) known = known || seen.name == call.name;
        if (!known) changes.evaluated.push_back({call.name, quoted_fragment(text, call.at.begin, call.at.end)});
    }
    std::vector<std::string> both;
    for (const std::string &name : changes.called)
        if (std::find(other.called.begin(), other.called.end(), name) != other.called.end()) both.push_back(name);
    changes.called = std::move(both);
    return true;
}

// The statement type of a data change as the engines' readings make it, written as a grammar's type is (see
// StatementCheck::type): the head with the forms that let it replace or update rows already there, then the writes
// it holds (nested statements, a MERGE's branches), sorted and once each. For a schema change, the statement that
// `schema` names (schema_statement), with the kinds of change `alter` makes that types name (DROP COLUMN, ...).
// With `query_writes`, a query holding writes too ("query with DELETE"). Null for anything else, and for a schema
// change whose words do not tell its type.
nb::object reading_type(const statement_forms::SharedReading &shared, const std::string &schema = "",
                        const AlterChanges *alter = nullptr, bool query_writes = false) {
    std::vector<std::string> held(shared.writes);
    std::string type;
    if (shared.kind == statement_forms::HeadKind::schema_change) {
        if (schema.empty() || (schema.starts_with("ALTER ") && !alter)) return nb::object();
        type = schema + " statement";
        if (alter)
            for (size_t k = 0; k < alter_table::kind_count; ++k)
                if ((alter->kinds & (uint64_t(1) << k)) && alter_table::kinds[k].type_name)
                    held.emplace_back(alter_table::kinds[k].type_name);
    } else if (shared.kind == statement_forms::HeadKind::data_change) {
        auto names = [&shared](const char *form) {
            return std::find(shared.named.begin(), shared.named.end(), form) != shared.named.end();
        };
        type = shared.head;
        if ((shared.head == "INSERT" || shared.head == "UPDATE") && names("OR REPLACE")) type += " OR REPLACE";
        if (shared.head == "INSERT" && names("ON CONFLICT DO UPDATE")) type += " ON CONFLICT DO UPDATE";
        type += " statement";
        if (shared.head == "MERGE")
            for (const char *branch : {"DELETE", "INSERT", "UPDATE"})
                if (names(branch)) held.emplace_back(branch);
    } else if (shared.kind == statement_forms::HeadKind::query && query_writes && !shared.writes.empty()) {
        type = "query";
    } else {
        return nb::object();
    }
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    for (size_t i = 0; i < held.size(); ++i) type += (i == 0 ? " with " : ", ") + held[i];
    return nb::str(type.data(), type.size());
}

// Where an ALTER TABLE's readings meet a grammar's: the first kind of change the grammar's tree names that the
// engines' words do not make, or nullopt where there is none. A grammar may read less than the engines (sqlglot
// drops some actions unread), never more.
std::optional<alter_table::Kind> grammar_reads_more(const Reading &grammar, const AlterChanges &alter) {
    if (!grammar.alter_kinds) return std::nullopt;
    uint64_t more = *grammar.alter_kinds & ~alter.kinds;
    for (size_t k = 0; k < alter_table::kind_count; ++k)
        if (more & (uint64_t(1) << k)) return alter_table::Kind(k);
    return std::nullopt;
}

bool same_statement(const statement_forms::SharedReading &a, const statement_forms::SharedReading &b) {
    if (a.kind != b.kind || a.head != b.head) return false;
    std::vector<std::string> x(a.writes), y(b.writes);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

// The first `;` in code of `scan` that another statement follows.
size_t second_statement_at(const lexing::Scan &scan, const Text &text) {
    size_t separator = text.size;
    for (size_t i = 0; i < text.size; ++i) {
        if (scan.regions[i] == Region::code && text[i] == ';') {
            if (separator == text.size) separator = i;
        } else if (separator < text.size && scan.regions[i] != Region::space && scan.regions[i] != Region::comment &&
                   !plain_space(text[i])) {
            return separator;
        }
    }
    return text.size;
}

Verdict check_with_engines(nb::handle sqlglot, nb::handle pglast, nb::handle reader, nb::handle dialect,
                           const nb::object &sql, bool values_bound) {
    Prepared prepared(sql);
    const Text &text = prepared.text;
    for (size_t i = 0; i < text.size; ++i) {
        // libpq and SQLite end a text at NUL, MySQL reads on: no text holding one means the same to them all.
        // Shift-JIS and EUC-JP clients send U+00A5 as a backslash and U+203E as a tilde, which the readings
        // take for a character of a name or literal: a text holding either is refused rather than read twice.
        Py_UCS4 c = text[i];
        // A str may hold one (JSON's "\ud800" decodes to it), but a client sends UTF-8, which has none: every
        // engine's client fails to send the text, so no engine reads a statement in it.
        if (c >= 0xD800 && c < 0xE000) {
            char code[8];
            std::snprintf(code, sizeof code, "%04X", unsigned(c));
            return {StatementKind::invalid,
                    {},
                    {},
                    quoted_fragment(text, i, i + 1) + " (U+" + code +
                        "): a lone surrogate, which has no UTF-8 form, so no engine can be sent the text"};
        }
        if (c == 0)
            return {StatementKind::ambiguous,
                    {},
                    {},
                    "a NUL character: PostgreSQL and SQLite end the text there, MySQL and MariaDB read on"};
        if (c == 0xA5 || c == 0x203E)
            return {StatementKind::ambiguous,
                    {},
                    {},
                    quoted_fragment(text, i, i + 1) + ": Shift-JIS and EUC-JP clients send it as " +
                        (c == 0xA5 ? "a backslash" : "a tilde") + ", which moves where a literal ends"};
    }
    // Each engine's own reading: PostgreSQL's scanner (pglast), and the native scans under every setting.
    nb::object parser = pglast.attr("parser"_name);
    bool scanned = false;
    try {
        scanned = postgres_scan(parser.attr("scan"_name)(sql), text, prepared.scans[own_postgres]);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;  // "unterminated quoted string at or near ..."
    }
    // Where PostgreSQL's own scanner fails, it rejects the text, which the native scan of its rules must confirm
    // by leaving something open too; where it does not, that scan is PostgreSQL's reading, judged as any other.
    if (!scanned) prepared.scans[own_postgres] = scan_natively(scanner_readings[own_postgres], text);
    prepared.place_markers();
    Scans &scans = prepared.scans;
    constexpr size_t count = scanner_readings.size();

    // White space that sqlglot splits names at and the engines do not, in some engine's code.
    for (size_t i = 0; i < text.size; ++i) {
        if (!unusual_space(text[i])) continue;
        unsigned readings = 0;
        for (size_t r = 0; r < count; ++r)
            if (scans[r].regions[i] == Region::code) readings |= 1u << r;
        if (!readings) continue;
        char code_point[16];
        std::snprintf(code_point, sizeof code_point, "U+%04X", unsigned(text[i]));
        std::string why =
            text[i] == 0xA0 ? "MariaDB over latin1 and other single-byte connection character sets "
                              "reads it as white space, PostgreSQL and SQLite as a character of a name"
                            : "to " + readings_named(readings) + " it is a character of a name, to sqlglot white space";
        return {StatementKind::ambiguous,
                {},
                {},
                word_around(text, i) + ": " + (text[i] == 0xA0 ? "a no-break space" : "white space") + " (" +
                    code_point + ") in code: " + why + "; use a plain space"};
    }

    // A reading that leaves a literal, quoted name or comment open is one whose engine rejects the text: PostgreSQL
    // before running any of it, MySQL, MariaDB and SQLite (which may run statements one by one) when they reach it,
    // so that none may find a second statement before it. The configured dialect's engine must read the text.
    unsigned open = 0;
    for (size_t r = 0; r < count; ++r)
        if (scans[r].unterminated) open |= 1u << r;
    size_t configured_reading = engine_reading(sqlglot, reader);
    if (open == (1u << count) - 1) {
        Reading configured = read_with_values(sqlglot, reader, prepared);
        return {StatementKind::invalid,
                configured.parse_error,
                {},
                "it leaves a literal, quoted name or comment open to its end"};
    }
    if (configured_reading != no_reading && (open & (1u << configured_reading)))
        return {StatementKind::ambiguous, {}, {}, left_open_part(scans, text, open & (1u << configured_reading))};

    // At most one statement to each engine, even before a point it leaves open (PostgreSQL's parser reads the
    // whole text before it runs any).
    unsigned several = 0, counted = 0;
    for (size_t r = 0; r < count; ++r) {
        bool postgres = scanner_readings[r].engine == lexing::Engine::postgres;
        if ((open & (1u << r)) && postgres) continue;
        counted |= 1u << r;
        if (scans[r].statements > 1) several |= 1u << r;
    }
    if (several) {
        if (several == counted) {
            Reading configured = read_with_values(sqlglot, reader, prepared);
            return {StatementKind::invalid,
                    configured.parse_error,
                    {},
                    "it holds more than one statement (separated by `;`)"};
        }
        size_t first = 0;
        while (!(several & (1u << first))) ++first;
        size_t separator = second_statement_at(scans[first], text);
        // Where the readings first part before it: what makes that engine's `;` one in code.
        size_t parting = separator;
        for (size_t i = 0; i < separator && parting == separator; ++i)
            for (size_t r = 1; r < count; ++r)
                if (cut_of(scans[r].regions[i], text[i]) != cut_of(scans[0].regions[i], text[i])) {
                    parting = i;
                    break;
                }
        std::string where = parting < separator ? readings_part(scans, text, parting) + ", so that "
                                                : quoted_fragment(text, separator, separator + 1) + ": ";
        return {StatementKind::ambiguous,
                {},
                {},
                where + "to " + readings_named(several) + " a second statement follows a `;` in code"};
    }
    if (values_bound) {
        if (std::optional<Span> marker = marker_out_of_place(prepared))
            return {StatementKind::ambiguous, {}, {}, marker_part(prepared, *marker)};
    }
    for (size_t opener : executable_openers(text)) {
        if (std::all_of(scans.begin(), scans.end(),
                        [opener](const lexing::Scan &scan) { return scan.regions[opener] == Region::literal; }))
            continue;
        // The whole comment, to the word it ends in.
        size_t end = opener + 2;
        while (end < text.size && !(text[end - 1] == '*' && text[end] == '/')) ++end;
        end = std::min(end + 1, text.size);
        while (end < text.size && !plain_space(text[end])) ++end;
        return {StatementKind::other,
                {},
                {},
                quoted_fragment(text, opener, end) + ": MySQL and MariaDB run what `/*!` and `/*M!` comments hold"};
    }

    // Each engine that reads one statement reads its type from its own code: the same for all of them, with no
    // refused form and every write word placed.
    std::array<std::optional<statement_forms::SharedReading>, count> own;
    // A schema change's statement and an ALTER TABLE's changes, to each reading.
    std::array<SchemaReading, count> schema;
    const statement_forms::SharedReading *first = nullptr;
    unsigned first_readings = 0;
    for (size_t r = 0; r < count; ++r) {
        if ((open & (1u << r)) || scans[r].statements != 1) continue;
        // Settings that move nothing in this text cut it as another already did: the same reading.
        size_t same = 0;
        while (same < r &&
               !(own[same] && scans[same].regions == scans[r].regions && scans[same].splits == scans[r].splits))
            ++same;
        if (same < r) {
            own[r] = own[same];
            schema[r] = schema[same];
            continue;
        }
        std::vector<Cut> cuts(text.size);
        for (size_t i = 0; i < text.size; ++i) cuts[i] = cut_of(scans[r].regions[i], text[i]);
        own[r] = statement_forms::read(prepared.grammar_text, cuts, scans[r].splits);
        const statement_forms::SharedReading &shared = *own[r];
        if (shared.kind == statement_forms::HeadKind::schema_change)
            schema[r] = read_schema(prepared.grammar_text, cuts, scans[r].splits);
        if (shared.refused) {
            const statement_forms::RefusedForm &form = statement_forms::refused_forms[shared.refused->form];
            return {StatementKind::other,
                    {},
                    {},
                    after_number(scans, text, shared.refused->begin, shared.refused->end, ~open) + form.why};
        }
        if (shared.unplaced) {
            unsigned readers = 0;
            size_t at = shared.unplaced->begin;
            for (size_t other = r; other < count; ++other) {
                const lexing::Scan &scan = scans[other];
                // A reading that glues the word to what stands before it (a number) reads no write there.
                bool glued = at > 0 && scan.regions[at - 1] == Region::code &&
                             statement_forms::detail::word_part(text[at - 1]) &&
                             !std::binary_search(scan.splits.begin(), scan.splits.end(), at);
                if (!(open & (1u << other)) && scan.regions[at] == Region::code && !glued) readers |= 1u << other;
            }
            return {StatementKind::other,
                    {},
                    {},
                    after_number(scans, text, shared.unplaced->begin, shared.unplaced->end, readers) + "to " +
                        readings_named(readers) +
                        " it starts a write there, where no statement or CTE body of the text begins and no form "
                        "of its statement (ON CONFLICT DO UPDATE, INSERT OR REPLACE, ...) holds it"};
        }
        if (!shared.shaped)
            return {StatementKind::other,
                    {},
                    {},
                    word_around(text, shared.unshaped_at) +
                        ": a WITH clause in a shape the check does not read; write each CTE as name [(columns)] AS "
                        "(query), with PostgreSQL's SEARCH or CYCLE clause after it if any"};
    }
    for (size_t r = 0; r < count; ++r) {
        if (!own[r]) continue;
        const statement_forms::SharedReading &shared = *own[r];
        if (!first) {
            first = &shared;
            first_readings = 1u << r;
        } else if (same_statement(shared, *first)) {
            first_readings |= 1u << r;
        } else {
            unsigned others = 0;
            for (size_t k = r; k < count; ++k)
                if (own[k] && same_statement(*own[k], shared)) others |= 1u << k;
            // Where the two readings first part: what makes the statements differ.
            size_t one = size_t(std::countr_zero(first_readings)), parting = 0;
            while (parting < text.size && cut_of(scans[one].regions[parting], text[parting]) ==
                                              cut_of(scans[r].regions[parting], text[parting]))
                ++parting;
            std::string where = parting < text.size ? readings_part(scans, text, parting) + ", so that " : "";
            return {StatementKind::ambiguous,
                    {},
                    {},
                    where + "to " + readings_named(first_readings) + " it is " + shared_phrase(*first) + ", to " +
                        readings_named(others) + " " + shared_phrase(shared)};
        }
    }
    if (!first) {
        // No engine reads a statement: each rejects the text, or finds nothing in it but comments.
        Reading configured = read_with_values(sqlglot, reader, prepared);
        return {StatementKind::invalid, configured.parse_error, {}, "it holds no statement"};
    }
    statement_forms::SharedReading shared = *first;
    for (const auto &reading : own)
        if (reading)
            for (const std::string &form : reading->named)
                if (std::find(shared.named.begin(), shared.named.end(), form) == shared.named.end())
                    shared.named.push_back(form);
    StatementKind kind = shared_kind(shared);

    // A schema change's words tell its type where every reading finds the same statement; an ALTER TABLE's
    // readings must find the same kinds of change, and every part of it must be read.
    unsigned readable = 0;
    for (size_t r = 0; r < count; ++r)
        if (own[r]) readable |= 1u << r;
    unsigned set_aside = 0;
    if (std::optional<alter_table::Span> at = unread_alter(schema, readable, scans, text, set_aside))
        return {StatementKind::other,
                {},
                {},
                quoted_fragment(text, at->begin, at->end) +
                    ": a part of ALTER TABLE the check does not read, so what it changes is not known"};
    std::string schema_name;
    std::shared_ptr<AlterChanges> alter;
    size_t alter_reading = count;
    for (size_t r = 0; r < count; ++r) {
        if (!own[r] || kind != StatementKind::schema_changing || (set_aside & (1u << r))) continue;
        if (alter_reading == count) {
            alter_reading = r;
            schema_name = schema[r].statement;
            if (schema[r].alter) alter = alter_changes(*schema[r].alter, text, schema[r].statement);
            continue;
        }
        if (schema[r].statement != schema_name) schema_name.clear();
        if (!alter || !schema[r].alter || merge_alter(*alter, *schema[r].alter, text)) continue;
        size_t parting = 0;
        while (parting < text.size && cut_of(scans[alter_reading].regions[parting], text[parting]) ==
                                          cut_of(scans[r].regions[parting], text[parting]))
            ++parting;
        std::string where = parting < text.size ? readings_part(scans, text, parting) + ", so that " : "";
        return {StatementKind::ambiguous,
                {},
                {},
                where + "to " + readings_named(1u << alter_reading) +
                    " the ALTER TABLE statement makes other kinds of change than to " + readings_named(1u << r)};
    }
    if (schema_name.empty()) alter.reset();

    // Grammar readings confirm: the configured dialect's must read one statement of that type (with no dialect
    // configured, at least one grammar must), and any other that parses must agree. No grammar counts whose words
    // differ from its engine's (sqlglot's from the reading of the engine it models; a grammar of no engine here
    // from some engine's): the configured one's refuses the text, another is set aside, as is one whose engine
    // rejects the text, or runs these same words.
    // PostgreSQL's own parser is its reading; sqlglot's model of it stands in only where that parser (of a later
    // version, which reserves more words) rejects the text.
    auto lines_up = [&](const Reading &reading, size_t engine) -> size_t {
        if (engine != no_reading && !own[engine]) return 0;
        std::vector<uint8_t> seen = grammar_words(reading.tokens, text);
        if (engine != no_reading) return words_part(seen, scans[engine], text);
        size_t farthest = 0;
        for (size_t r = 0; r < count && farthest < text.size; ++r)
            if (own[r]) farthest = std::max(farthest, words_part(seen, scans[r], text));
        return farthest;
    };
    nb::object postgres_tree =
        scanned && own[own_postgres] ? postgres_parse(parser, prepared.grammar_sql) : nb::object();
    std::vector<GrammarReading> readings;
    nb::object get_dialect = sqlglot.attr("Dialect"_name).attr("get_or_raise"_name);
    for (const EngineDialect &engine : engine_dialects) {
        if (PyUnicode_Check(dialect.ptr()) && dialect.equal(nb::str(engine.name))) continue;  // read as configured
        if (postgres_tree && engine.reading == own_postgres) continue;
        Reading reading = read_with_values(sqlglot, get_dialect(engine.name), prepared);
        if (reading.kind == StatementKind::invalid) continue;
        readings.push_back({std::move(reading), std::string("sqlglot's ") + engine.name + " grammar", engine.reading});
    }
    bool postgres_dialect = configured_reading == own_postgres;

    Reading configured = read_with_values(sqlglot, reader, prepared);
    // A data change that a grammar keeps as an unparsed command (REPLACE to sqlglot's MySQL and SQLite) or cannot
    // parse is typed by the engines' readings, which read it whole: that grammar reads nothing of it.
    // Only where the engines read are the engines modelled: SQL Server runs a reserved word after a statement as a
    // statement of its own, which no reading here sees.
    nb::object engines_type = configured_reading != no_reading || dialect.is_none()
                                  ? reading_type(shared, schema_name, alter.get())
                                  : nb::object();
    // An ALTER TABLE's grammar agrees with the engines' readings where it reads no kind of change they do not.
    auto alike = [&](const Reading &grammar, nb::handle type) {
        if (!alter) return grammar.type && grammar.type.equal(type);
        return grammar.kind == StatementKind::schema_changing && grammar.alter_kinds &&
               !grammar_reads_more(grammar, *alter);
    };
    if (engines_type && configured.command) configured = {StatementKind::invalid, {}, {}, configured.tokens};
    if (configured.kind != StatementKind::invalid) {
        size_t part = lines_up(configured, configured_reading);
        if (part != text.size) {
            std::string engine = configured_reading == no_reading ? std::string("any engine")
                                                                  : scanner_readings[configured_reading].name;
            return {StatementKind::ambiguous,
                    {},
                    {},
                    word_around(text, part) + ": sqlglot's grammar in " + dialect_name(dialect) +
                        " reads other words there than " + engine};
        }
    }
    const Reading *confirming = configured.kind == StatementKind::invalid ? nullptr : &configured;
    // Another grammar whose words differ from its engine's is set aside; whether they do is asked only of one that
    // would confirm the type or disagree with it.
    if (!confirming && dialect.is_none())
        for (const GrammarReading &other : readings)
            if (!(engines_type && other.reading.command) && lines_up(other.reading, other.engine) == text.size) {
                confirming = &other.reading;
                break;
            }
    bool postgres_confirms = postgres_tree && postgres_parses_alike(postgres_tree, kind, nb::object()) &&
                             (dialect.is_none() || postgres_dialect);
    if (!confirming) {
        // PostgreSQL's own grammar stands in for a query (whose type is its kind alone) in the postgres setting or
        // with no dialect.
        if (postgres_confirms && kind == StatementKind::read_only) return {kind, {}, {}, ""};
        if (engines_type) {
            // Every engine reads one statement of this type, with no refused form and every write word placed; no
            // grammar that reads the words its engine reads may make it another, nor may PostgreSQL's own parser.
            for (const GrammarReading &other : readings) {
                if (other.reading.command || lines_up(other.reading, other.engine) != text.size) continue;
                if (!grammar_agrees(other.reading, shared) || !alike(other.reading, engines_type))
                    return {StatementKind::ambiguous,
                            {},
                            {},
                            other.name + " reads it as " +
                                nb::cast<std::string>(describe({other.reading.kind, {}, other.reading.type})) +
                                ", the engines as " + nb::cast<std::string>(describe({kind, {}, engines_type}))};
            }
            if (postgres_tree && !postgres_parses_alike(postgres_tree, kind, engines_type))
                return {StatementKind::ambiguous,
                        {},
                        {},
                        "PostgreSQL's own parser reads another statement type than " +
                            nb::cast<std::string>(describe({kind, {}, engines_type}))};
            return {kind, configured.parse_error, engines_type, "", alter};
        }
        std::string why = configured.parse_error ? ": " + first_line(configured.parse_error) : std::string();
        return {StatementKind::invalid,
                configured.parse_error,
                {},
                "it does not parse as one statement in " + dialect_name(dialect) + why};
    }
    if (confirming->kind == StatementKind::other || kind == StatementKind::other) {
        // What no engine runs as a query, data change or schema change: EXPLAIN, SET, a lock, an unread command.
        return {StatementKind::other, {}, {}, ""};
    }
    if (kind == StatementKind::data_modifying || kind == StatementKind::schema_changing) {
        // A change's type names options that only a grammar reads (CASCADE, OR REPLACE, DROP COLUMN): no engine
        // may hold code where the confirming grammar reads a comment, as `DROP TABLE t -- x\r CASCADE` does to
        // PostgreSQL, which ends the comment at \r.
        std::vector<uint8_t> seen = grammar_words(confirming->tokens, text);
        for (size_t r = 0; r < count; ++r) {
            if (!own[r]) continue;
            for (size_t i = 0; i < text.size; ++i) {
                if (cut_of(scans[r].regions[i], text[i]) != Cut::code || (!seen.empty() && seen[i] != uncovered))
                    continue;
                unsigned readers = 0;
                for (size_t other = 0; other < count; ++other)
                    if (own[other] && cut_of(scans[other].regions[i], text[i]) == Cut::code) readers |= 1u << other;
                return {StatementKind::ambiguous,
                        {},
                        {},
                        word_around(text, i) + ": code to " + readings_named(readers) +
                            ", which the grammar that reads the statement's type skips"};
            }
        }
    }
    if (!grammar_agrees(*confirming, shared))
        return {StatementKind::ambiguous,
                {},
                {},
                "its words make it " + shared_phrase(shared) + ", but " +
                    (confirming == &configured ? dialect_name(dialect) : std::string("a grammar")) + " reads " +
                    nb::cast<std::string>(describe({confirming->kind, {}, confirming->type}))};
    // An ALTER TABLE's kinds of change are the engines' readings': a grammar may read fewer, never one they miss.
    if (bool(alter) != bool(confirming->alter_kinds) && kind == StatementKind::schema_changing)
        return {StatementKind::ambiguous,
                {},
                {},
                std::string(alter ? "its words make it an ALTER TABLE statement"
                                  : "its words make no ALTER TABLE statement of it") +
                    ", but " + (confirming == &configured ? dialect_name(dialect) : std::string("a grammar")) +
                    " reads " + nb::cast<std::string>(describe({confirming->kind, {}, confirming->type}))};
    // A grammar that reads a kind of change in an ALTER TABLE that the engines' words do not make.
    auto reads_more = [&](const Reading &grammar, const std::string &name) -> std::string {
        std::optional<alter_table::Kind> more = alter ? grammar_reads_more(grammar, *alter) : std::nullopt;
        if (!more) return "";
        return name + " reads an ALTER TABLE statement that " + alter_table::kinds[size_t(*more)].does +
               ", which no engine's reading of its words does";
    };
    std::string more = reads_more(
        *confirming, confirming == &configured ? "sqlglot's grammar in " + dialect_name(dialect) : "a grammar");
    if (!more.empty()) return {StatementKind::ambiguous, {}, {}, more};
    bool change = kind == StatementKind::data_modifying || kind == StatementKind::schema_changing;
    for (const GrammarReading &other : readings) {
        if (&other.reading == confirming) continue;
        // A grammar that keeps a change as an unparsed command (MySQL's MODIFY to sqlglot's PostgreSQL) reads
        // nothing of it to disagree with; the engines' readings have already agreed on it.
        if (change && other.reading.command) continue;
        bool agrees =
            grammar_agrees(other.reading, shared) &&
            (alter ? alike(other.reading, nb::handle())
                   : same_type({other.reading.kind, {}, other.reading.type}, {confirming->kind, {}, confirming->type}));
        if (!agrees && lines_up(other.reading, other.engine) == text.size &&
            !reads_more(other.reading, other.name).empty())
            return {StatementKind::ambiguous, {}, {}, reads_more(other.reading, other.name)};
        if (!agrees && lines_up(other.reading, other.engine) == text.size)
            return {StatementKind::ambiguous,
                    {},
                    {},
                    other.name + " reads it as " +
                        nb::cast<std::string>(describe({other.reading.kind, {}, other.reading.type})) + ", " +
                        (confirming == &configured ? dialect_name(dialect) : std::string("another grammar")) + " as " +
                        nb::cast<std::string>(describe({confirming->kind, {}, confirming->type}))};
    }
    if (postgres_tree && !postgres_parses_alike(postgres_tree, confirming->kind, confirming->type))
        return {StatementKind::ambiguous,
                {},
                {},
                "PostgreSQL's own parser reads another statement type than " +
                    nb::cast<std::string>(describe({confirming->kind, {}, confirming->type}))};
    return {confirming->kind, {}, confirming->type, "", alter};
}

}  // namespace

EngineHeads read_heads(nb::handle pglast, nb::handle sql) {
    EngineHeads found;
    if (!PyUnicode_Check(sql.ptr()) || !pglast) return found;
    nb::object text = vr::checked(PyUnicode_FromObject(sql.ptr()));
    Prepared prepared(text);
    bool scanned = false;
    try {
        scanned = postgres_scan(pglast.attr("parser"_name).attr("scan"_name)(text), prepared.text,
                                prepared.scans[own_postgres]);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    if (!scanned) prepared.scans[own_postgres] = scan_natively(scanner_readings[own_postgres], prepared.text);
    prepared.place_markers();
    constexpr size_t count = scanner_readings.size();
    std::array<statement_forms::SharedReading, count> shared;
    std::array<SchemaReading, count> schema;
    unsigned whole = 0;   // the readings that read one statement in full, whose engine reads the text
    bool broken = false;  // some reading whose engine reads the text holds no one whole statement
    bool placed = true;   // every reading finds the head at the same place
    // The change that the word from code point `begin` to `end` stands for, as its writer meant it (read to the
    // first white space beyond ASCII, full-width letters as theirs, a misspelling as the word it misspells): a
    // statement's head, or for `nested` a write heading a parenthesized statement (a CTE body).
    auto note_change = [&](size_t begin, size_t end, bool nested) {
        if (!found.change.empty() || end <= begin) return;
        std::u32string word;
        for (size_t i = begin; i < end && !unusual_space(prepared.text[i]); ++i) {
            if (prepared.text[i] >= 0xD800 && prepared.text[i] < 0xE000) return;
            word.push_back(char32_t(prepared.text[i]));
        }
        std::u32string plain = statement_words::as_typed(word);
        std::string ascii;
        for (char32_t c : plain) ascii.push_back(c >= U'a' && c <= U'z' ? char(c - 32) : c < 0x80 ? char(c) : '?');
        std::string_view meant = statement_words::meant(word);
        std::string change = meant.empty() ? ascii : std::string(meant);
        bool is_change = nested
                             ? std::find(statement_forms::nested_writes.begin(), statement_forms::nested_writes.end(),
                                         change) != statement_forms::nested_writes.end()
                             : statement_forms::change_head(change);
        if (!is_change) return;
        found.change = change;
        found.change_written =
            vr::checked(PyUnicode_Substring(text.ptr(), Py_ssize_t(begin), Py_ssize_t(begin + word.size())));
    };
    for (size_t r = 0; r < count; ++r) {
        const lexing::Scan &scan = prepared.scans[r];
        std::vector<Cut> cuts(prepared.text.size);
        for (size_t i = 0; i < cuts.size(); ++i) cuts[i] = cut_of(scan.regions[i], prepared.text[i]);
        shared[r] = statement_forms::read(prepared.grammar_text, cuts);
        note_change(shared[r].head_begin, shared[r].head_end, false);
        std::vector<statement_forms::detail::Token> tokens =
            statement_forms::detail::tokens(prepared.grammar_text, cuts, scan.splits);
        using statement_forms::detail::TokenKind;
        // A write heading a parenthesized statement goes on as one does (DELETE FROM, INSERT INTO, MERGE INTO, UPDATE
        // t SET): `(deleted = 0)` is no DELETE.
        auto is_word = [&tokens](size_t i, const char *word) {
            return i < tokens.size() && tokens[i].kind == TokenKind::word && tokens[i].upper == word;
        };
        for (size_t i = 0; i + 1 < tokens.size(); ++i)
            if (tokens[i].kind == TokenKind::mark && tokens[i].mark == U'(' && tokens[i + 1].kind == TokenKind::word &&
                (is_word(i + 2, "FROM") || is_word(i + 2, "INTO") || is_word(i + 3, "SET")))
                note_change(tokens[i + 1].begin, tokens[i + 1].end, true);
        if (found.heads.empty()) {
            found.head_begin = shared[r].head_begin;
            found.head_end = shared[r].head_end;
        }
        placed = placed && shared[r].head_begin == found.head_begin && shared[r].head_end == found.head_end;
        if (std::find(found.heads.begin(), found.heads.end(), shared[r].head) == found.heads.end())
            found.heads.push_back(shared[r].head);
        if (scan.unterminated) continue;  // its engine rejects the text
        if (shared[r].refused || shared[r].unplaced || !shared[r].shaped || scan.statements != 1) {
            broken = true;
            continue;
        }
        whole |= 1u << r;
        if (shared[r].kind == statement_forms::HeadKind::schema_change)
            schema[r] = read_schema(prepared.grammar_text, cuts, scan.splits);
    }
    if (!placed || found.heads.size() != 1) found.head_begin = found.head_end = 0;
    unsigned set_aside = 0;
    bool typed = whole && !broken && found.heads.size() == 1 &&
                 !unread_alter(schema, whole, prepared.scans, prepared.text, set_aside);
    std::shared_ptr<AlterChanges> merged;
    for (size_t r = 0; r < count && typed; ++r) {
        if (!(whole & (1u << r)) || (set_aside & (1u << r))) continue;
        std::shared_ptr<AlterChanges> alter =
            schema[r].alter ? alter_changes(*schema[r].alter, prepared.text, schema[r].statement) : nullptr;
        nb::object type = reading_type(shared[r], schema[r].statement, alter.get(), true);
        if (!type || (found.type && !found.type.equal(type))) {
            typed = false;
        } else if (!found.type) {
            found.type = type;
            found.kind = shared_kind(shared[r]);
            merged = alter;
        } else if (alter && (!merged || !merge_alter(*merged, *schema[r].alter, prepared.text))) {
            typed = false;
        }
    }
    if (!typed) {
        found.type = nb::object();
        found.kind = StatementKind::invalid;
        merged = nullptr;
    }
    found.alter = std::move(merged);
    return found;
}

Misspelling misspelt_head(const EngineHeads &engines, nb::handle sql) {
    if (!PyUnicode_Check(sql.ptr()) || engines.head_end <= engines.head_begin) return {};
    // Too long to be a few edits from any statement word.
    if (engines.head_end - engines.head_begin > statement_words::longest_word + statement_words::most_edits) return {};
    nb::object text = vr::checked(PyUnicode_FromObject(sql.ptr()));
    Text code_points(text);
    if (engines.head_end > code_points.size) return {};
    std::u32string word;
    for (size_t i = engines.head_begin; i < engines.head_end; ++i) {
        Py_UCS4 c = code_points[i];
        if (c >= 0xD800 && c < 0xE000) return {};  // no client sends it: no word anyone typed
        word.push_back(char32_t(c));
    }
    std::string_view statement_word = statement_words::meant(word);
    if (statement_word.empty()) return {};
    nb::str read_as(statement_word.data(), statement_word.size());
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    nb::object before = vr::checked(PyUnicode_Substring(text.ptr(), 0, Py_ssize_t(engines.head_begin)));
    nb::object after = vr::checked(PyUnicode_Substring(text.ptr(), Py_ssize_t(engines.head_end), length));
    nb::object written =
        vr::checked(PyUnicode_Substring(text.ptr(), Py_ssize_t(engines.head_begin), Py_ssize_t(engines.head_end)));
    nb::object rival;
    for (std::string_view other : statement_words::first_letter_rivals(statement_words::as_typed(word), statement_word))
        if (statement_forms::change_head(statement_word)
                ? statement_forms::query_head(other)
                : statement_forms::query_head(statement_word) && statement_forms::change_head(other)) {
            rival = nb::str(other.data(), other.size());
            break;
        }
    return {written, read_as, nb::str("").attr("join"_name)(nb::make_tuple(before, read_as, after)), rival};
}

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
    Verdict verdict = check_with_engines(sqlglot, pglast, reader, dialect, text, values_bound);
    nb::object reason;
    if (!verdict.reason.empty()) reason = nb::str(verdict.reason.data(), verdict.reason.size());
    return {verdict.kind, verdict.parse_error, verdict.type, reason, std::move(verdict.alter)};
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
    // An ALTER TABLE's kinds of change, and what its expressions call, make its type.
    if (check.alter || required.alter)
        return check.alter && required.alter && check.alter->statement == required.alter->statement &&
               !alter_excess(check, required);
    if (!check.type || !required.type) return !check.type && !required.type;
    return check.type.equal(required.type);
}

std::optional<AlterExcess> alter_excess(const StatementCheck &repair, const StatementCheck &caller) {
    if (!repair.alter || !caller.alter || repair.alter->statement != caller.alter->statement) return std::nullopt;
    const AlterChanges &changes = *repair.alter;
    // The first kind in the text, to quote, that some engine makes beyond what the caller makes there; of two in one
    // subcommand, the narrower (ON DELETE CASCADE rather than ADD CONSTRAINT).
    std::optional<AlterExcess> first;
    for (size_t e = 0; e < alter_table::engine_count; ++e) {
        uint64_t beyond = changes.by_engine[e] & ~caller.alter->by_engine[e];
        for (size_t k = 0; k < alter_table::kind_count; ++k)
            if ((beyond & (uint64_t(1) << k)) &&
                (!first || changes.position[k] <= changes.position[size_t(*first->kind)]))
                first = AlterExcess{alter_table::Kind(k), caller.alter->by_engine[e], changes.where[k], "",
                                    caller.alter->statement};
    }
    if (first) return first;
    const std::vector<std::string> &called = caller.alter->called;
    for (const AlterChanges::Call &call : changes.evaluated)
        if (std::find(called.begin(), called.end(), call.name) == called.end())
            return AlterExcess{std::nullopt, 0, call.quoted, call.name, caller.alter->statement};
    return std::nullopt;
}

}  // namespace vorn::retrieval
