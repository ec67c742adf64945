// What an ALTER TABLE statement changes, read subcommand by subcommand from the tokens of one engine's own cut of
// the text (statement_forms.hpp): the kinds of change it makes (adding a column, dropping one, renaming the table,
// setting it UNLOGGED, ...) and the functions its expressions call where the engine evaluates them for every row of
// the table (DEFAULT, generated columns, CHECK). A repair of an ALTER TABLE may make only the kinds of change its
// caller makes and call only what its caller calls: the kinds are part of its type. The grammars of PostgreSQL 15,
// MariaDB 10.11 and SQLite are read as one; a form that two of them run each its own way counts, engine by engine,
// as what each does with it. ALTER VIEW and ALTER INDEX are read alike: PostgreSQL takes the subcommands of ALTER
// TABLE that apply to them, and MariaDB's ALTER VIEW ... AS redefines a view. A part the reader does not know is
// reported, never guessed at. Linear in the number of tokens. No Python surface.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/sql/function_calls.hpp"
#include "shared/sql/sql_names.hpp"
#include "shared/sql/statement_forms.hpp"

namespace vorn::retrieval::alter_table {

enum class Kind : uint8_t {
    add_column,
    add_constraint,
    cascading_foreign_key,
    identity,
    versioning,
    drop_column,
    drop_constraint,
    drop_cascade,
    rename_column,
    rename_constraint,
    rename_table,
    move_schema,
    set_default,
    set_not_null,
    column_type,
    modify_column,
    column_options,
    constraint_state,
    triggers,
    row_security,
    owner,
    inheritance,
    replica_identity,
    clustering,
    logging,
    engine,
    partitioning,
    tablespace,
    character_set,
    table_options,
    run_options,
    ignore_duplicates,
    view_query,
    count
};
constexpr size_t kind_count = size_t(Kind::count);

struct KindInfo {
    const char *name;  // the kind as SQL writes it, for the tests and the docs
    const char *may;   // what a caller of that kind may do, after "it may ...", for messages
    const char *does;  // what a subcommand of that kind does, after its fragment, for messages
    // How a statement's type names the kind where no grammar reads it, as sqlglot's types name it where one does
    // ("ALTER TABLE statement with DROP COLUMN"); null for the kinds a type leaves unnamed.
    const char *type_name;
};

constexpr std::array<KindInfo, kind_count> kinds = {{
    {"ADD COLUMN", "add a column", "adds a column", nullptr},
    {"ADD CONSTRAINT", "add a constraint or index", "adds a constraint or index", nullptr},
    {"ON DELETE CASCADE", "add a foreign key with a cascading action",
     "adds a foreign key whose ON DELETE or ON UPDATE action (CASCADE, SET NULL, SET DEFAULT) changes this table's "
     "rows when another table's change",
     nullptr},
    {"IDENTITY", "make a column draw its values from a sequence",
     "makes a column draw its values from a sequence (an identity, serial or AUTO_INCREMENT column)", nullptr},
    {"SYSTEM VERSIONING", "add or drop system versioning",
     "adds or drops system versioning, which keeps every row deleted or updated from then on", nullptr},
    {"DROP COLUMN", "drop a column", "drops a column", "DROP COLUMN"},
    {"DROP CONSTRAINT", "drop a constraint or index", "drops a constraint or index", nullptr},
    {"CASCADE", "drop with CASCADE", "drops with CASCADE, which also drops what depends on it, in other tables too",
     nullptr},
    {"RENAME COLUMN", "rename a column", "renames a column", nullptr},
    {"RENAME CONSTRAINT", "rename a constraint or index", "renames a constraint or index", nullptr},
    {"RENAME TO", "rename the table", "renames the table", nullptr},
    {"SET SCHEMA", "move the table into another schema", "moves the table into another schema or database", nullptr},
    {"SET DEFAULT", "set or drop a column's default", "sets or drops a column's default", nullptr},
    {"SET NOT NULL", "set or drop a column's NOT NULL", "sets or drops a column's NOT NULL", nullptr},
    {"ALTER COLUMN TYPE", "change a column's type", "changes a column's type, which rewrites every value in it",
     "ALTER COLUMN TYPE"},
    {"MODIFY COLUMN", "restate a column (MODIFY)",
     "restates a column's whole definition, its type included (MODIFY, or CHANGE keeping its name)", "MODIFY COLUMN"},
    {"SET STATISTICS", "change a column's statistics, storage or options",
     "changes a column's statistics, storage, compression, options or generation expression", nullptr},
    {"VALIDATE CONSTRAINT", "validate, defer, ignore or disable constraints or keys",
     "validates a constraint, changes when it is checked, or ignores or disables keys", nullptr},
    {"DISABLE TRIGGER", "enable or disable triggers or rules", "enables or disables triggers or rules", nullptr},
    {"ROW LEVEL SECURITY", "change row-level security", "enables, disables or forces row-level security", nullptr},
    {"OWNER TO", "change the table's owner", "changes the table's owner", nullptr},
    {"INHERIT", "change what the table inherits", "changes what the table inherits from or the type it is of", nullptr},
    {"REPLICA IDENTITY", "change the replica identity", "changes the table's replica identity", nullptr},
    {"CLUSTER ON", "change the table's clustering or row order",
     "changes the table's clustering or the order of its rows", nullptr},
    {"SET UNLOGGED", "set the table LOGGED or UNLOGGED",
     "sets whether the table is logged, and an unlogged table is emptied by a crash", nullptr},
    {"ENGINE", "move the table to another storage engine",
     "moves the table to another storage engine or access method, which copies every row", "ENGINE"},
    {"PARTITION", "change the table's partitions", "changes the table's partitions or partitioning", nullptr},
    {"TABLESPACE", "change the table's tablespace",
     "moves the table or an index to another tablespace or directory, or discards or imports its tablespace", nullptr},
    {"CHARACTER SET", "change the table's character set", "changes the table's character set or collation", nullptr},
    {"table options", "set the table's options",
     "sets the table's options (fillfactor, ROW_FORMAT, COMMENT, AUTO_INCREMENT, ...)", nullptr},
    {"ALGORITHM", "set how the change runs",
     "sets how the change runs or rebuilds the table (ALGORITHM, LOCK, FORCE, ONLINE, WAIT, NOWAIT)", nullptr},
    {"IGNORE", "use IGNORE", "with IGNORE, deletes the rows a new unique key would reject", nullptr},
    {"AS SELECT", "redefine the view", "redefines the view, and so what it shows", nullptr},
}};

constexpr uint64_t bit(Kind kind) { return uint64_t(1) << unsigned(kind); }

struct Span {
    size_t begin = 0, end = 0;  // code points of the text
};

// A function, or an operator other than arithmetic and comparison (which can be a function of the user's in
// PostgreSQL), that an expression calls: its name as the engines match it (unquoted parts in lower case, quoted ones
// as written, joined by `.`), and the call with its arguments.
struct Call {
    std::string name;
    Span at;
};

// The engines whose grammars the reader reads, a bit each, for the forms that two of them run their own way.
using sql_names::EngineBit;
using enum sql_names::EngineBit;
using sql_names::engine_count;

struct Reading {
    uint64_t kinds = 0;  // every kind of change some engine makes with it
    // The kinds of change each engine (PostgreSQL, MySQL/MariaDB, SQLite) makes with it: they differ where a form
    // is each engine's own (MariaDB's ADD SYSTEM VERSIONING adds a column SYSTEM to SQLite).
    std::array<uint64_t, engine_count> by_engine{};
    std::array<Span, kind_count> first{};  // where each kind of `kinds` first stands: its subcommand
    // What its DEFAULT, generated-column, CHECK, EXCLUDE and partitioning expressions call: the engine evaluates
    // them for every row of the table, or for each row written later.
    std::vector<Call> evaluated;
    // What any of its expressions calls, a type change's USING included: what a repair may call.
    std::vector<std::string> called;
    std::optional<Span> unknown;  // the first part of it the reader does not know
};

namespace detail {

using statement_forms::detail::Token;
using statement_forms::detail::TokenKind;

template <size_t N> bool among(const std::string &word, const std::array<const char *, N> &words) {
    for (const char *candidate : words)
        if (word == candidate) return true;
    return false;
}

// Words that start a part of a column's definition after its type (attributes and constraints), in PostgreSQL,
// MariaDB and SQLite.
constexpr std::array<const char *, 32> attribute_words = {
    "NOT",           "NULL",       "DEFAULT",       "ON",      "AUTO_INCREMENT", "AUTOINCREMENT",
    "UNIQUE",        "PRIMARY",    "KEY",           "CHECK",   "CONSTRAINT",     "REFERENCES",
    "GENERATED",     "AS",         "WITH",          "WITHOUT", "COMMENT",        "INVISIBLE",
    "FIRST",         "AFTER",      "COLUMN_FORMAT", "STORAGE", "COMPRESSION",    "COMPRESSED",
    "REF_SYSTEM_ID", "DEFERRABLE", "INITIALLY",     "STORED",  "VIRTUAL",        "PERSISTENT",
    "ZEROFILL",      "SERIAL",
};
// Types that create a sequence and fill the column from it.
constexpr std::array<const char *, 6> serial_types = {"SERIAL",  "BIGSERIAL", "SMALLSERIAL",
                                                      "SERIAL2", "SERIAL4",   "SERIAL8"};
// Words before `(` that are syntax, not a function: PostgreSQL reserves them (or lets them name columns only), and
// MariaDB and SQLite call no function of theirs by such a name.
constexpr std::array<const char *, 28> syntax_words = {
    "CHECK",  "DEFAULT", "AS",   "WITH",    "UNIQUE",   "VALUES", "IN",   "ROW", "ARRAY", "CAST",
    "EXISTS", "ANY",     "ALL",  "SOME",    "NOT",      "AND",    "OR",   "ON",  "USING", "WHERE",
    "WHEN",   "THEN",    "ELSE", "BETWEEN", "DISTINCT", "COLUMN", "FROM", "TO",
};
// Words before `(` that are syntax in a clause of their own (PARTITION BY HASH (...), PRIMARY KEY (...), INCLUDE
// (...), FILTER (...) after an aggregate), but that PostgreSQL also takes as a function's name where an operand
// stands: `DEFAULT hash(1)` calls a function `hash`.
constexpr std::array<const char *, 18> clause_words = {
    "IDENTITY", "INCLUDE", "KEY",  "INDEX", "OVER",  "FILTER", "WITHIN",  "HASH",      "RANGE",
    "LIST",     "COLUMNS", "THAN", "SET",   "RESET", "ADD",    "EXCLUDE", "PARTITION", "SUBPARTITION",
};
// Operators spelt as words (`x LIKE ('a%')`) that PostgreSQL also takes as a function's name where an operand
// stands (`like('a', 'b')`).
constexpr std::array<const char *, 4> operator_words = {"LIKE", "ILIKE", "SIMILAR", "IS"};
// SQL's value functions of the clock: they read and write nothing, and may stand without parentheses.
constexpr std::array<const char *, 5> clock_values = {"CURRENT_TIMESTAMP", "CURRENT_DATE", "CURRENT_TIME", "LOCALTIME",
                                                      "LOCALTIMESTAMP"};
// Operators every engine has built in for its own types, which no user's function stands behind.
constexpr std::array<const char *, 13> plain_operators = {"+",  "-", "*", "/",  "%",  "=", "<>",
                                                          "!=", "<", ">", "<=", ">=", "||"};
// MariaDB's table options that take a value (`NAME [=] value`), by the kind of change they make.
struct TableOption {
    const char *word;
    Kind kind;
};
constexpr std::array<TableOption, 29> table_options = {{
    {"ENGINE", Kind::engine},
    {"CONNECTION", Kind::engine},
    {"UNION", Kind::engine},
    {"INSERT_METHOD", Kind::engine},
    {"SEQUENCE", Kind::engine},
    {"TABLESPACE", Kind::tablespace},
    {"CHARSET", Kind::character_set},
    {"COLLATE", Kind::character_set},
    {"AUTO_INCREMENT", Kind::table_options},
    {"AVG_ROW_LENGTH", Kind::table_options},
    {"CHECKSUM", Kind::table_options},
    {"TABLE_CHECKSUM", Kind::table_options},
    {"COMMENT", Kind::table_options},
    {"DELAY_KEY_WRITE", Kind::table_options},
    {"ENCRYPTED", Kind::table_options},
    {"ENCRYPTION_KEY_ID", Kind::table_options},
    {"IETF_QUOTES", Kind::table_options},
    {"KEY_BLOCK_SIZE", Kind::table_options},
    {"MAX_ROWS", Kind::table_options},
    {"MIN_ROWS", Kind::table_options},
    {"PACK_KEYS", Kind::table_options},
    {"PAGE_CHECKSUM", Kind::table_options},
    {"PAGE_COMPRESSED", Kind::table_options},
    {"PAGE_COMPRESSION_LEVEL", Kind::table_options},
    {"PASSWORD", Kind::table_options},
    {"ROW_FORMAT", Kind::table_options},
    {"STATS_AUTO_RECALC", Kind::table_options},
    {"STATS_PERSISTENT", Kind::table_options},
    {"STATS_SAMPLE_PAGES", Kind::table_options},
}};
// MariaDB's partition management subcommands: `word PARTITION ...`.
// EXCHANGE PARTITION ... WITH TABLE swaps another table's rows in: no kind of this table's, so unread.
constexpr std::array<const char *, 8> partition_commands = {"COALESCE", "REORGANIZE", "ANALYZE", "CHECK",
                                                            "OPTIMIZE", "REBUILD",    "REPAIR",  "TRUNCATE"};

template <class Text> class Reader {
public:
    Reader(const Text &text, const std::vector<Token> &tokens) : text_(text), tokens_(tokens) {
        size_ = tokens_.size();
        while (size_ > 0 && is_mark(size_ - 1, U';')) --size_;  // the statement's own separator
        // Parentheses and brackets (an array's), each closed by its own kind.
        closing_.assign(size_, npos);
        std::vector<size_t> open;
        for (size_t i = 0; i < size_; ++i) {
            if (opens(i)) {
                open.push_back(i);
            } else if (is_mark(i, U')') || is_mark(i, U']')) {
                char32_t opener = tokens_[i].mark == U')' ? U'(' : U'[';
                while (!open.empty() && tokens_[open.back()].mark != opener) open.pop_back();
                if (open.empty()) continue;
                closing_[open.back()] = i;
                open.pop_back();
            }
        }
    }

    std::optional<Reading> read() {
        size_t i = 1;
        if (!is_word(0, "ALTER")) return std::nullopt;
        while (is_word(i, "ONLINE") || is_word(i, "IGNORE")) {
            add(is_word(i, "ONLINE") ? Kind::run_options : Kind::ignore_duplicates);
            commit(i, i + 1);
            ++i;
        }
        // ALTER VIEW and ALTER INDEX take ALTER TABLE's subcommands that apply to them (PostgreSQL runs ALTER TABLE
        // on a view or an index too), and MariaDB's ALTER VIEW redefines the view.
        bool view = i == 1 && is_word(i, "VIEW");
        if (!is_word(i, "TABLE") && !view && !(i == 1 && is_word(i, "INDEX"))) return std::nullopt;
        ++i;
        if (is_word(i, "IF") && is_word(i + 1, "EXISTS")) i += 2;
        if (is_word(i, "ONLY")) ++i;
        // PostgreSQL's ALTER TABLE ALL IN TABLESPACE moves every table; a name is one name, qualified or not.
        if (is_word(i, "ALL") && is_word(i + 1, "IN")) return unknown_at(i);
        size_t named = past_name(i);
        if (!named) return unknown_at(i);
        i = named;
        if (view && (is_word(i, "AS") || (is_mark(i, U'(') && is_word(past(i), "AS")))) {
            add(Kind::view_query);
            commit(i, size_);
            return reading_;
        }
        if (is_mark(i, U'*')) ++i;  // PostgreSQL's "and its children", as without it
        if (is_word(i, "NOWAIT") || (is_word(i, "WAIT") && is_number(i + 1))) {
            size_t end = is_word(i, "WAIT") ? i + 2 : i + 1;
            add(Kind::run_options);
            commit(i, end);
            i = end;
        }
        while (i < size_) {
            size_t start = i;
            bool option = false;
            i = subcommand(i, option);
            if (i == npos) return reading_;
            commit(start, i);
            if (i >= size_) break;
            if (is_mark(i, U',')) {
                if (++i >= size_) return unknown_at(i - 1);
                continue;
            }
            // MariaDB: partition options follow the other subcommands without a comma, and table options each
            // other.
            if (partition_options_at(i) || (option && table_option_at(i))) continue;
            return unknown_at(i);
        }
        return reading_;
    }

private:
    static constexpr size_t npos = size_t(-1);

    // --- tokens

    bool is_mark(size_t i, char32_t mark) const {
        return i < size_ && tokens_[i].kind == TokenKind::mark && tokens_[i].mark == mark;
    }
    bool is_word(size_t i, const char *word) const {
        return i < size_ && tokens_[i].kind == TokenKind::word && tokens_[i].upper == word;
    }
    bool is_word(size_t i) const { return i < size_ && tokens_[i].kind == TokenKind::word; }
    bool is_name(size_t i) const {
        return i < size_ && (tokens_[i].kind == TokenKind::word || tokens_[i].kind == TokenKind::quoted);
    }
    bool is_number(size_t i) const { return is_word(i) && tokens_[i].upper[0] >= '0' && tokens_[i].upper[0] <= '9'; }
    template <size_t N> bool is_among(size_t i, const std::array<const char *, N> &words) const {
        return is_word(i) && among(tokens_[i].upper, words);
    }
    bool opens(size_t i) const { return is_mark(i, U'(') || is_mark(i, U'['); }
    // Past the parentheses or brackets opened at `i`; the end where they never close.
    size_t past(size_t i) const { return closing_[i] == npos ? size_ : closing_[i] + 1; }
    // The next token at the depth of `i`.
    size_t next(size_t i) const { return opens(i) ? past(i) : i + 1; }
    // Past a name, qualified or not, from `i`; zero where none stands there.
    size_t past_name(size_t i) const {
        if (!is_name(i)) return 0;
        ++i;
        while (is_mark(i, U'.') && is_name(i + 1)) i += 2;
        return i;
    }
    // Past `[=] value` from `i`: a word, literal, number or parenthesized list.
    size_t past_value(size_t i) const {
        if (is_mark(i, U'=')) ++i;
        if (is_mark(i, U'(')) return past(i);
        if (is_mark(i, U'-') || is_mark(i, U'+')) ++i;
        return is_name(i) ? past_name(i) : 0;
    }
    // Where a subcommand ends: a `,` or `)` at its depth, the statement's end, or MariaDB's partition options.
    bool ends_part(size_t i) const {
        return i >= size_ || is_mark(i, U',') || is_mark(i, U')') || partition_options_at(i);
    }
    bool partition_options_at(size_t i) const {
        return (is_word(i, "PARTITION") && is_word(i + 1, "BY")) ||
               (is_word(i, "REMOVE") && is_word(i + 1, "PARTITIONING"));
    }
    bool table_option_at(size_t i) const {
        if (is_word(i, "DEFAULT")) ++i;
        if (is_word(i, "CHARACTER") && is_word(i + 1, "SET")) return true;
        if ((is_word(i, "DATA") || is_word(i, "INDEX")) && is_word(i + 1, "DIRECTORY")) return true;
        if (is_word(i, "WITH") && is_word(i + 1, "SYSTEM")) return true;
        for (const TableOption &option : table_options)
            if (is_word(i, option.word)) return true;
        return false;
    }

    // A name's text as the engines match a function's (sql_names::function_name).
    std::string name_text(size_t i) const {
        return sql_names::function_name(sql_names::read_name(text_, tokens_, i, size_));
    }
    // Whether two column names are one name to MariaDB, which matches them without regard to case.
    bool same_column(size_t a, size_t b) const {
        std::string x = name_text(a), y = name_text(b);
        if (x.size() != y.size()) return false;
        for (size_t k = 0; k < x.size(); ++k) {
            char p = x[k] >= 'A' && x[k] <= 'Z' ? char(x[k] + 32) : x[k];
            char q = y[k] >= 'A' && y[k] <= 'Z' ? char(y[k] + 32) : y[k];
            if (p != q) return false;
        }
        return true;
    }

    // --- what is found

    void add(Kind kind, unsigned engines = every_engine) {
        for (size_t e = 0; e < engine_count; ++e)
            if (engines & (1u << e)) pending_[e] |= bit(kind);
    }
    // Records the kinds found in the subcommand from token `begin` to `end`.
    void commit(size_t begin, size_t end) {
        if (end > size_) end = size_;
        Span span{tokens_[begin].begin, end > begin ? tokens_[end - 1].end : tokens_[begin].end};
        uint64_t found = pending_[0] | pending_[1] | pending_[2];
        for (size_t k = 0; k < kind_count; ++k)
            if ((found & (uint64_t(1) << k)) && !(reading_.kinds & (uint64_t(1) << k))) reading_.first[k] = span;
        reading_.kinds |= found;
        for (size_t e = 0; e < engine_count; ++e) reading_.by_engine[e] |= pending_[e];
        pending_ = {};
    }
    // Records the part from token `i` to the end of its subcommand as one the reader does not know.
    std::optional<Reading> unknown_at(size_t i) {
        size_t first = i < size_ ? i : size_ - 1, end = first + 1;
        while (!ends_part(end)) end = next(end);
        reading_.unknown = Span{tokens_[first].begin, tokens_[std::min(end, size_) - 1].end};
        return reading_;
    }
    size_t unknown(size_t i) {
        unknown_at(i);
        return npos;
    }

    // What the expression from token `begin` to `end` calls, as function_calls.hpp reads an expression of a schema
    // change (a field `t.f` is the call f(t), since no table is in scope). `evaluated`: the engine evaluates it for the
    // table's rows, so that a repair may call only what its caller does. `clause_depth`: how deep in parentheses a
    // clause's own words stand: none in an expression, the top level of a table constraint, any depth in
    // partitioning.
    void calls(size_t begin, size_t end, bool evaluated = true, size_t clause_depth = 0) {
        if (!call_reader_) call_reader_.emplace(text_, tokens_, size_, sql_names::every_engine);
        found_calls_.clear();
        call_reader_->expression(begin, end, clause_depth, found_calls_);
        for (function_calls::Call &call : found_calls_) {
            if (evaluated) reading_.evaluated.push_back({call.name, {call.at.begin, call.at.end}});
            reading_.called.push_back(std::move(call.name));
        }
    }
    std::optional<function_calls::detail::Reader<Text>> call_reader_;  // made at the first expression
    std::vector<function_calls::Call> found_calls_;

    // --- subcommands

    // Reads the subcommand at `i`; returns where it ends, or npos where it is not known. `option`: it was a
    // MariaDB table option, which another may follow without a comma.
    size_t subcommand(size_t i, bool &option) {
        const std::string &word = tokens_[i].kind == TokenKind::word ? tokens_[i].upper : empty_;
        if (word == "ADD") return add_subcommand(i + 1);
        if (word == "DROP") return drop_subcommand(i + 1);
        if (word == "ALTER") return alter_subcommand(i + 1);
        if (word == "RENAME") return rename_subcommand(i + 1);
        if (word == "MODIFY") {
            add(Kind::modify_column);
            i = skip_if_exists(i + 1 + is_word(i + 1, "COLUMN"));
            return column_definition(i);
        }
        if (word == "CHANGE") {
            i = skip_if_exists(i + 1 + is_word(i + 1, "COLUMN"));
            if (!is_name(i) || !is_name(i + 1)) return unknown(is_name(i) ? i + 1 : i);
            // A CHANGE that keeps the column's name is a MODIFY.
            add(Kind::modify_column);
            if (!same_column(i, i + 1)) add(Kind::rename_column);
            return column_definition(i + 1);
        }
        if (word == "SET") return set_subcommand(i + 1);
        if (word == "RESET" && is_mark(i + 1, U'(')) return found(Kind::table_options, past(i + 1));
        if (word == "OWNER" && is_word(i + 1, "TO") && is_name(i + 2)) return found(Kind::owner, i + 3);
        if (word == "ENABLE" || word == "DISABLE") {
            if (is_word(i + 1, "KEYS")) return found(Kind::constraint_state, i + 2);
            if (is_word(i + 1, "ROW") && is_word(i + 2, "LEVEL") && is_word(i + 3, "SECURITY"))
                return found(Kind::row_security, i + 4);
            size_t at = i + 1;
            if (word == "ENABLE" && (is_word(at, "REPLICA") || is_word(at, "ALWAYS"))) ++at;
            if (is_word(at, "TRIGGER") || is_word(at, "RULE")) return found(Kind::triggers, to_end(at));
            return unknown(i);
        }
        if (word == "FORCE") {
            if (is_word(i + 1, "ROW") && is_word(i + 2, "LEVEL") && is_word(i + 3, "SECURITY"))
                return found(Kind::row_security, i + 4);
            return found(Kind::run_options, i + 1);
        }
        if (word == "NO") {
            if (is_word(i + 1, "FORCE") && is_word(i + 2, "ROW") && is_word(i + 3, "LEVEL") &&
                is_word(i + 4, "SECURITY"))
                return found(Kind::row_security, i + 5);
            if (is_word(i + 1, "INHERIT")) return found(Kind::inheritance, to_end(i + 2));
            return unknown(i);
        }
        if (word == "INHERIT" || word == "OF") return found(Kind::inheritance, to_end(i + 1));
        if (word == "NOT" && is_word(i + 1, "OF")) return found(Kind::inheritance, i + 2);
        if (word == "CLUSTER" && is_word(i + 1, "ON")) return found(Kind::clustering, to_end(i + 2));
        if (word == "ORDER" && is_word(i + 1, "BY")) return found(Kind::clustering, to_end(i + 2));
        if (word == "REPLICA" && is_word(i + 1, "IDENTITY")) return found(Kind::replica_identity, to_end(i + 2));
        if (word == "VALIDATE" && is_word(i + 1, "CONSTRAINT")) return found(Kind::constraint_state, to_end(i + 2));
        if ((word == "ATTACH" || word == "DETACH") && is_word(i + 1, "PARTITION")) {
            size_t end = to_end(i + 2);
            calls(i + 2, end);
            return found(Kind::partitioning, end);
        }
        if (word == "CONVERT") {
            if (is_word(i + 1, "TO") && (is_word(i + 2, "CHARACTER") || is_word(i + 2, "CHARSET")))
                return found(Kind::character_set, to_end(i + 2));
            // CONVERT TABLE t TO PARTITION and CONVERT PARTITION p TO TABLE t move another table's rows: unread.
            return unknown(i);
        }
        if ((word == "DISCARD" || word == "IMPORT") && is_word(i + 1, "TABLESPACE"))
            return found(Kind::tablespace, i + 2);
        if ((word == "ALGORITHM" || word == "LOCK") && past_value(i + 1))
            return found(Kind::run_options, past_value(i + 1));
        if (partition_options_at(i) || word == "PARTITIONS") return partitions(i, size_);
        if (among(word, partition_commands) && is_word(i + 1, "PARTITION")) return partitions(i, to_end(i + 2));
        if (table_option_at(i)) {
            option = true;
            return table_option(i);
        }
        return unknown(i);
    }

    size_t found(Kind kind, size_t end) {
        add(kind);
        return end;
    }
    // The end of the part that starts at `i`.
    size_t to_end(size_t i) const {
        while (!ends_part(i)) i = next(i);
        return i;
    }
    size_t skip_if_exists(size_t i) const {
        if (is_word(i, "IF") && is_word(i + 1, "EXISTS")) return i + 2;
        if (is_word(i, "IF") && is_word(i + 1, "NOT") && is_word(i + 2, "EXISTS")) return i + 3;
        return i;
    }
    // Partitioning from `i` to `end`: what its expressions call is evaluated for every row.
    // Partitions may each name a storage engine or a directory of their own.
    size_t partitions(size_t i, size_t end) {
        calls(i, end, true, size_t(-1));
        for (size_t k = i; k < end; ++k) {
            if (is_word(k, "ENGINE")) add(Kind::engine);
            if (is_word(k, "TABLESPACE") || is_word(k, "DIRECTORY")) add(Kind::tablespace);
        }
        return found(Kind::partitioning, end);
    }

    size_t table_option(size_t i) {
        size_t start = i;
        if (is_word(i, "DEFAULT")) ++i;
        if (is_word(i, "CHARACTER") && is_word(i + 1, "SET")) {
            size_t end = past_value(i + 2);
            return end ? found(Kind::character_set, end) : unknown(start);
        }
        if ((is_word(i, "DATA") || is_word(i, "INDEX")) && is_word(i + 1, "DIRECTORY")) {
            size_t end = past_value(i + 2);
            return end ? found(Kind::tablespace, end) : unknown(start);
        }
        if (is_word(i, "WITH") && is_word(i + 1, "SYSTEM") && is_word(i + 2, "VERSIONING"))
            return found(Kind::versioning, i + 3);
        for (const TableOption &option : table_options)
            if (is_word(i, option.word)) {
                if (i != start && option.kind != Kind::character_set) return unknown(start);
                size_t end = past_value(i + 1);
                return end ? found(option.kind, end) : unknown(start);
            }
        return unknown(start);
    }

    size_t add_subcommand(size_t i) {
        if (is_word(i, "COLUMN")) {
            i = skip_if_exists(i + 1);
            return is_mark(i, U'(') ? column_list(i) : column_definition(i);
        }
        if (is_word(i, "IF") && is_word(i + 1, "NOT") && is_word(i + 2, "EXISTS")) return column_definition(i + 3);
        if (is_mark(i, U'(')) return column_list(i);
        if (is_word(i, "CONSTRAINT")) {
            i = skip_if_exists(i + 1);
            // MariaDB lets the name go: ADD CONSTRAINT CHECK (...)
            if (!is_word(i, "CHECK") && !is_word(i, "UNIQUE") && !is_word(i, "PRIMARY") && !is_word(i, "FOREIGN") &&
                !is_word(i, "EXCLUDE"))
                ++i;
            if (!is_name(i)) return unknown(i);
            return table_constraint(i);
        }
        if (is_word(i, "CHECK") || is_word(i, "UNIQUE") || is_word(i, "PRIMARY") || is_word(i, "FOREIGN"))
            return table_constraint(i);
        if (is_word(i, "EXCLUDE") && (is_mark(i + 1, U'(') || is_word(i + 1, "USING"))) return table_constraint(i);
        if (index_at(i)) return table_constraint(i);
        if (is_word(i, "PERIOD") && is_word(i + 1, "FOR")) {
            if (is_word(i + 2, "SYSTEM_TIME")) return found(Kind::versioning, to_end(i + 3));
            return unknown(i);
        }
        if (is_word(i, "SYSTEM") && is_word(i + 1, "VERSIONING") && ends_part(i + 2)) {
            // MariaDB versions the table; SQLite, and PostgreSQL where such a type exists, add a column SYSTEM.
            add(Kind::versioning, mysql);
            add(Kind::add_column, postgres | sqlite);
            return i + 2;
        }
        if (is_word(i, "PARTITION") && (is_mark(i + 1, U'(') || is_word(i + 1, "IF"))) return partitions(i, to_end(i));
        return column_definition(i);
    }

    // MariaDB's INDEX, KEY, FULLTEXT and SPATIAL: a name and a column list follow; in PostgreSQL and SQLite, which
    // reserve none of these words, a column of that name.
    bool index_at(size_t i) const {
        if (!is_word(i, "INDEX") && !is_word(i, "KEY") && !is_word(i, "FULLTEXT") && !is_word(i, "SPATIAL"))
            return false;
        size_t at = i + 1;
        if ((is_word(i, "FULLTEXT") || is_word(i, "SPATIAL")) && (is_word(at, "INDEX") || is_word(at, "KEY"))) ++at;
        at = skip_if_exists(at);
        if (is_name(at) && !is_word(at, "USING")) ++at;
        if (is_word(at, "USING") && is_name(at + 1)) at += 2;
        return is_mark(at, U'(');
    }

    // MariaDB's ADD [COLUMN] (definition, ...).
    size_t column_list(size_t i) {
        size_t close = past(i);
        if (close > size_ || !is_mark(close - 1, U')')) return unknown(i);
        size_t at = i + 1;
        while (at < close - 1) {
            if (is_word(at, "CONSTRAINT") || is_word(at, "CHECK") || is_word(at, "UNIQUE") || is_word(at, "PRIMARY") ||
                is_word(at, "FOREIGN") || index_at(at))
                at = table_constraint(at);
            else at = column_definition(at);
            if (at == npos) return npos;
            if (is_mark(at, U',')) ++at;
            else if (at != close - 1) return unknown(at);
        }
        return close;
    }

    size_t table_constraint(size_t i) {
        add(Kind::add_constraint);
        size_t end = to_end(i);
        bool expression = false;
        for (size_t k = i; k < end; k = next(k)) {
            if (is_word(k, "CHECK") || is_word(k, "EXCLUDE")) expression = true;
            if (is_word(k, "TABLESPACE")) add(Kind::tablespace);
            if (is_word(k, "REFERENCES")) references(k, end);
        }
        if (expression) calls(i, end, true, 1);
        return end;
    }

    // A foreign key's actions from REFERENCES at `i` to `end`: CASCADE, SET NULL and SET DEFAULT change this
    // table's rows when another table's change.
    void references(size_t i, size_t end) {
        for (size_t k = i; k + 2 < end; ++k) {
            if (!is_word(k, "ON") || !(is_word(k + 1, "DELETE") || is_word(k + 1, "UPDATE"))) continue;
            bool set = is_word(k + 2, "SET") && k + 3 < end && (is_word(k + 3, "NULL") || is_word(k + 3, "DEFAULT"));
            if (is_word(k + 2, "CASCADE") || set) add(Kind::cascading_foreign_key);
        }
    }

    // A column's name and definition from `i` to its end; what it adds beside the column counts too.
    size_t column_definition(size_t i) {
        if (!is_name(i) || ends_part(i)) return unknown(i);
        if (!(pending_[0] & bit(Kind::modify_column))) add(Kind::add_column);
        ++i;
        bool attributes = false;  // past the type, whose words and marks are read as they come
        while (!ends_part(i)) {
            if (is_mark(i, U'(')) {
                if (attributes) return unknown(i);
                i = past(i);  // the type's modifiers: varchar(10), DECIMAL(3,2), ENUM('a', 'b')
                continue;
            }
            if ((is_word(i, "WITH") || is_word(i, "WITHOUT")) && is_word(i + 1, "TIME") && is_word(i + 2, "ZONE")) {
                i += 3;
                continue;
            }
            if ((is_word(i, "CHARACTER") && is_word(i + 1, "SET")) || is_word(i, "CHARSET") || is_word(i, "COLLATE")) {
                size_t at = is_word(i, "CHARACTER") ? i + 2 : i + 1;
                if (!(i = past_value(at))) return unknown(at);
                continue;
            }
            if (!is_among(i, attribute_words) || (is_word(i, "SERIAL") && !is_word(i + 1, "DEFAULT"))) {
                if (attributes) return unknown(i);
                // A sequence fills the column on PostgreSQL; MariaDB's SERIAL is also UNIQUE; to SQLite these are
                // names of no type it knows.
                if (is_among(i, serial_types)) add(Kind::identity, postgres | mysql);
                // PostgreSQL takes a quoted "serial" (or U&"serial") for serial too: an unqualified name in lower case.
                if (tokens_[i].kind == TokenKind::quoted) {
                    std::string name = name_text(i);
                    for (const char *serial : serial_types) {
                        std::string lower(serial);
                        for (char &c : lower) c = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
                        if (name == lower) add(Kind::identity, postgres);
                    }
                }
                if (is_word(i, "SERIAL")) add(Kind::add_constraint, mysql);
                ++i;  // a word or mark of the type, or of a name no engine reads whole (Insurance-No)
                continue;
            }
            attributes = true;
            i = attribute(i);
            if (i == npos) return npos;
        }
        return i;
    }

    // One attribute or constraint of a column's definition at `i`; where it ends, or npos.
    size_t attribute(size_t i) {
        const std::string &word = tokens_[i].upper;
        if (word == "NOT") {
            if (is_word(i + 1, "NULL") || is_word(i + 1, "DEFERRABLE")) return i + 2;
            return unknown(i);
        }
        if (word == "NULL" || word == "INVISIBLE" || word == "FIRST" || word == "DEFERRABLE" || word == "STORED" ||
            word == "VIRTUAL" || word == "PERSISTENT" || word == "ZEROFILL")
            return i + 1;
        if (word == "DEFAULT") return expression(i + 1);
        if (word == "ON") {
            if (is_word(i + 1, "UPDATE")) return expression(i + 2);
            if (is_word(i + 1, "CONFLICT") && is_word(i + 2)) return i + 3;  // SQLite's conflict clause
            return unknown(i);
        }
        if (word == "AUTO_INCREMENT" || word == "AUTOINCREMENT") return found(Kind::identity, i + 1);
        if (word == "SERIAL") {  // MariaDB's SERIAL DEFAULT VALUE: NOT NULL AUTO_INCREMENT UNIQUE
            if (!is_word(i + 1, "DEFAULT") || !is_word(i + 2, "VALUE")) return unknown(i);
            add(Kind::add_constraint);
            return found(Kind::identity, i + 3);
        }
        if (word == "UNIQUE" || word == "PRIMARY" || word == "KEY") {
            add(Kind::add_constraint);
            size_t at = i + 1;
            if (word == "PRIMARY") {
                if (!is_word(at, "KEY")) return unknown(i);
                ++at;
            } else if (word == "UNIQUE" && (is_word(at, "KEY") || is_word(at, "INDEX"))) {
                ++at;
            }
            return index_parameters(at);
        }
        if (word == "CHECK") {
            if (!is_mark(i + 1, U'(')) return unknown(i);
            add(Kind::add_constraint);
            size_t end = past(i + 1);
            calls(i + 1, end);
            if (is_word(end, "NO") && is_word(end + 1, "INHERIT")) end += 2;
            return end;
        }
        if (word == "CONSTRAINT") {
            size_t at = i + 1;
            if (is_name(at) && !is_among(at, attribute_words)) ++at;
            return is_among(at, attribute_words) ? at : unknown(i);
        }
        if (word == "REFERENCES") {
            size_t at = past_name(i + 1);
            if (!at) return unknown(i);
            add(Kind::add_constraint);
            if (is_mark(at, U'(')) at = past(at);
            while (true) {
                if (is_word(at, "MATCH") && is_word(at + 1)) {
                    at += 2;
                } else if (is_word(at, "ON") && (is_word(at + 1, "DELETE") || is_word(at + 1, "UPDATE"))) {
                    at += 2;
                    if (is_word(at, "CASCADE")) {
                        add(Kind::cascading_foreign_key);
                        ++at;
                    } else if (is_word(at, "SET") && (is_word(at + 1, "NULL") || is_word(at + 1, "DEFAULT"))) {
                        add(Kind::cascading_foreign_key);
                        at += 2;
                        if (is_mark(at, U'(')) at = past(at);
                    } else if (is_word(at, "RESTRICT")) {
                        ++at;
                    } else if (is_word(at, "NO") && is_word(at + 1, "ACTION")) {
                        at += 2;
                    } else {
                        return unknown(at);
                    }
                } else {
                    return at;
                }
            }
        }
        if (word == "GENERATED") {
            size_t at = i + 1;
            if (is_word(at, "ALWAYS")) ++at;
            else if (is_word(at, "BY") && is_word(at + 1, "DEFAULT")) at += 2;
            else return unknown(i);
            if (!is_word(at, "AS")) return unknown(i);
            if (is_word(at + 1, "IDENTITY")) {
                add(Kind::identity);
                at += 2;
                return is_mark(at, U'(') ? past(at) : at;
            }
            return generated(at);
        }
        if (word == "AS") return generated(i);
        if (word == "WITH" || word == "WITHOUT") {
            if (is_word(i + 1, "SYSTEM") && is_word(i + 2, "VERSIONING")) return found(Kind::versioning, i + 3);
            return unknown(i);
        }
        if (word == "COMMENT") return is_name(i + 1) ? i + 2 : unknown(i);
        if (word == "AFTER" || word == "COLUMN_FORMAT" || word == "STORAGE" || word == "COMPRESSION" ||
            word == "INITIALLY")
            return is_name(i + 1) ? i + 2 : unknown(i);
        if (word == "COMPRESSED") return is_mark(i + 1, U'=') ? (is_name(i + 2) ? i + 3 : unknown(i)) : i + 1;
        if (word == "REF_SYSTEM_ID") return past_value(i + 1) ? past_value(i + 1) : unknown(i);
        if (word == "NO" && is_word(i + 1, "INHERIT")) return i + 2;
        return unknown(i);
    }

    // [GENERATED ALWAYS] AS at `i`: ROW START or END (system versioning), or (expression) of a generated column.
    size_t generated(size_t i) {
        if (is_word(i + 1, "ROW") && (is_word(i + 2, "START") || is_word(i + 2, "END")))
            return found(Kind::versioning, i + 3);
        if (!is_mark(i + 1, U'(')) return unknown(i);
        size_t end = past(i + 1);
        calls(i + 1, end);
        return end;
    }

    // A DEFAULT or ON UPDATE expression from `i`: to the next attribute of the column at its depth.
    size_t expression(size_t i) {
        size_t end = i;
        while (!ends_part(end) && (end == i || !is_among(end, attribute_words))) end = next(end);
        if (end == i) return unknown(i);
        calls(i, end);
        return end;
    }

    // An index's parameters after UNIQUE or PRIMARY KEY in a column's definition.
    size_t index_parameters(size_t i) {
        while (true) {
            if (is_word(i, "NULLS") && is_word(i + 1, "NOT") && is_word(i + 2, "DISTINCT")) i += 3;
            else if (is_word(i, "NULLS") && is_word(i + 1, "DISTINCT")) i += 2;
            else if ((is_word(i, "INCLUDE") || is_word(i, "WITH")) && is_mark(i + 1, U'(')) i = past(i + 1);
            else if (is_word(i, "USING") && is_word(i + 1, "INDEX") && is_word(i + 2, "TABLESPACE") && is_name(i + 3)) {
                add(Kind::tablespace);
                i += 4;
            } else if (is_word(i, "ASC") || is_word(i, "DESC")) ++i;
            else if (is_word(i, "ON") && is_word(i + 1, "CONFLICT") && is_word(i + 2)) i += 3;
            else if (is_word(i, "AUTOINCREMENT")) {
                add(Kind::identity);
                ++i;
            } else return i;
        }
    }

    size_t drop_subcommand(size_t i) {
        if (is_word(i, "CONSTRAINT")) {
            i = skip_if_exists(i + 1);
            if (!is_name(i)) return unknown(i);
            add(Kind::drop_constraint);
            return drop_behaviour(i);
        }
        if (is_word(i, "PRIMARY") && is_word(i + 1, "KEY")) return found(Kind::drop_constraint, i + 2);
        if (is_word(i, "FOREIGN") && is_word(i + 1, "KEY")) {
            i = skip_if_exists(i + 2);
            return is_name(i) ? found(Kind::drop_constraint, i + 1) : unknown(i);
        }
        // MariaDB's DROP INDEX i; PostgreSQL's and SQLite's DROP index drops a column of that name.
        if ((is_word(i, "INDEX") || is_word(i, "KEY")) && !ends_part(i + 1)) {
            i = skip_if_exists(i + 1);
            return is_name(i) ? found(Kind::drop_constraint, i + 1) : unknown(i);
        }
        if (is_word(i, "PARTITION") && !ends_part(i + 1)) return partitions(i, to_end(i + 1));
        if (is_word(i, "SYSTEM") && is_word(i + 1, "VERSIONING")) return found(Kind::versioning, i + 2);
        if (is_word(i, "PERIOD") && is_word(i + 1, "FOR")) {
            if (is_word(i + 2, "SYSTEM_TIME")) return found(Kind::versioning, i + 3);
            return unknown(i);
        }
        if (is_word(i, "CHECK")) return unknown(i);
        if (is_word(i, "COLUMN")) ++i;
        i = skip_if_exists(i);
        if (!is_name(i)) return unknown(i);
        add(Kind::drop_column);
        return drop_behaviour(i);
    }

    // Past the name at `i` of what is dropped, and RESTRICT, or CASCADE, which drops what depends on it. The name
    // as the text has it, spaces and all (a name no engine reads whole is still the column's): the engines take no
    // other word after it.
    size_t drop_behaviour(size_t i) {
        size_t end = to_end(i + 1);
        for (size_t k = i + 1; k < end; k = next(k))
            if (is_word(k, "CASCADE")) add(Kind::drop_cascade);
        return end;
    }

    // Past a column's name at `i`, spaces and all, to the first of `words`; npos where none follows in the part.
    template <size_t N> size_t column_name_to(size_t i, const std::array<const char *, N> &words) const {
        if (!is_name(i)) return npos;
        for (size_t k = i + 1; !ends_part(k); k = next(k))
            if (is_among(k, words)) return k;
        return npos;
    }

    size_t alter_subcommand(size_t i) {
        if (is_word(i, "CONSTRAINT") && is_name(i + 1)) return found(Kind::constraint_state, to_end(i + 2));
        // MariaDB's ALTER INDEX i [NOT] IGNORED; PostgreSQL's ALTER index ... alters a column of that name.
        if ((is_word(i, "INDEX") || is_word(i, "KEY")) && is_name(i + 1) &&
            (is_word(i + 2, "IGNORED") || (is_word(i + 2, "NOT") && is_word(i + 3, "IGNORED"))))
            return found(Kind::constraint_state, is_word(i + 2, "NOT") ? i + 4 : i + 3);
        if (is_word(i, "COLUMN")) ++i;
        // The column's name, spaces and all: the engines take only these words after it.
        constexpr std::array<const char *, 6> actions = {"TYPE", "SET", "DROP", "ADD", "RESTART", "RESET"};
        size_t at = column_name_to(i, actions);
        if (at == npos) return unknown(i);
        if (is_word(at, "TYPE") || (is_word(at, "SET") && is_word(at + 1, "DATA") && is_word(at + 2, "TYPE"))) {
            // A new type, and USING, which computes it from each row: both part of the type change.
            add(Kind::column_type);
            size_t end = to_end(at);
            for (size_t k = at; k < end; k = next(k))
                if (is_word(k, "USING")) calls(k + 1, end, false);
            return end;
        }
        if (is_word(at, "SET") && is_word(at + 1, "DEFAULT")) {
            add(Kind::set_default);
            return expression(at + 2);
        }
        if (is_word(at, "DROP") && is_word(at + 1, "DEFAULT")) return found(Kind::set_default, at + 2);
        if ((is_word(at, "SET") || is_word(at, "DROP")) && is_word(at + 1, "NOT") && is_word(at + 2, "NULL"))
            return found(Kind::set_not_null, at + 3);
        if (is_word(at, "DROP") && is_word(at + 1, "EXPRESSION"))
            return found(Kind::column_options, skip_if_exists(at + 2));
        if (is_word(at, "DROP") && is_word(at + 1, "IDENTITY")) return found(Kind::identity, skip_if_exists(at + 2));
        if (is_word(at, "ADD") && is_word(at + 1, "GENERATED")) return found(Kind::identity, to_end(at + 2));
        if (is_word(at, "RESTART")) return found(Kind::identity, to_end(at + 1));
        if (is_word(at, "SET")) {
            size_t option = at + 1;
            if (is_word(option, "STATISTICS") || is_word(option, "STORAGE") || is_word(option, "COMPRESSION"))
                return found(Kind::column_options, to_end(option));
            if (is_mark(option, U'(')) return found(Kind::column_options, past(option));
            for (const char *sequence : {"GENERATED", "INCREMENT", "START", "MINVALUE", "MAXVALUE", "NO", "CACHE",
                                         "CYCLE", "OWNED", "SEQUENCE", "AS"})
                if (is_word(option, sequence)) return found(Kind::identity, to_end(option));
            return unknown(at);
        }
        if (is_word(at, "RESET") && is_mark(at + 1, U'(')) return found(Kind::column_options, past(at + 1));
        return unknown(at);
    }

    size_t rename_subcommand(size_t i) {
        if (is_word(i, "CONSTRAINT") && is_name(i + 1) && is_word(i + 2, "TO") && is_name(i + 3))
            return found(Kind::rename_constraint, i + 4);
        // MariaDB's RENAME INDEX a TO b; PostgreSQL's RENAME index TO b renames a column of that name.
        if ((is_word(i, "INDEX") || is_word(i, "KEY")) && is_name(i + 1) && !is_word(i + 1, "TO") &&
            is_word(i + 2, "TO") && is_name(i + 3))
            return found(Kind::rename_constraint, i + 4);
        // RENAME [COLUMN] a TO b: a column, its names as the text has them, spaces and all (the engines take no
        // other word there).
        bool column = is_word(i, "COLUMN");
        constexpr std::array<const char *, 1> to = {"TO"};
        size_t at = is_word(i, "TO") || is_word(i, "AS") ? npos : column_name_to(i + column, to);
        if (at != npos && is_name(at + 1)) return found(Kind::rename_column, to_end(at + 1));
        if (column) return unknown(i);
        // RENAME [TO | AS] name: the table.
        size_t name = is_word(i, "TO") || is_word(i, "AS") ? i + 1 : i;
        size_t end = past_name(name);
        if (!end) return unknown(name);
        // Qualified, the name may be of another schema or database.
        return found(end > name + 1 ? Kind::move_schema : Kind::rename_table, end);
    }

    size_t set_subcommand(size_t i) {
        if (is_word(i, "SCHEMA") && is_name(i + 1)) return found(Kind::move_schema, i + 2);
        if (is_word(i, "TABLESPACE") && is_name(i + 1))
            return found(Kind::tablespace, i + 2 + is_word(i + 2, "NOWAIT"));
        if (is_word(i, "LOGGED") || is_word(i, "UNLOGGED")) return found(Kind::logging, i + 1);
        if (is_word(i, "WITHOUT") && is_word(i + 1, "CLUSTER")) return found(Kind::clustering, i + 2);
        if (is_word(i, "WITHOUT") && is_word(i + 1, "OIDS")) return found(Kind::table_options, i + 2);
        if (is_word(i, "ACCESS") && is_word(i + 1, "METHOD") && is_name(i + 2)) return found(Kind::engine, i + 3);
        if (is_mark(i, U'(')) return found(Kind::table_options, past(i));
        return unknown(i);
    }

    const Text &text_;
    const std::vector<Token> &tokens_;
    size_t size_ = 0;
    std::vector<size_t> closing_;
    Reading reading_;
    std::array<uint64_t, engine_count> pending_{};  // what the subcommand being read does, to each engine
    const std::string empty_;
};

}  // namespace detail

// What the ALTER TABLE statement in `tokens` (one engine's reading of `text`, as statement_forms cuts it) changes;
// nullopt where they hold no ALTER TABLE.
template <class Text>
std::optional<Reading> read(const Text &text, const std::vector<statement_forms::detail::Token> &tokens) {
    return detail::Reader<Text>(text, tokens).read();
}

}  // namespace vorn::retrieval::alter_table
