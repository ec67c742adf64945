// Where the drivers that bind values into an SQL text find their markers: sqlite3 and asyncpg leave `?`, `?NNN`,
// `:name` and `$n` to the engine's own scanner, but SQLAlchemy's `text()` finds `:name` by a pattern, and psycopg2
// and PyMySQL find `%s` and `%(name)s` by reading the text left to right, inside literals, quoted names and
// comments as much as in code. One pass per form over the code points of a text; no Python surface.
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_set>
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

// What a driver makes of the `%` at `i`: a marker (`end` past it), a percent sign (`end` past it, `marker`
// false), or a text it refuses to run (`end` zero).
struct Spec {
    size_t end;
    bool marker;
};

// Where the parentheses of a text close, found once so that reading every key stays linear: the first `)` at or
// after each position, and the `)` that closes each `(` (counting nested ones), or the text's size for none.
template <class Text> struct Parentheses {
    std::vector<size_t> next_close, closing;

    explicit Parentheses(const Text &text) : next_close(text.size + 1, text.size), closing(text.size, text.size) {
        for (size_t i = text.size; i-- > 0;) next_close[i] = text[i] == U')' ? i : next_close[i + 1];
        std::vector<size_t> open;
        for (size_t i = 0; i < text.size; ++i) {
            if (text[i] == U'(') open.push_back(i);
            else if (text[i] == U')' && !open.empty()) {
                closing[open.back()] = i;
                open.pop_back();
            }
        }
    }
};

// psycopg2's reading: `%%`, `%s`, or `%(` a key up to the first `)` and `s`; anything else fails.
template <class Text> Spec psycopg2_spec(const Text &text, const Parentheses<Text> &parentheses, size_t i) {
    Py_UCS4 next = i + 1 < text.size ? text[i + 1] : 0;
    if (next == U'%') return {i + 2, false};
    if (next == U's') return {i + 2, true};
    if (next != U'(') return {0, false};
    size_t close = parentheses.next_close[i + 2 < text.size ? i + 2 : text.size];
    if (close + 1 < text.size && text[close + 1] == U's') return {close + 2, true};
    return {0, false};
}

