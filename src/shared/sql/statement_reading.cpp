// Reading a statement once into what each engine's reading finds in it (statement_reading.hpp), and what the
// engines' readings alone make of it: its statement type, what its change does, a misspelt first word
// (sql_statement.hpp).
#include "shared/sql/statement_reading.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/names.hpp"
#include "shared/sql/statement_check.hpp"
#include "shared/sql/statement_words.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace vorn::retrieval {
namespace statement_check {
namespace {

namespace lexing = engine_lexing;
using bind_markers::Span;

// PostgreSQL's own scanner, through pglast: its tokens as code points (comments are tokens too), a string
// constant joined across lines included. Tokens are (start, end, name, kind) tuples with inclusive offsets.
bool postgres_scan(nb::handle tokens, const Text &text, lexing::Scan &scan) {
    scan.regions.assign(text.size, Region::space);
    scan.splits.clear();
    size_t after_previous = 0;
    bool previous_code = false;
    if (!PyTuple_Check(tokens.ptr()) && !PyList_Check(tokens.ptr())) return false;
    for (nb::handle token : tokens) {
        if (!PyTuple_Check(token.ptr()) || PyTuple_GET_SIZE(token.ptr()) < 3) return false;
        Py_ssize_t start = PyLong_AsSsize_t(PyTuple_GET_ITEM(token.ptr(), 0));
        Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(token.ptr(), 1));
        if (PyErr_Occurred()) throw nb::python_error();
        PyObject *name = PyTuple_GET_ITEM(token.ptr(), 2);
        if (!PyUnicode_Check(name) || start < 0 || end < start || size_t(end) >= text.size) return false;
        auto is = [name](const char *which) { return PyUnicode_CompareWithASCIIString(name, which) == 0; };
        Region region = Region::code;
        if (is("SQL_COMMENT") || is("C_COMMENT")) region = Region::comment;
        else if (is("SCONST") || is("USCONST") || is("BCONST") || is("XCONST")) region = Region::literal;
        else if ((is("IDENT") || is("UIDENT")) && text[size_t(end)] == '"') region = Region::name;  // "..." or U&"..."
        for (size_t i = size_t(start); i <= size_t(end); ++i) scan.regions[i] = region;
        // Two tokens of code with nothing between them (a number and a word): words apart all the same.
        if (region == Region::code && start > 0 && size_t(start) == after_previous && previous_code &&
            statement_forms::detail::word_part(text[size_t(start)]) &&
            statement_forms::detail::word_part(text[size_t(start) - 1]))
            scan.splits.push_back(size_t(start));
        after_previous = size_t(end) + 1;
        previous_code = region == Region::code;
    }
    // Pieces between `;` in code that hold anything but space and comments, as the native scans count them.
    bool holds = false;
    scan.statements = 0;
    for (size_t i = 0; i < text.size; ++i) {
        Region region = scan.regions[i];
        if (region == Region::code && text[i] == ';') {
            scan.statements += holds;
            holds = false;
        } else if (region != Region::space && region != Region::comment) {
            holds = true;
        }
    }
    scan.statements += holds;
    scan.unterminated = false;
    return true;
}

// A schema change's statement as its type names it, from one engine's tokens where its words tell it: CREATE [OR
// REPLACE] TABLE, VIEW or INDEX, DROP TABLE, VIEW or INDEX [CASCADE], ALTER TABLE, VIEW or INDEX; "" otherwise.
std::string schema_statement(const std::vector<statement_forms::detail::Token> &tokens) {
    using statement_forms::detail::TokenKind;
    auto word = [&tokens](size_t i, const char *what) {
        return i < tokens.size() && tokens[i].kind == TokenKind::word && tokens[i].upper == what;
    };
    size_t size = tokens.size();
    while (size > 0 && tokens[size - 1].kind == TokenKind::mark && tokens[size - 1].mark == U';') --size;
    size_t i = 1;
    if (word(0, "CREATE")) {
        std::string statement = "CREATE";
        if (word(i, "OR") && word(i + 1, "REPLACE")) {
            statement += " OR REPLACE";
            i += 2;
        }
        if (word(i, "TEMP") || word(i, "TEMPORARY")) ++i;
        else if (word(i, "UNLOGGED") && word(i + 1, "TABLE")) ++i;
        else if (word(i, "UNIQUE") && word(i + 1, "INDEX") && statement == "CREATE") ++i;
        if (word(i, "TABLE")) return statement + " TABLE";
        if (word(i, "VIEW")) return statement + " VIEW";
        if (word(i, "INDEX") && statement == "CREATE") return statement + " INDEX";
        return "";
    }
    if (word(0, "DROP")) {
        if (word(i, "TEMPORARY")) ++i;
        const char *object = word(i, "TABLE")   ? "TABLE"
                             : word(i, "VIEW")  ? "VIEW"
                             : word(i, "INDEX") ? "INDEX"
                                                : nullptr;
        if (!object) return "";
        // CASCADE drops what depends on what it drops: as the last word only, since before it, it is a name.
        for (size_t k = i + 1; k + 1 < size; ++k)
            if (word(k, "CASCADE")) return "";
        return std::string("DROP ") + object + (size > i + 1 && word(size - 1, "CASCADE") ? " CASCADE" : "");
    }
    if (word(0, "ALTER")) {
        if (word(1, "VIEW")) return "ALTER VIEW";
        if (word(1, "INDEX")) return "ALTER INDEX";
        while (word(i, "ONLINE") || word(i, "IGNORE")) ++i;
        if (word(i, "TABLE")) return "ALTER TABLE";
    }
    return "";
}

// The first name or literal in `tokens` whose U&"..." escape names no code point (sql_names::Name::holdable).
std::optional<written_objects::Span> unholdable_name(const Text &text,
                                                     const std::vector<statement_forms::detail::Token> &tokens) {
    for (size_t i = 0; i < tokens.size(); ++i) {
        const statement_forms::detail::Token &token = tokens[i];
        if (token.kind != statement_forms::detail::TokenKind::quoted || token.end - token.begin < 4 ||
            text[token.begin + 1] != '&')
            continue;
        if (!sql_names::read_name(text, tokens, i, tokens.size()).holdable)
            return written_objects::Span{token.begin, token.end};
    }
    return std::nullopt;
}

// What one engine's reading finds in the code of its cut (`scan`) of the text; `readings` (a bit each) are those
// that cut it so.
std::shared_ptr<const CodeReading> read_code(const StatementReading &read, const lexing::Scan &scan,
                                             unsigned readings) {
    auto code = std::make_shared<CodeReading>();
    code->cuts.resize(read.text.size);
    for (size_t i = 0; i < read.text.size; ++i) code->cuts[i] = cut_of(scan.regions[i], read.text[i]);
    code->tokens = statement_forms::detail::tokens(read.grammar_text, code->cuts, scan.splits);
    code->statement = statement_forms::read(code->tokens);
    if (code->statement.kind == statement_forms::HeadKind::schema_change) {
        code->schema = schema_statement(code->tokens);
        if (code->schema.starts_with("ALTER "))
            code->alter = alter_table::read(read.grammar_text, code->tokens,
                                            read.caller ? alter_table::Mode::lenient : alter_table::Mode::whole);
    }
    // What a change writes and calls, on each engine that reads it so: a query's reads are free.
    bool change = code->statement.kind == statement_forms::HeadKind::data_change ||
                  code->statement.kind == statement_forms::HeadKind::schema_change ||
                  (code->statement.kind == statement_forms::HeadKind::query && !code->statement.writes.empty());
    if (!change) return code;
    code->unholdable = unholdable_name(read.grammar_text, code->tokens);
    for (size_t e = 0; e < sql_names::engine_count; ++e) {
        // To MySQL and MariaDB `"x"` is a name only with ANSI_QUOTES; settings that read it otherwise cut it otherwise.
        bool of_engine = false, ansi_quotes = false;
        for (size_t r = 0; r < reading_count; ++r)
            if ((readings & (1u << r)) && engine_index(r) == e) {
                of_engine = true;
                ansi_quotes = ansi_quotes || engine_readings::readings[r].settings.ansi_quotes;
            }
        if (!of_engine) continue;
        sql_names::EngineBit engine = sql_names::engine_bits[e];
        CodeReading::OnEngine &on = code->on[e].emplace();
        on.written = written_objects::read(read.grammar_text, code->tokens, engine);
        on.calls = function_calls::statement_calls(read.grammar_text, code->tokens, engine);
        if (read.caller) on.names = written_objects::named(read.grammar_text, code->tokens, engine, ansi_quotes);
    }
    return code;
}

// `sql` with each of `spans` (in order, apart) replaced by `value`, or, when `value` is null, by as many zeros as
// it has code points: a number to every grammar, cut as code where the marker stood to every reading.
}  // namespace

