// How PostgreSQL, MySQL and SQLite themselves cut an SQL text into code, comments, literals and quoted names, and
// where each finds the end of a statement: the engines' own view, which a parser of one dialect can get wrong
// for another engine (PostgreSQL nests block comments, MySQL reads `#` as a comment and backslashes as escapes,
// SQLite neither). One pass per engine over the code units of a text (one, two or four bytes each, so that an
// offset is a code point's index, as in the Python string). It never fails: a literal, name or block comment left
// open runs to the end of the text and is flagged where the engine rejects the text for it. No Python surface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::retrieval::engine_lexing {

enum class Engine : uint8_t { postgres, mysql, sqlite };

// Server settings that move where an engine's literals end. A statement has to mean the same under each setting
// its engine may run with, as nothing tells the library which one the server behind a store uses.
struct Settings {
    // MySQL's sql_mode ANSI_QUOTES (part of sql_mode ANSI): "..." is a quoted name, not a string.
    bool ansi_quotes = false;
    // A backslash escapes the next character in '...' (and in MySQL's "..." strings): MySQL's default, turned off
    // by its sql_mode NO_BACKSLASH_ESCAPES; PostgreSQL's only with standard_conforming_strings off.
    bool backslash_escapes = false;
};

// What each engine does out of the box.
constexpr Settings default_settings(Engine engine) { return {false, engine == Engine::mysql}; }

enum class Region : uint8_t {
    space,
    code,
    comment,
    literal,  // any string, blob, bit or hex string, dollar-quoted or escaped text, with its quotes and prefix
    name,     // a quoted identifier, with its quotes
};

struct Scan {
    std::vector<Region> regions;  // one per code point
    // Pieces between statement separators (`;` in code) that hold anything but space and comments.
    size_t statements = 0;
    // The text ends inside a literal, a quoted name or a block comment, which the engine rejects whole (SQLite takes
    // an open block comment for a comment to the end, so it is no open point there).
    bool unterminated = false;
    // Where a token of code starts right after a number although a name character stands there, in ascending
    // order: MySQL ends `1e0INTO` after the exponent's digits, so that INTO is a word of its own.
    std::vector<size_t> splits;
};

