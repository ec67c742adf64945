// What an ALTER TABLE statement changes, read subcommand by subcommand from the tokens of one engine's own cut of
// the text (statement_forms.hpp): the changes it makes, each of a kind (adding a column, dropping one, renaming the
// table, setting it UNLOGGED, ...) with the value of the option it sets and the column it changes, and the functions
// its expressions call (DEFAULT, generated columns, CHECK, USING, ...). A repair of an ALTER TABLE may make only the
// changes its caller makes (first_beyond): they are part of its type; what it may call is the SQL check's rule for
// every change (sql_statement.hpp). The grammars of PostgreSQL 15, MariaDB 10.11 and SQLite are read as one;
// a form that two of them run each its own way counts, engine by engine, as what each does with it. ALTER VIEW and
// ALTER INDEX are read alike: PostgreSQL takes the subcommands of ALTER TABLE that apply to them, and MariaDB's ALTER
// VIEW ... AS redefines a view. A part the reader does not know is reported, never guessed at; only a caller's
// subcommand may be typed by its leading words (Mode::lenient). Linear in the number of tokens. No Python surface.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/sql/function_calls.hpp"
#include "shared/sql/sql_names.hpp"
#include "shared/sql/statement_forms.hpp"

namespace vorn::retrieval::alter_table {

// The kinds after view_query destroy or move rows: each is its own kind, so that only a caller making that same
// operation lets a repair make it. TEMPORARY is CREATE TABLE's (written_objects::CreateKinds), as are INHERIT and ON
// DELETE CASCADE where CREATE TABLE makes them.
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
    temporary,
    view_query,
    discard_tablespace,
    truncate_partition,
    drop_partition,
    detach_partition,
    coalesce_partition,
    reorganize_partition,
    remove_partitioning,
    drop_versioning,
    convert_charset,
    count
};
constexpr size_t kind_count = size_t(Kind::count);
static_assert(kind_count <= 64, "a kind is a bit of a uint64_t");

struct KindInfo {
    const char *name;  // the kind as SQL writes it, for the tests and the docs
    const char *may;   // what a caller of that kind may do, after "it may ...", for messages
    const char *does;  // what a subcommand of that kind does, after its fragment, for messages
    // How a statement's type names the kind where no grammar reads it, as sqlglot's types name it where one does
    // ("ALTER TABLE statement with DROP COLUMN"); null for the kinds a type leaves unnamed.
    const char *type_name;
    // For a kind whose changes set a value (Change::value): what one does, with `{}` for its value, after its
    // fragment for the repair's and after "the original ... statement" for the caller's (`SET UNLOGGED` "sets the
    // table UNLOGGED"; the original ALTER TABLE statement "sets the table LOGGED"). Null for the others.
    const char *sets;
};

constexpr std::array<KindInfo, kind_count> kinds = {{
    {"ADD COLUMN", "add a column", "adds a column", nullptr, nullptr},
    {"ADD CONSTRAINT", "add a constraint or index", "adds a constraint or index", nullptr, nullptr},
    {"ON DELETE CASCADE", "add a foreign key with a cascading action",
     "adds a foreign key whose ON DELETE or ON UPDATE action (CASCADE, SET NULL, SET DEFAULT) changes this table's "
     "rows when another table's change",
     nullptr, nullptr},
    {"IDENTITY", "make a column draw its values from a sequence",
     "makes a column draw its values from a sequence (an identity, serial or AUTO_INCREMENT column)", nullptr, nullptr},
    {"SYSTEM VERSIONING", "add system versioning or change its period",
     "adds system versioning, which keeps every row deleted or updated from then on, or changes its period or "
     "columns",
     nullptr, "does {}"},
    {"DROP COLUMN", "drop a column", "drops a column", "DROP COLUMN", nullptr},
    {"DROP CONSTRAINT", "drop a constraint or index", "drops a constraint or index", nullptr, nullptr},
    {"CASCADE", "drop with CASCADE", "drops with CASCADE, which also drops what depends on it, in other tables too",
     nullptr, nullptr},
    {"RENAME COLUMN", "rename a column", "renames a column", nullptr, nullptr},
    {"RENAME CONSTRAINT", "rename a constraint or index", "renames a constraint or index", nullptr, nullptr},
    {"RENAME TO", "rename the table", "renames the table", nullptr, nullptr},
    {"SET SCHEMA", "move the table into another schema", "moves the table into another schema or database", nullptr,
     nullptr},
    {"SET DEFAULT", "set or drop a column's default", "sets or drops a column's default", nullptr, nullptr},
    {"SET NOT NULL", "set or drop a column's NOT NULL", "sets or drops a column's NOT NULL", nullptr, nullptr},
    {"ALTER COLUMN TYPE", "change a column's type", "changes a column's type, which rewrites every value in it",
     "ALTER COLUMN TYPE", nullptr},
    {"MODIFY COLUMN", "restate a column (MODIFY)",
     "restates a column's whole definition, its type included (MODIFY, or CHANGE keeping its name)", "MODIFY COLUMN",
     nullptr},
    {"SET STATISTICS", "change a column's statistics, storage or options",
     "changes a column's statistics, storage, compression, options or generation expression", nullptr, nullptr},
    {"VALIDATE CONSTRAINT", "validate, defer, ignore or disable constraints or keys",
     "validates a constraint, changes when it is checked, or ignores or disables keys", nullptr, nullptr},
    {"DISABLE TRIGGER", "enable or disable triggers or rules", "enables or disables triggers or rules", nullptr,
     "does {}"},
    {"ROW LEVEL SECURITY", "change row-level security", "enables, disables or forces row-level security", nullptr,
     "sets {} ROW LEVEL SECURITY"},
    {"OWNER TO", "change the table's owner", "changes the table's owner", nullptr, nullptr},
    {"INHERIT", "change what the table inherits", "changes what the table inherits from or the type it is of", nullptr,
     nullptr},
    {"REPLICA IDENTITY", "change the replica identity", "changes the table's replica identity", nullptr, nullptr},
    {"CLUSTER ON", "change the table's clustering or row order",
     "changes the table's clustering or the order of its rows", nullptr, nullptr},
    {"SET UNLOGGED", "set the table LOGGED or UNLOGGED",
     "sets whether the table is logged, and an unlogged table is emptied by a crash", nullptr, "sets the table {}"},
    {"ENGINE", "move the table to another storage engine",
     "moves the table to another storage engine or access method, which copies every row (and BLACKHOLE keeps "
     "none)",
     "ENGINE", "sets {}"},
    {"PARTITION", "change the table's partitions", "changes the table's partitions or partitioning", nullptr,
     "does {}"},
    {"TABLESPACE", "change the table's tablespace",
     "moves the table or an index to another tablespace or directory, or imports its tablespace", nullptr, "sets {}"},
    {"CHARACTER SET", "change the table's default character set",
     "changes the table's default character set or collation", nullptr, "sets {}"},
    {"table options", "set the table's options",
     "sets the table's options (fillfactor, ROW_FORMAT, COMMENT, AUTO_INCREMENT, ...)", nullptr, nullptr},
    {"ALGORITHM", "set how the change runs",
     "sets how the change runs or rebuilds the table (ALGORITHM, LOCK, FORCE, ONLINE, WAIT, NOWAIT)", nullptr, nullptr},
    {"IGNORE", "use IGNORE", "with IGNORE, deletes the rows a new unique key would reject", nullptr, nullptr},
    {"TEMPORARY", "make a temporary table",
     "makes a temporary table, which hides the table of that name from the rest of the session", nullptr, nullptr},
    {"AS SELECT", "redefine the view", "redefines the view, and so what it shows", nullptr, nullptr},
    {"DISCARD TABLESPACE", "discard the table's tablespace",
     "discards the table's tablespace, which deletes its data file and every row in it", nullptr, nullptr},
    {"TRUNCATE PARTITION", "truncate partitions", "empties partitions, deleting every row in them", nullptr,
     "empties partition {}"},
    {"DROP PARTITION", "drop partitions", "drops partitions and every row in them", "DROP PARTITION",
     "drops partition {}"},
    {"DETACH PARTITION", "detach partitions", "detaches a partition, whose rows leave the table", nullptr,
     "detaches partition {}"},
    {"COALESCE PARTITION", "coalesce partitions", "merges partitions, moving their rows into the others", nullptr,
     "removes {} partitions"},
    {"REORGANIZE PARTITION", "reorganize partitions", "reorganizes partitions, moving their rows into new ones",
     nullptr, "reorganizes partitions {}"},
    {"REMOVE PARTITIONING", "remove the table's partitioning",
     "removes the table's partitioning, moving every row out of its partitions", nullptr, nullptr},
    {"DROP SYSTEM VERSIONING", "drop system versioning",
     "drops system versioning, which deletes every row of the table's history", nullptr, nullptr},
    {"CONVERT TO CHARACTER SET", "convert the table's text to another character set",
     "converts every text column to another character set, rewriting each character it cannot hold", nullptr,
     "converts the table's text to {}"},
}};

