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
#include "shared/sql/function_calls.hpp"
#include "shared/sql/sql_names.hpp"
#include "shared/sql/statement_forms.hpp"
#include "shared/sql/written_objects.hpp"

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
    // For an ALTER TABLE, VIEW or INDEX, what it changes: its changes with each option's value, what its expressions
    // call (alter_table.hpp); a caller's read leniently (alter_table::Mode).
    std::optional<alter_table::Reading> alter;
    // For a data or schema change (a query holding a write too), what each engine whose reading cuts the text so
    // reads in it (by sql_names engine index; empty for the others and for anything else): reads are free.
    struct OnEngine {
        // The objects it writes, alters, drops, truncates, renames or creates, what CREATE makes beyond them, whether
        // each UPDATE and DELETE has a WHERE of its own (written_objects.hpp).
        written_objects::Written written;
        std::vector<function_calls::Call> calls;  // every function it calls, anywhere (function_calls.hpp)
        written_objects::CallerNames names;       // for a caller's statement: the names its text writes
    };
    std::array<std::optional<OnEngine>, sql_names::engine_count> on;
    // The first name or literal whose U&"..." escape names no code point, in a change: no engine can hold it.
    std::optional<written_objects::Span> unholdable;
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
    StatementReading(nb::object plain, bool caller)
        : sql(std::move(plain)), text(sql), grammar_sql(sql), grammar_text(sql), caller(caller) {}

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
    // Read as the statement a repair stands in for: its ALTER leniently (alter_table::Mode::lenient), and with the
    // names its text writes (CodeReading::OnEngine::names), which a repair's objects must be among.
    bool caller = false;

    const CodeReading &code(size_t reading) const { return *engines[reading].code; }
};

// The sql_names engine (its index, and its bit) whose reading `reading` is.
size_t engine_index(size_t reading);

// Reads `sql` (a str, read by its own characters) with `pglast` (the module, as the caller's namespace holds it) and
// the native scans, once: every engine's reading of it; as a caller's statement where `caller`.
StatementReading read_engines(nb::handle pglast, nb::handle sql, bool caller = false);

}  // namespace vorn::retrieval