nb::object with_values(nb::handle sql, const std::vector<Span> &spans, const char *value) {
    if (spans.empty()) return nb::borrow(sql);
    Py_ssize_t length = PyUnicode_GET_LENGTH(sql.ptr());
    if (!value) {
        nb::object copy = vr::checked(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(sql.ptr())));
        if (PyUnicode_CopyCharacters(copy.ptr(), 0, sql.ptr(), 0, length) < 0) throw nb::python_error();
        for (const Span &span : spans)
            if (PyUnicode_Fill(copy.ptr(), Py_ssize_t(span.begin), Py_ssize_t(span.end - span.begin), '0') < 0)
                throw nb::python_error();
        return copy;
    }
    nb::list pieces;
    size_t from = 0;
    for (const Span &span : spans) {
        pieces.append(vr::checked(PyUnicode_Substring(sql.ptr(), Py_ssize_t(from), Py_ssize_t(span.begin))));
        pieces.append(value);
        from = span.end;
    }
    pieces.append(vr::checked(PyUnicode_Substring(sql.ptr(), Py_ssize_t(from), length)));
    return nb::str("").attr("join"_name)(pieces);
}

// What the shared reading of the tokens makes of the statement, as a kind.
StatementKind shared_kind(const statement_forms::SharedReading &shared) {
    switch (shared.kind) {
        case statement_forms::HeadKind::query:
            return shared.writes.empty() ? StatementKind::read_only : StatementKind::data_modifying;
        case statement_forms::HeadKind::data_change: return StatementKind::data_modifying;
        case statement_forms::HeadKind::schema_change: return StatementKind::schema_changing;
        case statement_forms::HeadKind::other: return StatementKind::other;
    }
    return StatementKind::other;
}

