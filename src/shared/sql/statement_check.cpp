// The SQL statement check, step by step (sql_statement.hpp): each step decides one thing about a text every engine
// has read (statement_reading.hpp), in order, and either ends the check with a verdict or lets the next step read
// on; and the messages that say why.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/names.hpp"
#include "shared/sql/statement_check.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace vorn::retrieval::statement_check {

namespace lexing = engine_lexing;
using bind_markers::Span;
using Engines = std::array<EngineReading, reading_count>;

// The readings named together where they can be: "PostgreSQL" for both of its settings, "MySQL/MariaDB" for
// all four sql_modes.
std::string readings_named(unsigned readings) {
    std::vector<std::string> names;
    constexpr unsigned postgres = 0b11, mysql = 0b111100;
    if ((readings & postgres) == postgres) {
        names.emplace_back("PostgreSQL");
        readings &= ~postgres;
    } else if (readings & 1u) {
        names.emplace_back("PostgreSQL with standard_conforming_strings on");
        readings &= ~1u;
    }
    // MySQL's four settings by the bits of the readings above: default, ANSI_QUOTES, NO_BACKSLASH_ESCAPES, both.
    constexpr std::array<std::pair<unsigned, const char *>, 5> mysql_groups = {{
        {mysql, "MySQL/MariaDB"},
        {0b001100, "MySQL/MariaDB without NO_BACKSLASH_ESCAPES"},
        {0b110000, "MySQL/MariaDB with NO_BACKSLASH_ESCAPES"},
        {0b010100, "MySQL/MariaDB without ANSI_QUOTES"},
        {0b101000, "MySQL/MariaDB with ANSI_QUOTES"},
    }};
    for (const auto &[group, name] : mysql_groups)
        if ((readings & mysql) == group) {
            names.emplace_back(name);
            readings &= ~mysql;
            break;
        }
    for (size_t r = 0; r < engine_readings::readings.size(); ++r)
        if (readings & (1u << r)) names.emplace_back(engine_readings::readings[r].name);
    std::string joined;
    for (size_t n = 0; n < names.size(); ++n) {
        if (n > 0) joined += n + 1 == names.size() ? " and " : ", ";
        joined += names[n];
    }
    return joined;
}

// `text` (a str) in UTF-8 for a message, lone surrogates as U+FFFD: a cast would throw on them.
std::string message_utf8(nb::handle text) {
    PyObject *str = text.ptr();
    std::string out;
    Py_ssize_t size = PyUnicode_GET_LENGTH(str);
    int kind = PyUnicode_KIND(str);
    const void *data = PyUnicode_DATA(str);
    for (Py_ssize_t i = 0; i < size; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        statement_forms::append_utf8(out, c);
    }
    return out;
}

// Code points `begin` to `end` of the text as a message quotes them: line breaks and tabs written as escapes, a
// long run cut short. Lone surrogates, which no client sends, stand as U+FFFD.
std::string quoted_fragment(const Text &text, size_t begin, size_t end) {
    constexpr size_t longest = 40;
    bool cut_short = end - begin > longest;
    if (cut_short) end = begin + longest;
    bool backquoted = false;
    for (size_t i = begin; i < end; ++i) backquoted = backquoted || text[i] == '`';
    std::string out = backquoted ? "`` " : "`";
    for (size_t i = begin; i < end; ++i) {
        Py_UCS4 c = text[i];
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else statement_forms::append_utf8(out, c);
    }
    if (cut_short) out += "...";
    return out + (backquoted ? " ``" : "`");
}

