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
//      name something: right after ".", ":" or "$" (a property, label, relationship type or parameter) or
//      right before ":" (a map key); a write or admin clause (also one glued to a number, or with a comment
//      between its two words), a command that switches the graph or administers the server (SHOW, USE,
//      TERMINATE, CALL { ... } IN TRANSACTIONS), or a second statement, is a fault;
//   6. a property map whose first value is a double-quoted text is tightened, as `{name: "value"}`;
//   7. the ends are trimmed.
// Works on the code units of a text (one, two or four bytes each); `Classes` supplies the host's white-space,
// word-character and letter tests, so \s and \w mean what they mean to Python's `re`.
#pragma once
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
        size_t begin = 0, end = size;
        strip_fences(text, begin, end);
        scan(text, begin, end);
        if (out_.size() >= 6 && folds_to(out_, 0, 6, "cypher")) {
            out_.erase(0, 6);
            kinds_.erase(kinds_.begin(), kinds_.begin() + 6);
        }
        Cleaned cleaned;
        check_and_upper_case(cleaned);
        if (cleaned.fault != Fault::none) return cleaned;
        cleaned.text = tighten();
        trim(cleaned.text);
        return cleaned;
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

    // Nearest non-space character before `at`, or 0.
    char32_t before(size_t at) const {
        while (at > 0 && out_[at - 1] == U' ') --at;
        return at > 0 ? out_[at - 1] : 0;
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
    // The code character the server read last before `at` (spaces and block comments skipped); 0 at the start or
    // after a quoted string or name.
    char32_t previous_code(size_t at) const {
        while (at > 0 && (out_[at - 1] == U' ' || kinds_[at - 1] == Kind::comment)) --at;
        return at > 0 && kinds_[at - 1] == Kind::code ? out_[at - 1] : 0;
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
        // procedure, which may write.
        if (call &&
            (after == out_.size() || kinds_[after] != Kind::code || (out_[after] != U'{' && out_[after] != U'('))) {
            fault_on(cleaned, begin, end);
            return true;
        }
        if (command && !operand_before(previous_code(begin))) {
            bool use = folds_to(out_, begin, end, "use");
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
            char32_t previous = before(begin);
            size_t after = skip_spaces(end);
            bool names_something = previous == U'.' || previous == U':' || previous == U'$' ||
                                   (after < out_.size() && out_[after] == U':');
            if (names_something) continue;
            if (faulted(cleaned, begin, end)) return;
            for (std::string_view keyword : upper_cased)
                if (folds_to(out_, begin, end, keyword)) {
                    for (size_t j = begin; j < end; ++j) out_[j] = upper(out_[j]);
                    break;
                }
        }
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

}  // namespace detail

// Cleans `text`; on a fault, `text` of the result is empty and `fault` says why.
template <class CharT, class Classes> Cleaned clean(const CharT *text, size_t size, const Classes &classes) {
    return detail::Cleaner<Classes>(classes).run(text, size);
}

}  // namespace vorn::retrieval::cypher_cleaning