// The statement type of a data change as the engines' readings make it, written as a grammar's type is (see
// StatementCheck::type): the head with the forms that let it replace or update rows already there, then the writes
// it holds (nested statements, a MERGE's branches), sorted and once each. For a schema change, the statement that
// `schema` names (schema_statement), with the kinds of change `alter_kinds` holds that types name (DROP COLUMN, ...).
// With `query_writes`, a query holding writes too ("query with DELETE"). Null for anything else, and for a schema
// change whose words do not tell its type.
nb::object reading_type(const statement_forms::SharedReading &shared, const std::string &schema,
                        std::optional<uint64_t> alter_kinds, bool query_writes) {
    std::vector<std::string> held(shared.writes);
    std::string type;
    if (shared.kind == statement_forms::HeadKind::schema_change) {
        if (schema.empty() || (schema.starts_with("ALTER ") && !alter_kinds)) return nb::object();
        type = schema + " statement";
        if (alter_kinds)
            for (size_t k = 0; k < alter_table::kind_count; ++k)
                if ((*alter_kinds & (uint64_t(1) << k)) && alter_table::kinds[k].type_name)
                    held.emplace_back(alter_table::kinds[k].type_name);
    } else if (shared.kind == statement_forms::HeadKind::data_change) {
        auto names = [&shared](const char *form) {
            return std::find(shared.named.begin(), shared.named.end(), form) != shared.named.end();
        };
        type = shared.head;
        if ((shared.head == "INSERT" || shared.head == "UPDATE") && names("OR REPLACE")) type += " OR REPLACE";
        if (shared.head == "INSERT" && names("ON CONFLICT DO UPDATE")) type += " ON CONFLICT DO UPDATE";
        type += " statement";
        if (shared.head == "MERGE")
            for (const char *branch : {"DELETE", "INSERT", "UPDATE"})
                if (names(branch)) held.emplace_back(branch);
    } else if (shared.kind == statement_forms::HeadKind::query && query_writes && !shared.writes.empty()) {
        type = "query";
    } else {
        return nb::object();
    }
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    for (size_t i = 0; i < held.size(); ++i) type += (i == 0 ? " with " : ", ") + held[i];
    return nb::str(type.data(), type.size());
}

