// Classifying one SQL statement with sqlglot, and holding it to what the engines read (see sql_statement.hpp).
#include "shared/sql/sql_statement.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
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
    if (holds(statement, expressions, unread)) return StatementKind::other;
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
nb::str statement_type(nb::handle statement, nb::handle expressions) {
    nb::str type = vr::isinstance(statement, classes(expressions, query_roots))
                       ? nb::str("query")
                       : nb::str("{} statement").format(write_name(statement, expressions));
    nb::tuple writes = classes(expressions, writing_nodes);
    nb::list held;
    for (nb::handle node : statement.attr("find_all"_name)(*writes))
        if (!node.is(statement)) held.append(write_name(node, expressions));
    // sqlglot keeps a MERGE's `THEN DELETE` as a word, not as a DELETE.
    nb::object variable = expressions.attr("Var"_name);
    for (nb::handle branch : statement.attr("find_all"_name)(expressions.attr("When"_name))) {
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
    // Whichever dialect the text is read in: a MySQL server would still run the comment.
    if (holds_executable_comment(tokens)) return {StatementKind::other, nb::object(), nb::object(), tokens};
    StatementKind kind = classify(statement, expressions);
    if (kind == StatementKind::data_modifying || kind == StatementKind::schema_changing)
        return {kind, nb::object(), statement_type(statement, expressions), tokens};
    return {kind, nb::object(), nb::object(), tokens};
}

namespace lexing = engine_lexing;
using lexing::Region;

// The engines whose reading a statement must agree with, by their sqlglot dialect names.
constexpr std::array<lexing::Engine, 3> engines = {lexing::Engine::postgres, lexing::Engine::mysql,
                                                   lexing::Engine::sqlite};
constexpr std::array<const char *, 3> engine_dialects = {"postgres", "mysql", "sqlite"};

// Each engine is read as it comes out of the box and under the server settings that move where its literals end
// (MySQL's sql_mode ANSI_QUOTES and NO_BACKSLASH_ESCAPES, alone and together; PostgreSQL with
// standard_conforming_strings off). sqlglot has one grammar per engine, so `engine` indexes `engines`.
struct EngineReading {
    size_t engine;
    lexing::Settings settings;
};
constexpr std::array<EngineReading, 7> engine_readings = {{
    {0, {.ansi_quotes = false, .backslash_escapes = false}},
    {1, {.ansi_quotes = false, .backslash_escapes = true}},
    {2, {.ansi_quotes = false, .backslash_escapes = false}},
    {0, {.ansi_quotes = false, .backslash_escapes = true}},
    {1, {.ansi_quotes = true, .backslash_escapes = true}},
    {1, {.ansi_quotes = false, .backslash_escapes = false}},
    {1, {.ansi_quotes = true, .backslash_escapes = false}},
}};
static_assert(
    [] {
        for (size_t e = 0; e < engines.size(); ++e) {
            lexing::Settings settings = lexing::default_settings(engines[e]);
            const EngineReading &first = engine_readings[e];
            if (first.engine != e || first.settings.ansi_quotes != settings.ansi_quotes ||
                first.settings.backslash_escapes != settings.backslash_escapes)
                return false;
        }
        return true;
    }(),
    "each engine's default reading comes first, at the engine's own index");

template <class CharT> std::array<lexing::Scan, engine_readings.size()> scan_for_engines(const void *data,
                                                                                         size_t size) {
    const CharT *text = static_cast<const CharT *>(data);
    std::array<lexing::Scan, engine_readings.size()> scans;
    for (size_t r = 0; r < engine_readings.size(); ++r)
        scans[r] = lexing::scan(engines[engine_readings[r].engine], engine_readings[r].settings, text, size);
    return scans;
}

bool same_code(const std::vector<Region> &a, const std::vector<Region> &b) {
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] == Region::code) != (b[i] == Region::code)) return false;
    return true;
}

bool quoted_text(Region region) { return region == Region::literal || region == Region::name; }

