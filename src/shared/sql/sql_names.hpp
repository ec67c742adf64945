// How the engines read and compare the names in one engine's cut of a text (statement_forms.hpp): a name token's
// text as the engine takes it, quoted or not; the same name as PostgreSQL, MySQL/MariaDB and SQLite each match it;
// and whether one name is a misspelling of another, as a model repairing a statement fixes a name its caller
// misspelt. Shared by the readers of what a statement writes, changes and calls. No Python surface.
#pragma once
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shared/sql/statement_forms.hpp"

namespace vorn::retrieval::sql_names {

// The engines whose grammars the readers read, a bit each, for what two of them read or match their own way.
enum EngineBit : unsigned { postgres = 1, mysql = 2, sqlite = 4, every_engine = 7 };
constexpr size_t engine_count = 3;
constexpr EngineBit engine_bits[engine_count] = {postgres, mysql, sqlite};

// A name as the text writes it.
struct Name {
    std::string text;  // UTF-8: a word as written, or what the quotes hold (a doubled quote read as one)
    bool quoted = false;
    // False where a U&"..." escape names no code point (past U+10FFFF, or a surrogate): no engine holds such a name,
    // and PostgreSQL rejects the text. Its text then holds U+FFFD in its place.
    bool holdable = true;
};

namespace detail {

using statement_forms::detail::Token;
using statement_forms::detail::TokenKind;

inline int hex_digit(char32_t h) {
    return h >= U'0' && h <= U'9'   ? int(h - U'0')
           : h >= U'a' && h <= U'f' ? int(h - U'a' + 10)
           : h >= U'A' && h <= U'F' ? int(h - U'A' + 10)
                                    : -1;
}

inline char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

// The code points of UTF-8 `text` (as append_utf8 writes it).
inline std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        for (size_t k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

}  // namespace detail

// The name that token `i` of `tokens` (the first `size` of them count) writes: a word as written; a quoted name
// (or literal) inside its quotes, a doubled quote standing for one; PostgreSQL's U&"..." with its escapes read (and
// its UESCAPE '<c>' after it). `text` gives the code points.
template <class Text>
Name read_name(const Text &text, const std::vector<detail::Token> &tokens, size_t i, size_t size) {
    using detail::TokenKind;
    const detail::Token &token = tokens[i];
    size_t begin = token.begin, end = token.end;
    Name name;
    if (token.kind != TokenKind::quoted) {
        for (size_t k = begin; k < end; ++k) statement_forms::append_utf8(name.text, char32_t(text[k]));
        return name;
    }
    name.quoted = true;
    bool unicode = end - begin >= 4 && (text[begin] == U'U' || text[begin] == U'u') && text[begin + 1] == U'&';
    if (unicode) begin += 2;
    if (end - begin < 2) return name;
    char32_t quote = char32_t(text[begin]);
    char32_t closing = quote == U'[' ? U']' : quote;
    ++begin, --end;
    char32_t escape = U'\\';
    if (unicode && i + 2 < size && tokens[i + 1].kind == TokenKind::word && tokens[i + 1].upper == "UESCAPE" &&
        tokens[i + 2].kind == TokenKind::quoted && tokens[i + 2].end - tokens[i + 2].begin == 3)
        escape = char32_t(text[tokens[i + 2].begin + 1]);
    for (size_t k = begin; k < end; ++k) {
        char32_t c = char32_t(text[k]);
        if (c == closing && k + 1 < end && char32_t(text[k + 1]) == closing) {
            ++k;
        } else if (unicode && c == escape && k + 1 < end && char32_t(text[k + 1]) == escape) {
            ++k;
        } else if (unicode && c == escape) {
            // \XXXX, or \+XXXXXX: a code point in hexadecimal.
            size_t at = k + 1 + (k + 1 < end && char32_t(text[k + 1]) == U'+');
            size_t digits = at > k + 1 ? 6 : 4;
            char32_t value = 0;
            bool read = at + digits <= end;
            for (size_t d = 0; read && d < digits; ++d) {
                int v = detail::hex_digit(char32_t(text[at + d]));
                if (v < 0) read = false;
                else value = value * 16 + char32_t(v);
            }
            if (read) {
                if (value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) {
                    name.holdable = false;
                    value = 0xFFFD;
                }
                c = value;
                k = at + digits - 1;
            }
        }
        statement_forms::append_utf8(name.text, c);
    }
    return name;
}

// A function's or operator's name as every engine matches it: unquoted in lower case (ASCII letters), quoted as
// written. PostgreSQL folds unquoted names so, and MySQL/MariaDB and SQLite match function names without case.
inline std::string function_name(const Name &name) {
    if (name.quoted) return name.text;
    std::string out(name.text);
    for (char &c : out) c = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
    return out;
}

// `name` as `engine` matches a table's, view's or index's name: PostgreSQL folds an unquoted name to lower case and
// keeps a quoted one; MySQL/MariaDB keep table names as written (lower_case_table_names=0, the default on Linux);
// SQLite folds ASCII letters in every name, quoted or not.
inline std::string matched(const Name &name, EngineBit engine) {
    bool fold = engine == sqlite || (engine == postgres && !name.quoted);
    if (!fold) return name.text;
    std::string out(name.text);
    for (char &c : out) c = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
    return out;
}

// The edits from `a` to `b` (code points): inserting, deleting or replacing one, or swapping two adjacent ones,
// each one edit, no code point edited twice (the optimal string alignment distance). Anything beyond `most` is
// `most + 1`. Linear in the names' length for a small `most`.
inline size_t edits(std::u32string_view a, std::u32string_view b, size_t most) {
    size_t n = a.size(), m = b.size();
    if ((n > m ? n - m : m - n) > most) return most + 1;
    const size_t far = most + 1;
    // Only the band |i - j| <= most can hold a distance within `most`; cells outside it count as `far`.
    std::vector<size_t> twice(m + 1, far), above(m + 1, far), row(m + 1, far);
    for (size_t j = 0; j <= std::min(m, most); ++j) above[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        std::fill(row.begin(), row.end(), far);
        size_t from = i > most ? i - most : 0, to = std::min(m, i + most);
        if (from == 0) row[0] = i <= most ? i : far;
        size_t least = from == 0 ? row[0] : far;
        for (size_t j = std::max<size_t>(from, 1); j <= to; ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            size_t best = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) best = std::min(best, twice[j - 2] + 1);
            row[j] = std::min(best, far);
            least = std::min(least, row[j]);
        }
        if (least > most) return far;
        std::swap(twice, above);
        std::swap(above, row);
    }
    return std::min(above[m], far);
}

// Whether `written` is `named` or a misspelling of it, as a model fixes a name its caller misspelt (`sesions` to
// `sessions`, `chunk` to `chunks`, `log` to `logs`): at most two edits from a name of four code points or more, one
// from a shorter one. Both as one engine matches them (`matched`).
inline bool same_or_misspelt(std::string_view written, std::string_view named) {
    if (written == named) return true;
    std::u32string a = detail::code_points(written), b = detail::code_points(named);
    size_t most = b.size() >= 4 ? 2 : 1;
    return edits(a, b, most) <= most;
}

}  // namespace vorn::retrieval::sql_names
