// Where the drivers that bind values into an SQL text find their markers: sqlite3 and asyncpg leave `?`, `?NNN`,
// `:name` and `$n` to the engine's own scanner, but SQLAlchemy's `text()` finds `:name` by a pattern, and psycopg2
// and PyMySQL find `%s` and `%(name)s` by reading the text left to right, inside literals, quoted names and
// comments as much as in code. One pass per form over the code points of a text; no Python surface.
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vorn::retrieval::bind_markers {

struct Span {
    size_t begin, end;  // code points [begin, end)
};

namespace detail {

// Python's `\w`, which SQLAlchemy's pattern reads names with.
inline bool word(Py_UCS4 c) { return c == U'_' || Py_UNICODE_ISALNUM(c); }
inline bool digit(Py_UCS4 c) { return c >= U'0' && c <= U'9'; }
// What may stand inside a PostgreSQL name: `a$1` is one name there, not a name and a parameter.
inline bool name_part(Py_UCS4 c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || digit(c) || c == U'_' || c == U'$' || c >= 0x80;
}

// psycopg2's spec at `i` (a `%` that is no `%%`): `%s`, or `%(` a key up to the first `)` and `s`. Its end, or
// zero where psycopg2 would fail.
template <class Text> size_t psycopg2_spec(const Text &text, size_t i) {
    if (text[i + 1] == U's' && i + 1 < text.size) return i + 2;
    if (text[i + 1] != U'(' || i + 1 >= text.size) return 0;
    size_t close = i + 2;
    while (close < text.size && text[close] != U')') ++close;
    return close + 1 < text.size && text[close + 1] == U's' ? close + 2 : 0;
}

// Python's printf-style spec at `i`, as PyMySQL's `query % args` reads it: a key in parentheses (nested ones
// counted), flags, width, precision and a length modifier, then the conversion. Its end when the conversion takes
// a string as it comes (s, r, a: the driver hands every value over as quoted text, which any other conversion
// refuses), or zero.
template <class Text> size_t python_spec(const Text &text, size_t i) {
    size_t at = i + 1;
    auto is = [&](char32_t c) { return at < text.size && text[at] == c; };
    if (is(U'(')) {
        size_t depth = 1;
        for (++at; at < text.size && depth > 0; ++at) {
            if (text[at] == U'(') ++depth;
            else if (text[at] == U')') --depth;
        }
        if (depth > 0) return 0;
    }
    while (is(U'-') || is(U'+') || is(U' ') || is(U'#') || is(U'0')) ++at;
    if (is(U'*')) ++at;
    else
        while (at < text.size && digit(text[at])) ++at;
    if (is(U'.')) {
        ++at;
        if (is(U'*')) ++at;
        else
            while (at < text.size && digit(text[at])) ++at;
    }
    if (is(U'h') || is(U'l') || is(U'L')) ++at;
    return is(U's') || is(U'r') || is(U'a') ? at + 1 : 0;
}

// One driver's left-to-right reading: `%%` is a percent sign, every other `%` opens a spec. After a spec the
// driver would fail on, it reads on from the next character (it would have run nothing, so finding more is no
// loss).
template <class Text, class Spec> void pyformat_reading(const Text &text, Spec spec, std::vector<Span> &found) {
    for (size_t i = 0; i < text.size; ++i) {
        if (text[i] != U'%') continue;
        if (text[i + 1] == U'%' && i + 1 < text.size) {
            ++i;
            continue;
        }
        if (size_t end = spec(text, i)) {
            found.push_back({i, end});
            i = end - 1;
        }
    }
}

}  // namespace detail

// SQLAlchemy's `:name`: a colon not after a word character, a colon or a backslash, before a name. Its older
// pattern backtracks from a colon after the name to a shorter name, so a colon there is no sure sign either: such
// a marker counts too.
template <class Text> void named(const Text &text, std::vector<Span> &found) {
    for (size_t i = 0; i + 1 < text.size; ++i) {
        if (text[i] != U':' || !detail::word(text[i + 1])) continue;
        if (i > 0 && (detail::word(text[i - 1]) || text[i - 1] == U':' || text[i - 1] == U'\\')) continue;
        size_t end = i + 2;
        while (end < text.size && detail::word(text[end])) ++end;
        found.push_back({i, end});
        i = end - 1;
    }
}

// psycopg2's and PyMySQL's readings of `%s` and `%(name)s`, and the printf-style specs Python also reads there.
template <class Text> void pyformat(const Text &text, std::vector<Span> &found) {
    detail::pyformat_reading(text, detail::psycopg2_spec<Text>, found);
    detail::pyformat_reading(text, detail::python_spec<Text>, found);
}

// `?` and `?NNN` (qmark), and `$n` (PostgreSQL's own numbered parameters) where no name goes on through the `$`.
template <class Text> void positional(const Text &text, std::vector<Span> &found) {
    for (size_t i = 0; i < text.size; ++i) {
        bool question = text[i] == U'?';
        bool numbered = text[i] == U'$' && detail::digit(text[i + 1]) && i + 1 < text.size &&
                        (i == 0 || !detail::name_part(text[i - 1]));
        if (!question && !numbered) continue;
        size_t end = i + 1;
        while (end < text.size && detail::digit(text[end])) ++end;
        found.push_back({i, end});
        i = end - 1;
    }
}

// Every marker some driver may bind in `text`, spans that overlap joined, in order.
template <class Text> std::vector<Span> every_marker(const Text &text) {
    std::vector<Span> found;
    named(text, found);
    pyformat(text, found);
    positional(text, found);
    std::sort(found.begin(), found.end(), [](const Span &a, const Span &b) { return a.begin < b.begin; });
    std::vector<Span> joined;
    for (const Span &span : found) {
        if (!joined.empty() && span.begin < joined.back().end)
            joined.back().end = std::max(joined.back().end, span.end);
        else joined.push_back(span);
    }
    return joined;
}

// The markers that values bound by text (SQLAlchemy's `:name`, the pyformat drivers' specs) are put in place of,
// wherever they stand, in order of their start.
template <class Text> std::vector<Span> textual_markers(const Text &text) {
    std::vector<Span> found;
    named(text, found);
    pyformat(text, found);
    return found;
}

// Whether `span` is one of the six plain forms (`:name`, `?`, `?NNN`, `$n`, `%s`, `%(name)s`) with nothing glued to
// it that a grammar could read together with a value in its place (a name, a number, a quote, a cast or a Tcl-style
// SQLite parameter's parentheses).
template <class Text> bool plain_marker(const Text &text, Span span) {
    auto glued = [](Py_UCS4 c) {
        return detail::word(c) || c >= 0x80 || c == U'$' || c == U'.' || c == U':' || c == U'?' || c == U'\\' ||
               c == U'\'' || c == U'"' || c == U'`' || c == U'(';
    };
    if (span.begin > 0 && (glued(text[span.begin - 1]) || text[span.begin - 1] == U'%')) return false;
    if (span.end < text.size && glued(text[span.end])) return false;
    Py_UCS4 first = text[span.begin];
    size_t length = span.end - span.begin;
    auto all = [&](size_t from, size_t to, auto is) {
        for (size_t i = from; i < to; ++i)
            if (!is(text[i])) return false;
        return true;
    };
    switch (first) {
        case U':': return length > 1 && all(span.begin + 1, span.end, detail::word);
        case U'?': return all(span.begin + 1, span.end, detail::digit);
        case U'$': return length > 1 && all(span.begin + 1, span.end, detail::digit);
        case U'%':
            if (length == 2) return text[span.begin + 1] == U's';
            return length > 4 && text[span.begin + 1] == U'(' && text[span.end - 2] == U')' &&
                   text[span.end - 1] == U's' && all(span.begin + 2, span.end - 2, detail::word);
        default: return false;
    }
}

}  // namespace vorn::retrieval::bind_markers