std::optional<alter_table::Span> unread_alter(const StatementReading &read, unsigned readable, unsigned &set_aside) {
    // A reading that meets another engine's quote of a name in its code (a backquote to PostgreSQL, SQLite's `[` to
    // PostgreSQL and MySQL), where another reading that reads the whole statement reads a quoted name, is one whose
    // engine rejects the text: neither grammar has such a mark where a name or keyword stands.
    unsigned whole = 0;
    for (size_t r = 0; r < reading_count; ++r) {
        const std::optional<alter_table::Reading> &alter = read.code(r).alter;
        if ((readable & (1u << r)) && alter && !alter->unknown && !alter->foreign_quote) whole |= 1u << r;
    }
    for (size_t r = 0; r < reading_count; ++r) {
        const std::optional<alter_table::Reading> &alter = read.code(r).alter;
        if (!(readable & (1u << r)) || !alter || (whole & (1u << r))) continue;
        bool misread = alter_table::misreads_quote(*alter, [&](size_t at) {
            if (cut_of(read.engines[r].scan.regions[at], read.text[at]) != Cut::code) return false;
            for (size_t other = 0; other < reading_count; ++other)
                if ((whole & (1u << other)) &&
                    cut_of(read.engines[other].scan.regions[at], read.text[at]) == Cut::quoted)
                    return true;
            return false;
        });
        if (misread) set_aside |= 1u << r;
        else if (alter->unknown) return *alter->unknown;
    }
    return std::nullopt;
}

