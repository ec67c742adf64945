// What one SQL text may do when it runs, as sqlglot reads it in a dialect and as the common engines (PostgreSQL,
// MySQL, SQLite) would read it: shared by the components that run or hand on SQL that a language model wrote, so
// that such SQL is held to the kind or type of statement they allow whichever engine ends up running it. No
// Python surface.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "shared/sql/alter_table.hpp"
#include "shared/sql/function_calls.hpp"
#include "shared/sql/sql_names.hpp"
#include "shared/sql/statement_reading.hpp"
#include "shared/sql/written_objects.hpp"

namespace vorn::retrieval {
namespace nb = nanobind;

enum class StatementKind {
    // Does not parse in the dialect, or holds no statement or more than one (in T-SQL also a reserved word that
    // sqlglot reads as a bare name, where SQL Server starts another statement). Empty statements, a lone
    // semicolon with or without comments after it, do not count. Also a text holding a lone surrogate, which no
    // client can send.
    invalid,
    // SELECT, a set operation (UNION, INTERSECT, EXCEPT) or WITH ... SELECT, with no data-modifying CTE,
    // no SELECT ... INTO and no locking clause (FOR UPDATE, FOR SHARE, LOCK IN SHARE MODE, T-SQL's UPDLOCK and
    // kin) anywhere in it.
    read_only,
    // INSERT, UPDATE, DELETE, MERGE or REPLACE, or a query holding one (a data-modifying CTE). A data change that
    // no grammar reads (REPLACE, which sqlglot keeps as an unparsed command; a name with a space left unquoted) is
    // typed by the engines' readings: its head, the forms that let it replace rows, and the writes it holds.
    data_modifying,
    // CREATE, DROP, ALTER, TRUNCATE, COMMENT ON, UNDROP, or SELECT ... INTO (which creates a table). A schema
    // change no grammar reads whole (CREATE TABLE, VIEW or INDEX, DROP TABLE, VIEW or INDEX, ALTER TABLE) is typed
    // by the engines' readings, as a data change is; an ALTER TABLE's kinds of change are read from them always.
    schema_changing,
    // Everything else sqlglot parses: PRAGMA, SET, SHOW, ATTACH, COPY, transactions, grants, statements other than
    // data changes that sqlglot only keeps as an unparsed command; and, where the engines read it, any statement
    // holding a form that writes, locks or runs something on some engine (SELECT ... INTO, FOR UPDATE, `@v := 1`,
    // EXPLAIN: see statement_forms.hpp) or a MySQL executable comment.
    other,
    // A text that some engine may run otherwise than the dialect's grammar reads it: under some setting its own
    // reading holds a second statement or another statement type, or the dialect's engine is left inside a
    // literal, quoted name or comment; or a grammar reads other words than its engine; or it holds NUL, U+00A5 or
    // U+203E, white space beyond ASCII in code, or, with values bound, a driver's marker that is not a whole value
    // in code (see check_statement).
    ambiguous,
};

// What a data or schema change does (a query holding a write too), as the engines' readings make it: what a repair
// is compared with its caller by (excess), beside its statement type. Built by change_effects (statement_check.hpp)
// from every reading of the text that the check judges, each reading's findings taken in with the others'.
struct ChangeEffects {
    nb::object sql;         // the statement's text, which the spans below quote from in messages
    std::string statement;  // the change's statement: "ALTER TABLE", "CREATE TABLE", "UPDATE", "TRUNCATE", ...
    // An ALTER TABLE's, VIEW's or INDEX's changes, which stand for the words its type names.
    struct Alter {
        uint64_t kinds = 0;  // every kind of change some engine makes with it (a bit per alter_table::Kind)
        // The kinds of change each engine makes with it (PostgreSQL, MySQL/MariaDB, SQLite: alter_table::EngineBit).
        std::array<uint64_t, alter_table::engine_count> by_engine{};
        std::array<alter_table::Span, alter_table::kind_count> first{};  // each kind's first subcommand
        std::vector<alter_table::Change> changes;  // each change, with its option's value, as every reading reads it
    };
    std::optional<Alter> alter;
    // What a kind of change that CREATE TABLE makes beyond its table (TEMPORARY, INHERIT, ON DELETE CASCADE) stands at.
    struct Made {
        alter_table::Kind kind;
        written_objects::Span at;
    };
    // What the readings of one engine find in it, each reading's findings after the others'.
    struct OnEngine {
        std::vector<written_objects::Object> objects;  // what it writes (written_objects.hpp)
        std::vector<Made> made;                        // what CREATE TABLE makes beyond its table
        std::vector<function_calls::Call> calls;       // every call, an ALTER's expressions' too (function_calls.hpp)
        written_objects::CallerNames names;            // for a caller: the names its text writes
    };
    unsigned engines = 0;  // the engines (sql_names::EngineBit) some judged reading is of
    std::array<OnEngine, sql_names::engine_count> on;
    // The engines whose readings' calls are judged, each against its own list of what only computes: the engine of
    // the dialect setting where it is one of the three, else all of them (computing_functions.hpp).
    unsigned call_engines = sql_names::every_engine;
    // Where an object should stand and some reading reads none (written_objects::Written::unknown).
    std::optional<written_objects::Span> unknown;
    // A name or literal whose Unicode escape names no character, which no engine can hold.
    std::optional<written_objects::Span> unholdable;
    // Its first UPDATE or DELETE with a WHERE of its own, and its first without one, to some reading.
    std::optional<written_objects::RowChange> where, every_row;
};

struct StatementCheck {
    StatementKind kind;
    // sqlglot's error when the text does not tokenize or parse (any error it fails with), also where the engines'
    // readings type it as a data change all the same; null otherwise.
    nb::object parse_error;
    // For a data or schema change, its statement type as a text: the statement as SQL names it, with the options
    // that let it replace rows or objects already there ("UPDATE statement", "INSERT OR REPLACE statement",
    // "CREATE OR REPLACE VIEW statement", "DROP TABLE CASCADE statement", or "query" for a query that writes),
    // then every other write it holds, named alike, sorted and once each ("query with DELETE", "ALTER TABLE
    // statement with DROP COLUMN", "ALTER TABLE statement with ALTER COLUMN TYPE" for a column's new type, MySQL's
    // "MODIFY COLUMN" and "CHANGE COLUMN"). Two statements of one type make the same text. Null for the other kinds.
    // An ALTER TABLE's type is also its kinds of change and what its expressions call (`effects`).
    nb::object type;
    // What to change, for a text refused for a reason of its own (a text: the fragment, and the engine and setting
    // that read it otherwise, or the form that makes it write, lock or run something): null where the kind or type
    // says it all.
    nb::object reason = nb::object();
    // For a data or schema change (a query holding a write too), what it does as the engines' readings make it;
    // null otherwise.
    std::shared_ptr<const ChangeEffects> effects = nullptr;
};

// Reads `sql` with `sqlglot` (the parser's package, as the calling module's namespace holds it) in `dialect` (a
// dialect name, or None for sqlglot's own). A value that is not text is invalid; a subclass of str is read by its
// characters, never through its methods. An unknown dialect is not a fault of the statement: sqlglot's ValueError
// propagates.
// The dialect is a setting that nothing ties to the engine behind a store, so the text is held to what PostgreSQL,
// MySQL, MariaDB and SQLite would run. Each engine, under each setting that moves where a literal or comment ends
// (PostgreSQL's own scanner through pglast, and native scans of PostgreSQL with standard_conforming_strings off,
// of MySQL/MariaDB under four sql_modes and of SQLite), is judged on its own reading: it must find no statement
// separator in its code but a trailing one, even before a point it leaves open, and then either leave open a
// literal, quoted name or comment, which makes its engine reject the text, or read from its own code one statement
// of the type the others read (statement_forms.hpp), with none of the forms that write, lock or run something and
// every word that can start a write placed. The readings need not cut the text alike; the configured dialect's
// engine must leave nothing open. White space beyond ASCII may stand in literals, quoted names and comments, never
// in code. Grammars confirm the type, each only where it reads the words its engine reads: the dialect's (sqlglot's;
// PostgreSQL's own parser too for a query in the postgres setting) must read one statement of that type, or with
// dialect None at least one grammar must, and every other grammar that reads it (sqlglot's of each engine, pglast)
// must agree; its type names the forms the write words stand in (OR REPLACE, ON CONFLICT DO UPDATE). A grammar
// that fails, or whose engine rejects the text, is set aside. Where none reads a data change (none parses it, or one
// keeps it as an unparsed command, as sqlglot's MySQL and SQLite keep REPLACE), the engines' readings type it alone:
// every one reads one statement of that type, and no grammar that reads its engine's words reads another type.
// Bind markers (`:name`, `?`, `?NNN`, `$n`, `%s`, `%(name)s`) that stand in code to every reading are values to
// every grammar. With `values_bound` (the caller hands the statement values to bind), every marker that a driver
// finds by reading the text (SQLAlchemy's `:name`, the `%` specs psycopg2 and PyMySQL fill in) must be one that
// every reading has in code as a whole value: one in a literal, quoted name or comment in any reading, glued to a
// word or quote, or another conversion than `s` makes the text ambiguous.
StatementCheck check_statement(nb::handle sqlglot, nb::handle pglast, nb::handle sql, nb::handle dialect,
                               bool values_bound);
// The same of a text already read (read_engines).
StatementCheck check_statement(nb::handle sqlglot, const StatementReading &text, nb::handle dialect, bool values_bound);
// What the dialect alone reads in `sql`: check_statement without the engines' readings, so never ambiguous.
StatementCheck read_statement(nb::handle sqlglot, nb::handle sql, nb::handle dialect);

// What the engines' own readings of a text make of it (read_engines): the head word of its (first) statement to each
// reading, in capitals, once each ("" where a reading finds none), and, where every reading finds one head and each
// that leaves nothing open reads one data change (INSERT, UPDATE, DELETE, MERGE, REPLACE) or one schema change whose
// words tell its type (CREATE TABLE, VIEW or INDEX, DROP TABLE, VIEW or INDEX, an ALTER TABLE whose every part is
// read) of one type and, for an ALTER TABLE, the same kinds of change, with no refused form and every write word
// placed, that kind and type as StatementCheck writes them, and what the change does; null otherwise. A query
// holding writes is typed too ("query with DELETE"). For a text the grammars do not type.
struct EngineHeads {
    std::vector<std::string> heads;
    StatementKind kind = StatementKind::invalid;
    nb::object type;
    std::shared_ptr<const ChangeEffects> effects = nullptr;
    // The code points of the one head, where every reading finds it at the same place; empty otherwise.
    size_t head_begin = 0, head_end = 0;
    // A change that some reading finds as the text's head or heading a parenthesized statement (a CTE body), as its
    // writer meant the word: read to the first white space beyond ASCII, its full-width letters as theirs, a
    // misspelling as the statement word it misspells (`DELET` where PostgreSQL ends a comment at \r and MySQL does
    // not, `(DELET FROM t RETURNING id)` in a WITH). The statement word in capitals, and the word as the text writes
    // it; empty and null where none is.
    std::string change;
    nb::object change_written;
};
EngineHeads read_heads(const StatementReading &text);
// The same of `sql` read with `pglast`; for what is no text, no heads.
EngineHeads read_heads(nb::handle pglast, nb::handle sql);

// A first word that no engine starts a statement with, read as the statement word it misspells
// (statement_words::misspelt), where every reading finds it as the head at the same place (`engines`, read_heads'
// finding for `text`): the word as the text writes it, the statement word in capitals, and the text with that word
// in its place, for the caller's type to be read from; and, where the statement word is a change and a query word
// is as likely what was meant, or the other way round (statement_words::first_letter_rivals), that word: null
// otherwise. All null where the head is no such word.
struct Misspelling {
    nb::object word;
    nb::object read_as;
    nb::object corrected;
    nb::object rival;
};
Misspelling misspelt_head(const EngineHeads &engines, const StatementReading &text);

// The kind as a phrase for messages: "a read-only query", "a data-modifying statement", ...
const char *describe(StatementKind kind);
// The statement type as a phrase for messages ("an UPDATE statement", "a query with DELETE"); the kind's phrase
// when it has no type.
nb::str describe(const StatementCheck &check);

// Whether `check` is exactly one statement of the same type as `required` (of the same kind, for kinds that have
// no type): any read-only query for a read-only query, an UPDATE for an UPDATE, a DROP TABLE for a DROP TABLE, an
// ALTER TABLE (VIEW, INDEX) for an ALTER of the same kind of object, whose changes stand for its type; and, for a
// change, one that does nothing its caller does not (excess).
bool same_statement_type(const StatementCheck &check, const StatementCheck &required);
bool same_type(const StatementCheck &check, const StatementCheck &required);

// The first thing the change `repair` does that the change `caller` does not, compared by what each does
// (ChangeEffects), in this order: a name no engine can hold; a place where it writes an object the check cannot
// read; an object it writes that the caller's text does not name on that engine (written_objects::Comparison, with
// the names of the caller's readings of the engine, or of all of them where none is of it); a kind of change its
// CREATE TABLE makes that the caller's does not; an UPDATE or DELETE without a WHERE where some UPDATE or DELETE of
// the caller has one; an ALTER's change that no change of the caller's stands for (alter_table::first_beyond: a kind
// it does not make, or an option set to another value); a call that is neither one the caller's text makes nor of
// a built-in that only computes (computing_functions.hpp), judged on the engines of `call_engines`. Nullopt where it
// does nothing beyond, where either tells nothing of what it does, or where the repair is no change.
struct Excess {
    enum class What : uint8_t { unholdable, unknown_object, object, kind, value, every_row, call };
    What what = What::object;
    std::string quoted;     // the fragment: the name, the object, the subcommand or CREATE's words, the call
    std::string statement;  // the caller's statement as ChangeEffects names it
    // object: what the repair does to it, and what the caller writes (each "writes to `t`", quoted from its text).
    std::string action;
    std::vector<std::string> caller_writes;
    // kind and value: the kind of change; for a kind, those the caller makes on the engine where the repair makes it;
    // for a value, the repair's and those the caller sets.
    std::optional<alter_table::Kind> kind;
    uint64_t caller_kinds = 0;
    std::string value;
    std::vector<std::string> caller_values;
    // every_row: the repair's UPDATE or DELETE (true for UPDATE), and the caller's that has a WHERE.
    bool update = false;
    bool caller_update = false;
    // call: the function's name, and the engines whose lists were judged.
    std::string call;
    unsigned engines = 0;
};
std::optional<Excess> excess(const StatementCheck &repair, const StatementCheck &caller);

}  // namespace vorn::retrieval