namespace detail {

inline bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
inline bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
inline char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

template <class CharT> class Scanner {
public:
    Scanner(Engine engine, Settings settings, const CharT *text, size_t size)
        : engine_(engine), settings_(settings), text_(text), size_(size) {
        scan_.regions.resize(size, Region::space);
    }

    Scan run() {
        size_t i = 0;
        while (i < size_) i = step(i);
        end_piece();
        return std::move(scan_);
    }

private:
    char32_t at(size_t i) const { return i < size_ ? static_cast<char32_t>(text_[i]) : 0; }

    void mark(size_t begin, size_t end, Region region) {
        if (end > size_) end = size_;
        for (size_t i = begin; i < end; ++i) scan_.regions[i] = region;
        if (begin < end && region != Region::space && region != Region::comment) piece_holds_statement_ = true;
    }

    void end_piece() {
        if (piece_holds_statement_) ++scan_.statements;
        piece_holds_statement_ = false;
    }

    // PostgreSQL: space, \t, \n, \r, \f and (since 16) \v. MySQL: the same six. SQLite: no \v (an illegal
    // character there, so code). Beyond ASCII every character is part of a name to all three.
    bool space(char32_t c) const {
        if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f') return true;
        return c == U'\v' && engine_ != Engine::sqlite;
    }

    bool word_start(char32_t c) const {
        if (ascii_letter(c) || c == U'_' || c >= 0x80) return true;
        return engine_ == Engine::mysql && (ascii_digit(c) || c == U'$');  // MySQL names may begin with both
    }
    bool word_part(char32_t c) const {
        return ascii_letter(c) || ascii_digit(c) || c == U'_' || c == U'$' || c >= 0x80;
    }

    // A line comment runs to the line's end: PostgreSQL ends it at \n or \r, MySQL and SQLite at \n only.
    bool line_end(char32_t c) const { return c == U'\n' || (c == U'\r' && engine_ == Engine::postgres); }

    // MySQL takes `--` for a comment only when the second dash is followed by white space or a control character
    // (the end of the text included); otherwise it is two minus signs.
    bool line_comment_at(size_t i) const {
        char32_t c = at(i);
        if (c == U'#') return engine_ == Engine::mysql;
        if (c != U'-' || at(i + 1) != U'-') return false;
        if (engine_ != Engine::mysql) return true;
        char32_t after = at(i + 2);
        return i + 2 >= size_ || after <= U' ' || after == 0x7F;
    }

    size_t line_comment(size_t i) {
        size_t end = i;
        while (end < size_ && !line_end(at(end))) ++end;
        mark(i, end, Region::comment);
        return end;
    }

    // PostgreSQL nests block comments; MySQL and SQLite end one at the first `*/`. SQLite reads one left open as a
    // comment to the end of the text, and runs what stands before it; the others reject the text.
    size_t block_comment(size_t i) {
        size_t depth = 1, end = i + 2;
        while (end < size_ && depth > 0) {
            if (at(end) == U'*' && at(end + 1) == U'/') {
                --depth;
                end += 2;
            } else if (engine_ == Engine::postgres && at(end) == U'/' && at(end + 1) == U'*') {
                ++depth;
                end += 2;
            } else {
                ++end;
            }
        }
        if (depth > 0 && engine_ != Engine::sqlite) scan_.unterminated = true;
        mark(i, end, Region::comment);
        return end;
    }

    // MySQL runs what /*! ... */ (MariaDB also /*M! ... */) holds as part of the statement: the opener, the
    // text and the closer are code.
    size_t executable_comment_opener(size_t i) const {
        if (engine_ != Engine::mysql || at(i) != U'/' || at(i + 1) != U'*') return 0;
        if (at(i + 2) == U'!') return 3;
        if (at(i + 2) == U'M' && at(i + 3) == U'!') return 4;
        return 0;
    }

    // A quoted run from the opening quote at `i`: the quote doubled stands for itself, and where `backslash`
    // escapes, a backslash takes the next character with it. Open to the end of the text, it is flagged.
    size_t quoted(size_t i, char32_t quote, bool backslash, bool doubled, Region region) {
        size_t end = i + 1;
        while (true) {
            if (end >= size_) {
                scan_.unterminated = true;
                break;
            }
            char32_t c = at(end);
            if (backslash && c == U'\\') {
                end += 2;
                continue;
            }
            ++end;
            if (c == quote) {
                if (doubled && at(end) == quote && end < size_) {
                    ++end;
                    continue;
                }
                if (region == Region::literal && quote == U'\'') {
                    if (size_t next = continued_at(end)) {
                        end = next + 1;
                        continue;
                    }
                }
                break;
            }
        }
        mark(i, end, region);
        return end > size_ ? size_ : end;
    }

    // PostgreSQL joins a string constant to a quote that follows it after white space holding a newline (line
    // comments may stand in it), and reads on with the rules of the constant's own kind: after E'...' a
    // backslash still escapes. The position of that quote, or zero.
    size_t continued_at(size_t end) const {
        if (engine_ != Engine::postgres) return 0;
        bool newline = false;
        while (end < size_) {
            char32_t c = at(end);
            if (c == U'\n' || c == U'\r') {
                newline = true;
                ++end;
            } else if (space(c)) {
                ++end;
            } else if (c == U'-' && at(end + 1) == U'-') {
                while (end < size_ && at(end) != U'\n' && at(end) != U'\r') ++end;
            } else {
                break;
            }
        }
        return newline && end < size_ && at(end) == U'\'' ? end : 0;
    }

    // One region from `i` through the first `close` at or after `from`, with no escapes inside.
    size_t closed_by(size_t i, size_t from, char32_t close, Region region) {
        size_t end = from;
        while (end < size_ && at(end) != close) ++end;
        if (end < size_) ++end;
        else scan_.unterminated = true;
        mark(i, end, region);
        return end;
    }

    // A SQLite name in brackets ends at the first `]`.
    size_t bracketed(size_t i) { return closed_by(i, i + 1, U']', Region::name); }

    // PostgreSQL's dollar quote: `$tag$` with a tag that is empty or a name without `$` (not starting with a
    // digit), up to the first `$tag$` again. Zero when no opener stands at `i` (`$1` is a parameter).
    size_t dollar_tag(size_t i) const {
        size_t end = i + 1;
        if (ascii_letter(at(end)) || at(end) == U'_' || at(end) >= 0x80) {
            while (end < size_ && (ascii_letter(at(end)) || ascii_digit(at(end)) || at(end) == U'_' || at(end) >= 0x80))
                ++end;
        }
        return at(end) == U'$' && end < size_ ? end + 1 - i : 0;
    }

    // The closer is looked for only at a `$`; a tag holds no `$` inside, so after a partial match of k
    // characters the next candidate is at least k further on, and the search stays linear.
    size_t dollar_quoted(size_t i, size_t tag) {
        size_t end = i + tag;
        while (end + tag <= size_) {
            if (text_[end] != '$') {
                ++end;
                continue;
            }
            size_t matched = 1;
            while (matched < tag && text_[end + matched] == text_[i + matched]) ++matched;
            if (matched == tag) {
                mark(i, end + tag, Region::literal);
                return end + tag;
            }
            end += matched;
        }
        scan_.unterminated = true;
        mark(i, size_, Region::literal);
        return size_;
    }

    // SQLite's parameters `$name`, `@name`, `:name` and `#name`: name characters, `::`, and after at least one
    // of them a Tcl-style `(...)` that runs to `)` or white space (\v counts there), quotes and all. One code
    // token.
    size_t sqlite_parameter(size_t i) {
        size_t end = i + 1, named = 0;
        while (end < size_) {
            char32_t c = at(end);
            if (word_part(c)) {
                ++named;
                ++end;
            } else if (c == U'(' && named > 0) {
                do ++end;
                while (end < size_ && !space(at(end)) && at(end) != U'\v' && at(end) != U')');
                if (at(end) == U')' && end < size_) ++end;
                break;
            } else if (c == U':' && at(end + 1) == U':') {
                end += 2;
            } else {
                break;
            }
        }
        mark(i, end, Region::code);
        return end;
    }

    // A literal that a prefix opens (PostgreSQL's E'', B'', X'', N'', U&'' and U&""; MySQL's N'', X'', B'';
    // SQLite's X'' blob), from the prefix at `i` that ends at `quote_at`; zero when none does.
    size_t prefixed(size_t i, size_t quote_at) {
        size_t length = quote_at - i;
        char32_t first = lower(at(i));
        char32_t quote = at(quote_at);
        switch (engine_) {
            case Engine::postgres:
                if (length == 1 && quote == U'\'') {
                    if (first == U'e') return literal_from(i, quoted(quote_at, U'\'', true, true, Region::literal));
                    // N'' is a plain string after its prefix; bit and hex strings never take escapes, and end at
                    // a doubled quote, where a plain string starts.
                    if (first == U'n')
                        return literal_from(
                            i, quoted(quote_at, U'\'', settings_.backslash_escapes, true, Region::literal));
                    if (first == U'b' || first == U'x')
                        return literal_from(i, quoted(quote_at, U'\'', false, false, Region::literal));
                }
                if (length == 1 && first == U'u' && quote == U'&') {
                    char32_t opener = at(quote_at + 1);
                    if (opener == U'\'')
                        return literal_from(i, quoted(quote_at + 1, U'\'', false, true, Region::literal));
                    if (opener == U'"') {
                        size_t end = quoted(quote_at + 1, U'"', false, true, Region::name);
                        mark(i, quote_at + 1, Region::name);
                        return end;
                    }
                }
                return 0;
            case Engine::mysql:
                if (length == 1 && quote == U'\'' && (first == U'n' || first == U'x' || first == U'b'))
                    return literal_from(i, quoted(quote_at, U'\'', settings_.backslash_escapes, true, Region::literal));
                return 0;
            case Engine::sqlite:
                // A blob ends at the next quote; anything but an even number of hex digits makes it illegal.
                if (length == 1 && quote == U'\'' && first == U'x')
                    return closed_by(i, quote_at + 1, U'\'', Region::literal);
                return 0;
        }
        return 0;
    }

    size_t literal_from(size_t prefix, size_t end) {
        mark(prefix, end, Region::literal);
        return end;
    }

    size_t step(size_t i) {
        char32_t c = at(i);
        if (space(c)) return i + 1;  // regions start as space
        if (in_executable_comment_ && c == U'*' && at(i + 1) == U'/') {
            in_executable_comment_ = false;
            mark(i, i + 2, Region::code);
            return i + 2;
        }
        if (c == U';') {
            scan_.regions[i] = Region::code;  // a separator alone holds no statement
            end_piece();
            return i + 1;
        }
        if (line_comment_at(i)) return line_comment(i);
        if (c == U'/' && at(i + 1) == U'*') {
            if (size_t opener = executable_comment_opener(i)) {
                in_executable_comment_ = true;
                mark(i, i + opener, Region::code);
                return i + opener;
            }
            return block_comment(i);
        }
        switch (engine_) {
            case Engine::postgres:
                if (c == U'\'') return quoted(i, U'\'', settings_.backslash_escapes, true, Region::literal);
                if (c == U'"') return quoted(i, U'"', false, true, Region::name);
                if (c == U'$') {
                    if (size_t tag = dollar_tag(i)) return dollar_quoted(i, tag);
                    // A parameter is `$` and digits (`_` between two): what follows starts a token of its own,
                    // so `$1e'\''` holds an E'' string.
                    if (ascii_digit(at(i + 1))) {
                        size_t end = i + 2;
                        while (end < size_ && (ascii_digit(at(end)) || (at(end) == U'_' && ascii_digit(at(end + 1)))))
                            ++end;
                        mark(i, end, Region::code);
                        return end;
                    }
                }
                break;
            case Engine::mysql:
                if (c == U'"' && settings_.ansi_quotes) return quoted(i, U'"', false, true, Region::name);
                if (c == U'\'' || c == U'"') return quoted(i, c, settings_.backslash_escapes, true, Region::literal);
                if (c == U'`') return quoted(i, U'`', false, true, Region::name);
                // `\N` is NULL, a token of its own whatever follows: `\NINTO` is NULL and INTO.
                if (c == U'\\' && at(i + 1) == U'N') return number_ending(i, i + 2);
                break;
            case Engine::sqlite:
                if (c == U'\'') return quoted(i, U'\'', false, true, Region::literal);
                if (c == U'"' || c == U'`') return quoted(i, c, false, true, Region::name);
                if (c == U'[') return bracketed(i);
                if (c == U'$' || c == U'@' || c == U':' || c == U'#') return sqlite_parameter(i);
                break;
        }
        if (ascii_digit(c) || (c == U'.' && ascii_digit(at(i + 1)))) return number(i);
        if (word_start(c)) return word(i);
        mark(i, i + 1, Region::code);
        return i + 1;
    }

    size_t word(size_t i) {
        size_t end = i + 1;
        while (end < size_ && word_part(at(end))) ++end;
        if (size_t prefixed_end = prefixed(i, end)) return prefixed_end;
        mark(i, end, Region::code);
        return end;
    }

    size_t digits(size_t i) const {
        while (i < size_ && ascii_digit(at(i))) ++i;
        return i;
    }
    static bool hex_digit(char32_t c) { return ascii_digit(c) || (lower(c) >= U'a' && lower(c) <= U'f'); }

    // Past an exponent at `i` (e or E, a sign or none, and digits), or `i` where none stands there.
    size_t exponent(size_t i) const {
        if (lower(at(i)) != U'e') return i;
        size_t from = at(i + 1) == U'+' || at(i + 1) == U'-' ? i + 2 : i + 1;
        return ascii_digit(at(from)) ? digits(from) : i;
    }

    // A number (or MySQL's `\N`) that ends at `end`, where the engine starts a new token whatever follows: a word
    // glued to it is read on its own (a keyword, an alias, or a prefixed literal such as x'41').
    size_t number_ending(size_t i, size_t end) {
        mark(i, end, Region::code);
        if (end < size_ && word_part(at(end))) scan_.splits.push_back(end);
        return end;
    }

    // A number from `i` (a digit, or `.` before one), and where each engine ends it when a name character follows.
    size_t number(size_t i) {
        switch (engine_) {
            case Engine::mysql: {
                if (at(i) == U'0' && (at(i + 1) == U'x' || at(i + 1) == U'b')) {
                    // 0x1F and 0b101 (lower-case x and b only) are numbers where no name character follows their
                    // digits; otherwise the whole run is a name (0x1g, 0x1INTO, 0X1).
                    bool hex = at(i + 1) == U'x';
                    size_t end = i + 2;
                    while (end < size_ && (hex ? hex_digit(at(end)) : at(end) == U'0' || at(end) == U'1')) ++end;
                    if (end > i + 2 && !word_part(at(end))) {
                        mark(i, end, Region::code);
                        return end;
                    }
                    return word(i);
                }
                size_t end = at(i) == U'.' ? i : digits(i);
                if (at(end) != U'.') {
                    // Digits and a name character: a number only with an exponent (1e0INTO is 1e0 and INTO),
                    // otherwise a name that begins with digits (1INTO, 1ex, 1e+x's 1e).
                    if (!word_part(at(end))) return number_ending(i, end);
                    size_t past = exponent(end);
                    return past > end ? number_ending(i, past) : word(i);
                }
                // A decimal ends after its digits and exponent, whatever follows (1.5x is 1.5 AS x); an `e` that
                // no digit follows makes the engine reject the text.
                return number_ending(i, exponent(digits(end + 1)));
            }
            case Engine::postgres: {
                // Versions before 15 end a number at its last digit and read what follows as the next token
                // (1INTO is 1 and INTO, 0x1F is 0 and x1F); later ones reject a name character glued to a number,
                // and read 0x1F, 0o17, 0b101 and 1_000 as numbers, which holds no word either way. `$` starts no
                // token of a name, so what follows the number is read afresh, a dollar quote included.
                size_t end = at(i) == U'.' ? digits(i + 1) : digits(i);
                if (at(i) != U'.' && at(end) == U'.' && at(end + 1) != U'.') end = digits(end + 1);
                end = exponent(end);
                mark(i, end, Region::code);
                if (end < size_ && word_part(at(end)) && at(end) != U'$') scan_.splits.push_back(end);
                return end;
            }
            case Engine::sqlite: {
                // A hex number ends after its digits, so 0x1g is 0x1 AS g (later versions also take `_` between
                // digits, where earlier ones end it: both are cuts). Any other number with name characters glued
                // to it is one illegal token.
                if (at(i) == U'0' && lower(at(i + 1)) == U'x' && hex_digit(at(i + 2))) {
                    size_t end = i + 2;
                    while (true) {
                        while (end < size_ && hex_digit(at(end))) ++end;
                        if (at(end) != U'_' || !hex_digit(at(end + 1))) break;
                        scan_.splits.push_back(end);
                        ++end;
                    }
                    return number_ending(i, end);
                }
                size_t end = i + 1;
                while (end < size_ && (word_part(at(end)) || at(end) == U'.')) ++end;
                mark(i, end, Region::code);
                return end;
            }
        }
        return i + 1;
    }

    Engine engine_;
    Settings settings_;
    const CharT *text_;
    size_t size_;
    Scan scan_;
    bool piece_holds_statement_ = false;
    bool in_executable_comment_ = false;
};

}  // namespace detail

template <class CharT> Scan scan(Engine engine, Settings settings, const CharT *text, size_t size) {
    return detail::Scanner<CharT>(engine, settings, text, size).run();
}

template <class CharT> Scan scan(Engine engine, const CharT *text, size_t size) {
    return scan(engine, default_settings(engine), text, size);
}

}  // namespace vorn::retrieval::engine_lexing