// Whether two readings find the same code but for a literal's prefix (`N'...'`, `E'...'`, `U&"..."`,
// `_utf8'...'`), which one reading counts to the literal and another as a word before it: letters, digits, `_`
// or `&` that start quoted text in one reading and stand before a quote that opens it in both.
bool same_code_but_prefixes(const std::vector<Region> &a, const std::vector<Region> &b, int kind, const void *data) {
    size_t size = a.size();
    for (size_t i = 0; i < size;) {
        if ((a[i] == Region::code) == (b[i] == Region::code)) {
            ++i;
            continue;
        }
        const std::vector<Region> &prefixed = a[i] == Region::code ? b : a;
        if (i > 0 && quoted_text(prefixed[i - 1])) return false;
        size_t end = i;
        while (end < size && (a[end] == Region::code) != (b[end] == Region::code)) {
            Py_UCS4 c = PyUnicode_READ(kind, data, end);
            if (!(Py_UNICODE_ISALNUM(c) && c < 0x80) && c != '_' && c != '&') return false;
            if (!quoted_text(prefixed[end])) return false;
            ++end;
        }
        if (end == size || !quoted_text(a[end]) || !quoted_text(b[end])) return false;
        Py_UCS4 quote = PyUnicode_READ(kind, data, end);
        if (quote != '\'' && quote != '"' && quote != '`') return false;
        i = end;
    }
    return true;
}

// Whether code points `start` to `end` hold a quote: sqlglot also calls a hex or bit number (`0x1F`, `0b101`) a
// string, which every engine reads as the number it is, code.
bool quoted(int kind, const void *data, size_t start, size_t end) {
    for (size_t i = start; i <= end; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\'' || c == '"' || c == '`' || c == '$') return true;
    }
    return false;
}

// A dialect's view of `sql` from its tokens: a quoted string of any kind is a literal, a quoted name a
// name, every other token code (a multi-word keyword spans what stands between its words); the rest is space,
// or a comment. sqlglot drops a comment and keeps an optimizer hint (`/*+ ... */`) as a token, which every engine
// reads as a comment. Token offsets are inclusive code-point indices.
std::vector<Region> regions_of(nb::handle tokens, nb::handle sql, size_t size) {
    std::vector<Region> regions(size);
    int kind = PyUnicode_KIND(sql.ptr());
    const void *data = PyUnicode_DATA(sql.ptr());
    for (size_t i = 0; i < size; ++i)
        regions[i] = Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i)) ? Region::space : Region::comment;
    for (nb::handle token : tokens) {
        Py_ssize_t start = nb::cast<Py_ssize_t>(token.attr("start"_name));
        Py_ssize_t end = nb::cast<Py_ssize_t>(token.attr("end"_name));
        if (start < 0 || end < start || size_t(start) >= size) continue;
        if (size_t(end) >= size) end = Py_ssize_t(size) - 1;
        nb::str type_name = nb::str(token.attr("token_type"_name).attr("name"_name));
        const char *name = type_name.c_str();
        size_t length = std::strlen(name);
        Region region = Region::code;
        if (std::strcmp(name, "IDENTIFIER") == 0) region = Region::name;
        else if (std::strcmp(name, "HINT") == 0) region = Region::comment;
        else if (std::strcmp(name, "STRING") == 0 || (length > 7 && std::strcmp(name + length - 7, "_STRING") == 0))
            region = quoted(kind, data, size_t(start), size_t(end)) ? Region::literal : Region::code;
        for (size_t i = size_t(start); i <= size_t(end); ++i) regions[i] = region;
    }
    return regions;
}