namespace {

// An ALTER's changes to one reading, and another reading's taken in: false where it makes other changes.
ChangeEffects::Alter alter_effects(const alter_table::Reading &reading) {
    return {reading.kinds, reading.by_engine, reading.first, reading.changes};
}

bool merge_alter(ChangeEffects::Alter &alter, const alter_table::Reading &other) {
    if (other.kinds != alter.kinds || other.by_engine != alter.by_engine) return false;
    return alter_table::merge_changes(alter.changes, other.changes);
}

// What one engine's reading of a change finds, taken into what the readings before it found.
void take_in(ChangeEffects &effects, ChangeEffects::OnEngine &on, const CodeReading::OnEngine &found,
             const CodeReading &code, const Text &text, bool postgres) {
    const written_objects::Written &written = found.written;
    on.objects.insert(on.objects.end(), written.objects.begin(), written.objects.end());
    // What CREATE TABLE makes beyond its table, as the kind ALTER TABLE's reader gives it.
    using alter_table::Kind;
    const written_objects::CreateKinds &create = written.create;
    if (create.temporary) on.made.push_back({Kind::temporary, *create.temporary});
    if (create.inherits) on.made.push_back({Kind::inheritance, *create.inherits});
    if (create.like) on.made.push_back({Kind::inheritance, *create.like});
    if (create.cascading) on.made.push_back({Kind::cascading_foreign_key, *create.cascading});
    on.calls.insert(on.calls.end(), found.calls.begin(), found.calls.end());
    // What an ALTER's expressions call, as its reader reads them for every engine at once: a field selected from a
    // name (`t.f` in a CHECK) is the call f(t) to PostgreSQL alone, and a column to MySQL, MariaDB and SQLite, whose
    // grammars have no field of a value (`(v).f`), which stays a call.
    auto of_a_name = [&text](const function_calls::Call &call) {
        size_t at = call.at.begin;
        if (text[at] != '.') return false;
        while (at > 0 && plain_space(text[at - 1])) --at;
        return at > 0 && text[at - 1] != ')' && text[at - 1] != ']';
    };
    if (code.alter)
        for (const function_calls::Call &call : code.alter->calls)
            if (postgres || !of_a_name(call)) on.calls.push_back(call);
    on.names.names.insert(on.names.names.end(), found.names.names.begin(), found.names.names.end());
    on.names.runs.insert(on.names.runs.end(), found.names.runs.begin(), found.names.runs.end());
    if (!effects.unknown && written.unknown) effects.unknown = written.unknown;
    for (const written_objects::RowChange &change : written.row_changes) {
        if (change.where) {
            if (!effects.where || change.at.begin < effects.where->at.begin) effects.where = change;
        } else if (!effects.every_row || change.at.begin < effects.every_row->at.begin) effects.every_row = change;
    }
    std::optional<written_objects::Span> unholdable = code.unholdable;
    if (!unholdable && code.alter && code.alter->unholdable)
        unholdable = written_objects::Span{code.alter->unholdable->begin, code.alter->unholdable->end};
    if (unholdable && (!effects.unholdable || unholdable->begin < effects.unholdable->begin))
        effects.unholdable = unholdable;
}

// The readings of `readings` that meet another engine's quote of a name in their code where another of them reads a
// quoted name: a backquote (to PostgreSQL, an operator's character, which only a user's operator could be named
// with), a `[` to MySQL and MariaDB (no syntax of theirs), or a `[` where a reading of PostgreSQL finds no name
// where one should stand (written_objects::Written::unknown; elsewhere it may subscript an array). Their engine
// rejects the text, as unread_alter has it for an ALTER, and what they read in it is set aside; unless every
// reading is such a one.
unsigned misread_quotes(const StatementReading &read, unsigned readings) {
    const Text &text = read.text;
    auto quoted_elsewhere = [&](size_t r, size_t at) {
        for (size_t other = 0; other < reading_count; ++other)
            if (other != r && (readings & (1u << other)) &&
                cut_of(read.engines[other].scan.regions[at], text[at]) == Cut::quoted)
                return true;
        return false;
    };
    unsigned misread = 0;
    for (size_t r = 0; r < reading_count; ++r) {
        if (!(readings & (1u << r))) continue;
        const std::optional<CodeReading::OnEngine> &on = read.code(r).on[engine_index(r)];
        bool mysql = engine_readings::readings[r].engine == engine_lexing::Engine::mysql;
        auto foreign = [&](size_t at) {
            Py_UCS4 mark = text[at];
            return (mark == '`' || mark == '[') && cut_of(read.engines[r].scan.regions[at], mark) == Cut::code &&
                   quoted_elsewhere(r, at);
        };
        if (on && on->written.unknown && foreign(on->written.unknown->begin)) {
            misread |= 1u << r;
            continue;
        }
        for (size_t at = 0; at < text.size; ++at)
            if ((text[at] == '`' || (mysql && text[at] == '[')) && foreign(at)) {
                misread |= 1u << r;
                break;
            }
    }
    return misread == readings ? 0 : misread;
}

}  // namespace