// Python's printf-style reading, which PyMySQL's `query % args` makes: a key in parentheses (nested ones counted),
// flags, width, precision and a length modifier, then the conversion. The driver hands every value over as text,
// which s, r and a take, and c too where it is one character long (a one-digit number); psycopg 3 reads b and t
// too. A number conversion fails on text.
template <class Text> Spec python_spec(const Text &text, const Parentheses<Text> &parentheses, size_t i) {
    size_t at = i + 1;
    auto is = [&](char32_t c) { return at < text.size && text[at] == c; };
    if (is(U'(')) {
        at = parentheses.closing[at];
        if (at >= text.size) return {0, false};
        ++at;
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
    if (is(U'%')) return {at + 1, false};
    if (is(U's') || is(U'r') || is(U'a') || is(U'c') || is(U'b') || is(U't')) return {at + 1, true};
    return {0, false};
}

// One driver's reading, left to right. Where the driver would refuse a `%` (and run nothing), reading goes on
// from the next character: another driver may read on, and a marker in quoted text is refused wherever it stands.
template <class Text, class Read>
void pyformat_reading(const Text &text, const Parentheses<Text> &parentheses, Read read, std::vector<Span> &found) {
    for (size_t i = 0; i < text.size; ++i) {
        if (text[i] != U'%') continue;
        Spec spec = read(text, parentheses, i);
        if (!spec.end) continue;
        if (spec.marker) found.push_back({i, spec.end});
        i = spec.end - 1;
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
    size_t first = 0;
    while (first < text.size && text[first] != U'%') ++first;
    if (first == text.size) return;
    detail::Parentheses<Text> parentheses(text);
    detail::pyformat_reading(text, parentheses, detail::psycopg2_spec<Text>, found);
    detail::pyformat_reading(text, parentheses, detail::python_spec<Text>, found);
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

inline bool before(const Span &a, const Span &b) { return a.begin < b.begin || (a.begin == b.begin && a.end < b.end); }

// The markers that values bound by text (SQLAlchemy's `:name`, the pyformat drivers' specs) are put in place of,
// wherever they stand, in order of their start.
template <class Text> std::vector<Span> textual_markers(const Text &text) {
    std::vector<Span> found;
    named(text, found);
    pyformat(text, found);
    std::sort(found.begin(), found.end(), before);
    return found;
}

// Every marker some driver may bind in `text`, given its `textual` ones (see textual_markers), spans that overlap
// joined, in order.
template <class Text> std::vector<Span> every_marker(const Text &text, const std::vector<Span> &textual) {
    std::vector<Span> found(textual);
    positional(text, found);
    std::sort(found.begin(), found.end(), before);
    std::vector<Span> joined;
    for (const Span &span : found) {
        if (!joined.empty() && span.begin < joined.back().end)
            joined.back().end = std::max(joined.back().end, span.end);
        else joined.push_back(span);
    }
    return joined;
}

// Whether each of `textual` (in order) is one of `substituted` (in order, apart): a value bound by text then
// lands only where the check read a whole value.
inline bool all_substituted(const std::vector<Span> &textual, const std::vector<Span> &substituted) {
    size_t at = 0;
    for (const Span &span : textual) {
        while (at < substituted.size() && substituted[at].begin < span.begin) ++at;
        if (at == substituted.size() || substituted[at].begin != span.begin || substituted[at].end != span.end)
            return false;
    }
    return true;
}

// Whether `span` is one of the six plain forms (`:name`, `?`, `?NNN`, `$n`, `%s`, `%(name)s`) with nothing glued to
// it that a grammar could read together with a value in its place (a name, a number, a quote, a Tcl-style SQLite
// parameter's parentheses). A cast may follow (`$1::int`, `%s::vector`), but not `:name`, which SQLAlchemy does
// not take for a marker there, nor SQLite for that name alone.
template <class Text> bool plain_marker(const Text &text, Span span) {
    auto glued = [](Py_UCS4 c) {
        return detail::word(c) || c >= 0x80 || c == U'$' || c == U'.' || c == U':' || c == U'?' || c == U'%' ||
               c == U'\\' || c == U'\'' || c == U'"' || c == U'`';
    };
    if (span.begin > 0 && glued(text[span.begin - 1])) return false;
    if (span.end < text.size) {
        Py_UCS4 next = text[span.end];
        bool cast = next == U':' && text[span.end + 1] == U':' && text[span.begin] != U':';
        if ((glued(next) && !cast) || next == U'(') return false;
    }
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

// What values bound to a statement land in: its plain markers (see plain_marker) that stand in code. Named and
// numbered markers count by what takes their value (`:id`, `%(id)s`, `$2`; `?007` is `?7`), and a plain `?` by the
// number SQLite gives it, one past the largest before it, so that `?` and `?1` take the same value; `%s` counts by
// number, as psycopg2 and PyMySQL fill those in order.
struct Bound {
    struct Marker {
        std::u32string key;      // `:id`, `%(id)s`, `$2`, `?2`
        std::u32string written;  // as the statement first writes it
        bool plain;              // a `?`, which its key numbers
    };
    std::vector<Marker> markers;  // one per key, in order of first occurrence
    size_t percent_s = 0;

    bool empty() const { return markers.empty() && percent_s == 0; }
};

// The markers of `text` that `in_code(span)` finds in code to every engine, read as Bound does.
template <class Text, class InCode> Bound bound(const Text &text, InCode in_code) {
    Bound found;
    std::unordered_set<std::u32string> keys;
    // Past SQLite's own limit on parameter numbers nothing runs, so the count may stop growing there.
    constexpr size_t number_cap = size_t(1) << 40;
    size_t largest = 0;  // the largest `?` number so far
    for (const Span &span : every_marker(text, textual_markers(text))) {
        if (!plain_marker(text, span) || !in_code(span)) continue;
        Py_UCS4 first = text[span.begin];
        size_t length = span.end - span.begin;
        if (first == U'%' && length == 2) {
            ++found.percent_s;
            continue;
        }
        std::u32string written, key;
        for (size_t i = span.begin; i < span.end; ++i) written.push_back(char32_t(text[i]));
        bool plain = first == U'?' && length == 1;
        if (plain) {
            largest = std::min(largest + 1, number_cap);
            std::string number = std::to_string(largest);
            key = U"?";
            key.append(number.begin(), number.end());
        } else if (first == U'?' || first == U'$') {
            size_t digits = 1;
            while (digits + 1 < length && written[digits] == U'0') ++digits;
            key = written.substr(0, 1) + written.substr(digits);
            if (first == U'?') {
                size_t number = 0;
                for (size_t i = digits; i < length; ++i)
                    number = std::min(number * 10 + (written[i] - U'0'), number_cap);
                largest = std::max(largest, number);
            }
        } else {
            key = written;
        }
        if (keys.insert(key).second) found.markers.push_back({std::move(key), std::move(written), plain});
    }
    return found;
}

// What a statement drops of the markers `original` holds, holding `kept`: the named and numbered markers as the
// original writes them, and how many of its `?` and `%s` it loses, of how many.
struct Dropped {
    std::vector<std::u32string> named;
    size_t question = 0, of_question = 0;
    size_t percent_s = 0, of_percent_s = 0;

    bool empty() const { return named.empty() && question == 0 && percent_s == 0; }
};

inline Dropped dropped(const Bound &original, const Bound &kept) {
    Dropped lost;
    std::unordered_set<std::u32string> keys;
    for (const Bound::Marker &marker : kept.markers) keys.insert(marker.key);
    for (const Bound::Marker &marker : original.markers) {
        if (marker.plain) ++lost.of_question;
        if (keys.count(marker.key)) continue;
        if (marker.plain) ++lost.question;
        else lost.named.push_back(marker.written);
    }
    lost.of_percent_s = original.percent_s;
    if (kept.percent_s < original.percent_s) lost.percent_s = original.percent_s - kept.percent_s;
    return lost;
}

}  // namespace vorn::retrieval::bind_markers
