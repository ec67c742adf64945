// What the files of the SQL statement check share among themselves (sql_statement.hpp is its surface): how a reading
// cuts a code point, the grammars' readings (sql_statement.cpp), the engines' typing of a statement
// (statement_reading.cpp), the messages that quote a text, and the check's steps (statement_check.cpp). No Python
// surface.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "shared/sql/sql_statement.hpp"
#include "shared/sql/statement_reading.hpp"

namespace vorn::retrieval::statement_check {

using engine_lexing::Region;
using statement_forms::Cut;

// White space to every engine: PostgreSQL also skips \v, where SQLite sees an illegal character.
inline bool plain_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// White space to Python's str.isspace, which sqlglot splits names at, that no engine skips: beyond ASCII every engine
// reads it as a character of a name (MariaDB over latin1 and the other single-byte character sets reads a no-break
// space as white space), and in ASCII \v and the information separators \x1c to \x1f.
inline bool unusual_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c) && !plain_space(c); }

// How a reading cuts one code point: quoted text (a literal or a quoted name, with its quotes and prefix), code, or
// what is skipped (space and comments). White space inside code counts as skipped: it separates tokens alike.
inline Cut cut_of(Region region, Py_UCS4 c) {
    if (region == Region::literal || region == Region::name) return Cut::quoted;
    if (region == Region::code && !plain_space(c)) return Cut::code;
    return Cut::skipped;
}

inline bool surrogate(Py_UCS4 c) { return c >= 0xD800 && c < 0xE000; }

// --- The grammars' readings (sql_statement.cpp) ---

// What one sqlglot dialect reads in a text.
struct Reading {
    StatementKind kind;
    nb::object parse_error;  // sqlglot's error when the text does not tokenize or parse; null otherwise
    nb::object type;         // as StatementCheck::type
    nb::object tokens;       // null when the text does not tokenize
    // The statement is text sqlglot keeps unparsed (a command): it read the head word alone. So is an ALTER TABLE
    // one of whose actions it keeps unparsed: it read only part of it.
    bool command = false;
    // For an ALTER TABLE, the kinds of change its tree names (grammar_alter_kinds).
    std::optional<uint64_t> alter_kinds = std::nullopt;
};

// sqlglot's reading of the text in `reader` (a dialect instance), with the plain markers as values.
Reading read_with_values(nb::handle sqlglot, nb::handle reader, const StatementReading &text);

// How a grammar's tokens (sqlglot's, over the text with zeros) cover each code point: not at all, as code, or as
// quoted text (a literal or a quoted name). Empty where the grammar did not tokenize.
enum : uint8_t { uncovered, covered_code, covered_quoted };
std::vector<uint8_t> grammar_words(nb::handle tokens, const Text &text);
// The first code point where a grammar (`seen`, as grammar_words gives it) reads other words than `scan`; the text's
// size where they line up, zero where the grammar did not tokenize.
size_t words_part(const std::vector<uint8_t> &seen, const engine_lexing::Scan &scan, const Text &text);

// Whether a grammar's reading is the statement that an engine's tokens make (`shared`).
bool grammar_agrees(const Reading &reading, const statement_forms::SharedReading &shared);

// The engines whose sqlglot grammar reads the statement, by their sqlglot dialect names, with the reading of each
// engine as it comes out of the box (engine_readings::readings).
struct EngineDialect {
    const char *name;
    const char *dialect_class;  // in sqlglot.dialects
    size_t reading;
};
constexpr std::array<EngineDialect, 3> engine_dialects = {
    {{"postgres", "Postgres", 0}, {"mysql", "MySQL", 2}, {"sqlite", "SQLite", 6}}};
// The reading of the engine that a grammar of `reader`'s dialect models, or no_reading for a dialect of no engine
// here.
constexpr size_t no_reading = size_t(-1);
size_t engine_reading(nb::handle sqlglot, nb::handle reader);

// PostgreSQL's parse tree of `sql` as JSON, or null where its parser rejects the text; whether such a tree (one
// statement) is of the kind and type given (a null type: of the kind).
nb::object postgres_parse(nb::handle parser, nb::handle sql);
bool postgres_parses_alike(nb::handle json, StatementKind kind, nb::handle type);

std::string dialect_name(nb::handle dialect);
// An error's first line without its closing full stop, to quote inside a sentence.
std::string first_line(nb::handle error);

// --- The engines' typing of a statement (statement_reading.cpp) ---

// `sql` with each of `spans` (in order, apart) replaced by `value`, or, when `value` is null, by as many zeros as it
// has code points.
nb::object with_values(nb::handle sql, const std::vector<bind_markers::Span> &spans, const char *value);

// What one engine's statement makes it, as a kind.
StatementKind shared_kind(const statement_forms::SharedReading &shared);

// The statement type that one engine's statement (`shared`) gives, as StatementCheck::type writes it: a data
// change's, or a schema change's (its `schema` statement, with the kinds of an ALTER's `alter_kinds` that types
// name); with `query_writes` a query's that writes too. Null where it gives none.
nb::object reading_type(const statement_forms::SharedReading &shared, const std::string &schema = "",
                        std::optional<uint64_t> alter_kinds = std::nullopt, bool query_writes = false);

// The first part of an ALTER TABLE that a reading (of `readable`, a bit each) could not read, or nullopt; the
// readings that stop at another engine's quote of a name are set aside (`set_aside`).
std::optional<alter_table::Span> unread_alter(const StatementReading &text, unsigned readable, unsigned &set_aside);

// What the change that the readings `readings` (a bit each, PostgreSQL's first) read does, `statement` as their words
// name it: every reading's findings taken in, its calls judged on `call_engines` (ChangeEffects::call_engines).
// Where a reading makes another change than the first (an ALTER's other changes, or an ALTER where another reads
// none), null, with the two readings in `parted`.
struct Parted {
    size_t first = reading_count, other = reading_count;
};
std::shared_ptr<ChangeEffects> change_effects(const StatementReading &text, unsigned readings,
                                              const std::string &statement, unsigned call_engines, Parted &parted);

// --- Messages (statement_check.cpp) ---

// `text` (a str) in UTF-8 for a message, lone surrogates as U+FFFD.
std::string message_utf8(nb::handle text);
// Code points `begin` to `end` of the text as a message quotes them.
std::string quoted_fragment(const Text &text, size_t begin, size_t end);
// The readings (a bit each) named together where they can be.
std::string readings_named(unsigned readings);

// --- The check (statement_check.cpp) ---

struct Verdict {
    StatementKind kind;
    nb::object parse_error;
    nb::object type;
    std::string reason;  // empty for none
    std::shared_ptr<const ChangeEffects> effects = nullptr;
};

// The check of `text` in `dialect` (`reader`, its sqlglot dialect), step by step.
Verdict check_with_engines(nb::handle sqlglot, nb::handle reader, nb::handle dialect, const StatementReading &text,
                           bool values_bound);

}  // namespace vorn::retrieval::statement_check