std::shared_ptr<ChangeEffects> change_effects(const StatementReading &read, unsigned readings,
                                              const std::string &statement, unsigned call_engines, Parted &parted) {
    auto effects = std::make_shared<ChangeEffects>();
    effects->sql = read.sql;
    effects->statement = statement;
    size_t altered = reading_count;  // the first reading that reads an ALTER
    // The readings taken in, by their code and engine: one that cuts the text as one before it finds what it found.
    std::vector<std::pair<const CodeReading *, size_t>> taken;
    unsigned misread = misread_quotes(read, readings);
    for (size_t r = 0; r < reading_count; ++r) {
        if (!(readings & (1u << r))) continue;
        const CodeReading &code = read.code(r);
        if (parted.first == reading_count) parted.first = r;
        bool cut_before = false;
        for (const auto &[earlier, engine] : taken) cut_before = cut_before || earlier == &code;
        if (!cut_before) {
            // Every reading reads an ALTER, making the same changes, or none does.
            if (bool(code.alter) != bool(effects->alter) && r != parted.first) {
                parted.other = r;
                return nullptr;
            }
            if (code.alter && !effects->alter) {
                effects->alter = alter_effects(*code.alter);
                altered = r;
            } else if (code.alter && !merge_alter(*effects->alter, *code.alter)) {
                parted.first = altered;
                parted.other = r;
                return nullptr;
            }
        }
        size_t e = engine_index(r);
        if ((misread & (1u << r)) || std::find(taken.begin(), taken.end(), std::pair(&code, e)) != taken.end())
            continue;
        taken.emplace_back(&code, e);
        if (!code.on[e]) continue;
        effects->engines |= sql_names::engine_bits[e];
        take_in(*effects, effects->on[e], *code.on[e], code, read.text, e == 0);
    }
    // Where no judged reading is of the dialect's engine, every engine's calls are judged.
    effects->call_engines = (call_engines & effects->engines) ? call_engines : sql_names::every_engine;
    return effects;
}

}  // namespace statement_check

using namespace statement_check;

size_t engine_index(size_t reading) {
    switch (engine_readings::readings[reading].engine) {
        case engine_lexing::Engine::postgres: return 0;
        case engine_lexing::Engine::mysql: return 1;
        case engine_lexing::Engine::sqlite: return 2;
    }
    return 0;
}

StatementReading read_engines(nb::handle pglast, nb::handle sql, bool caller) {
    // An engine's client sends the text's own characters; a subclass of str could show a reader others through its
    // methods (`__getitem__`, `__len__`), so everything reads a plain copy.
    StatementReading read(vr::checked(PyUnicode_FromObject(sql.ptr())), caller);
    const Text &text = read.text;
    // Each engine's own reading: PostgreSQL's scanner (pglast), and the native scans under every setting. Where
    // PostgreSQL's own scanner fails, it rejects the text, which the native scan of its rules must confirm by leaving
    // something open too; where it does not, that scan is PostgreSQL's reading, judged as any other.
    for (size_t r = 1; r < reading_count; ++r)
        read.engines[r].scan = engine_readings::scan(engine_readings::readings[r], text);
    read.textual = bind_markers::textual_markers(text);
    read.postgres_parser = pglast.attr("parser"_name);
    try {
        read.postgres_scanned =
            postgres_scan(read.postgres_parser.attr("scan"_name)(read.sql), text, read.engines[own_postgres].scan);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;  // "unterminated quoted string at or near ..."
    }
    if (!read.postgres_scanned)
        read.engines[own_postgres].scan = engine_readings::scan(engine_readings::readings[own_postgres], text);
    // The markers in code to every reading, and the text the grammars and the readings' tokens read.
    auto code_everywhere = [&read](Span span) {
        for (const EngineReading &engine : read.engines)
            for (size_t i = span.begin; i < span.end; ++i)
                if (engine.scan.regions[i] != Region::code) return false;
        return true;
    };
    for (const Span &span : bind_markers::every_marker(text, read.textual))
        if (code_everywhere(span) && bind_markers::plain_marker(text, span)) read.substituted.push_back(span);
    read.grammar_sql = with_values(read.sql, read.substituted, nullptr);
    read.grammar_text = Text(read.grammar_sql);
    // Settings that move nothing in this text cut it as another already did: the same reading of its code.
    std::array<size_t, reading_count> same{};
    std::array<unsigned, reading_count> sharing{};
    for (size_t r = 0; r < reading_count; ++r) {
        const lexing::Scan &scan = read.engines[r].scan;
        same[r] = 0;
        while (same[r] < r && !(read.engines[same[r]].scan.regions == scan.regions &&
                                read.engines[same[r]].scan.splits == scan.splits))
            ++same[r];
        sharing[same[r]] |= 1u << r;
    }
    for (size_t r = 0; r < reading_count; ++r)
        read.engines[r].code =
            same[r] < r ? read.engines[same[r]].code : read_code(read, read.engines[r].scan, sharing[r]);
    return read;
}

