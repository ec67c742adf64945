// Cleaning of Cypher that a language model wrote, before it runs against the graph. One scan knows Cypher's
// quoting (double- and single-quoted strings with backslash escapes, backtick-quoted names with doubled
// backticks, line and block comments), so that only code is rewritten and checked:
//   1. a leading code fence (with its "cypher" tag, dropped in step 4) and a trailing fence go; backticks in
//      the body stay, since they quote names;
//   2. `//` comments outside strings and names go first, so that collapsing lines cannot let one swallow
//      the rest of the query;
//   3. every run of white space becomes one space, inside strings too;
//   4. a leading "cypher" goes, in any case, once;
//   5. the keywords MATCH, RETURN, COUNT, DISTINCT and AS are upper-cased in code only, and not where they
//      name something: right after ".", ":" or "$" (a property, label, relationship type or parameter; a "$"
//      glued to a name is part of it) or right before ":" (a map key); a write or admin clause (also one glued
//      to a number, or with a comment between its two words), a command that switches the graph or administers
//      the server (SHOW, USE, TERMINATE, CALL { ... } IN TRANSACTIONS), a CALL of any procedure but the built-in
//      ones that only read, or a second statement, is a fault;
//   6. a property map whose first value is a double-quoted text is tightened, as `{name: "value"}`;
//   7. the ends are trimmed.
// Neo4j replaces the unicode escapes of the whole text before it reads a token (`M\u0041TCH`), so the checks of
// step 5 also run on each way a Neo4j parser may read the escapes, of the text given and of the text returned;
// the text returned keeps its escapes as written.
// Works on the code units of a text (one, two or four bytes each); `Classes` supplies the host's white-space,
// word-character and letter tests, so \s and \w mean what they mean to Python's `re`, and decimal digits' values.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::retrieval::cypher_cleaning {

enum class Fault : uint8_t { none, write_clause, several_statements };

struct Cleaned {
    std::u32string text;
    Fault fault = Fault::none;
    std::u32string clause;  // the write clause found, upper-cased (for the message)
};