constexpr uint64_t bit(Kind kind) { return uint64_t(1) << unsigned(kind); }

struct Span {
    size_t begin = 0, end = 0;  // code points of the text
};

// The engines whose grammars the reader reads, a bit each, for the forms that two of them run their own way.
using sql_names::EngineBit;
using enum sql_names::EngineBit;
using sql_names::engine_count;

// One change a subcommand makes. Its value is text that two changes share exactly when their engine would set the
// same value (the text may tell apart what the engine takes for one, which only refuses more, never the reverse):
// - SET LOGGED / UNLOGGED: "LOGGED", "UNLOGGED".
// - row-level security: "ENABLE", "DISABLE", "FORCE", "NO FORCE".
// - triggers and rules: what the subcommand does to which ("DISABLE TRIGGER ALL", "ENABLE REPLICA TRIGGER
//   \"audit\""): ALL and USER unquoted are PostgreSQL's keywords (it reserves both), a name is as PostgreSQL
//   matches it (folded to lower case unless quoted) in double quotes.
// - system versioning: what the subcommand adds or changes: "ADD SYSTEM VERSIONING" (MariaDB's WITH SYSTEM
//   VERSIONING table option does the same), "ADD PERIOD FOR SYSTEM_TIME", "DROP PERIOD FOR SYSTEM_TIME" (MariaDB
//   keeps the history and versions the table by hidden columns), a column's "AS ROW START", "AS ROW END", "WITH
//   SYSTEM VERSIONING", "WITHOUT SYSTEM VERSIONING".
// - engine: "ENGINE=INNODB" (MariaDB matches an engine's name without case, quoted or not, and reads INNOBASE,
//   HEAP, MERGE and MARIA as INNODB, MEMORY, MRG_MYISAM and ARIA), "ACCESS METHOD heap" (as PostgreSQL matches the
//   name), and MariaDB's other options of an engine ("CONNECTION='...'", "UNION=( A , B )", "INSERT_METHOD=LAST",
//   "SEQUENCE=1") with their value normalized.
// - tablespace: "TABLESPACE x" (PostgreSQL's as it matches the name; MariaDB's as written), "DATA DIRECTORY='...'"
//   and "INDEX DIRECTORY='...'" (the literal's characters), "IMPORT TABLESPACE".
// - character set: "CHARACTER SET utf8mb4", "COLLATE utf8mb4_bin": MariaDB matches both names without case.
// - partitions: the subcommand's words normalized (`normalized`), or for ANALYZE, CHECK, OPTIMIZE, REBUILD and
//   REPAIR PARTITION one change a partition ("ANALYZE PARTITION `p0`").
// - TRUNCATE and DROP PARTITION: one change a partition named, "`p0`" (MariaDB matches partition names without
//   case), or "ALL"; DETACH PARTITION: the partition, a table, as PostgreSQL matches its name; COALESCE PARTITION:
//   how many; REORGANIZE PARTITION: its words normalized.
// - CONVERT TO CHARACTER SET: "CHARACTER SET ascii", with " COLLATE x" where it names one.
// Every other change's value is "", as is that of a subcommand that names none (MariaDB's REORGANIZE PARTITION of an
// automatically partitioned table).
struct Change {
    Kind kind;
    unsigned engines = every_engine;  // the engines (EngineBit) that make it
    std::string value;
    // The column it changes, where a subcommand names one (ADD, DROP, ALTER, MODIFY, a CHANGE that keeps the name,
    // RENAME COLUMN's old name): a type change and its MODIFY stand in for each other (first_beyond). A name the
    // text writes as several words is one name, quoted.
    std::optional<sql_names::Name> column;
    Span at;  // its subcommand
};

struct Reading {
    uint64_t kinds = 0;  // every kind of change some engine makes with it
    // The kinds of change each engine (PostgreSQL, MySQL/MariaDB, SQLite) makes with it: they differ where a form
    // is each engine's own (MariaDB's ADD SYSTEM VERSIONING adds a column SYSTEM to SQLite).
    std::array<uint64_t, engine_count> by_engine{};
    std::array<Span, kind_count> first{};  // where each kind of `kinds` first stands: its subcommand
    std::vector<Change> changes;           // each subcommand's changes, in the text's order
    // What its expressions call (DEFAULT, generated columns, CHECK, EXCLUDE, partitioning, a type change's USING),
    // each call with its span, in the text's order: a field `t.f` counts as the call f(t), since no table is in
    // scope there (function_calls.hpp).
    std::vector<function_calls::Call> calls;
    std::optional<Span> unknown;  // the first part of it the reader does not know
    // Where the reader met another engine's quote of a name in its own code: a backquote or SQLite's `[` that starts
    // the part it does not know, or the first backquote in that part or in an expression it read. To PostgreSQL
    // (and to MySQL, a `[`) that is code; where another reading reads a quoted name there, its engine rejects the
    // text (misreads_quote).
    std::optional<size_t> foreign_quote;
    // The first name or literal whose U&"..." escape names no code point (sql_names::Name::holdable): no engine can
    // hold it, and PostgreSQL rejects the text.
    std::optional<Span> unholdable;
};

// How a subcommand the reader cannot read whole counts. `whole`: as a part the reader does not know (Reading::unknown).
// `lenient`, for a caller that no engine reads whole: by its leading words where they tell its kind (ADD [COLUMN] x,
// MODIFY x, RENAME TO, RENAME [COLUMN] x TO, ALTER [COLUMN] x SET / DROP NOT, ...), with the column and value they
// name, and what the part calls collected generously (it only widens what the caller's repair may call); what its
// leading words leave open is still unknown. A repair is never read leniently: it runs as its engines read it.
enum class Mode : uint8_t { whole, lenient };