EngineHeads read_heads(const StatementReading &read) {
    EngineHeads found;
    const Text &text = read.text;
    unsigned whole = 0;   // the readings that read one statement in full, whose engine reads the text
    bool broken = false;  // some reading whose engine reads the text holds no one whole statement
    bool placed = true;   // every reading finds the head at the same place
    // The change that the word from code point `begin` to `end` stands for, as its writer meant it (read to the
    // first white space beyond ASCII, full-width letters as theirs, a misspelling as the word it misspells): a
    // statement's head, or for `nested` a write heading a parenthesized statement (a CTE body).
    auto note_change = [&](size_t begin, size_t end, bool nested) {
        if (!found.change.empty() || end <= begin) return;
        std::u32string word;
        for (size_t i = begin; i < end && !unusual_space(text[i]); ++i) {
            if (surrogate(text[i])) return;
            word.push_back(char32_t(text[i]));
        }
        std::u32string plain = statement_words::as_typed(word);
        std::string ascii;
        for (char32_t c : plain) ascii.push_back(c >= U'a' && c <= U'z' ? char(c - 32) : c < 0x80 ? char(c) : '?');
        std::string_view meant = statement_words::meant(word);
        std::string change = meant.empty() ? ascii : std::string(meant);
        bool is_change = nested
                             ? std::find(statement_forms::nested_writes.begin(), statement_forms::nested_writes.end(),
                                         change) != statement_forms::nested_writes.end()
                             : statement_forms::change_head(change);
        if (!is_change) return;
        found.change = change;
        found.change_written =
            vr::checked(PyUnicode_Substring(read.sql.ptr(), Py_ssize_t(begin), Py_ssize_t(begin + word.size())));
    };
    for (size_t r = 0; r < reading_count; ++r) {
        const lexing::Scan &scan = read.engines[r].scan;
        const CodeReading &code = read.code(r);
        const statement_forms::SharedReading &shared = code.statement;
        // A reading that cuts the text as an earlier one did finds what that one found.
        bool seen = false;
        for (size_t earlier = 0; earlier < r; ++earlier)
            seen = seen || read.engines[earlier].code == read.engines[r].code;
        if (!seen) {
            note_change(shared.head_begin, shared.head_end, false);
            const std::vector<statement_forms::detail::Token> &tokens = code.tokens;
            using statement_forms::detail::TokenKind;
            // A write heading a parenthesized statement goes on as one does (DELETE FROM, INSERT INTO, MERGE INTO,
            // UPDATE t SET): `(deleted = 0)` is no DELETE.
            auto is_word = [&tokens](size_t i, const char *word) {
                return i < tokens.size() && tokens[i].kind == TokenKind::word && tokens[i].upper == word;
            };
            for (size_t i = 0; i + 1 < tokens.size(); ++i)
                if (tokens[i].kind == TokenKind::mark && tokens[i].mark == U'(' &&
                    tokens[i + 1].kind == TokenKind::word &&
                    (is_word(i + 2, "FROM") || is_word(i + 2, "INTO") || is_word(i + 3, "SET")))
                    note_change(tokens[i + 1].begin, tokens[i + 1].end, true);
        }
        if (found.heads.empty()) {
            found.head_begin = shared.head_begin;
            found.head_end = shared.head_end;
        }
        placed = placed && shared.head_begin == found.head_begin && shared.head_end == found.head_end;
        if (std::find(found.heads.begin(), found.heads.end(), shared.head) == found.heads.end())
            found.heads.push_back(shared.head);
        if (scan.unterminated) continue;  // its engine rejects the text
        if (shared.refused || shared.unplaced || !shared.shaped || scan.statements != 1) {
            broken = true;
            continue;
        }
        whole |= 1u << r;
    }
    if (!placed || found.heads.size() != 1) found.head_begin = found.head_end = 0;
    unsigned set_aside = 0;
    bool typed = whole && !broken && found.heads.size() == 1 && !unread_alter(read, whole, set_aside);
    unsigned typing = 0;  // the readings that type it
    for (size_t r = 0; r < reading_count && typed; ++r) {
        if (!(whole & (1u << r)) || (set_aside & (1u << r))) continue;
        const CodeReading &code = read.code(r);
        std::optional<uint64_t> alter_kinds = code.alter ? std::optional(code.alter->kinds) : std::nullopt;
        nb::object type = reading_type(code.statement, code.schema, alter_kinds, true);
        if (!type || (found.type && !found.type.equal(type))) {
            typed = false;
        } else if (!found.type) {
            found.type = type;
            found.kind = shared_kind(code.statement);
        }
        typing |= 1u << r;
    }
    // What the change does, to every reading that types it.
    Parted parted;
    std::shared_ptr<ChangeEffects> effects;
    if (typed && typing) {
        const CodeReading &first = read.code(size_t(std::countr_zero(typing)));
        bool schema = found.kind == StatementKind::schema_changing;
        effects =
            change_effects(read, typing, schema ? first.schema : first.statement.head, sql_names::every_engine, parted);
    }
    if (!typed || parted.other != reading_count) {
        found.type = nb::object();
        found.kind = StatementKind::invalid;
        effects = nullptr;
    }
    found.effects = std::move(effects);
    return found;
}