namespace detail {

enum class Kind : uint8_t { code, string, name, comment };

// The letters of `re.IGNORECASE` for the words checked here: besides ASCII, U+017F (long s) matches "s",
// U+0130/U+0131 (dotted capital and dotless i) match "i" and U+212A (Kelvin sign) matches "k".
inline char32_t fold(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 32;
    if (c == 0x17F) return U's';
    if (c == 0x130 || c == 0x131) return U'i';
    if (c == 0x212A) return U'k';
    return c;
}

// str.upper() of those letters.
inline char32_t upper(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 32;
    if (c == 0x17F) return U'S';
    if (c == 0x131) return U'I';
    return c;
}

// ASCII letters only, for a keyword that makes the next word pass: any other reading of it is a name.
inline bool ascii_folds_to(const std::u32string &text, size_t begin, size_t end, std::string_view word) {
    if (end - begin != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char32_t c = text[begin + i];
        if ((c >= U'A' && c <= U'Z' ? c + 32 : c) != static_cast<char32_t>(word[i])) return false;
    }
    return true;
}

inline bool folds_to(const std::u32string &text, size_t begin, size_t end, std::string_view word) {
    if (end - begin != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (fold(text[begin + i]) != static_cast<char32_t>(word[i])) return false;
    return true;
}

constexpr std::array<std::string_view, 5> upper_cased = {"match", "return", "count", "distinct", "as"};
// Clauses that write to the graph or administer the server, each refused wherever it stands in code.
constexpr std::array<std::string_view, 15> write_clauses = {"create",  "merge",  "delete", "set",        "remove",
                                                            "foreach", "drop",   "insert", "alter",      "grant",
                                                            "deny",    "revoke", "rename", "deallocate", "reallocate"};
// Clauses of two words whose first word alone is an ordinary name ("MATCH (start)-->(stop)").
struct WordPair {
    std::string_view first;
    std::string_view second;
};
constexpr std::array<WordPair, 7> write_pairs = {{{"load", "csv"},
                                                  {"start", "database"},
                                                  {"stop", "database"},
                                                  {"terminate", "transaction"},
                                                  {"terminate", "transactions"},
                                                  {"enable", "server"},
                                                  {"concurrent", "transactions"}}};
// Words that open the server's commands but are no reserved words, so a query may also name a variable or a
// function so. Such a word is read as the command unless no clause can start before it (operand_before) or a
// name goes on after it (name_continues, or "(" of a function call, except after USE, whose graph may stand in
// parentheses): the commands are always followed by a word, a quoted name or "(".
constexpr std::array<std::string_view, 3> command_words = {"show", "use", "terminate"};
// Keywords after which Cypher reads an expression or a name and no clause starts, so that a command word right
// after one names something: `RETURN show LIMIT 5`, `ORDER BY show`, `WITH 1 AS use`. Matched in ASCII case only,
// so that no word Neo4j may read as a name counts. DISTINCT counts only where it is no UNION's, which a query
// follows.
constexpr std::array<std::string_view, 20> expression_keywords = {
    "return", "with",   "distinct", "by",    "where",  "and",  "or",   "xor", "not",      "in",
    "as",     "unwind", "skip",     "limit", "offset", "case", "when", "is",  "contains", "yield"};
// Neo4j's built-in procedures that only read: the full-text and vector index searches and the schema listings.
// The names are reserved to Neo4j (the db namespace), and matched as written here: case, quoting or anything
// between the parts may name another procedure on some version, so any other spelling stays refused.
constexpr std::array<std::string_view, 10> read_only_procedures = {"db.index.fulltext.queryNodes",
                                                                   "db.index.fulltext.queryRelationships",
                                                                   "db.index.vector.queryNodes",
                                                                   "db.index.vector.queryRelationships",
                                                                   "db.labels",
                                                                   "db.relationshipTypes",
                                                                   "db.propertyKeys",
                                                                   "db.schema.visualization",
                                                                   "db.schema.nodeTypeProperties",
                                                                   "db.schema.relTypeProperties"};
constexpr size_t longest_procedure = 36;  // "db.index.fulltext.queryRelationships"
// Every word that can open a clause checked here, for the words glued to a number.
constexpr std::array<std::string_view, 24> clause_words = {
    "create", "merge", "delete",    "set",    "remove",     "foreach",    "drop",       "insert",
    "alter",  "grant", "deny",      "revoke", "rename",     "deallocate", "reallocate", "load",
    "start",  "stop",  "terminate", "enable", "concurrent", "call",       "show",       "use"};

// Characters after which no clause can start: what follows them is an operand or a name. Not "+", "*", "%", ">"
// or "!": a pattern's quantifier, RETURN *, the any-label "%" and a type's "LIST<...>" or "!" end a clause.
inline bool operand_before(char32_t c) {
    return c == U'(' || c == U'[' || c == U',' || c == U'.' || c == U':' || c == U'$' || c == U'=' || c == U'<' ||
           c == U'-' || c == U'/' || c == U'^' || c == U'|' || c == U'&' || c == U'~';
}

// Characters that may follow a name and never follow a command word.
inline bool name_continues(char32_t c) {
    return c == U'.' || c == U',' || c == U')' || c == U']' || c == U'}' || c == U'{' || c == U'[' || c == U'=' ||
           c == U'<' || c == U'>' || c == U'+' || c == U'-' || c == U'*' || c == U'/' || c == U'%' || c == U'^' ||
           c == U'|' || c == U'&' || c == U'!' || c == U';' || c == U':';
}

template <class Classes> class Cleaner {
public:
    explicit Cleaner(const Classes &classes) : classes_(classes) {}

    template <class CharT> Cleaned run(const CharT *text, size_t size) {
        Cleaned cleaned;
        check(text, size, true, cleaned);
        if (cleaned.fault != Fault::none) return cleaned;
        cleaned.text = tighten();
        trim(cleaned.text);
        return cleaned;
    }

    // Steps 1 to 5 with their checks, recording a fault in `cleaned`; `answer` tells a model's answer (whose
    // fences and "cypher" go) from a text as Neo4j reads it.
    template <class CharT> void check(const CharT *text, size_t size, bool answer, Cleaned &cleaned) {
        size_t begin = 0, end = size;
        if (answer) strip_fences(text, begin, end);
        scan(text, begin, end);
        if (answer && out_.size() >= 6 && folds_to(out_, 0, 6, "cypher")) {
            out_.erase(0, 6);
            kinds_.erase(kinds_.begin(), kinds_.begin() + 6);
        }
        check_and_upper_case(cleaned);
    }

private:
    bool space(char32_t c) const {
        if (c < 128) return c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F);
        return classes_.space(c);
    }
    bool word(char32_t c) const {
        if (c < 128)
            return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
        return classes_.word(c);
    }

    template <class CharT> static bool fence_at(const CharT *text, size_t at) {
        return text[at] == '`' && text[at + 1] == '`' && text[at + 2] == '`';
    }

    template <class CharT> void strip_fences(const CharT *text, size_t &begin, size_t &end) const {
        size_t first = 0;
        while (first < end && space(text[first])) ++first;
        if (end - first >= 3 && fence_at(text, first)) begin = first + 3;
        size_t last = end;
        while (last > begin && space(text[last - 1])) --last;
        if (last - begin >= 3 && fence_at(text, last - 3)) end = last - 3;
    }

    void emit(char32_t c, Kind kind) {
        if (space(c)) {
            if (!out_.empty() && out_.back() == U' ') return;  // one space per run, across removed comments too
            c = U' ';
        }
        out_.push_back(c);
        kinds_.push_back(kind);
    }

    template <class CharT> void scan(const CharT *text, size_t begin, size_t end) {
        out_.reserve(end - begin);
        kinds_.reserve(end - begin);
        Kind state = Kind::code;
        char32_t quote = 0;
        bool escaped = false;
        for (size_t i = begin; i < end; ++i) {
            char32_t c = text[i];
            char32_t next = i + 1 < end ? static_cast<char32_t>(text[i + 1]) : 0;
            switch (state) {
                case Kind::code:
                    if (c == U'"' || c == U'\'') {
                        state = Kind::string;
                        quote = c;
                        emit(c, Kind::string);
                    } else if (c == U'`') {
                        state = Kind::name;
                        emit(c, Kind::name);
                    } else if (c == U'/' && next == U'/') {
                        while (i + 1 < end && text[i + 1] != '\n' && text[i + 1] != '\r') ++i;  // the line break stays
                    } else if (c == U'/' && next == U'*') {
                        state = Kind::comment;
                        emit(c, Kind::comment);
                        emit(next, Kind::comment);
                        ++i;
                    } else {
                        emit(c, Kind::code);
                    }
                    break;
                case Kind::string:
                    emit(c, Kind::string);
                    if (escaped) escaped = false;
                    else if (c == U'\\') escaped = true;
                    else if (c == quote) state = Kind::code;
                    break;
                case Kind::name:
                    emit(c, Kind::name);
                    if (c == U'`') {
                        if (next == U'`') {
                            emit(next, Kind::name);
                            ++i;
                        } else {
                            state = Kind::code;
                        }
                    }
                    break;
                case Kind::comment:
                    emit(c, Kind::comment);
                    if (c == U'*' && next == U'/') {
                        emit(next, Kind::comment);
                        ++i;
                        state = Kind::code;
                    }
                    break;
            }
        }
    }

    // Just past the nearest non-space character before `at`, or 0.
    size_t before(size_t at) const {
        while (at > 0 && out_[at - 1] == U' ') --at;
        return at;
    }
    // Whether `c` may continue a name as Cypher 5 reads it: besides word characters, `$`, control characters and
    // many signs and marks beyond ASCII (taken here as all of them).
    bool name_part(char32_t c) const { return word(c) || c == U'$' || c >= 0x80 || c < U' ' || c == 0x7F; }
    // Whether the `$` at `at` is a parameter's sign. Cypher 5 reads a `$` glued to a name as part of it, as it does
    // control characters and many signs and marks beyond ASCII, so `WITH n AS x$ DELETE x$` deletes: a `$` counts
    // only at the start or after a space or ASCII punctuation other than `$`.
    bool parameter_sign(size_t at) const {
        if (at == 0) return true;
        char32_t c = out_[at - 1];
        return c == U' ' || (c > U' ' && c < 0x7F && c != U'$' && !word(c));
    }
    // First non-space position from `at`.
    size_t skip_spaces(size_t at) const {
        while (at < out_.size() && out_[at] == U' ') ++at;
        return at;
    }

    // First position from `at` that is neither a space nor inside a block comment: what the server reads next.
    size_t next_code(size_t at) const {
        while (at < out_.size() && (out_[at] == U' ' || kinds_[at] == Kind::comment)) ++at;
        return at;
    }
    // Just past the last character the server read before `at`, spaces and block comments skipped.
    size_t previous_end(size_t at) const {
        while (at > 0 && (out_[at - 1] == U' ' || kinds_[at - 1] == Kind::comment)) --at;
        return at;
    }
    // The code character the server read last before `at` (spaces and block comments skipped); 0 at the start or
    // after a quoted string or name.
    char32_t previous_code(size_t at) const {
        at = previous_end(at);
        return at > 0 && kinds_[at - 1] == Kind::code ? out_[at - 1] : 0;
    }
    // The same, but 0 for a `$` that is no parameter's sign: the end of a name.
    char32_t previous_sign(size_t at) const {
        at = previous_end(at);
        if (at == 0 || kinds_[at - 1] != Kind::code || (out_[at - 1] == U'$' && !parameter_sign(at - 1))) return 0;
        return out_[at - 1];
    }
    // Where the code word that ends at `end` begins (`end` itself when no word ends there).
    size_t word_begin(size_t end) const {
        while (end > 0 && kinds_[end - 1] == Kind::code && word(out_[end - 1])) --end;
        return end;
    }

    // Whether the word before `at` is a keyword after which an expression or a name stands.
    bool after_expression_keyword(size_t at) const {
        size_t end = previous_end(at), begin = word_begin(end);
        if (begin == end || (begin > 0 && kinds_[begin - 1] == Kind::code && name_part(out_[begin - 1])))
            return false;  // no word, or the end of a longer name: `x\u0301limit` is one name to Cypher 5
        char32_t previous = previous_code(begin);
        // A property, label or parameter, or a value such as the query option's in `CYPHER replan=skip USE x`.
        if (previous == U'.' || previous == U':' || previous == U'$' || previous == U'=') return false;
        for (std::string_view keyword : expression_keywords)
            if (ascii_folds_to(out_, begin, end, keyword)) {
                if (keyword != "distinct") return true;
                size_t union_end = previous_end(begin);
                return !folds_to(out_, word_begin(union_end), union_end, "union");
            }
        return false;
    }

    // Whether the word before `at` may be the last variable that the WITH opening a subquery imports, after which USE
    // stands as a clause whatever that variable is called: `CALL { WITH limit USE other MATCH (m) RETURN m }` reads
    // the graph `other`. Walks back over that WITH's names (or `*`) and commas, which no other USE walks again.
    bool imported(size_t at) const {
        size_t end = previous_end(at);
        for (;;) {
            size_t begin = end;
            while (begin > 0 && kinds_[begin - 1] == Kind::code && name_part(out_[begin - 1])) --begin;
            if (begin == end)
                while (begin > 0 && kinds_[begin - 1] == Kind::name) --begin;  // a quoted name
            if (begin == end && begin > 0 && kinds_[begin - 1] == Kind::code && out_[begin - 1] == U'*') --begin;
            if (begin == end) return false;
            size_t gap = previous_end(begin);
            if (gap == 0 || kinds_[gap - 1] != Kind::code) return false;
            if (out_[gap - 1] == U',') {
                end = previous_end(gap - 1);
                continue;
            }
            size_t with = word_begin(gap);
            return folds_to(out_, with, gap, "with") && previous_code(with) == U'{';
        }
    }

    // Whether the code at `at` names one of `read_only_procedures`: its words and dots with nothing between, and
    // no further part after it, past white space or comments.
    bool read_only_procedure(size_t at) const {
        size_t end = at;
        while (end < out_.size() && end - at <= longest_procedure && kinds_[end] == Kind::code &&
               (word(out_[end]) || (out_[end] == U'.' && end > at && word(out_[end - 1]))))
            ++end;
        if (end - at > longest_procedure || end == at || !word(out_[end - 1])) return false;
        size_t after = next_code(end);
        if (after < out_.size() && kinds_[after] == Kind::code && out_[after] == U'.') return false;
        for (std::string_view name : read_only_procedures) {
            bool same = name.size() == end - at;
            for (size_t i = 0; same && i < name.size(); ++i) same = out_[at + i] == static_cast<char32_t>(name[i]);
            if (same) return true;
        }
        return false;
    }

    void fault_on(Cleaned &cleaned, size_t begin, size_t end) {
        cleaned.fault = Fault::write_clause;
        for (size_t i = begin; i < end; ++i) cleaned.clause.push_back(upper(out_[i]));
    }

    // Whether the code word out_[begin, end) opens a write or admin clause; records the fault when it does.
    bool faulted(Cleaned &cleaned, size_t begin, size_t end) {
        for (std::string_view clause : write_clauses)
            if (folds_to(out_, begin, end, clause)) {
                fault_on(cleaned, begin, end);
                return true;
            }
        bool call = folds_to(out_, begin, end, "call");
        bool pair_first = false;
        for (const WordPair &pair : write_pairs) pair_first = pair_first || folds_to(out_, begin, end, pair.first);
        bool command = false;
        for (std::string_view word : command_words) command = command || folds_to(out_, begin, end, word);
        // IN right after a subquery's brace runs it in transactions of its own: CALL { ... } IN TRANSACTIONS.
        bool in_transactions = folds_to(out_, begin, end, "in") && previous_code(begin) == U'}';
        if (!call && !pair_first && !command && !in_transactions) return false;
        size_t after = next_code(end);  // only here, so a run of comments is walked once per word
        for (const WordPair &pair : write_pairs)
            if (folds_to(out_, begin, end, pair.first) && pair_faulted(cleaned, begin, end, after, pair.second))
                return true;
        if (in_transactions && pair_faulted(cleaned, begin, end, after, "transactions")) return true;
        // CALL { ... } and CALL (x) { ... } are subqueries, checked like the rest; anything else calls a
        // procedure, which may write, unless it is one of Neo4j's own that only read.
        if (call &&
            (after == out_.size() || kinds_[after] != Kind::code || (out_[after] != U'{' && out_[after] != U'(')) &&
            !read_only_procedure(after)) {
            fault_on(cleaned, begin, end);
            return true;
        }
        bool use = command && folds_to(out_, begin, end, "use");
        if (command && !operand_before(previous_sign(begin)) &&
            (!after_expression_keyword(begin) || (use && imported(begin)))) {
            bool name = after == out_.size() ||
                        (kinds_[after] == Kind::code && (name_continues(out_[after]) || (!use && out_[after] == U'(')));
            if (!name) {
                fault_on(cleaned, begin, end);
                return true;
            }
        }
        return false;
    }

    // Whether the code word at `after` is `second`, which makes a clause of two words with out_[begin, end);
    // records the fault, both words named without what stands between, when it does.
    bool pair_faulted(Cleaned &cleaned, size_t begin, size_t end, size_t after, std::string_view second) {
        if (after == out_.size() || kinds_[after] != Kind::code) return false;
        size_t next_end = after;
        while (next_end < out_.size() && word(out_[next_end])) ++next_end;
        if (!folds_to(out_, after, next_end, second)) return false;
        fault_on(cleaned, begin, end);
        cleaned.clause.push_back(U' ');
        for (size_t j = after; j < next_end; ++j) cleaned.clause.push_back(upper(out_[j]));
        return true;
    }

    void check_and_upper_case(Cleaned &cleaned) {
        std::vector<size_t> not_ascii;
        size_t i = 0;
        while (i < out_.size()) {
            if (kinds_[i] != Kind::code) {
                ++i;
                continue;
            }
            if (out_[i] == U';') {
                for (size_t j = i + 1; j < out_.size(); ++j)
                    if (out_[j] != U' ' && kinds_[j] != Kind::comment) {
                        cleaned.fault = Fault::several_statements;
                        return;
                    }
                ++i;
                continue;
            }
            if (!word(out_[i])) {
                ++i;
                continue;
            }
            size_t begin = i;
            while (i < out_.size() && word(out_[i])) ++i;
            size_t end = i;
            // A Cypher name never starts with a digit: such a word is a number, and the lexer ends the number
            // where a keyword glued to it begins ("1CREATE", "0xFFSET", "1e5DELETE"). Any clause that ends
            // the word is refused, wherever the word stands (".5SET" is no property).
            if (!classes_.letter(out_[begin]) && out_[begin] != U'_') {
                for (std::string_view clause : clause_words)
                    if (end - begin > clause.size() && faulted(cleaned, end - clause.size(), end)) return;
                continue;
            }
            size_t previous_at = before(begin);
            char32_t previous = previous_at > 0 ? out_[previous_at - 1] : 0;
            size_t after = skip_spaces(end);
            bool names_something = previous == U'.' || previous == U':' ||
                                   (previous == U'$' && parameter_sign(previous_at - 1)) ||
                                   (after < out_.size() && out_[after] == U':');
            if (names_something) continue;
            if (faulted(cleaned, begin, end)) return;
            for (std::string_view keyword : upper_cased)
                if (folds_to(out_, begin, end, keyword)) {
                    bool ascii = true;
                    for (size_t j = begin; j < end; ++j) ascii = ascii && out_[j] < 128;
                    if (!ascii) not_ascii.push_back(begin);
                    else
                        for (size_t j = begin; j < end; ++j) out_[j] = upper(out_[j]);
                    break;
                }
        }
        // A keyword with a letter that only folds to ASCII ("diſtinct") is upper-cased once the text is checked,
        // so that after_expression_keyword reads it as written, as no keyword.
        for (size_t begin : not_ascii)
            for (size_t j = begin; j < out_.size() && word(out_[j]); ++j) out_[j] = upper(out_[j]);
    }

    // `re.sub(r'(\{)\s*(\w+)\s*:\s*"(.*?)"\s*(\})', r'\1\2: "\3"\4', text)`, linear: `closer[k]` is the first
    // double quote at or after k that optional spaces and a closing brace follow, which is where the lazy
    // value ends. No line break is left to stop `.`.
    std::u32string tighten() const {
        const size_t n = out_.size();
        std::vector<size_t> closer(n + 1, n);
        for (size_t k = n; k-- > 0;) {
            size_t after = skip_spaces(k + 1);
            closer[k] = out_[k] == U'"' && after < n && out_[after] == U'}' ? k : closer[k + 1];
        }
        std::u32string result;
        result.reserve(n);
        size_t p = 0;
        while (p < n) {
            if (out_[p] == U'{') {
                size_t name_begin = skip_spaces(p + 1), name_end = name_begin;
                while (name_end < n && word(out_[name_end])) ++name_end;
                size_t q = skip_spaces(name_end);
                if (name_end > name_begin && q < n && out_[q] == U':') {
                    q = skip_spaces(q + 1);
                    if (q < n && out_[q] == U'"' && closer[q + 1] < n) {
                        size_t value_end = closer[q + 1];
                        size_t brace = skip_spaces(value_end + 1);
                        result += U'{';
                        result.append(out_, name_begin, name_end - name_begin);
                        result += U": \"";
                        result.append(out_, q + 1, value_end - q - 1);
                        result += U"\"}";
                        p = brace + 1;
                        continue;
                    }
                }
            }
            result += out_[p++];
        }
        return result;
    }

    void trim(std::u32string &text) const {
        size_t begin = 0, end = text.size();
        while (begin < end && space(text[begin])) ++begin;
        while (end > begin && space(text[end - 1])) --end;
        text = text.substr(begin, end - begin);
    }

    const Classes &classes_;
    std::u32string out_;
    std::vector<Kind> kinds_;
};

// Unicode escapes: a backslash, one or more "u" and four hex digits, which Neo4j replaces by the UTF-16 code unit
// they give before it reads a token, in code, strings, names and comments alike. Java's reading, JavaCC's, takes
// only a backslash that ends an odd run of backslashes (`\\u0041` stays as written) and any number of "u"; the
// manual shows `M\u0041TCH` but not which backslashes or how many "u" each later parser takes. Neo4j's ANTLR parsers
// take one "u" and hand the four characters after it to Java's Integer.parseInt, which also reads a sign and the
// digits of any script and of full width (`D\u+045LETE`, `D\u００４５LETE`), and fewer at the end of the text. Each
// escape is therefore of one of six classes, by the parity of its run and by its "u" and digits, and each reading
// below takes some of them: Java's, any backslash, either with one "u" only, and the ANTLR parsers', also with any
// backslash. A reading is checked only when it gives another text than the text as written and the readings
// before. An escape gives one code unit: a surrogate stays alone, which splits a word where Neo4j might join a pair
// into one.
enum EscapeClass : uint8_t {
    odd_one = 1,
    even_one = 2,
    odd_many = 4,
    even_many = 8,
    odd_parsed = 16,  // one "u" and what only parseInt reads as four hex digits
    even_parsed = 32
};
constexpr std::array<uint8_t, 6> escape_readings = {
    odd_one | odd_many,
    odd_one | even_one | odd_many | even_many | odd_parsed | even_parsed,
    odd_one,
    odd_one | even_one,
    odd_one | odd_parsed,
    odd_one | even_one | odd_parsed | even_parsed};

inline int hex_digit(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
    return -1;
}

// Java's Character.digit(c, 16): a hex digit, a decimal digit of any script (of one UTF-16 code unit), or a full-width
// letter from A to F.
template <class Classes> int java_hex_digit(char32_t c, const Classes &classes) {
    int digit = hex_digit(c);
    if (digit >= 0 || c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return digit;
    if (c >= 0xFF21 && c <= 0xFF26) return static_cast<int>(c - 0xFF21 + 10);
    if (c >= 0xFF41 && c <= 0xFF46) return static_cast<int>(c - 0xFF41 + 10);
    return classes.decimal(c);
}

struct Escape {
    size_t end = 0;
    char32_t unit = 0;
    uint8_t escape_class = 0;
};

// Whether the backslash at `at`, the `run`-th of a run of backslashes, begins an escape.
template <class CharT, class Classes>
bool escape_at(const CharT *text, size_t size, size_t at, size_t run, const Classes &classes, Escape &escape) {
    size_t digits = at + 1;
    while (digits < size && text[digits] == 'u') ++digits;
    size_t us = digits - at - 1;
    if (us == 0) return false;
    bool odd = run % 2 == 1;
    if (size - digits >= 4) {
        char32_t unit = 0;
        size_t i = digits;
        for (; i < digits + 4; ++i) {
            int digit = hex_digit(static_cast<char32_t>(text[i]));
            if (digit < 0) break;
            unit = unit * 16 + static_cast<char32_t>(digit);
        }
        if (i == digits + 4) {
            escape.end = digits + 4;
            escape.unit = unit;
            escape.escape_class = odd ? (us == 1 ? odd_one : odd_many) : (us == 1 ? even_one : even_many);
            return true;
        }
    }
    if (us != 1) return false;
    // Integer.parseInt(s, 16) of the four characters after the "u", or of those up to the end: an optional sign,
    // then at least one digit; the code unit is the number cut to 16 bits.
    size_t end = std::min(size, digits + 4), i = digits;
    bool negative = i < end && text[i] == '-';
    if (i < end && (text[i] == '-' || text[i] == '+')) ++i;
    if (i == end) return false;
    uint32_t value = 0;
    for (; i < end; ++i) {
        int digit = java_hex_digit(static_cast<char32_t>(text[i]), classes);
        if (digit < 0) return false;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    escape.end = end;
    escape.unit = (negative ? 0x10000 - value : value) & 0xFFFF;
    escape.escape_class = odd ? odd_parsed : even_parsed;
    return true;
}

// The classes of the escapes in `text`, and, into `decoded` when given, the text with those of `taken` replaced.
template <class CharT, class Classes>
uint8_t escapes(const CharT *text, size_t size, const Classes &classes, uint8_t taken = 0,
                std::u32string *decoded = nullptr) {
    uint8_t found = 0;
    size_t run = 0;
    Escape escape;
    for (size_t i = 0; i < size;) {
        char32_t c = text[i];
        if (c != U'\\') {
            run = 0;
        } else if (escape_at(text, size, i, ++run, classes, escape)) {
            found |= escape.escape_class;
            if (escape.escape_class & taken) {
                if (decoded) decoded->push_back(escape.unit);
                i = escape.end;
                run = 0;
                continue;
            }
        }
        if (decoded) decoded->push_back(c);
        ++i;
    }
    return found;
}

// Checks every reading of `text`'s escapes that differs from the text as written and from the readings before.
template <class CharT, class Classes>
void check_readings(const CharT *text, size_t size, bool answer, const Classes &classes, Cleaned &cleaned) {
    uint8_t found = escapes(text, size, classes);
    std::array<uint8_t, escape_readings.size()> checked{};
    size_t count = 0;
    for (uint8_t reading : escape_readings) {
        uint8_t taken = reading & found;
        if (taken == 0 || std::find(checked.begin(), checked.begin() + count, taken) != checked.begin() + count)
            continue;
        checked[count++] = taken;
        std::u32string decoded;
        decoded.reserve(size);
        escapes(text, size, classes, taken, &decoded);
        Cleaner<Classes>(classes).check(decoded.data(), decoded.size(), answer, cleaned);
        if (cleaned.fault != Fault::none) break;
    }
}

}  // namespace detail

// Cleans `text`; on a fault, `text` of the result is empty and `fault` says why. The text is checked as written,
// then as each reading of its escapes gives it, and so is the text returned, whose cleaning may have moved what
// an escaped quote or line break closes, and may have made an escape: trimming the end, or dropping a closing
// fence or a `//` comment there, leaves `\u53` last, which Integer.parseInt reads as "S".
template <class CharT, class Classes> Cleaned clean(const CharT *text, size_t size, const Classes &classes) {
    Cleaned cleaned = detail::Cleaner<Classes>(classes).run(text, size);
    if (cleaned.fault == Fault::none) detail::check_readings(text, size, true, classes, cleaned);
    if (cleaned.fault == Fault::none) {
        const std::u32string &returned = cleaned.text;  // read only, while the check writes the fault
        detail::check_readings(returned.data(), returned.size(), false, classes, cleaned);
    }
    if (cleaned.fault != Fault::none) cleaned.text.clear();
    return cleaned;
}

}  // namespace vorn::retrieval::cypher_cleaning