namespace {

// How a message quotes the word at `begin` to `end` that some reading found: where readings in `candidates` end a
// number right before it (`1e0INTO`), the number and the word, and which engines cut them apart.
std::string after_number(const Engines &engines, const Text &text, size_t begin, size_t end, unsigned candidates) {
    unsigned cut = 0;
    for (size_t r = 0; r < engines.size(); ++r)
        if ((candidates & (1u << r)) &&
            std::binary_search(engines[r].scan.splits.begin(), engines[r].scan.splits.end(), begin))
            cut |= 1u << r;
    if (!cut) return quoted_fragment(text, begin, end) + ": ";
    // Back over the number: digits, letters, `.` and an exponent's sign.
    size_t start = begin;
    while (start > 0) {
        Py_UCS4 c = text[start - 1];
        bool sign = (c == '+' || c == '-') && start >= 2 && (text[start - 2] == 'e' || text[start - 2] == 'E');
        if (!sign && c != '.' && !statement_forms::detail::word_part(c)) break;
        --start;
    }
    // MySQL's `\N` (NULL) ends where a number does.
    bool null = start > 0 && text[start - 1] == '\\' && begin == start + 1 && text[start] == 'N';
    if (null) --start;
    size_t word_end = begin;
    while (word_end < end && statement_forms::detail::word_part(text[word_end])) ++word_end;
    // PostgreSQL reads on after a number only before version 15; later ones reject the text.
    constexpr unsigned postgres = 0b11;
    std::string named = (cut & postgres) ? "PostgreSQL before 15" : "";
    if (cut & ~postgres) named += (named.empty() ? "" : " and ") + readings_named(cut & ~postgres);
    return quoted_fragment(text, start, end) + ": to " + named + (null ? " NULL's shorthand " : " the number ") +
           quoted_fragment(text, start, begin) + " ends there, and " + quoted_fragment(text, begin, word_end) +
           " is a word of its own; ";
}

// A region's start in one reading: where a run of the same region that holds `i` begins.
size_t region_start(const lexing::Scan &scan, size_t i) {
    while (i > 0 && scan.regions[i - 1] == scan.regions[i]) --i;
    return i;
}

const char *region_phrase(Region region) {
    switch (region) {
        case Region::space: return "white space or a comment";
        case Region::code: return "code";
        case Region::comment: return "a comment";
        case Region::literal: return "a literal";
        case Region::name: return "a quoted name";
    }
    return "";
}

// Why the readings part at `i`, where the engines' rules are known to differ; empty where none of them explains it.
std::string why_readings_part(const Engines &engines, const Text &text, size_t start, size_t i) {
    auto reads = [&](size_t reading, size_t at, Region region) {
        return at < text.size && engines[reading].scan.regions[at] == region;
    };
    Py_UCS4 first = text[start];
    if (first == '#' && reads(2, start, Region::comment))
        return "MySQL and MariaDB read `#` as the start of a comment there";
    if (first == '-' && text[start + 1] == '-' && reads(2, start, Region::code))
        return "MySQL and MariaDB read `--` as the start of a comment only before white space";
    if (first == '$' && reads(own_postgres, start, Region::literal))
        return "PostgreSQL reads `$$` or `$tag$` as the start of a dollar-quoted literal there";
    if (first == '/' && text[start + 1] == '*') {
        if (reads(2, start, Region::code)) return "MySQL and MariaDB run what `/*!` and `/*M!` comments hold";
        if (reads(own_postgres, i, Region::comment) && !reads(2, i, Region::comment))
            return "PostgreSQL nests block comments: it ends a comment only at the `*/` of every `/*` in it";
    }
    if (first == '-' && text[start + 1] == '-') {
        for (size_t k = start; k < i; ++k)
            if (text[k] == '\r')
                return "PostgreSQL ends a `--` comment at a carriage return (\\r), the others only "
                       "at a line feed (\\n)";
    }
    for (size_t k = start; k < i; ++k)
        if (text[k] == '\\' && (reads(2, k, Region::literal) || reads(1, k, Region::literal)))
            return "MySQL and MariaDB (unless sql_mode holds NO_BACKSLASH_ESCAPES) and PostgreSQL with "
                   "standard_conforming_strings off read a backslash in a literal as an escape";
    if (first == '`' && reads(own_postgres, start, Region::code))
        return "PostgreSQL reads backquotes as code, MySQL, MariaDB and SQLite as the quotes of a name";
    if (first == '[' && reads(engine_readings::readings.size() - 1, start, Region::name))
        return "SQLite reads brackets as the quotes of a name, the others as code";
    if (first == '"') return "MySQL and MariaDB read \"...\" as a literal, and end it otherwise";
    if (first == '\'') {
        for (size_t k = start; k <= i; ++k)
            if (text[k] == '\n' || text[k] == '\r')
                return "PostgreSQL joins a literal to one that follows on another line";
    }
    if (start + 1 < text.size && text[start + 1] == '\'' && reads(own_postgres, start, Region::literal))
        return "PostgreSQL reads a letter before a quote as a prefix of the literal (E'...' takes backslash escapes)";
    return "";
}

// Where the engines' readings cut the text otherwise, as a message for the model that wrote it: the fragment, then
// why (where the engines' rules are known to differ there) or which engine and setting read what there.
std::string readings_part(const Engines &engines, const Text &text, size_t i) {
    size_t start = i, widest = 0;
    bool found = false;
    for (size_t r = 0; r < engines.size(); ++r) {
        if (engines[r].scan.regions[i] == Region::space) continue;
        size_t from = region_start(engines[r].scan, i);
        bool wider = from < start || (from == start && engines[widest].scan.regions[i] == Region::code);
        if (!found || wider) {
            start = from;
            widest = r;
            found = true;
        }
    }
    // To the end of the widest literal, quoted name or block comment there, or of the word (a line comment may run
    // on far).
    size_t end = i + 1;
    const lexing::Scan &wide = engines[widest].scan;
    bool block_comment = wide.regions[i] == Region::comment && text[start] == '/' && text[start + 1] == '*';
    if (wide.regions[i] == Region::literal || wide.regions[i] == Region::name || block_comment)
        while (end < text.size && wide.regions[end] == wide.regions[i]) ++end;
    while (end < text.size && !plain_space(text[end]) && end - start < 40) ++end;
    std::string message = quoted_fragment(text, start, end) + ": ";
    std::string why = why_readings_part(engines, text, start, i);
    if (!why.empty()) return message + why;
    // The readings grouped by what they read at `i`, in the order first read.
    std::vector<std::pair<Region, unsigned>> groups;
    for (size_t r = 0; r < engines.size(); ++r) {
        Region region = engines[r].scan.regions[i];
        if (region == Region::comment) region = Region::space;  // both skipped alike
        bool known = false;
        for (auto &[seen, readings] : groups)
            if (seen == region) {
                readings |= 1u << r;
                known = true;
            }
        if (!known) groups.emplace_back(region, 1u << r);
    }
    for (size_t g = 0; g < groups.size(); ++g)
        message += std::string(g == 0 ? "read as " : ", as ") + region_phrase(groups[g].first) + " by " +
                   readings_named(groups[g].second);
    return message;
}

// Where some readings (`open`, a bit each) end the text inside a literal, name or comment that the others close.
std::string left_open_part(const Engines &engines, const Text &text, unsigned open) {
    size_t last = text.size;
    while (last > 0 && plain_space(text[last - 1])) --last;
    if (last == 0) return "";
    size_t first_open = 0;
    while (!(open & (1u << first_open))) ++first_open;
    const lexing::Scan &scan = engines[first_open].scan;
    size_t start = region_start(scan, last - 1);
    std::string why = why_readings_part(engines, text, start, last);
    std::string left = readings_named(open) + (std::popcount(open) == 1 ? " leaves " : " leave ") +
                       region_phrase(scan.regions[last - 1]) + " open there to the end of the text";
    return quoted_fragment(text, start, last) + ": " + (why.empty() ? left : why + ", which leaves it open to the end");
}

// Where MySQL's executable comments (/*! ... */, /*!NNNNN ... */, MariaDB's /*M! ... */) may open. What they
// hold runs or is skipped by the server's vendor and version, so such an opener means nothing sure anywhere but
// inside a literal, even inside another comment or a quoted name.
std::vector<size_t> executable_openers(const Text &text) {
    std::vector<size_t> openers;
    for (size_t i = 0; i + 2 < text.size; ++i)
        if (text[i] == '/' && text[i + 1] == '*' &&
            (text[i + 2] == '!' || (text[i + 2] == 'M' && i + 3 < text.size && text[i + 3] == '!')))
            openers.push_back(i);
    return openers;
}

// The first marker that a driver fills in by reading the text (SQLAlchemy's `:name`, every printf-style spec
// psycopg2 or PyMySQL reads) where the grammars read no whole value: anywhere but as a plain marker in code. In a
// literal, quoted name or comment the value ends it; glued to a word or quote it makes another token (`E%s` an
// escape string on PostgreSQL, `_utf8%s`, `N%s`); as `%r` or `%a` it is a Python repr, quoted otherwise than the
// engine reads it. `?`, `?NNN` and `$n` are bound by the engine (sqlite3, asyncpg, psycopg's server-side binding)
// or by drivers that skip quoted text, so they may stand anywhere.
std::optional<Span> marker_out_of_place(const StatementReading &read) {
    size_t at = 0;
    for (const Span &span : read.textual) {
        while (at < read.substituted.size() && read.substituted[at].begin < span.begin) ++at;
        if (at == read.substituted.size() || read.substituted[at].begin != span.begin ||
            read.substituted[at].end != span.end)
            return span;
    }
    return std::nullopt;
}

std::string marker_part(const StatementReading &read, Span span) {
    Region region = read.engines[2].scan.regions[span.begin];
    std::string where = region == Region::code
                            ? "where the text reads no whole value (glued to a word or quote, or "
                              "not a plain `%s`, `%(name)s` or `:name`)"
                            : std::string("inside ") + region_phrase(region) + ", which the value put there would end";
    return quoted_fragment(read.text, span.begin, span.end) +
           ": with values bound, a driver (SQLAlchemy, psycopg2, PyMySQL) fills in a value there, " + where;
}

// The word around code point `i`, to quote.
std::string word_around(const Text &text, size_t i) {
    size_t begin = i, end = i + 1;
    while (begin > 0 && !plain_space(text[begin - 1]) && i - begin < 20) --begin;
    while (end < text.size && !plain_space(text[end]) && end - i < 20) ++end;
    return quoted_fragment(text, begin, end);
}

// A reading's statement as a phrase: "a read-only query", "a query with DELETE", "a DELETE statement".
std::string shared_phrase(const statement_forms::SharedReading &shared) {
    using statement_forms::HeadKind;
    std::string writes;
    for (const std::string &write : shared.writes) writes += (writes.empty() ? " with " : ", ") + write;
    switch (shared.kind) {
        case HeadKind::query: return writes.empty() ? "a read-only query" : "a query" + writes;
        case HeadKind::data_change:
        case HeadKind::schema_change: {
            bool vowel = !shared.head.empty() && std::strchr("AEIOU", shared.head[0]);
            return (vowel ? "an " : "a ") + shared.head + " statement" + writes;
        }
        case HeadKind::other: break;
    }
    return describe(StatementKind::other);
}

// Where an ALTER TABLE's readings meet a grammar's: the first kind of change the grammar's tree names that the
// engines' words do not make, or nullopt where there is none. A grammar may read less than the engines (sqlglot
// drops some actions unread), never more.
std::optional<alter_table::Kind> grammar_reads_more(const Reading &grammar, const ChangeEffects::Alter &alter) {
    if (!grammar.alter_kinds) return std::nullopt;
    uint64_t more = *grammar.alter_kinds & ~alter.kinds;
    for (size_t k = 0; k < alter_table::kind_count; ++k)
        if (more & (uint64_t(1) << k)) return alter_table::Kind(k);
    return std::nullopt;
}

bool same_statement(const statement_forms::SharedReading &a, const statement_forms::SharedReading &b) {
    if (a.kind != b.kind || a.head != b.head) return false;
    std::vector<std::string> x(a.writes), y(b.writes);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

// The first `;` in code of `scan` that another statement follows.
size_t second_statement_at(const lexing::Scan &scan, const Text &text) {
    size_t separator = text.size;
    for (size_t i = 0; i < text.size; ++i) {
        if (scan.regions[i] == Region::code && text[i] == ';') {
            if (separator == text.size) separator = i;
        } else if (separator < text.size && scan.regions[i] != Region::space && scan.regions[i] != Region::comment &&
                   !plain_space(text[i])) {
            return separator;
        }
    }
    return text.size;
}

using Step = std::optional<Verdict>;

// The check of one text, step by step. Each step decides one thing, reading the engines' readings of the text and
// what the steps before it found, and ends the check with a verdict or lets the next one read on; the last gives
// the verdict of a text that passed every step. The steps stand in the order check_with_engines takes them.
class Check {
public:
    Check(nb::handle sqlglot, nb::handle reader, nb::handle dialect, const StatementReading &read, bool values_bound)
        : sqlglot_(sqlglot),
          reader_(reader),
          dialect_(dialect),
          read_(read),
          text_(read.text),
          engines_(read.engines),
          values_bound_(values_bound),
          configured_reading_(engine_reading(sqlglot, reader)) {}

    // libpq and SQLite end a text at NUL, MySQL reads on: no text holding one means the same to them all. Shift-JIS
    // and EUC-JP clients send U+00A5 as a backslash and U+203E as a tilde, which the readings take for a character
    // of a name or literal: a text holding either is refused rather than read twice. A str may hold a lone surrogate
    // (JSON's "\ud800" decodes to one), but a client sends UTF-8, which has none: every engine's client fails to
    // send the text, so no engine reads a statement in it.
    Step characters_no_client_can_send() {
        for (size_t i = 0; i < text_.size; ++i) {
            Py_UCS4 c = text_[i];
            if (surrogate(c)) {
                char code[8];
                std::snprintf(code, sizeof code, "%04X", unsigned(c));
                return Verdict{StatementKind::invalid,
                               {},
                               {},
                               quoted_fragment(text_, i, i + 1) + " (U+" + code +
                                   "): a lone surrogate, which has no UTF-8 form, so no engine can be sent the text"};
            }
            if (c == 0)
                return Verdict{StatementKind::ambiguous,
                               {},
                               {},
                               "a NUL character: PostgreSQL and SQLite end the text there, MySQL and MariaDB read on"};
            if (c == 0xA5 || c == 0x203E)
                return Verdict{StatementKind::ambiguous,
                               {},
                               {},
                               quoted_fragment(text_, i, i + 1) + ": Shift-JIS and EUC-JP clients send it as " +
                                   (c == 0xA5 ? "a backslash" : "a tilde") + ", which moves where a literal ends"};
        }
        return std::nullopt;
    }

    // White space that sqlglot splits names at and the engines do not, in some engine's code.
    Step white_space_beyond_ascii() {
        for (size_t i = 0; i < text_.size; ++i) {
            if (!unusual_space(text_[i])) continue;
            unsigned readings = 0;
            for (size_t r = 0; r < reading_count; ++r)
                if (engines_[r].scan.regions[i] == Region::code) readings |= 1u << r;
            if (!readings) continue;
            char code_point[16];
            std::snprintf(code_point, sizeof code_point, "U+%04X", unsigned(text_[i]));
            std::string why =
                text_[i] == 0xA0
                    ? "MariaDB over latin1 and other single-byte connection character sets "
                      "reads it as white space, PostgreSQL and SQLite as a character of a name"
                    : "to " + readings_named(readings) + " it is a character of a name, to sqlglot white space";
            return Verdict{StatementKind::ambiguous,
                           {},
                           {},
                           word_around(text_, i) + ": " + (text_[i] == 0xA0 ? "a no-break space" : "white space") +
                               " (" + code_point + ") in code: " + why + "; use a plain space"};
        }
        return std::nullopt;
    }

    // A reading that leaves a literal, quoted name or comment open is one whose engine rejects the text: PostgreSQL
    // before running any of it, MySQL, MariaDB and SQLite (which may run statements one by one) when they reach it,
    // so that none may find a second statement before it. The configured dialect's engine must read the text.
    Step readings_left_open() {
        for (size_t r = 0; r < reading_count; ++r)
            if (engines_[r].scan.unterminated) open_ |= 1u << r;
        if (open_ == (1u << reading_count) - 1)
            return Verdict{StatementKind::invalid,
                           configured().parse_error,
                           {},
                           "it leaves a literal, quoted name or comment open to its end"};
        if (configured_reading_ != no_reading && (open_ & (1u << configured_reading_)))
            return Verdict{
                StatementKind::ambiguous, {}, {}, left_open_part(engines_, text_, open_ & (1u << configured_reading_))};
        return std::nullopt;
    }

    // At most one statement to each engine, even before a point it leaves open (PostgreSQL's parser reads the whole
    // text before it runs any).
    Step more_than_one_statement() {
        unsigned several = 0, counted = 0;
        for (size_t r = 0; r < reading_count; ++r) {
            bool postgres = engine_readings::readings[r].engine == lexing::Engine::postgres;
            if ((open_ & (1u << r)) && postgres) continue;
            counted |= 1u << r;
            if (engines_[r].scan.statements > 1) several |= 1u << r;
        }
        if (!several) return std::nullopt;
        if (several == counted)
            return Verdict{StatementKind::invalid,
                           configured().parse_error,
                           {},
                           "it holds more than one statement (separated by `;`)"};
        size_t first = 0;
        while (!(several & (1u << first))) ++first;
        size_t separator = second_statement_at(engines_[first].scan, text_);
        // Where the readings first part before it: what makes that engine's `;` one in code.
        size_t parting = separator;
        for (size_t i = 0; i < separator && parting == separator; ++i)
            for (size_t r = 1; r < reading_count; ++r)
                if (cut_of(engines_[r].scan.regions[i], text_[i]) != cut_of(engines_[0].scan.regions[i], text_[i])) {
                    parting = i;
                    break;
                }
        std::string where = parting < separator ? readings_part(engines_, text_, parting) + ", so that "
                                                : quoted_fragment(text_, separator, separator + 1) + ": ";
        return Verdict{StatementKind::ambiguous,
                       {},
                       {},
                       where + "to " + readings_named(several) + " a second statement follows a `;` in code"};
    }

    // With values bound, every marker a driver fills in by reading the text must be a whole value in code.
    Step markers_out_of_place() {
        if (!values_bound_) return std::nullopt;
        if (std::optional<Span> marker = marker_out_of_place(read_))
            return Verdict{StatementKind::ambiguous, {}, {}, marker_part(read_, *marker)};
        return std::nullopt;
    }

    // MySQL runs what /*! ... */ holds (MariaDB also /*M! ... */), wherever it stands but inside a literal.
    Step executable_comments() {
        for (size_t opener : executable_openers(text_)) {
            if (std::all_of(engines_.begin(), engines_.end(), [opener](const EngineReading &engine) {
                    return engine.scan.regions[opener] == Region::literal;
                }))
                continue;
            // The whole comment, to the word it ends in.
            size_t end = opener + 2;
            while (end < text_.size && !(text_[end - 1] == '*' && text_[end] == '/')) ++end;
            end = std::min(end + 1, text_.size);
            while (end < text_.size && !plain_space(text_[end])) ++end;
            return Verdict{
                StatementKind::other,
                {},
                {},
                quoted_fragment(text_, opener, end) + ": MySQL and MariaDB run what `/*!` and `/*M!` comments hold"};
        }
        return std::nullopt;
    }

    // Each engine that reads one statement reads it from its own code with no refused form, every write word
    // placed and every WITH in a shape the reader knows.
    Step statement_each_engine_reads() {
        for (size_t r = 0; r < reading_count; ++r) {
            if (!engines_[r].whole()) continue;
            const statement_forms::SharedReading &shared = read_.code(r).statement;
            if (shared.refused) {
                const statement_forms::RefusedForm &form = statement_forms::refused_forms[shared.refused->form];
                return Verdict{
                    StatementKind::other,
                    {},
                    {},
                    after_number(engines_, text_, shared.refused->begin, shared.refused->end, ~open_) + form.why};
            }
            if (shared.unplaced) {
                unsigned readers = 0;
                size_t at = shared.unplaced->begin;
                for (size_t other = r; other < reading_count; ++other) {
                    const lexing::Scan &scan = engines_[other].scan;
                    // A reading that glues the word to what stands before it (a number) reads no write there.
                    bool glued = at > 0 && scan.regions[at - 1] == Region::code &&
                                 statement_forms::detail::word_part(text_[at - 1]) &&
                                 !std::binary_search(scan.splits.begin(), scan.splits.end(), at);
                    if (!(open_ & (1u << other)) && scan.regions[at] == Region::code && !glued) readers |= 1u << other;
                }
                return Verdict{StatementKind::other,
                               {},
                               {},
                               after_number(engines_, text_, shared.unplaced->begin, shared.unplaced->end, readers) +
                                   "to " + readings_named(readers) +
                                   " it starts a write there, where no statement or CTE body of the text begins and "
                                   "no form of its statement (ON CONFLICT DO UPDATE, INSERT OR REPLACE, ...) holds it"};
            }
            if (!shared.shaped)
                return Verdict{StatementKind::other,
                               {},
                               {},
                               word_around(text_, shared.unshaped_at) +
                                   ": a WITH clause in a shape the check does not read; write each CTE as name "
                                   "[(columns)] AS (query), with PostgreSQL's SEARCH or CYCLE clause after it if any"};
        }
        return std::nullopt;
    }

    // Every engine that reads one statement reads the same one: its head, and the writes nested in it.
    Step readings_that_part() {
        const statement_forms::SharedReading *first = nullptr;
        unsigned first_readings = 0;
        for (size_t r = 0; r < reading_count; ++r) {
            if (!engines_[r].whole()) continue;
            own_ |= 1u << r;
            const statement_forms::SharedReading &shared = read_.code(r).statement;
            if (!first) {
                first = &shared;
                first_readings = 1u << r;
            } else if (same_statement(shared, *first)) {
                first_readings |= 1u << r;
            } else {
                unsigned others = 0;
                for (size_t k = r; k < reading_count; ++k)
                    if (engines_[k].whole() && same_statement(read_.code(k).statement, shared)) others |= 1u << k;
                // Where the two readings first part: what makes the statements differ.
                size_t one = size_t(std::countr_zero(first_readings)), parting = 0;
                while (parting < text_.size && cut_of(engines_[one].scan.regions[parting], text_[parting]) ==
                                                   cut_of(engines_[r].scan.regions[parting], text_[parting]))
                    ++parting;
                std::string where = parting < text_.size ? readings_part(engines_, text_, parting) + ", so that " : "";
                return Verdict{StatementKind::ambiguous,
                               {},
                               {},
                               where + "to " + readings_named(first_readings) + " it is " + shared_phrase(*first) +
                                   ", to " + readings_named(others) + " " + shared_phrase(shared)};
            }
        }
        if (!first) return std::nullopt;
        // The statement, with every form that some reading's type must name.
        shared_ = *first;
        for (size_t r = 0; r < reading_count; ++r)
            if (own_ & (1u << r))
                for (const std::string &form : read_.code(r).statement.named)
                    if (std::find(shared_.named.begin(), shared_.named.end(), form) == shared_.named.end())
                        shared_.named.push_back(form);
        kind_ = shared_kind(shared_);
        return std::nullopt;
    }

    // No engine reads a statement: each rejects the text, or finds nothing in it but comments.
    Step no_statement() {
        if (own_) return std::nullopt;
        return Verdict{StatementKind::invalid, configured().parse_error, {}, "it holds no statement"};
    }

    // A schema change's words tell its type where every reading finds the same statement (CREATE TABLE, DROP VIEW
    // CASCADE, ALTER TABLE, ...), and every part of an ALTER TABLE must be read. A reading that stops at another
    // engine's quote of a name is set aside (unread_alter): its engine rejects the text.
    Step schema_change_type() {
        if (std::optional<alter_table::Span> at = unread_alter(read_, own_, set_aside_))
            return Verdict{StatementKind::other,
                           {},
                           {},
                           quoted_fragment(text_, at->begin, at->end) +
                               ": a part of ALTER TABLE the check does not read, so what it changes is not known"};
        if (kind_ != StatementKind::schema_changing) return std::nullopt;
        for (size_t r = 0, first = reading_count; r < reading_count; ++r) {
            if (!(own_ & ~set_aside_ & (1u << r))) continue;
            const std::string &statement = read_.code(r).schema;
            if (first == reading_count) {
                first = r;
                schema_name_ = statement;
            } else if (statement != schema_name_) {
                schema_name_.clear();
            }
        }
        return std::nullopt;
    }

    // What a data or schema change does, to every reading (change_effects): they must agree on an ALTER's changes.
    // A change's calls are judged on the engine its dialect names, or on every engine.
    Step what_the_change_does() {
        if (kind_ != StatementKind::data_modifying && kind_ != StatementKind::schema_changing) return std::nullopt;
        unsigned judged = own_ & ~set_aside_;
        if (!judged) return std::nullopt;
        const CodeReading &first = read_.code(size_t(std::countr_zero(judged)));
        // A schema change whose readings name no one statement of their words is named by its head.
        std::string statement =
            kind_ == StatementKind::schema_changing && !schema_name_.empty() ? schema_name_ : first.statement.head;
        unsigned call_engines = configured_reading_ == no_reading
                                    ? unsigned(sql_names::every_engine)
                                    : unsigned(sql_names::engine_bits[engine_index(configured_reading_)]);
        Parted parted;
        effects_ = change_effects(read_, judged, statement, call_engines, parted);
        if (parted.other != reading_count) {
            size_t parting = 0;
            while (parting < text_.size && cut_of(engines_[parted.first].scan.regions[parting], text_[parting]) ==
                                               cut_of(engines_[parted.other].scan.regions[parting], text_[parting]))
                ++parting;
            std::string where = parting < text_.size ? readings_part(engines_, text_, parting) + ", so that " : "";
            return Verdict{StatementKind::ambiguous,
                           {},
                           {},
                           where + "to " + readings_named(1u << parted.first) +
                               " the ALTER TABLE statement makes other kinds of change than to " +
                               readings_named(1u << parted.other)};
        }
        return std::nullopt;
    }

    // Grammar readings confirm: the configured dialect's must read one statement of that type (with no dialect
    // configured, at least one grammar must), and any other that parses must agree. No grammar counts whose words
    // differ from its engine's (sqlglot's from the reading of the engine it models; a grammar of no engine here from
    // some engine's): the configured one's refuses the text, another is set aside, as is one whose engine rejects the
    // text, or runs these same words. PostgreSQL's own parser is its reading; sqlglot's model of it stands in only
    // where that parser (of a later version, which reserves more words) rejects the text. The steps from here on
    // read the grammars (read_grammars).

    // The configured dialect's grammar reads the words its engine reads.
    Step configured_grammar_words() {
        read_grammars();
        if (configured().kind == StatementKind::invalid) return std::nullopt;
        size_t part = lines_up(configured(), configured_reading_);
        if (part == text_.size) return std::nullopt;
        std::string engine = configured_reading_ == no_reading ? std::string("any engine")
                                                               : engine_readings::readings[configured_reading_].name;
        return Verdict{StatementKind::ambiguous,
                       {},
                       {},
                       word_around(text_, part) + ": sqlglot's grammar in " + dialect_name(dialect_) +
                           " reads other words there than " + engine};
    }

    // Where no grammar reads the statement: PostgreSQL's own parser stands in for a query, in the postgres setting
    // or with no dialect; a change is typed by the engines' readings alone, where every grammar that reads its
    // engine's words, and PostgreSQL's parser, agree; else it does not parse.
    Step no_grammar_reads_it() {
        confirming_ = configured().kind == StatementKind::invalid ? nullptr : &configured();
        // Another grammar whose words differ from its engine's is set aside; whether they do is asked only of one
        // that would confirm the type or disagree with it.
        if (!confirming_ && dialect_.is_none())
            for (GrammarReading &other : grammars_)
                if (!(engines_type_ && other.reading.command) && lines_up(other) == text_.size) {
                    confirming_ = &other.reading;
                    break;
                }
        if (confirming_) return std::nullopt;
        bool postgres_dialect = configured_reading_ == own_postgres;
        bool postgres_confirms = postgres_tree_ && postgres_parses_alike(postgres_tree_, kind_, nb::object()) &&
                                 (dialect_.is_none() || postgres_dialect);
        if (postgres_confirms && kind_ == StatementKind::read_only) return Verdict{kind_, {}, {}, ""};
        if (engines_type_) {
            // Every engine reads one statement of this type, with no refused form and every write word placed; no
            // grammar that reads the words its engine reads may make it another, nor may PostgreSQL's own parser.
            for (GrammarReading &other : grammars_) {
                if (other.reading.command || lines_up(other) != text_.size) continue;
                if (!grammar_agrees(other.reading, shared_) || !alike(other.reading, engines_type_))
                    return Verdict{StatementKind::ambiguous,
                                   {},
                                   {},
                                   other.name + " reads it as " +
                                       nb::cast<std::string>(describe({other.reading.kind, {}, other.reading.type})) +
                                       ", the engines as " +
                                       nb::cast<std::string>(describe({kind_, {}, engines_type_}))};
            }
            if (postgres_tree_ && !postgres_parses_alike(postgres_tree_, kind_, engines_type_))
                return Verdict{StatementKind::ambiguous,
                               {},
                               {},
                               "PostgreSQL's own parser reads another statement type than " +
                                   nb::cast<std::string>(describe({kind_, {}, engines_type_}))};
            return Verdict{kind_, configured().parse_error, engines_type_, "", effects_};
        }
        std::string why = configured().parse_error ? ": " + first_line(configured().parse_error) : std::string();
        return Verdict{StatementKind::invalid,
                       configured().parse_error,
                       {},
                       "it does not parse as one statement in " + dialect_name(dialect_) + why};
    }

    // What no engine runs as a query, data change or schema change: EXPLAIN, SET, a lock, an unread command.
    Step another_kind() {
        if (confirming_->kind == StatementKind::other || kind_ == StatementKind::other)
            return Verdict{StatementKind::other, {}, {}, ""};
        return std::nullopt;
    }

    // A change's type names options that only a grammar reads (CASCADE, OR REPLACE, DROP COLUMN): no engine may hold
    // code where the confirming grammar reads a comment, as `DROP TABLE t -- x\r CASCADE` does to PostgreSQL, which
    // ends the comment at \r.
    Step code_the_grammar_skips() {
        if (kind_ != StatementKind::data_modifying && kind_ != StatementKind::schema_changing) return std::nullopt;
        std::vector<uint8_t> seen = grammar_words(confirming_->tokens, text_);
        for (size_t r = 0; r < reading_count; ++r) {
            if (!(own_ & (1u << r))) continue;
            for (size_t i = 0; i < text_.size; ++i) {
                if (cut_of(engines_[r].scan.regions[i], text_[i]) != Cut::code ||
                    (!seen.empty() && seen[i] != uncovered))
                    continue;
                unsigned readers = 0;
                for (size_t other = 0; other < reading_count; ++other)
                    if ((own_ & (1u << other)) && cut_of(engines_[other].scan.regions[i], text_[i]) == Cut::code)
                        readers |= 1u << other;
                return Verdict{StatementKind::ambiguous,
                               {},
                               {},
                               word_around(text_, i) + ": code to " + readings_named(readers) +
                                   ", which the grammar that reads the statement's type skips"};
            }
        }
        return std::nullopt;
    }

    // The confirming grammar reads the statement the engines' words make.
    Step grammar_reads_the_statement() {
        if (grammar_agrees(*confirming_, shared_)) return std::nullopt;
        return Verdict{StatementKind::ambiguous,
                       {},
                       {},
                       "its words make it " + shared_phrase(shared_) + ", but " + confirming_name() + " reads " +
                           nb::cast<std::string>(describe({confirming_->kind, {}, confirming_->type}))};
    }

    // An ALTER TABLE's kinds of change are the engines' readings': a grammar reads an ALTER TABLE where they do, and
    // may read fewer kinds, never one they miss.
    Step grammar_reads_the_alter() {
        if (bool(alter()) != bool(confirming_->alter_kinds) && kind_ == StatementKind::schema_changing)
            return Verdict{StatementKind::ambiguous,
                           {},
                           {},
                           std::string(alter() ? "its words make it an ALTER TABLE statement"
                                               : "its words make no ALTER TABLE statement of it") +
                               ", but " + confirming_name() + " reads " +
                               nb::cast<std::string>(describe({confirming_->kind, {}, confirming_->type}))};
        std::string more =
            reads_more(*confirming_,
                       confirming_ == &configured() ? "sqlglot's grammar in " + dialect_name(dialect_) : "a grammar");
        if (!more.empty()) return Verdict{StatementKind::ambiguous, {}, {}, more};
        return std::nullopt;
    }

    // Every other grammar that reads the words its engine reads agrees.
    Step other_grammars_agree() {
        bool change = kind_ == StatementKind::data_modifying || kind_ == StatementKind::schema_changing;
        for (GrammarReading &other : grammars_) {
            if (&other.reading == confirming_) continue;
            // A grammar that keeps a change as an unparsed command (MySQL's MODIFY to sqlglot's PostgreSQL) reads
            // nothing of it to disagree with; the engines' readings have already agreed on it.
            if (change && other.reading.command) continue;
            bool agrees = grammar_agrees(other.reading, shared_) &&
                          (alter() ? alike(other.reading, nb::handle())
                                   : same_type({other.reading.kind, {}, other.reading.type},
                                               {confirming_->kind, {}, confirming_->type}));
            if (agrees || lines_up(other) != text_.size) continue;
            std::string more = reads_more(other.reading, other.name);
            if (!more.empty()) return Verdict{StatementKind::ambiguous, {}, {}, more};
            return Verdict{
                StatementKind::ambiguous,
                {},
                {},
                other.name + " reads it as " +
                    nb::cast<std::string>(describe({other.reading.kind, {}, other.reading.type})) + ", " +
                    (confirming_ == &configured() ? dialect_name(dialect_) : std::string("another grammar")) + " as " +
                    nb::cast<std::string>(describe({confirming_->kind, {}, confirming_->type}))};
        }
        return std::nullopt;
    }

    // PostgreSQL's own parser, where it reads the text, reads the same statement type.
    Step postgres_parser_agrees() {
        if (!postgres_tree_ || postgres_parses_alike(postgres_tree_, confirming_->kind, confirming_->type))
            return std::nullopt;
        return Verdict{StatementKind::ambiguous,
                       {},
                       {},
                       "PostgreSQL's own parser reads another statement type than " +
                           nb::cast<std::string>(describe({confirming_->kind, {}, confirming_->type}))};
    }

    // Every step passed: the confirming grammar's kind and type, and what the engines read the change to do.
    Verdict passed() const { return {confirming_->kind, {}, confirming_->type, "", effects_}; }

private:
    // One reading that a grammar gives, what it is called in messages, and whether its words line up with its
    // engine's (asked once).
    struct GrammarReading {
        Reading reading;
        std::string name;
        size_t engine;  // the reading of the engine the grammar models
        std::optional<size_t> lined_up = std::nullopt;
    };

    // An ALTER's kinds of change and calls, to every reading; null for any other statement.
    const ChangeEffects::Alter *alter() const { return effects_ && effects_->alter ? &*effects_->alter : nullptr; }

    // The configured dialect's grammar's reading, read once when first asked for.
    const Reading &configured() {
        if (!configured_) configured_ = read_with_values(sqlglot_, reader_, read_);
        return *configured_;
    }
    std::string confirming_name() const {
        return confirming_ == &*configured_ ? dialect_name(dialect_) : std::string("a grammar");
    }

    // The grammars' readings: PostgreSQL's own parser's where its scanner read the text and its reading is whole,
    // sqlglot's of each engine but the configured one (where PostgreSQL's parser reads the text, sqlglot's model of
    // it stands aside), and the configured dialect's; and the type the engines' readings give.
    void read_grammars() {
        postgres_tree_ = read_.postgres_scanned && (own_ & (1u << own_postgres))
                             ? postgres_parse(read_.postgres_parser, read_.grammar_sql)
                             : nb::object();
        nb::object get_dialect = sqlglot_.attr("Dialect"_name).attr("get_or_raise"_name);
        for (const EngineDialect &engine : engine_dialects) {
            if (PyUnicode_Check(dialect_.ptr()) && dialect_.equal(nb::str(engine.name))) continue;  // as configured
            if (postgres_tree_ && engine.reading == own_postgres) continue;
            Reading reading = read_with_values(sqlglot_, get_dialect(engine.name), read_);
            if (reading.kind == StatementKind::invalid) continue;
            grammars_.push_back(
                {std::move(reading), std::string("sqlglot's ") + engine.name + " grammar", engine.reading});
        }
        configured();
        // A data change that a grammar keeps as an unparsed command (REPLACE to sqlglot's MySQL and SQLite) or
        // cannot parse is typed by the engines' readings, which read it whole: that grammar reads nothing of it.
        // Only where the engines read are the engines modelled: SQL Server runs a reserved word after a statement
        // as a statement of its own, which no reading here sees.
        engines_type_ =
            configured_reading_ != no_reading || dialect_.is_none()
                ? reading_type(shared_, schema_name_, alter() ? std::optional(alter()->kinds) : std::nullopt)
                : nb::object();
        if (engines_type_ && configured_->command)
            configured_ = Reading{StatementKind::invalid, {}, {}, configured_->tokens};
    }

    // The first code point where a grammar's words part from its engine's reading (from every whole reading's, for
    // a grammar of no engine here, the farthest); zero where its engine's reading is not whole.
    size_t lines_up(const Reading &reading, size_t engine) const {
        if (engine != no_reading && !(own_ & (1u << engine))) return 0;
        std::vector<uint8_t> seen = grammar_words(reading.tokens, text_);
        if (engine != no_reading) return words_part(seen, engines_[engine].scan, text_);
        size_t farthest = 0;
        for (size_t r = 0; r < reading_count && farthest < text_.size; ++r)
            if (own_ & (1u << r)) farthest = std::max(farthest, words_part(seen, engines_[r].scan, text_));
        return farthest;
    }
    size_t lines_up(GrammarReading &grammar) const {
        if (!grammar.lined_up) grammar.lined_up = lines_up(grammar.reading, grammar.engine);
        return *grammar.lined_up;
    }

    // An ALTER TABLE's grammar agrees with the engines' readings where it reads no kind of change they do not.
    bool alike(const Reading &grammar, nb::handle type) const {
        if (!alter()) return grammar.type && grammar.type.equal(type);
        return grammar.kind == StatementKind::schema_changing && grammar.alter_kinds &&
               !grammar_reads_more(grammar, *alter());
    }

    // A grammar (`name` in messages) that reads a kind of change in an ALTER TABLE that the engines' words do not
    // make; "" where it reads none.
    std::string reads_more(const Reading &grammar, const std::string &name) const {
        std::optional<alter_table::Kind> more = alter() ? grammar_reads_more(grammar, *alter()) : std::nullopt;
        if (!more) return "";
        return name + " reads an ALTER TABLE statement that " + alter_table::kinds[size_t(*more)].does +
               ", which no engine's reading of its words does";
    }

    nb::handle sqlglot_, reader_, dialect_;
    const StatementReading &read_;
    const Text &text_;
    const Engines &engines_;
    bool values_bound_;
    size_t configured_reading_;  // the reading of the configured dialect's engine, or no_reading

    // What the steps find, each for the steps after it.
    unsigned open_ = 0;                      // the readings that leave a literal, quoted name or comment open
    unsigned own_ = 0;                       // the readings that read one statement and whose engine reads the text
    unsigned set_aside_ = 0;                 // of those, the ones whose engine rejects an ALTER TABLE (unread_alter)
    statement_forms::SharedReading shared_;  // the statement they read, with every form some reading names
    StatementKind kind_ = StatementKind::invalid;
    std::string schema_name_;                 // a schema change's statement, where every reading's words tell it
    std::shared_ptr<ChangeEffects> effects_;  // what the change does, to every reading
    std::optional<Reading> configured_;
    std::vector<GrammarReading> grammars_;
    nb::object postgres_tree_;
    nb::object engines_type_;              // the type the engines' readings give, where they model the dialect's engine
    const Reading *confirming_ = nullptr;  // the grammar whose reading confirms the type
};

}  // namespace

Verdict check_with_engines(nb::handle sqlglot, nb::handle reader, nb::handle dialect, const StatementReading &text,
                           bool values_bound) {
    Check check(sqlglot, reader, dialect, text, values_bound);
    using Decides = Step (Check::*)();
    static constexpr Decides steps[] = {
        &Check::characters_no_client_can_send,
        &Check::white_space_beyond_ascii,
        &Check::readings_left_open,
        &Check::more_than_one_statement,
        &Check::markers_out_of_place,
        &Check::executable_comments,
        &Check::statement_each_engine_reads,
        &Check::readings_that_part,
        &Check::no_statement,
        &Check::schema_change_type,
        &Check::what_the_change_does,
        &Check::configured_grammar_words,
        &Check::no_grammar_reads_it,
        &Check::another_kind,
        &Check::code_the_grammar_skips,
        &Check::grammar_reads_the_statement,
        &Check::grammar_reads_the_alter,
        &Check::other_grammars_agree,
        &Check::postgres_parser_agrees,
    };
    for (Decides step : steps)
        if (Step verdict = (check.*step)()) return std::move(*verdict);
    return check.passed();
}

}  // namespace vorn::retrieval::statement_check
