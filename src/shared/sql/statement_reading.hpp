// A statement read once: what each engine's own reading of its text finds in it (PostgreSQL's scanner through
// pglast; the native scans of PostgreSQL with standard_conforming_strings off, of MySQL/MariaDB under four sql_modes
// and of SQLite), held in one value that every rule of the SQL check takes (sql_statement.hpp). Each reading cuts
// the text into code, literals and comments; its code's tokens give its statement (statement_forms.hpp), a schema
// change's statement where its words tell it, and an ALTER TABLE's changes (alter_table.hpp). Readings under settings
// that move nothing in a text cut it alike and share what is read from their code. No Python surface.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "shared/sql/alter_table.hpp"
#include "shared/sql/bind_markers.hpp"
#include "shared/sql/engine_lexing.hpp"
#include "shared/sql/engine_readings.hpp"
#include "shared/sql/statement_forms.hpp"

namespace vorn::retrieval {
namespace nb = nanobind;

// A text's code points, as the Python string holds them.
struct Text : engine_readings::Text {
    explicit Text(nb::handle sql) : engine_readings::Text(sql.ptr()) {}
};

// What one engine's reading finds in the code of its cut of the text.
struct CodeReading {
    std::vector<statement_forms::Cut> cuts;  // one per code point
    // The tokens of its code, read over the text with each bind marker that stands in code to every reading as a
    // value in its place (StatementReading::grammar_text): a marker is a value to the engine.
    std::vector<statement_forms::detail::Token> tokens;
    // Its statement: the head, the writes nested in it, the forms that make it write, lock or run something.
    statement_forms::SharedReading statement;
    // For a schema change, its statement where its words tell it ("CREATE TABLE", "DROP VIEW CASCADE",
    // "ALTER TABLE", ...); "" otherwise.
    std::string schema;
    // For an ALTER TABLE, VIEW or INDEX, what it changes: its kinds of change, what its expressions call.
    std::optional<alter_table::Reading> alter;
    // The readers written beside this one fill in their findings here, each from `tokens`:
    // - the objects the statement writes, alters, drops, truncates, renames or creates (written_objects.hpp);
    // - the functions it calls anywhere (function_calls.hpp);
    // - whether each UPDATE and DELETE in it has a WHERE;
    // - the value each subcommand of an ALTER sets an option to (alter_table.hpp).
};

// One engine under one setting (engine_readings::readings).
struct EngineReading {
    engine_lexing::Scan scan;  // the region of each code point, where a number ends, the statements, what is open
    std::shared_ptr<const CodeReading> code;
    // It reads one statement, and its engine reads the text: the readings the rules judge.
    bool whole() const { return !scan.unterminated && scan.statements == 1; }
};

constexpr size_t reading_count = engine_readings::readings.size();
constexpr size_t own_postgres = 0;  // the reading pglast's scanner gives, where it reads the text

struct StatementReading {
    explicit StatementReading(nb::object plain)
        : sql(std::move(plain)), text(sql), grammar_sql(sql), grammar_text(sql) {}

    nb::object sql;  // the text, a plain str
    Text text;
    nb::object postgres_parser;     // pglast.parser, PostgreSQL's own scanner and parser
    bool postgres_scanned = false;  // PostgreSQL's own scanner read the text (else its reading is the native scan)
    // Every marker that a driver finds by reading the text (SQLAlchemy's `:name`, the pyformat drivers' specs),
    // wherever it stands, in order.
    std::vector<bind_markers::Span> textual;
    // The plain markers that stand in code to every reading (see bind_markers::plain_marker), and the text with
    // those as zeros: what the grammars and each reading's tokens read.
    std::vector<bind_markers::Span> substituted;
    nb::object grammar_sql;
    Text grammar_text;
    std::array<EngineReading, reading_count> engines;

    const CodeReading &code(size_t reading) const { return *engines[reading].code; }
};

// Reads `sql` (a str, read by its own characters) with `pglast` (the module, as the caller's namespace holds it) and
// the native scans, once: every engine's reading of it.
StatementReading read_engines(nb::handle pglast, nb::handle sql);

}  // namespace vorn::retrieval
