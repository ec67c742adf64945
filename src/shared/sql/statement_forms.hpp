// What one SQL statement is, read from the tokens of one engine's own cut of the text into code, literals and
// comments: its head keyword, for WITH the statement after the CTE list and the head of every CTE body, the forms
// that make a statement write, lock or run something on some engine although its head says otherwise, and every
// word that can start a write, each of which must be placed (a head), part of a form of its statement, or a
// function's name. A shape the reader does not know can only leave a word unplaced, which refuses the text. The
// caller has made sure that the engine finds no statement separator in its code but a trailing one. Linear in the
// number of tokens. No Python surface.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::retrieval::statement_forms {

// Appends code point `c` to `out` in UTF-8, a lone surrogate or a value past U+10FFFF (which UTF-8 cannot hold) as
// U+FFFD.
inline void append_utf8(std::string &out, char32_t c) {
    if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

// How the engines cut one code point: space or a comment, code, or quoted text (a literal or a quoted name).
enum class Cut : uint8_t { skipped, code, quoted };

// A form that makes a statement do more than its head says on some engine, refused in every dialect setting.
struct RefusedForm {
    const char *form;  // the words as SQL writes them (":=" is punctuation)
    bool head;         // refused as the statement's head only; elsewhere wherever it stands in code
    const char *why;   // what it does, and on which engines
    // Texts that do it on the engines named, for the real-engine test (the second may be null).
    std::array<const char *, 2> examples;
};

// INTO after the head of INSERT, REPLACE or MERGE is their own; `:=` after a plain name that follows `(` or `,` is a
// named argument (PostgreSQL's `f(a := 1)`).
constexpr std::array<RefusedForm, 10> refused_forms = {{
    {"INTO",
     false,
     "PostgreSQL creates a table from SELECT ... INTO; MySQL and MariaDB write a file or set variables with INTO "
     "OUTFILE, INTO DUMPFILE and INTO @v",
     {"SELECT id, content INTO chunks_copy FROM chunks", "SELECT COUNT(*) FROM chunks INTO @n"}},
    {"FOR UPDATE",
     false,
     "PostgreSQL, MySQL and MariaDB lock the rows it reads until the transaction ends",
     {"SELECT id FROM chunks FOR UPDATE", nullptr}},
    {"FOR NO KEY UPDATE",
     false,
     "PostgreSQL locks the rows it reads until the transaction ends",
     {"SELECT id FROM chunks FOR NO KEY UPDATE", nullptr}},
    {"FOR SHARE",
     false,
     "PostgreSQL and MySQL lock the rows it reads until the transaction ends",
     {"SELECT id FROM chunks FOR SHARE", nullptr}},
    {"FOR KEY SHARE",
     false,
     "PostgreSQL locks the rows it reads until the transaction ends",
     {"SELECT id FROM chunks FOR KEY SHARE", nullptr}},
    {"LOCK IN SHARE MODE",
     false,
     "MySQL and MariaDB lock the rows it reads until the transaction ends",
     {"SELECT id FROM chunks LOCK IN SHARE MODE", nullptr}},
    {":=",
     false,
     "MySQL and MariaDB assign a user variable, which outlives the statement, even in a read-only transaction",
     {"SELECT @n := COUNT(*) FROM chunks", nullptr}},
    {"EXPLAIN",
     true,
     "PostgreSQL runs the statement that EXPLAIN ANALYZE explains; EXPLAIN is no query",
     {"EXPLAIN ANALYZE DELETE FROM chunks", nullptr}},
    {"ANALYZE",
     true,
     "MariaDB runs the statement that ANALYZE explains, and PostgreSQL writes the statistics of what ANALYZE names",
     {"ANALYZE DELETE FROM chunks", "ANALYZE chunks"}},
    {"NEXT VALUE FOR",
     false,
     "MariaDB advances the sequence it names, which outlives the statement",
     {"SELECT id, NEXT VALUE FOR s FROM chunks", nullptr}},
}};

// What a statement's head makes it, whatever the grammar of one engine adds.
enum class HeadKind : uint8_t { query, data_change, schema_change, other };

// Statement heads by what they do. Anything else (SET, SHOW, PRAGMA, COPY, CALL, DO, LOAD, LOCK, HANDLER,
// transactions, grants, and the heads among the refused forms) is another kind: no query, data change or schema
// change.
constexpr std::array<const char *, 3> query_heads = {"SELECT", "VALUES", "TABLE"};
constexpr std::array<const char *, 5> data_change_heads = {"INSERT", "UPDATE", "DELETE", "MERGE", "REPLACE"};
constexpr std::array<const char *, 6> schema_change_heads = {"CREATE",   "DROP",    "ALTER",
                                                             "TRUNCATE", "COMMENT", "RENAME"};
// Heads of another kind that write or run what may: COPY ... FROM and LOAD DATA insert rows, CALL, DO and EXECUTE
// run code or a prepared statement, IMPORT FOREIGN SCHEMA creates tables. No query stands in for one of them.
constexpr std::array<const char *, 6> other_writing_heads = {"CALL", "COPY", "DO", "EXECUTE", "IMPORT", "LOAD"};
// Whether a statement headed by `head` (in capitals) is a query to every engine that reads its head alone.
inline bool query_head(std::string_view head) {
    return head == "WITH" || std::find(query_heads.begin(), query_heads.end(), head) != query_heads.end();
}
// Whether a statement headed by `head` changes data or schema, or runs what may: no query stands in for it.
inline bool change_head(std::string_view head) {
    auto among = [head](const auto &heads) { return std::find(heads.begin(), heads.end(), head) != heads.end(); };
    return among(data_change_heads) || among(schema_change_heads) || among(other_writing_heads);
}
// What may head a statement inside parentheses or a CTE body and write there (PostgreSQL's data-modifying CTEs).
constexpr std::array<const char *, 4> nested_writes = {"INSERT", "UPDATE", "DELETE", "MERGE"};

struct Found {
    size_t form;        // index in refused_forms
    size_t begin, end;  // code points of the text
};

// A word that can start a write (INSERT, UPDATE, DELETE, MERGE, REPLACE) standing where the reader placed no
// statement and that no form of its statement accounts for.
struct Unplaced {
    size_t begin, end;  // code points of the text
};

struct SharedReading {
    HeadKind kind = HeadKind::other;
    std::string head;                  // the head keyword in capitals, "" where the text has none
    std::vector<std::string> writes;   // heads of writes nested in it (a CTE body, a parenthesized statement)
    std::optional<Found> refused;      // the first refused form in code
    std::optional<Unplaced> unplaced;  // the first write word nothing accounts for
    // What the statement's type must name for the write words that forms account for ("OR REPLACE",
    // "ON CONFLICT DO UPDATE", a MERGE branch's "DELETE"), once each.
    std::vector<std::string> named;
    // The head's code points in the text; empty where it has none.
    size_t head_begin = 0, head_end = 0;
    bool shaped = true;      // false where a WITH's CTE list has a shape the reader does not know
    size_t unshaped_at = 0;  // that WITH's first code point, where it is not shaped
};

namespace detail {

enum class TokenKind : uint8_t { word, quoted, mark };

struct Token {
    TokenKind kind;
    size_t begin, end;
    std::string upper;  // a word in capitals (ASCII letters only: every engine's keywords are ASCII)
    char32_t mark = 0;  // a punctuation character
};

inline bool word_part(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'$' ||
           c >= 0x80;
}

template <class Text>
std::vector<Token> tokens(const Text &text, const std::vector<Cut> &cuts, const std::vector<size_t> &splits) {
    std::vector<Token> found;
    size_t i = 0, size = cuts.size();
    auto split = splits.begin();
    while (i < size) {
        if (cuts[i] == Cut::skipped) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        if (cuts[i] == Cut::quoted) {
            while (end < size && cuts[end] == Cut::quoted) ++end;
            found.push_back({TokenKind::quoted, i, end, {}});
        } else if (word_part(text[i])) {
            while (split != splits.end() && *split <= i) ++split;
            size_t stop = split != splits.end() ? *split : size;
            while (end < size && end != stop && cuts[end] == Cut::code && word_part(text[end])) ++end;
            std::string upper;
            // Longer than any keyword: kept short, as it can be no keyword.
            for (size_t k = i; k < end && upper.size() <= 24; ++k) {
                char32_t c = text[k];
                upper.push_back(c >= U'a' && c <= U'z' ? char(c - 32) : c < 0x80 ? char(c) : '?');
            }
            found.push_back({TokenKind::word, i, end, std::move(upper)});
        } else {
            found.push_back({TokenKind::mark, i, end, {}, char32_t(text[i])});
        }
        i = end;
    }
    return found;
}

template <size_t N> bool among(const std::string &word, const std::array<const char *, N> &words) {
    for (const char *candidate : words)
        if (word == candidate) return true;
    return false;
}

class Reader {
public:
    // Reads `tokens` where they stand: they outlive the reader.
    explicit Reader(const std::vector<Token> &tokens)
        : tokens_(tokens),
          closing_(tokens_.size(), npos),
          past_parentheses_(tokens_.size() + 1),
          heads_(tokens_.size()) {
        // Where a run of `(` ends, found once: a statement may stand after each of them.
        past_parentheses_[tokens_.size()] = tokens_.size();
        for (size_t i = tokens_.size(); i-- > 0;)
            past_parentheses_[i] = is_mark(i, U'(') ? past_parentheses_[i + 1] : i;
        std::vector<size_t> open;
        for (size_t i = 0; i < tokens_.size(); ++i) {
            if (is_mark(i, U'(')) open.push_back(i);
            else if (is_mark(i, U')') && !open.empty()) {
                closing_[open.back()] = i;
                open.pop_back();
            }
        }
    }

    SharedReading read() {
        SharedReading reading;
        size_t at = 0;
        bool parenthesized = false;
        while (is_mark(at, U'(')) {
            parenthesized = true;
            ++at;
        }
        const Head &main = statement_head(at);
        reading.head = main.word;
        head_at_ = main.at;
        if (main.at != npos) {
            reading.head_begin = tokens_[main.at].begin;
            reading.head_end = tokens_[main.at].end;
        }
        unshaped(main, reading);
        if (among(main.word, query_heads)) reading.kind = HeadKind::query;
        else if (parenthesized) reading.kind = HeadKind::other;
        else if (among(main.word, data_change_heads)) reading.kind = HeadKind::data_change;
        else if (among(main.word, schema_change_heads)) reading.kind = HeadKind::schema_change;
        // Every statement standing after `(` (a subquery, a CTE body, a WITH's main statement inside one), and the
        // statement each token belongs to: the innermost one around it.
        std::vector<bool> placed(tokens_.size(), false);
        if (main.at != npos) placed[main.at] = true;
        std::vector<size_t> enclosing(tokens_.size(), main.at);
        std::vector<size_t> open{main.at};
        for (size_t i = 0; i < tokens_.size(); ++i) {
            enclosing[i] = open.back();
            if (is_mark(i, U')') && open.size() > 1) {
                open.pop_back();
                continue;
            }
            if (!is_mark(i, U'(') || i + 1 >= tokens_.size()) continue;
            const Head &nested = statement_head(i + 1);
            unshaped(nested, reading);
            bool statement = nested.at != npos && starts_statement(nested.at);
            if (statement && !placed[nested.at]) {
                placed[nested.at] = true;
                if (among(nested.word, nested_writes)) reading.writes.push_back(nested.word);
            }
            open.push_back(statement ? nested.at : open.back());
        }
        reading.refused = refused_form(reading);
        reading.unplaced = unplaced_write(placed, enclosing, reading.named);
        return reading;
    }

private:
    static constexpr size_t npos = size_t(-1);

    // A statement's head: its word in capitals, the token it stands at, and whether a WITH before it has a shape
    // the reader knows.
    struct Head {
        std::string word;
        size_t at = npos;
        bool shaped = true;
        size_t with = npos;  // the WITH whose CTE list has a shape the reader does not know
    };

    // Records the first WITH whose CTE list has a shape the reader does not know.
    void unshaped(const Head &head, SharedReading &reading) const {
        if (head.shaped || !reading.shaped) return;
        reading.shaped = false;
        reading.unshaped_at = tokens_[head.with].begin;
    }

    bool is_mark(size_t i, char32_t mark) const {
        return i < tokens_.size() && tokens_[i].kind == TokenKind::mark && tokens_[i].mark == mark;
    }
    bool is_word(size_t i, const char *word) const {
        return i < tokens_.size() && tokens_[i].kind == TokenKind::word && tokens_[i].upper == word;
    }
    bool is_name(size_t i) const {
        return i < tokens_.size() && (tokens_[i].kind == TokenKind::word || tokens_[i].kind == TokenKind::quoted);
    }
    // A word that starts a statement there: INSERT( and REPLACE( are MySQL's and SQLite's functions.
    bool starts_statement(size_t i) const {
        if (i >= tokens_.size() || tokens_[i].kind != TokenKind::word) return false;
        const std::string &word = tokens_[i].upper;
        if ((word == "INSERT" || word == "REPLACE") && is_mark(i + 1, U'(')) return false;
        return among(word, query_heads) || among(word, data_change_heads);
    }
    // The first token from `i` on that opens no parenthesis.
    size_t opened(size_t i) const { return i < tokens_.size() ? past_parentheses_[i] : i; }
    // Past the parentheses opened at `i`; the text's end where they never close.
    size_t past(size_t i) const { return closing_[i] == npos ? tokens_.size() : closing_[i] + 1; }

    // The head of the statement at token `at`: for WITH, the head of the statement after its CTE list (whose
    // bodies the caller reads as statements after `(`). Found once per token, so that a run of `(` before a long
    // WITH reads its CTE list once.
    const Head &statement_head(size_t at) {
        at = opened(at);
        static const Head none{};
        if (at >= tokens_.size()) return none;
        std::optional<Head> &known = heads_[at];
        if (!known) known = find_head(at);
        return *known;
    }

    Head find_head(size_t at) const {
        if (tokens_[at].kind != TokenKind::word) return {};
        if (tokens_[at].upper != "WITH") return {tokens_[at].upper, at, true};
        size_t with = at++;
        if (is_word(at, "RECURSIVE")) ++at;
        while (true) {
            // name [(columns)] AS [NOT] [MATERIALIZED] (body) [SEARCH ...] [CYCLE ...]
            if (!is_name(at)) break;
            ++at;
            if (is_mark(at, U'(')) at = past(at);
            if (!is_word(at, "AS")) break;
            ++at;
            if (is_word(at, "NOT")) ++at;
            if (is_word(at, "MATERIALIZED")) ++at;
            if (!is_mark(at, U'(')) break;
            at = past(at);
            if (is_word(at, "SEARCH") && !(at = past_search(at))) break;
            if (is_word(at, "CYCLE") && !(at = past_cycle(at))) break;
            if (is_mark(at, U',')) {
                ++at;
                continue;
            }
            at = opened(at);
            if (at < tokens_.size() && tokens_[at].kind == TokenKind::word && tokens_[at].upper != "WITH")
                return {tokens_[at].upper, at, true};
            break;
        }
        return {"", npos, false, with};
    }

    // Past `name, name, ...` from `at`, or zero.
    size_t past_names(size_t at) const {
        if (!is_name(at)) return 0;
        ++at;
        while (is_mark(at, U',') && is_name(at + 1)) at += 2;
        return at;
    }

    // PostgreSQL's SEARCH {BREADTH | DEPTH} FIRST BY names SET name, or zero where it is written otherwise.
    size_t past_search(size_t at) const {
        ++at;
        if (!is_word(at, "BREADTH") && !is_word(at, "DEPTH")) return 0;
        if (!is_word(at + 1, "FIRST") || !is_word(at + 2, "BY")) return 0;
        at = past_names(at + 3);
        if (!at || !is_word(at, "SET") || !is_name(at + 1)) return 0;
        return at + 2;
    }

    // PostgreSQL's CYCLE names SET name [TO value DEFAULT value] USING name, or zero where it is written otherwise.
    size_t past_cycle(size_t at) const {
        at = past_names(at + 1);
        if (!at || !is_word(at, "SET") || !is_name(at + 1)) return 0;
        at += 2;
        if (is_word(at, "TO")) {
            if (!is_name(at + 1) || !is_word(at + 2, "DEFAULT") || !is_name(at + 3)) return 0;
            at += 4;
        }
        if (!is_word(at, "USING") || !is_name(at + 1)) return 0;
        return at + 2;
    }

    std::optional<Found> refused_form(const SharedReading &reading) const {
        bool own_into = reading.head == "INSERT" || reading.head == "REPLACE" || reading.head == "MERGE";
        for (size_t i = 0; i < tokens_.size(); ++i) {
            const Token &token = tokens_[i];
            if (token.kind == TokenKind::mark) {
                // `:=` with nothing between: after a plain name that follows `(` or `,`, a named argument.
                if (token.mark == U':' && is_mark(i + 1, U'=') && tokens_[i + 1].begin == token.end) {
                    bool named_argument = i >= 2 && tokens_[i - 1].kind == TokenKind::word &&
                                          (is_mark(i - 2, U'(') || is_mark(i - 2, U','));
                    if (!named_argument) return Found{form_index(":="), token.begin, tokens_[i + 1].end};
                }
                continue;
            }
            if (token.kind != TokenKind::word) continue;
            if (token.upper == "INTO") {
                // The INTO of INSERT, REPLACE or MERGE: the first one, after the head and words alone.
                if (own_into) {
                    own_into = false;
                    bool words_only = head_at_ < i;
                    for (size_t k = head_at_; k < i && words_only; ++k)
                        if (tokens_[k].kind != TokenKind::word) words_only = false;
                    if (words_only) continue;
                }
                if (reorganized_into(reading, i)) continue;
                return Found{form_index("INTO"), token.begin, token.end};
            }
            for (size_t f = 0; f < refused_forms.size(); ++f) {
                if (refused_forms[f].head && i != head_at_) continue;
                if (size_t end = matches(i, refused_forms[f].form)) return Found{f, token.begin, tokens_[end - 1].end};
            }
        }
        return std::nullopt;
    }

    // Whether the INTO at token `i` is that of MariaDB's ALTER TABLE subcommand REORGANIZE PARTITION p [, ...] INTO
    // (partition definitions), which moves rows between the table's own partitions.
    bool reorganized_into(const SharedReading &reading, size_t i) const {
        if (reading.head != "ALTER" || !is_mark(i + 1, U'(')) return false;
        size_t k = i;
        while (true) {
            if (k < 1 || !is_name(k - 1)) return false;
            k -= 1;
            if (k >= 1 && is_mark(k - 1, U',')) {
                k -= 1;
                continue;
            }
            break;
        }
        return k >= 2 && is_word(k - 1, "PARTITION") && is_word(k - 2, "REORGANIZE");
    }

    // Whether token `i` is the head of the statement `enclosing` names.
    bool head_is(size_t i, size_t enclosing, const char *word) const {
        return i == enclosing && i < tokens_.size() && tokens_[i].upper == word;
    }

    // The first word that can start a write and stands neither where a statement was placed nor in a form of its
    // statement: INSERT OR REPLACE and UPDATE OR REPLACE (SQLite), CREATE OR REPLACE, INSERT's ON DUPLICATE KEY
    // UPDATE and ON CONFLICT ... DO UPDATE, MERGE's THEN UPDATE / DELETE / INSERT, the ON DELETE and ON UPDATE
    // actions and SQLite's ON CONFLICT REPLACE of a table's definition, and the functions INSERT( and REPLACE(.
    // The forms that change what a statement does are recorded in `named`, for its type to name.
    std::optional<Unplaced> unplaced_write(const std::vector<bool> &placed, const std::vector<size_t> &enclosing,
                                           std::vector<std::string> &named) const {
        auto name = [&named](const char *what) {
            for (const std::string &known : named)
                if (known == what) return;
            named.emplace_back(what);
        };
        for (size_t i = 0; i < tokens_.size(); ++i) {
            const Token &token = tokens_[i];
            if (token.kind != TokenKind::word || placed[i] || !among(token.upper, data_change_heads)) continue;
            const std::string &word = token.upper;
            size_t statement = enclosing[i];
            const std::string &head = statement < tokens_.size() ? tokens_[statement].upper : empty_;
            if (word != "REPLACE" && word != "MERGE" && head == "MERGE" && i >= 1 && is_word(i - 1, "THEN")) {
                name(word == "UPDATE" ? "UPDATE" : word == "DELETE" ? "DELETE" : "INSERT");
                continue;
            }
            if ((word == "INSERT" || word == "REPLACE") && is_mark(i + 1, U'(')) continue;
            if (word == "REPLACE" && i >= 2 && is_word(i - 1, "OR") &&
                (head_is(i - 2, statement, "INSERT") || head_is(i - 2, statement, "UPDATE") ||
                 head_is(i - 2, statement, "CREATE"))) {
                name("OR REPLACE");
                continue;
            }
            if (word == "UPDATE" && head == "INSERT" &&
                ((i >= 3 && is_word(i - 1, "KEY") && is_word(i - 2, "DUPLICATE") && is_word(i - 3, "ON")) ||
                 (i >= 1 && is_word(i - 1, "DO")))) {
                name("ON CONFLICT DO UPDATE");
                continue;
            }
            bool definition = head == "CREATE" || head == "ALTER";
            if (definition && (word == "DELETE" || word == "UPDATE") && i >= 1 && is_word(i - 1, "ON")) continue;
            if (definition && word == "REPLACE" && i >= 1 && is_word(i - 1, "CONFLICT")) continue;
            return Unplaced{token.begin, token.end};
        }
        return std::nullopt;
    }

    // Past the last token of `form`'s words from token `i`, or zero.
    size_t matches(size_t i, const char *form) const {
        if (*form == ':') return 0;
        size_t at = i;
        const char *word = form;
        while (true) {
            size_t length = 0;
            while (word[length] != '\0' && word[length] != ' ') ++length;
            if (at >= tokens_.size() || tokens_[at].kind != TokenKind::word ||
                tokens_[at].upper.compare(0, std::string::npos, word, length) != 0)
                return 0;
            ++at;
            if (word[length] == '\0') return at;
            word += length + 1;
        }
    }

    static size_t form_index(const char *form) {
        for (size_t f = 0; f < refused_forms.size(); ++f)
            if (std::string(refused_forms[f].form) == form) return f;
        return 0;
    }

    const std::vector<Token> &tokens_;
    std::vector<size_t> closing_;
    std::vector<size_t> past_parentheses_;
    std::vector<std::optional<Head>> heads_;  // statement_head's findings, by token
    size_t head_at_ = npos;                   // the main statement's head token
    const std::string empty_;
};

}  // namespace detail

// The statement that one engine runs, as its `cuts` (one per code point of `text`) cut it; a word also ends at
// each of its `splits` (ascending), where the engine ends a number.
template <class Text>
SharedReading read(const Text &text, const std::vector<Cut> &cuts, const std::vector<size_t> &splits = {}) {
    std::vector<detail::Token> tokens = detail::tokens(text, cuts, splits);
    return detail::Reader(tokens).read();
}

// The same from the engine's tokens of the text, as detail::tokens makes them.
inline SharedReading read(const std::vector<detail::Token> &tokens) { return detail::Reader(tokens).read(); }

}  // namespace vorn::retrieval::statement_forms
