// What the SQL in one engine's reading of a text calls (its tokens, as statement_forms.hpp cuts them): every
// function named before `(` that is a function and not syntax, PostgreSQL's `OPERATOR(s.op)` and every operator
// other than the plain ones (a PostgreSQL operator can be a user's function), and the fields PostgreSQL selects from
// a value (`(v).f`, and `t.f` where no table is in scope: both call f). Two ways to read: an expression span whose
// place a statement's reader already knows (ALTER TABLE's DEFAULT, CHECK, generated columns, USING, partitioning),
// and a whole statement of any kind, where the reader tells the names of objects (`INSERT INTO t (a)`, `CREATE
// TABLE t (...)`, `REFERENCES t (id)`, a CTE's or an alias's column list, an index's key list) from calls, and a
// table function in FROM (`FROM generate_series(1, 10)`) is a call. A call is recorded with its span; it is quoted
// only for a message, so the reader stays linear in the number of tokens however deep the calls nest. Names are
// those of sql_names::function_name. No Python surface.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/sql/sql_names.hpp"
#include "shared/sql/statement_forms.hpp"

namespace vorn::retrieval::function_calls {

struct Span {
    size_t begin = 0, end = 0;  // code points of the text
};

struct Call {
    // The function's name as the engines match it (sql_names::function_name), its parts joined by `.`; an
    // operator as written (`~`, `->>`); PostgreSQL's OPERATOR(s.op) as `operator(s.op)`; `COLLATION FOR (...)` as
    // the function PostgreSQL calls for it, `pg_collation_for`.
    std::string name;
    Span at;  // the call with its arguments, the operator, or `.f` of a selected field
    // Where the function's own name starts in `name`: past its schema's `.`, zero for an unqualified name.
    size_t function = 0;
    // Written as a built-in function is called on every engine: no part of the name quoted, and no space before
    // its `(`. MySQL and MariaDB take a quoted name (and some names followed by a space) for a stored function's.
    bool plain = true;
};

using sql_names::EngineBit;

namespace detail {

using statement_forms::detail::Token;
using statement_forms::detail::TokenKind;

template <size_t N> bool among(const std::string &word, const std::array<const char *, N> &words) {
    for (const char *candidate : words)
        if (word == candidate) return true;
    return false;
}

// Words before `(` that are syntax, not a function: every engine reserves them, and none calls a function of
// theirs by such a name (PostgreSQL reserves them or lets them name columns only).
constexpr std::array<const char *, 42> syntax_words = {
    "CHECK",  "DEFAULT", "AS",     "WITH",    "UNIQUE",     "VALUES",     "IN",       "ROW",    "ARRAY",
    "CAST",   "EXISTS",  "ANY",    "ALL",     "SOME",       "NOT",        "AND",      "OR",     "ON",
    "USING",  "WHERE",   "WHEN",   "THEN",    "ELSE",       "BETWEEN",    "DISTINCT", "COLUMN", "FROM",
    "TO",     "CASE",    "SELECT", "GROUP",   "ORDER",      "HAVING",     "LIMIT",    "UNION",  "INTERSECT",
    "EXCEPT", "INTO",    "NULL",   "LATERAL", "CONSTRAINT", "REFERENCES",
};
// Words before `(` that are syntax in a clause of their own (PARTITION BY HASH (...), PRIMARY KEY (...), INCLUDE
// (...), FILTER (...) after an aggregate, MATCH (...) AGAINST (...), UPDATE t SET (a, b) = ...), but that
// PostgreSQL (or MySQL) also takes as a function's name where an operand stands: `DEFAULT hash(1)` calls a
// function `hash`. They are syntax where they follow an operand, or at the depths a caller names.
constexpr std::array<const char *, 31> clause_words = {
    "IDENTITY",   "INCLUDE",      "KEY",       "INDEX",   "OVER",       "FILTER",      "WITHIN",   "HASH",
    "RANGE",      "LIST",         "COLUMNS",   "THAN",    "SET",        "RESET",       "ADD",      "EXCLUDE",
    "PARTITION",  "SUBPARTITION", "RETURNING", "AGAINST", "REPEATABLE", "TABLESAMPLE", "INHERITS", "OPTIONS",
    "ORDINALITY", "OF",           "CONFLICT",  "ROWS",    "WINDOW",     "PARTITIONS",  "FOR",
};
// Operators spelt as words (`x LIKE ('a%')`, `x MOD (2)`, `t1 JOIN (t2 ...)`) that PostgreSQL, MySQL or SQLite also
// take as a function's name where an operand stands (`like('a', 'b')`, `mod(7, 2)`, `left(s, 2)`).
constexpr std::array<const char *, 21> operator_words = {
    "LIKE",   "ILIKE",    "SIMILAR", "IS",    "REGEXP", "RLIKE", "GLOB",  "MATCH", "DIV",   "MOD",     "XOR",
    "SOUNDS", "OVERLAPS", "JOIN",    "CROSS", "INNER",  "LEFT",  "RIGHT", "FULL",  "OUTER", "NATURAL",
};
// Words after which an operand starts: a clause or operator word after one of them is a function's name.
constexpr std::array<const char *, 19> operand_starters = {
    "ESCAPE",        "BY",          "ZONE",       "INTERVAL", "LEADING",  "TRAILING", "BOTH",
    "PLACING",       "SYMMETRIC",   "ASYMMETRIC", "FIRST",    "NEXT",     "OFFSET",   "FETCH",
    "STRAIGHT_JOIN", "DISTINCTROW", "BINARY",     "TOP",      "VARIADIC",
};
// MySQL's modifiers after SELECT, before the first operand.
constexpr std::array<const char *, 7> select_modifiers = {
    "SQL_NO_CACHE",     "SQL_CACHE",      "HIGH_PRIORITY",     "SQL_CALC_FOUND_ROWS",
    "SQL_SMALL_RESULT", "SQL_BIG_RESULT", "SQL_BUFFER_RESULT",
};
// SQL's value functions of the clock: they read and write nothing, and may stand without parentheses.
constexpr std::array<const char *, 5> clock_values = {"CURRENT_TIMESTAMP", "CURRENT_DATE", "CURRENT_TIME", "LOCALTIME",
                                                      "LOCALTIMESTAMP"};
// Operators every engine has built in for its own types, which no user's function stands behind.
constexpr std::array<const char *, 13> plain_operators = {"+",  "-", "*", "/",  "%",  "=", "<>",
                                                          "!=", "<", ">", "<=", ">=", "||"};
// Words after which a name names an object, or a type, never a function: its `(` holds names (a column list) or
// a type's modifiers. (FUNCTION, PROCEDURE and AGGREGATE name the one being created or dropped; after EXECUTE, a
// trigger's function, which is a call. COPY, ANALYZE and VACUUM name a table and its columns.)
constexpr std::array<const char *, 18> object_words = {
    "INTO",      "TABLE",     "VIEW",   "TYPE",     "DOMAIN",    "SEQUENCE", "TRIGGER", "STATISTICS", "FUNCTION",
    "PROCEDURE", "AGGREGATE", "SCHEMA", "DATABASE", "EXTENSION", "POLICY",   "COPY",    "ANALYZE",    "VACUUM",
};
// Words that make an index's key list follow a name (`KEY k (a)`, `REFERENCES t (id)`) or stand before it
// (`PRIMARY KEY (a)`, `UNIQUE (a)`).
constexpr std::array<const char *, 6> key_words = {"KEY", "INDEX", "UNIQUE", "FULLTEXT", "SPATIAL", "REFERENCES"};
// MySQL's modifiers between INSERT or REPLACE and the table, which may stand without INTO.
constexpr std::array<const char *, 4> insert_modifiers = {"IGNORE", "LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY"};
// Words before a table in FROM (or a DELETE's USING, an UPDATE's table list): a name before `(` after them is a
// table function; after a table (a name, `)`), a name before `(` is the table's alias with its column list.
constexpr std::array<const char *, 7> table_starters = {"FROM", "JOIN",  "STRAIGHT_JOIN", "LATERAL",
                                                        "ONLY", "USING", "UPDATE"};
// Words that start a part of a column's definition after its type (attributes and constraints), in PostgreSQL,
// MariaDB and SQLite.
constexpr std::array<const char *, 34> attribute_words = {
    "NOT",           "NULL",    "DEFAULT",     "ON",         "AUTO_INCREMENT", "AUTOINCREMENT", "UNIQUE",
    "PRIMARY",       "KEY",     "CHECK",       "CONSTRAINT", "REFERENCES",     "GENERATED",     "AS",
    "WITH",          "WITHOUT", "COMMENT",     "INVISIBLE",  "VISIBLE",        "FIRST",         "AFTER",
    "COLUMN_FORMAT", "STORAGE", "COMPRESSION", "COMPRESSED", "REF_SYSTEM_ID",  "DEFERRABLE",    "INITIALLY",
    "STORED",        "VIRTUAL", "PERSISTENT",  "ZEROFILL",   "SERIAL",         "COLLATE",
};
// Words that start a table constraint (or MariaDB's index) in a table's definition rather than a column.
constexpr std::array<const char *, 8> constraint_words = {"CONSTRAINT", "PRIMARY",  "UNIQUE",  "CHECK",
                                                          "FOREIGN",    "FULLTEXT", "SPATIAL", "PERIOD"};
// Heads of statements that may stand inside parentheses.
constexpr std::array<const char *, 9> statement_heads = {"SELECT", "WITH",   "VALUES", "TABLE",  "INSERT",
                                                         "UPDATE", "DELETE", "MERGE",  "REPLACE"};

// Where a name before `(` stands.
enum class Place : uint8_t { expression, from, condition };

template <class Text> class Reader {
public:
    // `size`: how many of `tokens` the statement holds (without its separator). `engine`: whose reading the tokens
    // are, for what one engine reads its own way (MySQL's index prefix `name(10)`; PostgreSQL's fields).
    Reader(const Text &text, const std::vector<Token> &tokens, size_t size, EngineBit engine)
        : text_(text),
          tokens_(tokens),
          size_(size),
          postgres_(engine & sql_names::postgres),
          mysql_(engine == sql_names::mysql) {
        closing_.assign(size_, npos);
        opening_.assign(size_, npos);
        std::vector<size_t> open;
        for (size_t i = 0; i < size_; ++i) {
            if (opens(i)) {
                open.push_back(i);
            } else if (is_mark(i, U')') || is_mark(i, U']')) {
                char32_t opener = tokens_[i].mark == U')' ? U'(' : U'[';
                while (!open.empty() && tokens_[open.back()].mark != opener) open.pop_back();
                if (open.empty()) continue;
                closing_[open.back()] = i;
                opening_[i] = open.back();
                open.pop_back();
            }
        }
    }

    // What tokens `begin` to `end` call as an expression of a schema change, where the engine may read a field
    // `t.f` as the call f(t) since no table is in scope. `clause_depth`: how deep in parentheses a clause's own words
    // (PARTITION BY HASH (...), PRIMARY KEY (...)) stand: none in an expression, the top level of a table
    // constraint, any depth (`size_t(-1)`) in partitioning. Appends to `found`.
    void expression(size_t begin, size_t end, size_t clause_depth, std::vector<Call> &found) {
        found_ = &found;
        Scope scope;
        scope.fields = true;
        scope.clause_depth = clause_depth;
        scan(begin, end, scope);
        found_ = nullptr;
    }

    // What the whole statement calls.
    std::vector<Call> statement() {
        std::vector<Call> found;
        found_ = &found;
        statement_mode_ = true;
        if (is_word(0, "CREATE")) create(1);
        else if (is_word(0, "ALTER")) alter(1);
        else scan(0, size_, statement_scope());
        statement_mode_ = false;
        found_ = nullptr;
        return found;
    }

private:
    static constexpr size_t npos = size_t(-1);

    struct Scope {
        bool fields = false;      // `t.f` is PostgreSQL's call f(t): no table is in scope
        size_t clause_depth = 0;  // clause words are syntax above this depth
        bool statement = false;   // a statement's own level: its clauses tell FROM items from expressions
        bool methods = false;     // `USING name (` names an index method, not a function
        bool keys = false;        // the tokens are an index's key list
    };
    Scope statement_scope() const {
        Scope scope;
        scope.statement = true;
        return scope;
    }

    // A level of parentheses, or the scanned span's own.
    struct Frame {
        Place place = Place::expression;
        bool statement = false;  // a statement's own level (the span's, a subquery's, a CTE body's)
        bool keys = false;       // an index's key list
        bool convert = false;    // MySQL's CONVERT(expression, type)
        bool joining = false;    // a JOIN waits for its ON or USING
        bool joined = false;     // the last ON was a join's
        bool grouping = false;   // in GROUP BY
        char head = 0;           // the statement's head: 'D'elete, 'M'erge, 'U'pdate, ...
        size_t start = 0;        // its first token
    };

    // What the name before a `(` makes of it.
    enum class Paren : uint8_t { none, call, names, keys, convert };

    // --- tokens

    bool is_mark(size_t i, char32_t mark) const {
        return i < size_ && tokens_[i].kind == TokenKind::mark && tokens_[i].mark == mark;
    }
    bool is_word(size_t i, const char *word) const {
        return i < size_ && tokens_[i].kind == TokenKind::word && tokens_[i].upper == word;
    }
    bool is_word(size_t i) const { return i < size_ && tokens_[i].kind == TokenKind::word; }
    bool is_quoted(size_t i) const { return i < size_ && tokens_[i].kind == TokenKind::quoted; }
    bool is_name(size_t i) const { return is_word(i) || is_quoted(i); }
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
    size_t skip_if_exists(size_t i) const {
        if (is_word(i, "IF") && is_word(i + 1, "EXISTS")) return i + 2;
        if (is_word(i, "IF") && is_word(i + 1, "NOT") && is_word(i + 2, "EXISTS")) return i + 3;
        return i;
    }
    // A statement's head at `i`: INSERT( and REPLACE( are MySQL's and SQLite's functions.
    bool starts_statement(size_t i) const {
        if (!is_among(i, statement_heads)) return false;
        return !((is_word(i, "INSERT") || is_word(i, "REPLACE")) && is_mark(i + 1, U'('));
    }

    // A name's text as the engines match a function's.
    std::string name_text(size_t i) const {
        return sql_names::function_name(sql_names::read_name(text_, tokens_, i, size_));
    }

    // Whether token `k` ends an operand, so that a word after it is an operator or a clause's (`x LIKE (...)`,
    // `x NOT LIKE (...)`, `t PARTITION (p0)`), not a function's name where an operand starts (`like(...)` after
    // DEFAULT, `(`, AND, ...).
    bool after_operand(size_t k) const {
        while (k > 0 && is_word(k, "NOT")) --k;
        if (is_word(k, "NOT")) return false;
        // An operand ends at `)`, but for OPERATOR(s.op) and DISTINCT ON (...), after which an operand starts.
        if (is_mark(k, U')')) {
            size_t open = opening_[k];
            return !(open != npos && open > 0 &&
                     (is_word(open - 1, "OPERATOR") || (is_word(open - 1, "ON") && is_word(open - 2, "DISTINCT"))));
        }
        if (is_mark(k, U']') || is_quoted(k)) return true;
        return is_word(k) && !is_among(k, syntax_words) && !is_among(k, clause_words) && !is_among(k, operator_words) &&
               !is_among(k, operand_starters) && !is_among(k, select_modifiers);
    }

    // --- what is found

    void record(std::string name, Span at, size_t function = 0, bool plain = true) {
        found_->push_back({std::move(name), at, function, plain});
    }

    static bool operator_character(char32_t c) {
        for (char32_t op : U"+-*/<>=~!@#%^&|`?")
            if (c == op) return true;
        return false;
    }

    // Reads the operator whose first character is the mark at `k`, as PostgreSQL reads it: the longest run of
    // operator characters, less a closing `+` or `-` where it holds none of ~!@#%^&|`?. Records it unless it is a
    // plain one, or `=>`, which names an argument (PostgreSQL makes no operator of it). Returns its last token.
    size_t operator_at(size_t k, size_t end) {
        if (!operator_character(tokens_[k].mark)) return k;
        size_t last = k;
        while (last + 1 < end && tokens_[last + 1].kind == TokenKind::mark &&
               tokens_[last + 1].begin == tokens_[last].end && operator_character(tokens_[last + 1].mark))
            ++last;
        std::string op;
        bool special = false;
        for (size_t m = k; m <= last; ++m) {
            char32_t c = tokens_[m].mark;
            op.push_back(char(c));
            if (c != U'+' && c != U'-' && c != U'*' && c != U'/' && c != U'<' && c != U'>' && c != U'=') special = true;
        }
        if (!special)
            while (op.size() > 1 && (op.back() == '+' || op.back() == '-')) op.pop_back();
        bool plain = op == "=>";
        for (const char *known : plain_operators) plain = plain || op == known;
        if (!plain) record(op, {tokens_[k].begin, tokens_[last].end});
        return last;
    }

    // Tokens `begin` to `end` as one text, names as the engines match them: PostgreSQL's OPERATOR(s.op). An
    // operator's name is short; a longer list is cut, so that nested ones cost no more than their tokens.
    std::string spelt(size_t begin, size_t end) const {
        constexpr size_t most = 16;
        std::string out;
        size_t k = begin;
        for (; k < end && k < size_ && k - begin < most; ++k) {
            if (tokens_[k].kind == TokenKind::mark) statement_forms::append_utf8(out, tokens_[k].mark);
            else out += name_text(k);
        }
        if (k < end) out += "...";
        return out;
    }

    // --- what a name before `(` is

    // Whether the name from `k` to `last` names an object (a table, view, CTE, alias, index, type, ...), never a
    // function, and what its `(` holds then.
    Paren object_at(size_t k, size_t last, const Frame &frame) const {
        bool paren = is_mark(last + 1, U'(');
        if (k == 0) return Paren::none;
        size_t prev = k - 1;
        if (is_among(prev, object_words)) {
            bool executed = prev > 0 && is_word(prev - 1, "EXECUTE");  // a trigger's function: a call
            if (!executed) return Paren::names;
        }
        if (is_word(prev, "REFERENCES")) return Paren::keys;
        if (is_among(prev, key_words) && (paren || is_word(last + 1, "USING"))) return Paren::keys;
        if (is_word(prev, "EXISTS") && prev > 0 && (is_word(prev - 1, "NOT") || is_word(prev - 1, "IF")))
            return Paren::names;
        if (is_word(prev, "FOR") && prev > 0 && is_word(prev - 1, "PERIOD")) return Paren::names;
        // MySQL's INSERT t (...) and REPLACE t (...), without INTO.
        size_t head = prev;
        while (head > 0 && is_among(head, insert_modifiers)) --head;
        if ((is_word(head, "INSERT") || is_word(head, "REPLACE")) && !is_mark(head + 1, U'(')) return Paren::names;
        if (!paren) return Paren::none;
        // A CTE's column list: name (a, b) AS [NOT MATERIALIZED] (...).
        size_t after = past(last + 1);
        if (is_word(after, "AS") &&
            (is_mark(after + 1, U'(') || is_word(after + 1, "NOT") || is_word(after + 1, "MATERIALIZED")))
            return Paren::names;
        // After a table in FROM, its alias: FROM t x (a, b), FROM f(1) g (n), TABLESAMPLE m (10), USE INDEX (i).
        if (frame.statement && frame.place == Place::from && k == last &&
            (is_mark(prev, U')') || is_mark(prev, U']') || is_quoted(prev) ||
             (is_word(prev) && !is_among(prev, table_starters))))
            return Paren::names;
        // MySQL's CONVERT(x, DECIMAL(10, 2)): a type.
        if (frame.convert && is_mark(prev, U',')) return Paren::names;
        if (frame.keys) {
            // An operator class after an index's key (`a gist_trgm_ops(siglen=32)`).
            if (after_operand(prev)) return Paren::names;
            // MySQL's key prefix `name(10)`.
            if (mysql_ && (is_mark(prev, U'(') || is_mark(prev, U',')) && is_number(last + 2) &&
                is_mark(last + 3, U')'))
                return Paren::names;
        }
        return Paren::none;
    }

    // Whether the word `k` before `(` is syntax at its place.
    bool syntax_at(size_t k, size_t begin, size_t depth, const Scope &scope, const Frame &frame) const {
        if (is_among(k, syntax_words) || is_among(k, clock_values)) return true;
        // MERGE's THEN INSERT (columns).
        if (is_word(k, "INSERT") && k > 0 && is_word(k - 1, "THEN")) return true;
        if (frame.grouping && (is_word(k, "CUBE") || is_word(k, "ROLLUP") || is_word(k, "SETS"))) return true;
        // INSERT's ON CONFLICT (...), where the ON is no join's.
        if (is_word(k, "CONFLICT") && k > 0 && is_word(k - 1, "ON") && !frame.joined) return true;
        bool operand = k > begin && after_operand(k - 1);
        if (is_word(k, "JOIN") && k > begin && is_among(k - 1, operator_words)) return true;  // LEFT JOIN (...)
        if (is_among(k, clause_words)) return depth < scope.clause_depth || operand;
        if (is_among(k, operator_words)) return operand;
        return false;
    }

    // --- the scan

    // What the tokens from `begin` to `end` call, read as `scope` says.
    void scan(size_t begin, size_t end, const Scope &scope) {
        if (end > size_) end = size_;
        std::vector<Frame> frames(1);
        frames[0].start = begin;
        frames[0].statement = scope.statement;
        frames[0].keys = scope.keys;
        bool fields = scope.fields;
        bool selections = scope.fields || (statement_mode_ && postgres_);  // (v).f
        size_t paren_at = npos;  // the `(` whose kind a name before it decided
        Paren paren = Paren::none;
        for (size_t k = begin; k < end; ++k) {
            Frame &frame = frames.back();
            if (tokens_[k].kind == TokenKind::mark) {
                char32_t mark = tokens_[k].mark;
                if (mark == U'(' || mark == U'[') {
                    frames.push_back(opened(k, frame, k == paren_at ? paren : Paren::none));
                    frames.back().start = k + 1;
                    continue;
                }
                if (mark == U')' || mark == U']') {
                    if (frames.size() > 1) frames.pop_back();
                    size_t field = k;
                    for (; field + 2 < end && is_mark(field + 1, U'.') && is_name(field + 2); field += 2)
                        if (selections) {
                            std::string name = name_text(field + 2);
                            record(name, {tokens_[field + 1].begin, tokens_[field + 2].end});
                        }
                    k = field;
                    continue;
                }
                if (mark == U',' && frame.statement && frame.place == Place::condition) frame.place = Place::from;
                k = operator_at(k, end);
                continue;
            }
            size_t last = k;
            while (is_mark(last + 1, U'.') && is_name(last + 2)) last += 2;
            if (frame.statement && last == k && is_word(k)) clause(k, frame);
            bool call_paren = is_mark(last + 1, U'(');
            // PostgreSQL's COLLATION FOR (expression) calls pg_collation_for.
            if (call_paren && last == k && is_word(k, "FOR") && k > 0 && is_word(k - 1, "COLLATION")) {
                record("pg_collation_for", {tokens_[k - 1].begin, tokens_[past(k + 1) - 1].end});
                paren_at = k + 1;
                paren = Paren::call;
                continue;
            }
            // A type (after `::`, or AS in a cast), or an index's method (EXCLUDE USING gist (...), USING gin (...)
            // where the place names one), or a collation's name.
            bool type = (k >= 2 && is_mark(k - 1, U':') && is_mark(k - 2, U':')) || (k >= 1 && is_word(k - 1, "AS")) ||
                        (k >= 2 && is_word(k - 1, "USING") && (is_word(k - 2, "EXCLUDE") || scope.methods)) ||
                        (k >= 1 && is_word(k - 1, "COLLATE"));
            Paren object = type ? Paren::names : object_at(k, last, frame);
            if (!call_paren) {
                // `t.f`, `s.t.f`: a field, or f called on the row t.
                if (fields && object == Paren::none)
                    for (size_t part = k + 2; part <= last; part += 2)
                        if (!is_number(part)) record(name_text(part), {tokens_[part - 1].begin, tokens_[part].end});
                k = last;
                continue;
            }
            paren_at = last + 1;
            if (object != Paren::none) {
                paren = object;
                k = last;
                continue;
            }
            if (last == k && is_word(k) && syntax_at(k, begin, frames.size() - 1, scope, frame)) {
                paren = Paren::none;
                k = last;
                continue;
            }
            paren = mysql_ && last == k && is_word(k, "CONVERT") ? Paren::convert : Paren::call;
            call(k, last);
            k = last;
        }
    }

    // Records the call of the name from `k` to `last`, whose `(` follows.
    void call(size_t k, size_t last) {
        std::string name = name_text(k);
        size_t function = 0;
        bool plain = !is_quoted(k);
        for (size_t part = k + 2; part <= last; part += 2) {
            name.push_back('.');
            function = name.size();
            name += name_text(part);
            plain = plain && !is_quoted(part);
        }
        plain = plain && tokens_[last].end == tokens_[last + 1].begin;
        // PostgreSQL's OPERATOR(schema.op) calls the operator it names.
        if (last == k && is_word(k, "OPERATOR")) name += spelt(last + 1, past(last + 1));
        record(std::move(name), {tokens_[k].begin, tokens_[past(last + 1) - 1].end}, function, plain);
    }

    // The level the `(` or `[` at `k` opens inside `frame`, which `paren` (from the name before it) may tell.
    Frame opened(size_t k, const Frame &frame, Paren paren) const {
        Frame inner;
        if (tokens_[k].mark == U'[' || paren == Paren::call || paren == Paren::names) return inner;
        if (paren == Paren::keys || paren == Paren::convert) {
            inner.keys = paren == Paren::keys;
            inner.convert = paren == Paren::convert;
            return inner;
        }
        if (!statement_mode_) return inner;
        if (starts_statement(k + 1)) {
            inner.statement = true;
            return inner;
        }
        // A FROM item in parentheses: a join of tables, or ROWS FROM (f(x), g(y)).
        if (frame.statement && frame.place == Place::from &&
            (k == 0 || is_among(k - 1, table_starters) || is_mark(k - 1, U',') || is_mark(k - 1, U'(') ||
             is_word(k - 1, "ROWS"))) {
            inner.statement = true;
            inner.place = Place::from;
            return inner;
        }
        // PRIMARY KEY (...), UNIQUE (...), INDEX (...), ON CONFLICT (...): index keys.
        if (k > 0 && (is_among(k - 1, key_words) || is_word(k - 1, "CONFLICT"))) inner.keys = true;
        return inner;
    }

    // Whether a statement starts at token `k`, in `frame`: at its start, or after a WITH's CTE list.
    bool starts_here(size_t k, const Frame &frame) const {
        if (k == frame.start) return true;
        if (!is_mark(k - 1, U')') || opening_[k - 1] == npos) return false;
        size_t open = opening_[k - 1];
        return open > 0 && (is_word(open - 1, "AS") || is_word(open - 1, "MATERIALIZED"));
    }

    // How the clause word `k` at a statement's own level moves `frame` between FROM items and expressions.
    void clause(size_t k, Frame &frame) const {
        const std::string &word = tokens_[k].upper;
        bool paren = is_mark(k + 1, U'(');
        if (word == "FROM") {
            // Not IS [NOT] DISTINCT FROM, nor MariaDB's FOR SYSTEM_TIME / PORTION OF ... FROM x TO y.
            if (!(k > 0 && is_word(k - 1, "DISTINCT")) && frame.place != Place::condition) {
                frame.place = Place::from;
                frame.joining = false;
            }
        } else if (word == "JOIN" || word == "STRAIGHT_JOIN") {
            if (!paren || after_operand(k - 1) || is_among(k - 1, operator_words)) {
                frame.place = Place::from;
                frame.joining = true;
            }
        } else if (word == "ON") {
            frame.joined = frame.place == Place::from && frame.joining;
            frame.place = frame.joined ? Place::condition : Place::expression;
            frame.joining = false;
        } else if (word == "USING") {
            if (frame.place == Place::from && frame.joining) {
                frame.joining = false;
            } else if (frame.head == 'D' || frame.head == 'M') {
                frame.place = Place::from;
                frame.joining = frame.head == 'M';  // MERGE ... USING s ON ...
            }
        } else if (word == "FOR") {
            if (frame.place == Place::from) frame.place = Place::condition;  // FOR SYSTEM_TIME AS OF ...
        } else if (word == "UPDATE" || word == "DELETE" || word == "MERGE" || word == "INSERT" || word == "REPLACE" ||
                   word == "SELECT") {
            if (paren && (word == "INSERT" || word == "REPLACE")) return;  // MySQL's and SQLite's functions
            // ON DUPLICATE KEY UPDATE, DO UPDATE, MERGE's THEN UPDATE / DELETE / INSERT, INSERT OR REPLACE, ...
            if (k > 0 && (is_word(k - 1, "KEY") || is_word(k - 1, "DO") || is_word(k - 1, "THEN") ||
                          is_word(k - 1, "ON") || is_word(k - 1, "OR") || is_word(k - 1, "FOR"))) {
                frame.place = Place::expression;
                return;
            }
            // Elsewhere PostgreSQL takes UPDATE, DELETE, INSERT and MERGE for a column's name.
            if (word != "SELECT" && !starts_here(k, frame)) return;
            frame.head = word[0] == 'R' ? 'I' : word[0];
            frame.place = word == "UPDATE" && !is_word(k + 1, "SET") ? Place::from : Place::expression;
            frame.grouping = false;
        } else if (word == "GROUP" && is_word(k + 1, "BY")) {
            frame.place = Place::expression;
            frame.grouping = true;
        } else if (word == "WHERE" || word == "HAVING" || word == "ORDER" || word == "LIMIT" || word == "OFFSET" ||
                   word == "FETCH" || word == "WINDOW" || word == "QUALIFY" || word == "RETURNING" || word == "SET" ||
                   word == "VALUES" || word == "UNION" || word == "INTERSECT" || word == "EXCEPT" || word == "INTO" ||
                   ((word == "WHEN" || word == "THEN") && frame.head == 'M')) {
            frame.place = Place::expression;
            frame.grouping = false;
        }
    }

    // --- statements whose parts are not all expressions

    // CREATE ... from token `i`.
    void create(size_t i) {
        while (is_word(i, "OR") || is_word(i, "REPLACE") || is_word(i, "TEMPORARY") || is_word(i, "TEMP") ||
               is_word(i, "UNLOGGED") || is_word(i, "GLOBAL") || is_word(i, "LOCAL") || is_word(i, "VIRTUAL") ||
               is_word(i, "FOREIGN") || is_word(i, "UNIQUE") || is_word(i, "FULLTEXT") || is_word(i, "SPATIAL"))
            ++i;
        if (is_word(i, "TABLE")) return create_table(i + 1);
        if (is_word(i, "INDEX")) return create_index(i + 1);
        scan(0, size_, statement_scope());
    }

    // CREATE TABLE's name from `i`, then its definition, options and query.
    void create_table(size_t i) {
        i = skip_if_exists(i);
        size_t at = past_name(i);
        if (!at) return scan(i, size_, statement_scope());
        if (is_word(at, "PARTITION") && is_word(at + 1, "OF")) at = past_name(at + 2);
        else if (is_word(at, "OF")) at = past_name(at + 1);
        else if (is_word(at, "USING") && is_name(at + 1)) at = is_mark(at + 2, U'(') ? past(at + 2) : at + 2;
        if (!at) return;
        if (is_mark(at, U'(')) {
            if (starts_statement(at + 1)) return scan(at, size_, statement_scope());
            definitions(at);
            at = past(at);
        } else if (is_word(at, "LIKE")) {
            at = past_name(at + 1);
            if (!at) return;
        }
        // The options, to the query that fills the table (AS SELECT ..., MariaDB's SELECT ...).
        size_t query = at;
        while (query < size_ && !query_at(query)) query = next(query);
        for (size_t k = at; k < query;) {
            if (is_word(k, "PARTITION") && is_word(k + 1, "BY")) {
                Scope partitioning;
                partitioning.clause_depth = npos;
                scan(k, query, partitioning);
                break;
            }
            if (is_word(k, "FOR") && is_word(k + 1, "VALUES")) {  // a partition's bounds
                size_t end = k + 2;
                while (end < query && !(is_word(end, "PARTITION") && is_word(end + 1, "BY"))) end = next(end);
                scan(k + 2, end, Scope{});
                k = end;
                continue;
            }
            k = next(k);
        }
        if (query < size_) scan(query, size_, statement_scope());
    }

    // Whether the query that fills a table being created starts at `i`.
    bool query_at(size_t i) const {
        if (is_word(i, "AS") || is_word(i, "SELECT")) return true;
        if (is_mark(i, U'(')) return starts_statement(i + 1);
        // WITH [RECURSIVE] cte ... (a WITH of options is followed by `(` or another word).
        return is_word(i, "WITH") &&
               (is_word(i + 1, "RECURSIVE") || (is_name(i + 1) && (is_word(i + 2, "AS") || is_mark(i + 2, U'('))));
    }

    // The definitions of a table's columns and constraints in the parentheses at `open`.
    void definitions(size_t open) {
        size_t close = past(open) - 1;
        size_t at = open + 1;
        while (at < close) {
            size_t end = at;
            while (end < close && !is_mark(end, U',')) end = next(end);
            element(at, end);
            at = end + 1;
        }
    }

    // MariaDB's INDEX, KEY, FULLTEXT and SPATIAL at `i`: a name and a key list follow; in PostgreSQL and SQLite,
    // which reserve none of these words, a column of that name.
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

    // One column's or constraint's definition from `begin` to `end`.
    void element(size_t begin, size_t end) {
        if (begin >= end) return;
        bool constraint = is_among(begin, constraint_words) || index_at(begin) ||
                          (is_word(begin, "EXCLUDE") && (is_mark(begin + 1, U'(') || is_word(begin + 1, "USING"))) ||
                          (is_word(begin, "LIKE") && is_name(begin + 1));
        Scope scope;
        scope.fields = postgres_;
        if (constraint) {
            scope.clause_depth = 1;
            scope.methods = true;
            return scan(begin, end, scope);
        }
        // The column's name, then its type, whose words and modifiers call nothing, to its first attribute.
        size_t at = begin + 1;
        while (at < end) {
            if ((is_word(at, "WITH") || is_word(at, "WITHOUT")) && is_word(at + 1, "TIME") && is_word(at + 2, "ZONE")) {
                at += 3;
                continue;
            }
            if (is_among(at, attribute_words) && !(is_word(at, "SERIAL") && !is_word(at + 1, "DEFAULT"))) break;
            at = next(at);
        }
        scan(at, end, scope);
    }

    // CREATE INDEX from token `i` (after INDEX): ON [ONLY] table [USING method] (keys), then what follows them.
    void create_index(size_t i) {
        size_t on = i;
        while (on < size_ && !is_word(on, "ON")) on = next(on);
        size_t at = on + 1;
        if (is_word(at, "ONLY")) ++at;
        at = past_name(at);
        if (!at) return scan(on, size_, statement_scope());
        if (is_word(at, "USING") && is_name(at + 1)) at += 2;
        if (!is_mark(at, U'(')) return scan(at, size_, statement_scope());
        Scope keys;
        keys.keys = true;
        scan(at + 1, past(at) - 1, keys);
        scan(past(at), size_, statement_scope());
    }

    // ALTER ... from token `i`: what its subcommands call, where they call.
    void alter(size_t i) {
        while (is_word(i, "ONLINE") || is_word(i, "IGNORE")) ++i;
        bool view = is_word(i, "VIEW");
        if (!view && !is_word(i, "TABLE") && !is_word(i, "INDEX")) return scan(0, size_, statement_scope());
        i = skip_if_exists(i + 1);
        if (is_word(i, "ONLY")) ++i;
        size_t at = past_name(i);
        if (!at) return;
        if (is_mark(at, U'*')) ++at;  // PostgreSQL's "and its children"
        if (view) {                   // MariaDB's ALTER VIEW v AS SELECT ...; PostgreSQL's subcommands otherwise
            size_t as = at;
            while (as < size_ && !is_word(as, "AS")) as = next(as);
            if (as < size_) return scan(as, size_, statement_scope());
        }
        while (at < size_) {
            size_t end = at;
            while (end < size_ && !is_mark(end, U',') && !(end > at && partition_options_at(end))) end = next(end);
            if (partition_options_at(at)) end = size_;
            subcommand(at, end);
            at = end < size_ && is_mark(end, U',') ? end + 1 : end;
        }
    }

    bool partition_options_at(size_t i) const {
        return (is_word(i, "PARTITION") && is_word(i + 1, "BY")) ||
               (is_word(i, "REMOVE") && is_word(i + 1, "PARTITIONING"));
    }

    // An ALTER TABLE's subcommand from `begin` to `end`.
    void subcommand(size_t begin, size_t end) {
        Scope expression;
        expression.fields = postgres_;
        Scope partitioning;
        partitioning.fields = postgres_;
        partitioning.clause_depth = npos;
        size_t i = begin + 1;
        if ((is_word(begin, "ATTACH") || is_word(begin, "DETACH")) && is_word(i, "PARTITION"))
            return scan(i + 1, end, expression);
        if (partition_options_at(begin) || is_word(begin, "PARTITIONS") || is_word(i, "PARTITION"))
            return scan(begin, end, partitioning);
        if (is_word(begin, "ADD")) {
            if (is_word(i, "COLUMN")) ++i;
            i = skip_if_exists(i);
            if (is_mark(i, U'(')) return definitions(i);
            if (is_word(i, "PERIOD") || is_word(i, "SYSTEM")) return;
            return element(i, end);
        }
        if (is_word(begin, "MODIFY") || is_word(begin, "CHANGE")) {
            if (is_word(i, "COLUMN")) ++i;
            i = skip_if_exists(i);
            return element(is_word(begin, "CHANGE") ? i + 1 : i, end);
        }
        // ALTER [COLUMN] x ...: a type change's USING, SET DEFAULT (a type after TYPE is no call).
        if (is_word(begin, "ALTER")) return scan(i, end, expression);
    }

    const Text &text_;
    const std::vector<Token> &tokens_;
    size_t size_;
    bool postgres_, mysql_;
    std::vector<size_t> closing_, opening_;  // where the parentheses (or brackets) opened at a token close, and back
    bool statement_mode_ = false;
    std::vector<Call> *found_ = nullptr;
};

}  // namespace detail

// What the statement in `tokens` (one engine's reading of `text`, as statement_forms cuts it; a trailing `;` is
// no part of it) calls, on `engine`'s reading: every call in the order its name stands in the text.
template <class Text>
std::vector<Call> statement_calls(const Text &text, const std::vector<statement_forms::detail::Token> &tokens,
                                  EngineBit engine) {
    size_t size = tokens.size();
    while (size > 0 && tokens[size - 1].kind == statement_forms::detail::TokenKind::mark &&
           tokens[size - 1].mark == U';')
        --size;
    return detail::Reader<Text>(text, tokens, size, engine).statement();
}

}  // namespace vorn::retrieval::function_calls