namespace detail {

using statement_forms::detail::Token;
using statement_forms::detail::TokenKind;

template <size_t N> bool among(const std::string &word, const std::array<const char *, N> &words) {
    for (const char *candidate : words)
        if (word == candidate) return true;
    return false;
}

inline std::string ascii_upper(std::string text) {
    for (char &c : text) c = c >= 'a' && c <= 'z' ? char(c - 32) : c;
    return text;
}
inline std::string ascii_lower(std::string text) {
    for (char &c : text) c = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
    return text;
}

inline bool same_name(const std::optional<sql_names::Name> &a, const std::optional<sql_names::Name> &b) {
    if (!a || !b) return !a && !b;
    return a->text == b->text && a->quoted == b->quoted;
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
// MariaDB's table options that take a value (`NAME [=] value`), by the kind of change they make.
struct TableOption {
    const char *word;
    Kind kind;
};
constexpr std::array<TableOption, 30> table_options = {{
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
    {"TRANSACTIONAL", Kind::table_options},  // Aria's crash-safe tables; the others ignore it
}};
// The other names MariaDB takes for a storage engine (its handler's aliases), by the engine's own.
struct EngineAlias {
    const char *alias, *engine;
};
constexpr std::array<EngineAlias, 4> engine_aliases = {
    {{"INNOBASE", "INNODB"}, {"HEAP", "MEMORY"}, {"MERGE", "MRG_MYISAM"}, {"MARIA", "ARIA"}}};
// MariaDB's partition management subcommands: `word PARTITION ...`, each of a partition list but COALESCE's count
// and REORGANIZE's definitions; none of them stands beside another subcommand.
// EXCHANGE PARTITION ... WITH TABLE swaps another table's rows in: no kind of this table's, so unread.
constexpr std::array<const char *, 8> partition_commands = {"COALESCE", "REORGANIZE", "ANALYZE", "CHECK",
                                                            "OPTIMIZE", "REBUILD",    "REPAIR",  "TRUNCATE"};
// Words that may follow CHECK and REPAIR PARTITION's list (how thoroughly they check or repair), and OPTIMIZE's.
constexpr std::array<const char *, 10> partition_check_words = {
    "QUICK", "FAST", "MEDIUM", "EXTENDED", "CHANGED", "FOR", "UPGRADE", "USE_FRM", "NO_WRITE_TO_BINLOG", "LOCAL"};
// Words after ADD that name something other than a column on some engine (MariaDB's indexes, periods, system
// versioning and partitions): the leading words ADD x tell no kind there.
constexpr std::array<const char *, 8> add_other_words = {"INDEX",  "KEY",    "FULLTEXT",  "SPATIAL",
                                                         "PERIOD", "SYSTEM", "PARTITION", "CONSTRAINT"};

template <class Text> class Reader {
public:
    Reader(const Text &text, const std::vector<Token> &tokens, Mode mode)
        : text_(text), tokens_(tokens), lenient_(mode == Mode::lenient) {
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
        find_unholdable();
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
            size_t start = i, called = reading_.calls.size();
            bool option = false;
            leading_.clear();
            i = subcommand(i, option);
            if (i == npos) {
                if (!lenient_ || leading_.empty()) return reading_;
                // What it calls is taken again from the whole part.
                reading_.calls.resize(called);
                i = typed_by_leading_words(start);
            } else {
                commit(start, i);
            }
            // Leniently, words after a subcommand that its leading words typed are its own, unread.
            if (lenient_ && !leading_.empty() && i < size_ && !is_mark(i, U',') && !partition_options_at(i) &&
                !(option && table_option_at(i))) {
                size_t end = to_end(i);
                unread(i, end);
                i = end;
            }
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
    // Where the value of `[=] value` from `i` starts: past the `=`.
    size_t value_at(size_t i) const { return is_mark(i, U'=') ? i + 1 : i; }
    // Past `[=] value` from `i`: a word, literal, number or parenthesized list.
    size_t past_value(size_t i) const {
        i = value_at(i);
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

    // --- values

    sql_names::Name name_at(size_t i) const { return sql_names::read_name(text_, tokens_, i, size_); }
    // Token `i` as the text writes it.
    std::string written(size_t i) const {
        std::string out;
        for (size_t k = tokens_[i].begin; k < tokens_[i].end; ++k)
            statement_forms::append_utf8(out, char32_t(text_[k]));
        return out;
    }
    // Tokens `begin` to `end` with one space between each and the next, words in capitals (every engine matches
    // keywords, and these partitions' and columns' names, without case; PostgreSQL folds what MariaDB compares so),
    // quoted text and marks as written.
    std::string normalized(size_t begin, size_t end) const {
        std::string out;
        for (size_t k = begin; k < end && k < size_; ++k) {
            if (!out.empty()) out.push_back(' ');
            out += tokens_[k].kind == TokenKind::word ? ascii_upper(written(k)) : written(k);
        }
        return out;
    }
    // The name at `i` as PostgreSQL matches an identifier: folded to lower case unless quoted.
    std::string postgres_name(size_t i) const { return sql_names::matched(name_at(i), postgres); }
    // A name, qualified or not, from `i` to `end`, as PostgreSQL matches it, its parts joined by `.`.
    std::string postgres_qualified(size_t i, size_t end) const {
        std::string out = postgres_name(i);
        for (size_t k = i + 2; k < end; k += 2) {
            out.push_back('.');
            out += postgres_name(k);
        }
        return out;
    }
    // A trigger's or rule's name at `i` in PostgreSQL: ALL and USER, which it reserves, unquoted; a name as it
    // matches it, in double quotes.
    std::string trigger_target(size_t i) const {
        if (is_word(i, "ALL") || is_word(i, "USER")) return tokens_[i].upper;
        std::string name = postgres_name(i), out = "\"";
        for (char c : name) {
            if (c == '"') out.push_back('"');
            out.push_back(c);
        }
        return out + "\"";
    }
    // A partition's name at `i` as MariaDB matches it (without case), in backquotes; ALL unquoted is its keyword.
    std::string partition_name(size_t i) const {
        if (is_word(i, "ALL")) return "ALL";
        std::string out = "`";
        out += ascii_lower(name_at(i).text);
        out.push_back('`');
        return out;
    }
    // The storage engine named at `i`, as MariaDB matches it.
    std::string engine_value(size_t i) const {
        std::string name = ascii_upper(name_at(i).text);
        for (const EngineAlias &alias : engine_aliases)
            if (name == alias.alias) name = alias.engine;
        return "ENGINE=" + name;
    }
    // The column named from token `begin` to `end`: one token's name, or the words of a name no engine reads whole
    // (Credit Hours, Insurance-No) as the text spells them, one space where it has space, taken as written.
    std::optional<sql_names::Name> column_at(size_t begin, size_t end) const {
        if (begin >= end || !is_name(begin)) return std::nullopt;
        if (end == begin + 1) return name_at(begin);
        sql_names::Name name;
        name.quoted = true;
        for (size_t k = begin; k < end; ++k) {
            if (k > begin && tokens_[k].begin > tokens_[k - 1].end) name.text.push_back(' ');
            name.text += written(k);
        }
        return name;
    }

    // --- what is found

    void add(Kind kind, unsigned engines = every_engine, std::string value = {},
             std::optional<sql_names::Name> column = std::nullopt) {
        for (size_t e = 0; e < engine_count; ++e)
            if (engines & (1u << e)) pending_[e] |= bit(kind);
        if (!pending_changes_.empty()) {
            const Change &last = pending_changes_.back();
            if (last.kind == kind && last.engines == engines && last.value == value && same_name(last.column, column))
                return;
        }
        pending_changes_.push_back({kind, engines, std::move(value), std::move(column), {}});
    }
    // Records what the subcommand's leading words make, should it not be read whole (Mode::lenient).
    void lead(Kind kind, std::optional<sql_names::Name> column = std::nullopt, std::string value = {}) {
        leading_.push_back({kind, every_engine, std::move(value), std::move(column), {}});
    }
    // Records the changes found in the subcommand from token `begin` to `end`.
    void commit(size_t begin, size_t end) {
        if (end > size_) end = size_;
        Span span{tokens_[begin].begin, end > begin ? tokens_[end - 1].end : tokens_[begin].end};
        uint64_t found = pending_[0] | pending_[1] | pending_[2];
        for (size_t k = 0; k < kind_count; ++k)
            if ((found & (uint64_t(1) << k)) && !(reading_.kinds & (uint64_t(1) << k))) reading_.first[k] = span;
        reading_.kinds |= found;
        for (size_t e = 0; e < engine_count; ++e) reading_.by_engine[e] |= pending_[e];
        for (Change &change : pending_changes_) {
            change.at = span;
            reading_.changes.push_back(std::move(change));
        }
        pending_ = {};
        pending_changes_.clear();
    }
    // Records the part from token `i` to the end of its subcommand as one the reader does not know.
    std::optional<Reading> unknown_at(size_t i) {
        size_t first = i < size_ ? i : size_ - 1, end = first + 1;
        while (!ends_part(end)) end = next(end);
        end = std::min(end, size_);
        reading_.unknown = Span{tokens_[first].begin, tokens_[end - 1].end};
        if (!reading_.foreign_quote && (is_mark(first, U'`') || is_mark(first, U'[')))
            reading_.foreign_quote = tokens_[first].begin;
        note_backquote(first, end);
        return reading_;
    }
    size_t unknown(size_t i) {
        unknown_at(i);
        return npos;
    }
    // The first backquote in code from token `begin` to `end`, unless one was met before.
    void note_backquote(size_t begin, size_t end) {
        for (size_t k = begin; k < end && k < size_ && !reading_.foreign_quote; ++k)
            if (is_mark(k, U'`')) reading_.foreign_quote = tokens_[k].begin;
    }
    // An expression's calls (`calls`), and a backquote in it.
    void expression_calls(size_t begin, size_t end, size_t clause_depth = 0) {
        note_backquote(begin, end);
        calls(begin, end, clause_depth);
    }
    // A part from token `begin` to `end` that a caller's leading words typed, unread past them: what it may call
    // (generously, as any name before `(`, widening only what its repair may call), and a backquote in it.
    void unread(size_t begin, size_t end) {
        note_backquote(begin, end);
        calls(begin, end);
    }
    // The subcommand from `start` that the reader could not read whole, typed by its leading words (`leading_`):
    // what else it found there is dropped. Returns where its part ends.
    size_t typed_by_leading_words(size_t start) {
        size_t end = to_end(start);
        pending_ = {};
        pending_changes_.clear();
        for (Change &change : leading_)
            add(change.kind, change.engines, std::move(change.value), std::move(change.column));
        leading_.clear();
        reading_.unknown.reset();
        unread(start, end);
        commit(start, end);
        return end;
    }
    // The first U&"..." name or literal whose escape names no code point.
    void find_unholdable() {
        for (size_t i = 0; i < size_; ++i) {
            const Token &token = tokens_[i];
            if (token.kind != TokenKind::quoted || token.end - token.begin < 4 ||
                char32_t(text_[token.begin + 1]) != U'&')
                continue;
            if (!name_at(i).holdable) {
                reading_.unholdable = Span{token.begin, token.end};
                return;
            }
        }
    }

    // What the expression from token `begin` to `end` calls, as function_calls.hpp reads an expression of a schema
    // change (a field `t.f` is the call f(t), since no table is in scope). `clause_depth`: how deep in parentheses a
    // clause's own words stand: none in an expression, the top level of a table constraint, any depth in
    // partitioning.
    void calls(size_t begin, size_t end, size_t clause_depth = 0) {
        if (!call_reader_) call_reader_.emplace(text_, tokens_, size_, sql_names::every_engine);
        call_reader_->expression(begin, end, clause_depth, reading_.calls);
    }
    std::optional<function_calls::detail::Reader<Text>> call_reader_;  // made at the first expression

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
            i = skip_if_exists(i + 1 + is_word(i + 1, "COLUMN"));
            std::optional<sql_names::Name> column = is_name(i) ? std::optional(name_at(i)) : std::nullopt;
            lead(Kind::modify_column, column);
            add(Kind::modify_column, every_engine, {}, std::move(column));
            return column_definition(i);
        }
        if (word == "CHANGE") {
            i = skip_if_exists(i + 1 + is_word(i + 1, "COLUMN"));
            if (!is_name(i) || !is_name(i + 1)) return unknown(is_name(i) ? i + 1 : i);
            // A CHANGE that keeps the column's name is a MODIFY of it; one that renames it also renames it, and
            // stands in for no change of either name.
            if (same_column(i, i + 1)) {
                lead(Kind::modify_column, name_at(i));
                add(Kind::modify_column, every_engine, {}, name_at(i));
            } else {
                lead(Kind::modify_column);
                lead(Kind::rename_column, name_at(i));
                add(Kind::modify_column);
                add(Kind::rename_column, every_engine, {}, name_at(i));
            }
            return column_definition(i + 1);
        }
        if (word == "SET") return set_subcommand(i + 1);
        if (word == "RESET" && is_mark(i + 1, U'(')) return led(Kind::table_options, past(i + 1));
        if (word == "OWNER" && is_word(i + 1, "TO") && is_name(i + 2)) return led(Kind::owner, i + 3);
        if (word == "ENABLE" || word == "DISABLE") {
            if (is_word(i + 1, "KEYS")) return led(Kind::constraint_state, i + 2);
            if (is_word(i + 1, "ROW") && is_word(i + 2, "LEVEL") && is_word(i + 3, "SECURITY"))
                return led(Kind::row_security, i + 4, word);
            size_t at = i + 1;
            if (word == "ENABLE" && (is_word(at, "REPLICA") || is_word(at, "ALWAYS"))) ++at;
            if (is_word(at, "TRIGGER") || is_word(at, "RULE")) {
                // What it does to which: DISABLE TRIGGER ALL also disables the triggers of foreign keys.
                std::string value = normalized(i, at + 1);
                if (is_name(at + 1)) value += " " + trigger_target(at + 1);
                lead(Kind::triggers, std::nullopt, value);
                return found(Kind::triggers, to_end(at), std::move(value));
            }
            return unknown(i);
        }
        if (word == "FORCE") {
            if (is_word(i + 1, "ROW") && is_word(i + 2, "LEVEL") && is_word(i + 3, "SECURITY"))
                return led(Kind::row_security, i + 4, "FORCE");
            return found(Kind::run_options, i + 1);
        }
        if (word == "NO") {
            if (is_word(i + 1, "FORCE") && is_word(i + 2, "ROW") && is_word(i + 3, "LEVEL") &&
                is_word(i + 4, "SECURITY"))
                return led(Kind::row_security, i + 5, "NO FORCE");
            if (is_word(i + 1, "INHERIT")) return found(Kind::inheritance, to_end(i + 2));
            return unknown(i);
        }
        if (word == "INHERIT" || word == "OF") return found(Kind::inheritance, to_end(i + 1));
        if (word == "NOT" && is_word(i + 1, "OF")) return led(Kind::inheritance, i + 2);
        if (word == "CLUSTER" && is_word(i + 1, "ON")) return found(Kind::clustering, to_end(i + 2));
        if (word == "ORDER" && is_word(i + 1, "BY")) return found(Kind::clustering, to_end(i + 2));
        if (word == "REPLICA" && is_word(i + 1, "IDENTITY")) return found(Kind::replica_identity, to_end(i + 2));
        if (word == "VALIDATE" && is_word(i + 1, "CONSTRAINT")) return found(Kind::constraint_state, to_end(i + 2));
        if (word == "ATTACH" && is_word(i + 1, "PARTITION")) {
            // PostgreSQL's ATTACH PARTITION t FOR VALUES ... takes in another table's rows.
            size_t end = to_end(i + 2);
            expression_calls(i + 2, end);
            return found(Kind::partitioning, end, normalized(i, end));
        }
        if (word == "DETACH" && is_word(i + 1, "PARTITION")) {
            // PostgreSQL's DETACH PARTITION t [CONCURRENTLY | FINALIZE]: t's rows leave the table.
            size_t end = past_name(i + 2);
            if (!end) return unknown(i);
            std::string value = postgres_qualified(i + 2, end);
            if (is_word(end, "CONCURRENTLY") || is_word(end, "FINALIZE")) ++end;
            return led(Kind::detach_partition, end, std::move(value));
        }
        if (word == "CONVERT") {
            if (is_word(i + 1, "TO") && (is_word(i + 2, "CHARACTER") || is_word(i + 2, "CHARSET")))
                return convert_charset(i);
            // CONVERT TABLE t TO PARTITION and CONVERT PARTITION p TO TABLE t move another table's rows: unread.
            return unknown(i);
        }
        if (word == "DISCARD" && is_word(i + 1, "TABLESPACE")) return led(Kind::discard_tablespace, i + 2);
        if (word == "IMPORT" && is_word(i + 1, "TABLESPACE")) return led(Kind::tablespace, i + 2, "IMPORT TABLESPACE");
        if ((word == "ALGORITHM" || word == "LOCK") && past_value(i + 1))
            return led(Kind::run_options, past_value(i + 1));
        if (word == "REMOVE" && is_word(i + 1, "PARTITIONING")) return led(Kind::remove_partitioning, i + 2);
        if (partition_options_at(i) || word == "PARTITIONS") return partitions(i, i, size_);
        if (among(word, partition_commands) && is_word(i + 1, "PARTITION")) return partition_command(i);
        if (table_option_at(i)) {
            option = true;
            return table_option(i);
        }
        return unknown(i);
    }

    size_t found(Kind kind, size_t end, std::string value = {}) {
        add(kind, every_engine, std::move(value));
        return end;
    }
    // A subcommand whose leading words tell its kind (and value), found.
    size_t led(Kind kind, size_t end, std::string value = {}) {
        lead(kind, std::nullopt, value);
        return found(kind, end, std::move(value));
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
    // Partitioning from `i` to `end`, of the subcommand from `start` (PARTITION BY, PARTITIONS n, ADD PARTITION):
    // one change, its words normalized, and what its expressions call.
    size_t partitions(size_t start, size_t i, size_t end) {
        expression_calls(i, end, size_t(-1));
        partition_options(i, end);
        return found(Kind::partitioning, end, normalized(start, end));
    }
    // What partitions' definitions from `i` to `end` set of their own: a storage engine, a tablespace, a directory.
    void partition_options(size_t i, size_t end) {
        for (size_t k = i; k < end; ++k) {
            size_t value = value_at(k + 1);
            if (!is_name(value)) continue;
            if (is_word(k, "ENGINE")) add(Kind::engine, every_engine, engine_value(value));
            else if (is_word(k, "TABLESPACE")) add(Kind::tablespace, every_engine, "TABLESPACE " + name_at(value).text);
            else if (is_word(k, "DIRECTORY") && k > i && (is_word(k - 1, "DATA") || is_word(k - 1, "INDEX")))
                add(Kind::tablespace, every_engine, tokens_[k - 1].upper + " DIRECTORY='" + name_at(value).text + "'");
        }
    }

    // MariaDB's `word PARTITION ...` at `i` (partition_commands). Each stands alone, so that its list's commas are
    // its own.
    size_t partition_command(size_t i) {
        const std::string &word = tokens_[i].upper;
        size_t at = i + 2;
        // NO_WRITE_TO_BINLOG or LOCAL: whether a replica repeats it, which this server's tables do not see.
        bool binlog = word != "CHECK" && word != "TRUNCATE";
        if (binlog && (is_word(at, "NO_WRITE_TO_BINLOG") || is_word(at, "LOCAL"))) ++at;
        if (word == "COALESCE") {
            if (!is_number(at)) return unknown(i);
            return led(Kind::coalesce_partition, at + 1, written(at));
        }
        if (word == "REORGANIZE") {
            // [names INTO (definitions)]: the named partitions' rows move into the new ones.
            size_t end = at;
            if (is_name(end)) {
                end = partition_list(end);
                if (!is_word(end, "INTO") || !is_mark(end + 1, U'(')) return unknown(end);
                end = past(end + 1);
            }
            partition_options(at, end);
            return found(Kind::reorganize_partition, end, normalized(at, end));
        }
        size_t end = partition_list(at);
        if (!end) return unknown(at);
        if (word == "TRUNCATE") return partition_changes(Kind::truncate_partition, "", at, end, "");
        // How thoroughly CHECK and REPAIR work, and OPTIMIZE's NO_WRITE_TO_BINLOG after its list.
        size_t past_list = end;
        while (is_among(end, partition_check_words)) ++end;
        std::string after = end > past_list ? " " + normalized(past_list, end) : "";
        return partition_changes(Kind::partitioning, word + " PARTITION ", at, past_list, after, end);
    }
    // Past MariaDB's `ALL` or `name [, name] ...` from `i`; zero where neither stands there.
    size_t partition_list(size_t i) const {
        if (!is_name(i)) return 0;
        if (is_word(i, "ALL")) return i + 1;
        ++i;
        while (is_mark(i, U',') && is_name(i + 1)) i += 2;
        return i;
    }
    // A change of `kind` for each partition the list from `i` to `end` names, its value `prefix` + the partition +
    // `suffix`; the subcommand ends at `ends` (or `end`).
    size_t partition_changes(Kind kind, const std::string &prefix, size_t i, size_t end, const std::string &suffix,
                             size_t ends = 0) {
        for (size_t k = i; k < end; k += 2) {
            lead(kind, std::nullopt, prefix + partition_name(k) + suffix);
            add(kind, every_engine, prefix + partition_name(k) + suffix);
        }
        return ends ? ends : end;
    }

    // MariaDB's CONVERT TO CHARACTER SET x [COLLATE y] at `i`, which rewrites every text column's values.
    size_t convert_charset(size_t i) {
        size_t at = is_word(i + 2, "CHARACTER") ? i + 4 : i + 3;
        if (is_word(i + 2, "CHARACTER") && !is_word(i + 3, "SET")) return unknown(i);
        at = value_at(at);
        if (!is_name(at)) return unknown(i);
        std::string value = "CHARACTER SET " + ascii_lower(name_at(at).text);
        lead(Kind::convert_charset, std::nullopt, value);
        ++at;
        if (is_word(at, "COLLATE") && is_name(value_at(at + 1))) {
            at = value_at(at + 1);
            value += " COLLATE " + ascii_lower(name_at(at).text);
            ++at;
        }
        return found(Kind::convert_charset, at, std::move(value));
    }

    size_t table_option(size_t i) {
        size_t start = i;
        if (is_word(i, "DEFAULT")) ++i;
        if ((is_word(i, "CHARACTER") && is_word(i + 1, "SET")) || is_word(i, "CHARSET") || is_word(i, "COLLATE")) {
            size_t at = is_word(i, "CHARACTER") ? i + 2 : i + 1, end = past_value(at);
            if (!end || !is_name(value_at(at))) return unknown(start);
            const char *what = is_word(i, "COLLATE") ? "COLLATE " : "CHARACTER SET ";
            return led(Kind::character_set, end, what + ascii_lower(name_at(value_at(at)).text));
        }
        if (i != start) return unknown(start);
        if ((is_word(i, "DATA") || is_word(i, "INDEX")) && is_word(i + 1, "DIRECTORY")) {
            size_t end = past_value(i + 2);
            if (!end || !is_name(value_at(i + 2))) return unknown(start);
            std::string value = tokens_[i].upper + " DIRECTORY='" + name_at(value_at(i + 2)).text + "'";
            return led(Kind::tablespace, end, std::move(value));
        }
        if (is_word(i, "WITH") && is_word(i + 1, "SYSTEM") && is_word(i + 2, "VERSIONING"))
            return led(Kind::versioning, i + 3, "ADD SYSTEM VERSIONING");
        for (const TableOption &option : table_options)
            if (is_word(i, option.word)) {
                size_t end = past_value(i + 1), value = value_at(i + 1);
                if (!end) return unknown(start);
                if (option.kind == Kind::table_options) return led(option.kind, end);
                if (is_word(i, "ENGINE")) return led(option.kind, end, engine_value(value));
                if (is_word(i, "TABLESPACE")) return led(option.kind, end, "TABLESPACE " + name_at(value).text);
                return led(option.kind, end, std::string(option.word) + "=" + normalized(value, end));
            }
        return unknown(start);
    }

    size_t add_subcommand(size_t i) {
        if (is_word(i, "COLUMN")) {
            i = skip_if_exists(i + 1);
            lead(Kind::add_column, is_name(i) ? std::optional(name_at(i)) : std::nullopt);
            return is_mark(i, U'(') ? column_list(i) : column_definition(i);
        }
        if (is_word(i, "IF") && is_word(i + 1, "NOT") && is_word(i + 2, "EXISTS")) {
            lead(Kind::add_column, is_name(i + 3) ? std::optional(name_at(i + 3)) : std::nullopt);
            return column_definition(i + 3);
        }
        if (is_mark(i, U'(')) {
            lead(Kind::add_column);
            return column_list(i);
        }
        if (is_word(i, "CONSTRAINT")) {
            lead(Kind::add_constraint);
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
            if (is_word(i + 2, "SYSTEM_TIME"))
                return found(Kind::versioning, to_end(i + 3), "ADD PERIOD FOR SYSTEM_TIME");
            return unknown(i);
        }
        if (is_word(i, "SYSTEM") && is_word(i + 1, "VERSIONING") && ends_part(i + 2)) {
            // MariaDB versions the table; SQLite, and PostgreSQL where such a type exists, add a column SYSTEM.
            add(Kind::versioning, mysql, "ADD SYSTEM VERSIONING");
            add(Kind::add_column, postgres | sqlite, {}, name_at(i));
            return i + 2;
        }
        if (is_word(i, "PARTITION") && (is_mark(i + 1, U'(') || is_word(i + 1, "IF")))
            return partitions(i - 1, i, to_end(i));
        // MariaDB's ADD PARTITION PARTITIONS n of a table partitioned by HASH or KEY.
        if (is_word(i, "PARTITION") && is_word(i + 1, "PARTITIONS") && is_number(i + 2))
            return led(Kind::partitioning, i + 3, normalized(i - 1, i + 3));
        // ADD x: a column to every engine, but for the words that MariaDB reads otherwise.
        if (is_name(i) && !is_among(i, add_other_words)) lead(Kind::add_column, name_at(i));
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
        lead(Kind::add_constraint);
        add(Kind::add_constraint);
        size_t end = to_end(i);
        bool expression = false;
        for (size_t k = i; k < end; k = next(k)) {
            if (is_word(k, "CHECK") || is_word(k, "EXCLUDE")) expression = true;
            if (is_word(k, "TABLESPACE") && is_name(k + 1))
                add(Kind::tablespace, every_engine, "TABLESPACE " + postgres_name(k + 1));
            if (is_word(k, "REFERENCES")) references(k, end);
        }
        if (expression) expression_calls(i, end, 1);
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
        if (!(pending_[0] & bit(Kind::modify_column))) add(Kind::add_column, every_engine, {}, name_at(i));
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
            expression_calls(i + 1, end);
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
            if (is_word(i + 1, "SYSTEM") && is_word(i + 2, "VERSIONING"))
                return found(Kind::versioning, i + 3, word + " SYSTEM VERSIONING");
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
            return found(Kind::versioning, i + 3, "AS ROW " + tokens_[i + 2].upper);
        if (!is_mark(i + 1, U'(')) return unknown(i);
        size_t end = past(i + 1);
        expression_calls(i + 1, end);
        return end;
    }

    // A DEFAULT or ON UPDATE expression from `i`: to the next attribute of the column at its depth.
    size_t expression(size_t i) {
        size_t end = i;
        while (!ends_part(end) && (end == i || !is_among(end, attribute_words))) end = next(end);
        if (end == i) return unknown(i);
        expression_calls(i, end);
        return end;
    }

    // An index's parameters after UNIQUE or PRIMARY KEY in a column's definition.
    size_t index_parameters(size_t i) {
        while (true) {
            if (is_word(i, "NULLS") && is_word(i + 1, "NOT") && is_word(i + 2, "DISTINCT")) i += 3;
            else if (is_word(i, "NULLS") && is_word(i + 1, "DISTINCT")) i += 2;
            else if ((is_word(i, "INCLUDE") || is_word(i, "WITH")) && is_mark(i + 1, U'(')) i = past(i + 1);
            else if (is_word(i, "USING") && is_word(i + 1, "INDEX") && is_word(i + 2, "TABLESPACE") && is_name(i + 3)) {
                add(Kind::tablespace, every_engine, "TABLESPACE " + postgres_name(i + 3));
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
            lead(Kind::drop_constraint);
            i = skip_if_exists(i + 1);
            if (!is_name(i)) return unknown(i);
            add(Kind::drop_constraint);
            return drop_behaviour(i);
        }
        if (is_word(i, "PRIMARY") && is_word(i + 1, "KEY")) return led(Kind::drop_constraint, i + 2);
        if (is_word(i, "FOREIGN") && is_word(i + 1, "KEY")) {
            i = skip_if_exists(i + 2);
            return is_name(i) ? led(Kind::drop_constraint, i + 1) : unknown(i);
        }
        // MariaDB's DROP INDEX i; PostgreSQL's and SQLite's DROP index drops a column of that name.
        if ((is_word(i, "INDEX") || is_word(i, "KEY")) && !ends_part(i + 1)) {
            i = skip_if_exists(i + 1);
            return is_name(i) ? found(Kind::drop_constraint, i + 1) : unknown(i);
        }
        // MariaDB's DROP PARTITION [IF EXISTS] p [, p] ..., which deletes their rows; PostgreSQL's DROP partition
        // [CASCADE | RESTRICT] drops a column of that name (CASCADE and RESTRICT, which MariaDB reserves, name no
        // partition).
        if (is_word(i, "PARTITION") && !ends_part(i + 1) &&
            !((is_word(i + 1, "CASCADE") || is_word(i + 1, "RESTRICT")) && ends_part(i + 2))) {
            size_t at = skip_if_exists(i + 1), end = partition_list(at);
            if (!end || is_word(at, "ALL")) return unknown(at);
            return partition_changes(Kind::drop_partition, "", at, end, "");
        }
        // MariaDB drops the table's history with its versioning.
        if (is_word(i, "SYSTEM") && is_word(i + 1, "VERSIONING")) return led(Kind::drop_versioning, i + 2);
        if (is_word(i, "PERIOD") && is_word(i + 1, "FOR")) {
            if (is_word(i + 2, "SYSTEM_TIME")) return led(Kind::versioning, i + 3, "DROP PERIOD FOR SYSTEM_TIME");
            return unknown(i);
        }
        if (is_word(i, "CHECK")) return unknown(i);
        if (is_word(i, "COLUMN")) ++i;
        i = skip_if_exists(i);
        if (!is_name(i)) return unknown(i);
        lead(Kind::drop_column, name_at(i));
        add(Kind::drop_column, every_engine, {}, name_at(i));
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
            return led(Kind::constraint_state, is_word(i + 2, "NOT") ? i + 4 : i + 3);
        if (is_word(i, "COLUMN")) ++i;
        // The column's name, spaces and all: the engines take only these words after it.
        constexpr std::array<const char *, 6> actions = {"TYPE", "SET", "DROP", "ADD", "RESTART", "RESET"};
        size_t at = column_name_to(i, actions);
        if (at == npos) return unknown(i);
        std::optional<sql_names::Name> column = column_at(i, at);
        auto found_for = [&](Kind kind, size_t end) {
            lead(kind, column);
            add(kind, every_engine, {}, column);
            return end;
        };
        if (is_word(at, "TYPE") || (is_word(at, "SET") && is_word(at + 1, "DATA") && is_word(at + 2, "TYPE"))) {
            // A new type, and USING, which computes it from each row: both part of the type change.
            add(Kind::column_type, every_engine, {}, column);
            size_t end = to_end(at);
            for (size_t k = at; k < end; k = next(k))
                if (is_word(k, "USING")) expression_calls(k + 1, end);
            return end;
        }
        if ((is_word(at, "SET") || is_word(at, "DROP")) && is_word(at + 1, "DEFAULT")) {
            lead(Kind::set_default, column);
            add(Kind::set_default, every_engine, {}, column);
            return is_word(at, "SET") ? expression(at + 2) : at + 2;
        }
        // SET NOT and DROP NOT start nothing but NOT NULL.
        if ((is_word(at, "SET") || is_word(at, "DROP")) && is_word(at + 1, "NOT")) {
            lead(Kind::set_not_null, column);
            return is_word(at + 2, "NULL") ? found_for(Kind::set_not_null, at + 3) : unknown(at);
        }
        if (is_word(at, "DROP") && is_word(at + 1, "EXPRESSION"))
            return found_for(Kind::column_options, skip_if_exists(at + 2));
        if (is_word(at, "DROP") && is_word(at + 1, "IDENTITY"))
            return found_for(Kind::identity, skip_if_exists(at + 2));
        if (is_word(at, "ADD") && is_word(at + 1, "GENERATED")) return found_for(Kind::identity, to_end(at + 2));
        if (is_word(at, "RESTART")) return found_for(Kind::identity, to_end(at + 1));
        if (is_word(at, "SET")) {
            size_t option = at + 1;
            if (is_word(option, "STATISTICS") || is_word(option, "STORAGE") || is_word(option, "COMPRESSION"))
                return found_for(Kind::column_options, to_end(option));
            if (is_mark(option, U'(')) return found_for(Kind::column_options, past(option));
            for (const char *sequence : {"GENERATED", "INCREMENT", "START", "MINVALUE", "MAXVALUE", "NO", "CACHE",
                                         "CYCLE", "OWNED", "SEQUENCE", "AS"})
                if (is_word(option, sequence)) return found_for(Kind::identity, to_end(option));
            return unknown(at);
        }
        if (is_word(at, "RESET") && is_mark(at + 1, U'(')) return found_for(Kind::column_options, past(at + 1));
        return unknown(at);
    }

    size_t rename_subcommand(size_t i) {
        if (is_word(i, "CONSTRAINT")) {
            lead(Kind::rename_constraint);
            if (is_name(i + 1) && is_word(i + 2, "TO") && is_name(i + 3)) return led(Kind::rename_constraint, i + 4);
            return unknown(i);
        }
        // MariaDB's RENAME INDEX a TO b; PostgreSQL's RENAME index TO b renames a column of that name.
        if ((is_word(i, "INDEX") || is_word(i, "KEY")) && is_name(i + 1) && !is_word(i + 1, "TO") &&
            is_word(i + 2, "TO") && is_name(i + 3))
            return led(Kind::rename_constraint, i + 4);
        // RENAME [COLUMN] a TO b: a column, its names as the text has them, spaces and all (the engines take no
        // other word there).
        bool column = is_word(i, "COLUMN");
        if (column) lead(Kind::rename_column, column_at(i + 1, i + 2));
        constexpr std::array<const char *, 1> to = {"TO"};
        size_t at = is_word(i, "TO") || is_word(i, "AS") ? npos : column_name_to(i + column, to);
        if (at != npos && is_name(at + 1)) {
            lead(Kind::rename_column, column_at(i + column, at));
            add(Kind::rename_column, every_engine, {}, column_at(i + column, at));
            return to_end(at + 1);
        }
        if (column) return unknown(i);
        // RENAME [TO | AS] name: the table.
        size_t name = is_word(i, "TO") || is_word(i, "AS") ? i + 1 : i;
        size_t end = past_name(name);
        if (!end) return unknown(name);
        // Qualified, the name may be of another schema or database. A bare name is MariaDB's new name for the
        // table, but a column's old name missing its TO to PostgreSQL: its leading words tell no kind.
        Kind kind = end > name + 1 ? Kind::move_schema : Kind::rename_table;
        return name > i ? led(kind, end) : found(kind, end);
    }

    size_t set_subcommand(size_t i) {
        if (is_word(i, "SCHEMA") && is_name(i + 1)) return led(Kind::move_schema, i + 2);
        if (is_word(i, "TABLESPACE") && is_name(i + 1))
            return led(Kind::tablespace, i + 2 + is_word(i + 2, "NOWAIT"), "TABLESPACE " + postgres_name(i + 1));
        if (is_word(i, "LOGGED") || is_word(i, "UNLOGGED")) return led(Kind::logging, i + 1, tokens_[i].upper);
        if (is_word(i, "WITHOUT") && is_word(i + 1, "CLUSTER")) return led(Kind::clustering, i + 2);
        if (is_word(i, "WITHOUT") && is_word(i + 1, "OIDS")) return led(Kind::table_options, i + 2);
        if (is_word(i, "ACCESS") && is_word(i + 1, "METHOD") && is_name(i + 2))
            return led(Kind::engine, i + 3, "ACCESS METHOD " + postgres_name(i + 2));
        if (is_mark(i, U'(')) return led(Kind::table_options, past(i));
        return unknown(i);
    }

    const Text &text_;
    const std::vector<Token> &tokens_;
    bool lenient_;
    size_t size_ = 0;
    std::vector<size_t> closing_;
    Reading reading_;
    std::array<uint64_t, engine_count> pending_{};  // what the subcommand being read does, to each engine
    std::vector<Change> pending_changes_;           // and its changes
    std::vector<Change> leading_;                   // what its leading words make (Mode::lenient)
    const std::string empty_;
};

// The caller's changes on one engine, found by what a repair's change must share with one of them.
class CallerChanges {
public:
    CallerChanges(const std::vector<Change> &caller, EngineBit engine) : engine_(engine) {
        for (const Change &change : caller) {
            if (!(change.engines & engine)) continue;
            valued_.insert(key(change.kind, change.value));
            unsigned role = substitute_role(change);
            if (role) columns_[column_key(*change.column, engine)] |= role;
        }
    }

    // Whether one of the caller's changes stands for the repair's `change`: one of its kind and value, or where
    // the engine has another way of making a column change, that way for the same column (no dead ends).
    bool stands_for(const Change &change) {
        if (valued_.contains(key(change.kind, change.value))) return true;
        unsigned role = substitute_role(change);
        if (!role) return false;
        // A MODIFY (or CHANGE keeping the name) restates the column, its type and NOT NULL included: it stands in
        // for a type or NOT NULL change of it, as MariaDB makes them, and either of those, or its default, for it.
        // PostgreSQL's type change asks for its default dropped and set again (its error's own advice).
        unsigned wanted = role == modify ? type_change | not_null : role == set_default ? modify | type_change : modify;
        std::string column = column_key(*change.column, engine_);
        auto known = columns_.find(column);
        if (known != columns_.end() && (known->second & wanted)) return true;
        // A caller's misspelt column, which its repair fixes (sql_names::same_or_misspelt).
        auto [cached, fresh] = misspelt_.try_emplace(column, 0u);
        if (fresh)
            for (const auto &[name, roles] : columns_) {
                if (budget_ == 0) break;
                --budget_;
                if (sql_names::same_or_misspelt(column, name)) cached->second |= roles;
            }
        return (cached->second & wanted) != 0;
    }

    // A column's name as `engine` matches column names: PostgreSQL folds an unquoted name to lower case and keeps a
    // quoted one; MariaDB and SQLite match them without case (ASCII letters here: a name differing only in the case
    // of another letter counts as another, which refuses more, never less).
    static std::string column_key(const sql_names::Name &name, EngineBit engine) {
        if (engine == postgres) return sql_names::matched(name, postgres);
        return detail::ascii_lower(name.text);
    }

private:
    enum Role : unsigned { modify = 1, type_change = 2, not_null = 4, set_default = 8 };

    static unsigned substitute_role(const Change &change) {
        if (!change.column) return 0;
        switch (change.kind) {
            case Kind::modify_column: return modify;
            case Kind::column_type: return type_change;
            case Kind::set_not_null: return not_null;
            case Kind::set_default: return set_default;
            default: return 0;
        }
    }
    static std::string key(Kind kind, const std::string &value) { return char(kind) + value; }

    EngineBit engine_;
    std::unordered_set<std::string> valued_;              // each change's kind and value
    std::unordered_map<std::string, unsigned> columns_;   // each column's roles, by the engine's key
    std::unordered_map<std::string, unsigned> misspelt_;  // the roles a repair's column reaches as a misspelling
    // The misspelling tests a comparison may make: enough for any caller a person writes, and no more, so that a
    // text of many columns on both sides costs linear time; past it, a column only matches by its name.
    size_t budget_ = 1 << 16;
};

}  // namespace detail

// What the ALTER TABLE statement in `tokens` (one engine's reading of `text`, as statement_forms cuts it) changes;
// nullopt where they hold no ALTER TABLE. A caller's statement that no engine reads whole may be read leniently
// (Mode); a repair's never.
template <class Text>
std::optional<Reading> read(const Text &text, const std::vector<statement_forms::detail::Token> &tokens,
                            Mode mode = Mode::whole) {
    return detail::Reader<Text>(text, tokens, mode).read();
}

// Where a repair does what its caller does not: its change that no change of the caller's stands for, on an engine.
struct Beyond {
    size_t change;     // the repair's change, an index in its changes
    EngineBit engine;  // an engine that makes it where no change of the caller's stands for it
    // Whether the caller makes changes of that kind there (so that its value, or column, is what differs), and the
    // values it sets with them, once each, in its text's order.
    bool kind_made = false;
    std::vector<std::string> caller_values;
};

// The first change of `repair` (in its text; of two in one subcommand, the later kind, which is the narrower: ON
// DELETE CASCADE rather than ADD CONSTRAINT) that, on some engine that makes it, no change of `caller` on that engine
// stands for; nullopt where every one has its caller's. A change stands for another of its kind and value; and for a
// column's change, another way of making it on that engine for the same column, or one the caller misspelt
// (sql_names::same_or_misspelt): MariaDB's MODIFY (or CHANGE keeping the name) for PostgreSQL's type change or SET /
// DROP NOT NULL and the reverse, a type change, NOT NULL or default change for a caller's MODIFY, and a SET / DROP
// DEFAULT beside a caller's type change, which PostgreSQL's own error asks for. Linear in the changes.
inline std::optional<Beyond> first_beyond(const std::vector<Change> &repair, const std::vector<Change> &caller) {
    std::optional<Beyond> first;
    auto earlier = [&repair](size_t a, size_t b) {
        const Change &x = repair[a], &y = repair[b];
        return x.at.begin < y.at.begin || (x.at.begin == y.at.begin && x.kind > y.kind);
    };
    for (EngineBit engine : sql_names::engine_bits) {
        detail::CallerChanges callers(caller, engine);
        for (size_t c = 0; c < repair.size(); ++c) {
            if (!(repair[c].engines & engine) || (first && !earlier(c, first->change))) continue;
            if (!callers.stands_for(repair[c])) first = Beyond{c, engine, false, {}};
        }
    }
    if (!first) return first;
    Kind kind = repair[first->change].kind;
    std::unordered_set<std::string> seen;
    for (const Change &change : caller) {
        if (change.kind != kind || !(change.engines & first->engine)) continue;
        first->kind_made = true;
        if (!change.value.empty() && seen.insert(change.value).second) first->caller_values.push_back(change.value);
    }
    return first;
}
inline std::optional<Beyond> first_beyond(const Reading &repair, const Reading &caller) {
    return first_beyond(repair.changes, caller.changes);
}

// Takes another reading of the same statement into `merged` (one engine's reading; the other engine's cut): false
// where they make other changes (another kind, another engine's, another value), true otherwise, keeping a change's
// column only where both read the same (a column read otherwise by one of them stands in for nothing).
inline bool merge_changes(std::vector<Change> &merged, const std::vector<Change> &other) {
    if (merged.size() != other.size()) return false;
    for (size_t c = 0; c < merged.size(); ++c)
        if (merged[c].kind != other[c].kind || merged[c].engines != other[c].engines ||
            merged[c].value != other[c].value)
            return false;
    for (size_t c = 0; c < merged.size(); ++c)
        if (!detail::same_name(merged[c].column, other[c].column)) merged[c].column.reset();
    return true;
}

// Whether one engine's `reading` reads another engine's quote of a name as its own code (Reading::foreign_quote) at
// a place where `quoted_elsewhere(code point)` says another reading, one that reads the whole statement, reads
// quoted text: a backquote, or SQLite's `[` that starts what the reader could not read, where no name or keyword
// of that engine's grammar starts. PostgreSQL (and MySQL, at a `[`) then rejects the text (PostgreSQL would take a
// backquote only as an operator of a user's named with one), and the reading is set aside.
template <class QuotedElsewhere> bool misreads_quote(const Reading &reading, QuotedElsewhere &&quoted_elsewhere) {
    return reading.foreign_quote && quoted_elsewhere(*reading.foreign_quote);
}

}  // namespace vorn::retrieval::alter_table