// Whether every engine reads `sql` as the one statement the configured dialect read (`configured`, one
// statement that may run). A statement is held to what each engine would run, not to what one parser reads:
//   a. each engine's scan, under each of its settings, finds exactly one statement (needs no parse, so holds when
//      one fails);
//   b. no code point is code to one reading and a comment to another;
//   c. each engine's sqlglot reading that succeeds finds one statement of the configured reading's kind and type;
//   d. where readings differ on what is a literal (code to one, a literal to another), every engine under every
//      setting either finds the configured reading's very code, or has passed c with sqlglot's tokens finding the
//      engine's own code (under another setting: only where it finds the code of the engine's default), or cannot
//      run the text at all (its scan ends inside a literal or name): a reading that fails is no way around c, and
//      neither is one of text that sqlglot cuts otherwise than the engine (SQLite's `$a(...)` parameter swallows
//      a quote that sqlglot opens a string with). Code against a quoted name is no such difference (backtick and
//      bracket names are invalid code where they are not names), nor a literal against a name (`"..."` in MySQL
//      and elsewhere).
bool read_alike(nb::handle sqlglot, nb::handle dialect, nb::handle sql, const Reading &configured) {
    size_t size = size_t(PyUnicode_GET_LENGTH(sql.ptr()));
    int kind = PyUnicode_KIND(sql.ptr());
    const void *data = PyUnicode_DATA(sql.ptr());
    // libpq and SQLite end a text at NUL, MySQL reads on: no text holding one means the same to them all.
    for (size_t i = 0; i < size; ++i)
        if (PyUnicode_READ(kind, data, i) == 0) return false;
    std::array<lexing::Scan, engine_readings.size()> scans;
    switch (kind) {
        case PyUnicode_1BYTE_KIND: scans = scan_for_engines<Py_UCS1>(data, size); break;
        case PyUnicode_2BYTE_KIND: scans = scan_for_engines<Py_UCS2>(data, size); break;
        default: scans = scan_for_engines<Py_UCS4>(data, size); break;
    }
    for (const lexing::Scan &scan : scans)
        if (scan.statements != 1) return false;

    std::vector<Region> own = regions_of(configured.tokens, sql, size);
    bool literals_differ = false;
    for (size_t i = 0; i < size; ++i) {
        unsigned seen = 1u << unsigned(own[i]);
        for (const lexing::Scan &scan : scans) seen |= 1u << unsigned(scan.regions[i]);
        bool code = seen & (1u << unsigned(Region::code));
        if (code && (seen & (1u << unsigned(Region::comment)))) return false;
        if (code && (seen & (1u << unsigned(Region::literal)))) literals_differ = true;
    }

    nb::object get_dialect = sqlglot.attr("Dialect"_name).attr("get_or_raise"_name);
    // The tokens of each engine's sqlglot reading that passed c; null where none did.
    std::array<nb::object, engines.size()> parsed;
    for (size_t e = 0; e < engines.size(); ++e) {
        // The configured reading is this engine's own when it is named so: no need to read it twice.
        if (PyUnicode_Check(dialect.ptr()) && dialect.equal(nb::str(engine_dialects[e]))) {
            parsed[e] = configured.tokens;
            continue;
        }
        Reading reading = read_in(sqlglot, get_dialect(engine_dialects[e]), sql);
        if (reading.parse_error) continue;
        if (!same_type({reading.kind, nb::object(), reading.type}, {configured.kind, nb::object(), configured.type}))
            return false;
        parsed[e] = reading.tokens;
    }
    if (!literals_differ) return true;
    // An engine's sqlglot reading stands for what the engine runs only where it finds the engine's own code.
    std::array<bool, engines.size()> read_as_engine{};
    for (size_t e = 0; e < engines.size(); ++e) {
        if (!parsed[e]) continue;
        read_as_engine[e] = parsed[e].is(configured.tokens) ? same_code_but_prefixes(own, scans[e].regions, kind, data)
                                                            : same_code_but_prefixes(regions_of(parsed[e], sql, size),
                                                                                     scans[e].regions, kind, data);
    }
    for (size_t r = 0; r < engine_readings.size(); ++r) {
        // A reading runs what was classified when it finds the configured reading's very code, or its engine's
        // grammar read it and it finds the code of that engine's default reading (kept at index `engine`).
        const std::vector<Region> &code = scans[r].regions;
        size_t engine = engine_readings[r].engine;
        bool classified =
            same_code(code, own) || (read_as_engine[engine] && (r == engine || same_code(code, scans[engine].regions)));
        if (!classified && !scans[r].unterminated) return false;
    }
    return true;
}

}  // namespace

StatementCheck check_statement(nb::handle sqlglot, nb::handle sql, nb::handle dialect) {
    if (!PyUnicode_Check(sql.ptr())) return {StatementKind::invalid, nb::object(), nb::object()};
    // An engine's client sends the text's own characters; a subclass of str could show sqlglot others through
    // its methods (`__getitem__`, `__len__`), so everything reads a plain copy.
    nb::object text = vr::checked(PyUnicode_FromObject(sql.ptr()));
    nb::object reader = sqlglot.attr("Dialect"_name).attr("get_or_raise"_name)(dialect);
    Reading configured = read_in(sqlglot, reader, text);
    // Only what may run is held to the engines' readings; anything else is refused as what the dialect reads.
    if (configured.kind == StatementKind::invalid || configured.kind == StatementKind::other)
        return {configured.kind, configured.parse_error, nb::object()};
    if (!read_alike(sqlglot, dialect, text, configured)) return {StatementKind::ambiguous, nb::object(), nb::object()};
    return {configured.kind, nb::object(), configured.type};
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