EngineHeads read_heads(nb::handle pglast, nb::handle sql) {
    if (!PyUnicode_Check(sql.ptr()) || !pglast) return {};
    return read_heads(read_engines(pglast, sql));
}

Misspelling misspelt_head(const EngineHeads &engines, const StatementReading &read) {
    if (engines.head_end <= engines.head_begin) return {};
    // Too long to be a few edits from any statement word.
    if (engines.head_end - engines.head_begin > statement_words::longest_word + statement_words::most_edits) return {};
    const Text &code_points = read.text;
    if (engines.head_end > code_points.size) return {};
    std::u32string word;
    for (size_t i = engines.head_begin; i < engines.head_end; ++i) {
        Py_UCS4 c = code_points[i];
        if (surrogate(c)) return {};  // no client sends it: no word anyone typed
        word.push_back(char32_t(c));
    }
    std::string_view statement_word = statement_words::meant(word);
    if (statement_word.empty()) return {};
    PyObject *text = read.sql.ptr();
    nb::str read_as(statement_word.data(), statement_word.size());
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    nb::object before = vr::checked(PyUnicode_Substring(text, 0, Py_ssize_t(engines.head_begin)));
    nb::object after = vr::checked(PyUnicode_Substring(text, Py_ssize_t(engines.head_end), length));
    nb::object written =
        vr::checked(PyUnicode_Substring(text, Py_ssize_t(engines.head_begin), Py_ssize_t(engines.head_end)));
    nb::object rival;
    for (std::string_view other : statement_words::first_letter_rivals(statement_words::as_typed(word), statement_word))
        if (statement_forms::change_head(statement_word)
                ? statement_forms::query_head(other)
                : statement_forms::query_head(statement_word) && statement_forms::change_head(other)) {
            rival = nb::str(other.data(), other.size());
            break;
        }
    return {written, read_as, nb::str("").attr("join"_name)(nb::make_tuple(before, read_as, after)), rival};
}

}  // namespace vorn::retrieval
