// vorn_retrieval_testing.sql_statement: the library's SQL statement check and the engines' lexical view it
// uses, reachable from the tests.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "host/errors.hpp"
#include "host/module.hpp"
#include "shared/sql/engine_lexing.hpp"
#include "shared/sql/sql_statement.hpp"
#include "shared/sql/statement_forms.hpp"
#include "shared/sql/statement_words.hpp"
#include "shared/sql/computing_functions.hpp"
#include "shared/sql/function_calls.hpp"
#include "shared/sql/written_objects.hpp"

namespace vr = vorn::host;
namespace retrieval = vorn::retrieval;

namespace {

const char *kind_name(retrieval::StatementKind kind) {
    switch (kind) {
        case retrieval::StatementKind::invalid: return "invalid";
        case retrieval::StatementKind::read_only: return "read_only";
        case retrieval::StatementKind::data_modifying: return "data_modifying";
        case retrieval::StatementKind::schema_changing: return "schema_changing";
        case retrieval::StatementKind::other: return "other";
        case retrieval::StatementKind::ambiguous: return "ambiguous";
    }
    return "";
}

nb::object described(const retrieval::StatementCheck &check) {
    nb::object error = check.parse_error ? check.parse_error : nb::none();
    nb::object type = check.type ? check.type : nb::none();
    return nb::make_tuple(kind_name(check.kind), error, type, retrieval::describe(check));
}

// (kind name, sqlglot's parse error or None, the statement type or None, the phrase for messages)
nb::object check_statement(nb::handle sql, nb::handle dialect, bool values_bound) {
    return described(
        retrieval::check_statement(vr::import("sqlglot"), vr::import("pglast"), sql, dialect, values_bound));
}

nb::object kind_names(uint64_t kinds) {
    nb::list names;
    for (size_t k = 0; k < retrieval::alter_table::kind_count; ++k)
        if (kinds & (uint64_t(1) << k)) names.append(retrieval::alter_table::kinds[k].name);
    return nb::tuple(names);
}

nb::object changes(const std::shared_ptr<const retrieval::ChangeEffects> &effects) {
    if (!effects || !effects->alter) return nb::none();
    const retrieval::ChangeEffects::Alter &alter = *effects->alter;
    nb::dict by_engine;
    const char *engines[] = {"postgres", "mysql", "sqlite"};
    for (size_t e = 0; e < retrieval::alter_table::engine_count; ++e)
        by_engine[engines[e]] = kind_names(alter.by_engine[e]);
    // What it calls on the engines whose calls are judged, once each, in the order the calls stand.
    std::vector<const retrieval::function_calls::Call *> calls;
    for (size_t e = 0; e < retrieval::sql_names::engine_count; ++e)
        if (effects->call_engines & retrieval::sql_names::engine_bits[e])
            for (const retrieval::function_calls::Call &call : effects->on[e].calls) calls.push_back(&call);
    std::stable_sort(calls.begin(), calls.end(), [](auto *a, auto *b) { return a->at.begin < b->at.begin; });
    nb::list called;
    std::set<std::string> seen;
    for (const retrieval::function_calls::Call *call : calls)
        if (seen.insert(call->name).second) called.append(call->name);
    return nb::make_tuple(kind_names(alter.kinds), by_engine, nb::tuple(called));
}

// What the ALTER TABLE `sql` changes as the check reads it in `dialect`: (the kinds of change some engine makes,
// each by its SQL name; those each engine makes, by engine ("postgres", "mysql", "sqlite"); what it calls on the
// engines whose calls the dialect judges, once each), or None where the check passes no ALTER TABLE.
nb::object alter_changes(nb::handle sql, nb::handle dialect) {
    return changes(
        retrieval::check_statement(vr::import("sqlglot"), vr::import("pglast"), sql, dialect, false).effects);
}

// What the engines' readings alone make of `sql` (a caller the grammars do not type): (the heads they find, the
// kind name, the statement type or None, the ALTER TABLE's changes as alter_changes gives them or None).
nb::object engine_heads(nb::handle sql) {
    retrieval::EngineHeads found = retrieval::read_heads(vr::import("pglast"), sql);
    nb::list heads;
    for (const std::string &head : found.heads) heads.append(head);
    return nb::make_tuple(nb::tuple(heads), kind_name(found.kind), found.type ? found.type : nb::none(),
                          changes(found.effects));
}

// What a refusal of `sql` says to change (the fragment, and the engine and setting that read it otherwise, or the
// form that writes, locks or runs something), or None where the kind or type says it all.
nb::object refusal_reason(nb::handle sql, nb::handle dialect, bool values_bound) {
    retrieval::StatementCheck check =
        retrieval::check_statement(vr::import("sqlglot"), vr::import("pglast"), sql, dialect, values_bound);
    return check.reason ? check.reason : nb::none();
}

// The same for what the dialect alone reads.
nb::object read_statement(nb::handle sql, nb::handle dialect) {
    return described(retrieval::read_statement(vr::import("sqlglot"), sql, dialect));
}

// (one character per code point: ' ' space, 'c' code, '-' comment, 's' literal, 'n' name; the statement count;
// whether the text ends inside a literal or name) as `engine` reads `sql`, with its default settings unless told.
retrieval::engine_lexing::Scan scanned(nb::handle sql, const std::string &engine, std::optional<bool> ansi_quotes,
                                       std::optional<bool> backslash_escapes) {
    namespace lexing = retrieval::engine_lexing;
    lexing::Engine which = engine == "postgres" ? lexing::Engine::postgres
                           : engine == "mysql"  ? lexing::Engine::mysql
                           : engine == "sqlite" ? lexing::Engine::sqlite
                                                : throw nb::value_error("unknown engine");
    lexing::Settings settings = lexing::default_settings(which);
    if (ansi_quotes) settings.ansi_quotes = *ansi_quotes;
    if (backslash_escapes) settings.backslash_escapes = *backslash_escapes;
    PyObject *text = sql.ptr();
    if (!PyUnicode_Check(text)) throw nb::type_error("sql must be a str");
    size_t size = size_t(PyUnicode_GET_LENGTH(text));
    const void *data = PyUnicode_DATA(text);
    lexing::Scan result;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            result = lexing::scan(which, settings, static_cast<const Py_UCS1 *>(data), size);
            break;
        case PyUnicode_2BYTE_KIND:
            result = lexing::scan(which, settings, static_cast<const Py_UCS2 *>(data), size);
            break;
        default: result = lexing::scan(which, settings, static_cast<const Py_UCS4 *>(data), size); break;
    }
    return result;
}

nb::object scan(nb::handle sql, const std::string &engine, std::optional<bool> ansi_quotes,
                std::optional<bool> backslash_escapes) {
    retrieval::engine_lexing::Scan result = scanned(sql, engine, ansi_quotes, backslash_escapes);
    std::string regions;
    for (retrieval::engine_lexing::Region region : result.regions) regions.push_back(" c-sn"[int(region)]);
    return nb::make_tuple(regions, result.statements, result.unterminated);
}

// The code points of `sql`, and how `engine` cuts each of them (its default settings unless told), with where it
// ends a number.
struct EngineCut {
    std::u32string text;
    std::vector<retrieval::statement_forms::Cut> cuts;
    std::vector<size_t> splits;
};

EngineCut engine_cut(nb::handle sql, const std::string &engine, std::optional<bool> ansi_quotes = std::nullopt,
                     std::optional<bool> backslash_escapes = std::nullopt) {
    namespace forms = retrieval::statement_forms;
    using retrieval::engine_lexing::Region;
    retrieval::engine_lexing::Scan result = scanned(sql, engine, ansi_quotes, backslash_escapes);
    EngineCut cut;
    // Read from the text as stored, as the scan read it: a subclass's `__iter__` may yield other characters, or
    // more of them than the scan's regions cover.
    PyObject *text = sql.ptr();
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    cut.text.resize(size_t(PyUnicode_GET_LENGTH(text)));  // the scan's size: one region per code point
    for (size_t i = 0; i < cut.text.size(); ++i) cut.text[i] = char32_t(PyUnicode_READ(kind, data, Py_ssize_t(i)));
    cut.cuts.resize(cut.text.size());
    for (size_t i = 0; i < cut.text.size(); ++i) {
        char32_t c = cut.text[i];
        bool space = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f';
        Region region = result.regions[i];
        cut.cuts[i] = region == Region::literal || region == Region::name ? forms::Cut::quoted
                      : region == Region::code && !space                  ? forms::Cut::code
                                                                          : forms::Cut::skipped;
    }
    cut.splits = std::move(result.splits);
    return cut;
}

// The words of code (names, keywords, numbers) `engine` reads in `sql`, under its default settings unless told.
nb::object code_words(nb::handle sql, const std::string &engine, std::optional<bool> ansi_quotes,
                      std::optional<bool> backslash_escapes) {
    namespace forms = retrieval::statement_forms;
    EngineCut cut = engine_cut(sql, engine, ansi_quotes, backslash_escapes);
    nb::list words;
    for (const forms::detail::Token &token : forms::detail::tokens(cut.text, cut.cuts, cut.splits))
        if (token.kind == forms::detail::TokenKind::word)
            words.append(vr::checked(PyUnicode_Substring(sql.ptr(), Py_ssize_t(token.begin), Py_ssize_t(token.end))));
    return nb::tuple(words);
}

// What the statement reader makes of the tokens of `engine`'s own cut of `sql` (its default settings): (head,
// nested writes, the refused form found or None, the write word nothing accounts for or None, the forms the type
// must name, whether a WITH has a shape it reads).
nb::object read_forms(nb::handle sql, const std::string &engine) {
    namespace forms = retrieval::statement_forms;
    EngineCut cut = engine_cut(sql, engine);
    forms::SharedReading reading = forms::read(cut.text, cut.cuts, cut.splits);
    auto fragment = [&](size_t begin, size_t end) {
        return nb::object(vr::checked(PyUnicode_Substring(sql.ptr(), Py_ssize_t(begin), Py_ssize_t(end))));
    };
    nb::object refused =
        reading.refused ? nb::object(nb::str(forms::refused_forms[reading.refused->form].form)) : nb::none();
    nb::object unplaced =
        reading.unplaced ? fragment(reading.unplaced->begin, reading.unplaced->end) : nb::object(nb::none());
    nb::list writes, named;
    for (const std::string &write : reading.writes) writes.append(write);
    for (const std::string &form : reading.named) named.append(form);
    return nb::make_tuple(reading.head, nb::tuple(writes), refused, unplaced, nb::tuple(named), reading.shaped);
}

// The forms the check refuses on every engine's behalf: (form, refused as a statement's head only, why, the texts
// that do it on the engines named).
nb::object refused_forms() {
    nb::list forms;
    for (const auto &form : retrieval::statement_forms::refused_forms) {
        nb::list examples;
        for (const char *example : form.examples)
            if (example) examples.append(example);
        forms.append(nb::make_tuple(form.form, form.head, form.why, nb::tuple(examples)));
    }
    return nb::tuple(forms);
}

// (the word as `sql` writes it, the statement word it is read as, `sql` with that word in its place), or None: the
// repair rule's reading of a caller's misspelt first word.
nb::object misspelt_head(nb::handle sql) {
    if (!PyUnicode_Check(sql.ptr())) return nb::none();
    retrieval::StatementReading text = retrieval::read_engines(vr::import("pglast"), sql);
    retrieval::Misspelling found = retrieval::misspelt_head(retrieval::read_heads(text), text);
    if (!found.word) return nb::none();
    return nb::make_tuple(found.word, found.read_as, found.corrected);
}

// The statement word that `word` alone misspells, or None.
nb::object misspelling(nb::handle word) {
    if (!PyUnicode_Check(word.ptr())) throw nb::type_error("word must be a str");
    nb::object plain = vr::checked(PyUnicode_FromObject(word.ptr()));
    std::u32string code_points;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(plain.ptr()); ++i)
        code_points.push_back(char32_t(PyUnicode_READ_CHAR(plain.ptr(), i)));
    std::string_view found = retrieval::statement_words::misspelt(code_points);
    return found.empty() ? nb::none() : nb::object(nb::str(found.data(), found.size()));
}

// (the words a misspelling may be read as, the other engines' statement words), each a tuple.
nb::object statement_words() {
    nb::list words, others;
    for (std::string_view word : retrieval::statement_words::statement_words)
        words.append(nb::str(word.data(), word.size()));
    for (std::string_view word : retrieval::statement_words::other_engines_words)
        others.append(nb::str(word.data(), word.size()));
    return nb::make_tuple(nb::tuple(words), nb::tuple(others));
}

// --- What a statement writes, and what a caller's text names (written_objects.hpp)

retrieval::sql_names::EngineBit engine_bit(const std::string &engine) {
    namespace names = retrieval::sql_names;
    return engine == "postgres" ? names::postgres
           : engine == "mysql"  ? names::mysql
           : engine == "sqlite" ? names::sqlite
                                : throw nb::value_error("unknown engine");
}

nb::object fragment_of(nb::handle sql, size_t begin, size_t end) {
    return vr::checked(PyUnicode_Substring(sql.ptr(), Py_ssize_t(begin), Py_ssize_t(end)));
}

nb::object name_parts(const std::vector<retrieval::sql_names::Name> &parts,
                      std::optional<retrieval::sql_names::EngineBit> engine = std::nullopt) {
    nb::list out;
    for (const retrieval::sql_names::Name &part : parts) {
        std::string text = engine ? retrieval::sql_names::matched(part, *engine) : part.text;
        out.append(nb::str(text.data(), text.size()));
    }
    return nb::tuple(out);
}

// What `sql` writes as `engine` reads it (its default settings, or ANSI_QUOTES on MySQL): (the objects, each (its
// name's parts as the engine matches them, its kind, what the statement does to it, the name as the text writes
// it); CREATE's kinds found, a dict of "temporary", "inherits", "like" and "cascading" to the words; the UPDATEs and
// DELETEs, each (head, whether it has a WHERE of its own); the fragment where an object could not be read, or None).
nb::object written_objects(nb::handle sql, const std::string &engine, std::optional<bool> ansi_quotes) {
    namespace written = retrieval::written_objects;
    EngineCut cut = engine_cut(sql, engine, ansi_quotes);
    auto tokens = retrieval::statement_forms::detail::tokens(cut.text, cut.cuts, cut.splits);
    written::Written found = written::read(cut.text, tokens, engine_bit(engine));
    nb::list objects, changes;
    for (const written::Object &object : found.objects)
        objects.append(
            nb::make_tuple(name_parts(object.parts, engine_bit(engine)), written::object_kinds[size_t(object.kind)],
                           written::actions[size_t(object.action)], fragment_of(sql, object.at.begin, object.at.end)));
    nb::dict create;
    auto flag = [&](const char *name, const std::optional<written::Span> &at) {
        if (at) create[name] = fragment_of(sql, at->begin, at->end);
    };
    flag("temporary", found.create.temporary);
    flag("inherits", found.create.inherits);
    flag("like", found.create.like);
    flag("cascading", found.create.cascading);
    for (const written::RowChange &change : found.row_changes)
        changes.append(nb::make_tuple(change.update ? "UPDATE" : "DELETE", change.where));
    nb::object unknown = found.unknown ? fragment_of(sql, found.unknown->begin, found.unknown->end) : nb::none();
    return nb::make_tuple(nb::tuple(objects), create, nb::tuple(changes), unknown);
}

// The names `sql` writes in code as `engine` reads it: (its names, each a tuple of parts as written; its runs of
// words, the same).
nb::object caller_names(nb::handle sql, const std::string &engine, std::optional<bool> ansi_quotes) {
    namespace written = retrieval::written_objects;
    EngineCut cut = engine_cut(sql, engine, ansi_quotes);
    auto tokens = retrieval::statement_forms::detail::tokens(cut.text, cut.cuts, cut.splits);
    written::CallerNames found = written::named(cut.text, tokens, engine_bit(engine), ansi_quotes.value_or(false));
    nb::list names, runs;
    for (const auto &name : found.names) names.append(name_parts(name));
    for (const auto &run : found.runs) runs.append(name_parts(run));
    return nb::make_tuple(nb::tuple(names), nb::tuple(runs));
}

// Whether `caller` names every object `repair` writes on `engine` (its default settings): None where it does;
// ("unnamed", the first object it does not name, as the repair writes it); or ("unknown", the fragment where the
// repair's objects could not be read).
nb::object unnamed_object(nb::handle caller, nb::handle repair, const std::string &engine) {
    namespace written = retrieval::written_objects;
    EngineCut caller_cut = engine_cut(caller, engine), repair_cut = engine_cut(repair, engine);
    auto caller_tokens =
        retrieval::statement_forms::detail::tokens(caller_cut.text, caller_cut.cuts, caller_cut.splits);
    auto repair_tokens =
        retrieval::statement_forms::detail::tokens(repair_cut.text, repair_cut.cuts, repair_cut.splits);
    written::Written found = written::read(repair_cut.text, repair_tokens, engine_bit(engine));
    if (found.unknown) return nb::make_tuple("unknown", fragment_of(repair, found.unknown->begin, found.unknown->end));
    written::CallerNames names = written::named(caller_cut.text, caller_tokens, engine_bit(engine));
    std::optional<size_t> unnamed = written::first_unnamed(found.objects, names, engine_bit(engine));
    if (!unnamed) return nb::none();
    const written::Object &object = found.objects[*unnamed];
    return nb::make_tuple("unnamed", fragment_of(repair, object.at.begin, object.at.end));
}

}  // namespace

// The ALTER TABLE reader's changes (alter_table.hpp), and its comparison of a repair with its caller, each on one
// engine's cut of the texts.
namespace {

namespace alter = retrieval::alter_table;

nb::object fragment_of(nb::handle sql, alter::Span at) {
    return nb::object(vr::checked(PyUnicode_Substring(sql.ptr(), Py_ssize_t(at.begin), Py_ssize_t(at.end))));
}

std::optional<alter::Reading> alter_read(nb::handle sql, const std::string &engine, bool lenient) {
    EngineCut cut = engine_cut(sql, engine);
    return alter::read(cut.text, retrieval::statement_forms::detail::tokens(cut.text, cut.cuts, cut.splits),
                       lenient ? alter::Mode::lenient : alter::Mode::whole);
}

nb::object engine_names(unsigned engines) {
    nb::list names;
    const char *all[] = {"postgres", "mysql", "sqlite"};
    for (size_t e = 0; e < alter::engine_count; ++e)
        if (engines & retrieval::sql_names::engine_bits[e]) names.append(all[e]);
    return nb::tuple(names);
}

// What `engine`'s reading of the ALTER TABLE `sql` (its default settings), leniently where `lenient`, makes of it:
// (its changes, each (kind name, the engines that make it, its value, its column or None, its subcommand); the part
// it does not know or None; the code point of another engine's quote it met in its code or None; the name that no
// engine can hold or None; what its expressions call), or None where it holds no ALTER TABLE.
nb::object alter_reading(nb::handle sql, const std::string &engine, bool lenient) {
    std::optional<alter::Reading> reading = alter_read(sql, engine, lenient);
    if (!reading) return nb::none();
    nb::list changes, called;
    for (const alter::Change &change : reading->changes) {
        nb::object column =
            change.column ? nb::object(nb::str(change.column->text.data(), change.column->text.size())) : nb::none();
        changes.append(nb::make_tuple(alter::kinds[size_t(change.kind)].name, engine_names(change.engines),
                                      nb::str(change.value.data(), change.value.size()), column,
                                      fragment_of(sql, change.at)));
    }
    for (const retrieval::function_calls::Call &call : reading->calls) called.append(call.name);
    auto optional = [](const auto &value, auto convert) { return value ? convert(*value) : nb::none(); };
    return nb::make_tuple(
        nb::tuple(changes), optional(reading->unknown, [&](alter::Span at) { return fragment_of(sql, at); }),
        optional(reading->foreign_quote, [](size_t at) { return nb::object(nb::int_(at)); }),
        optional(reading->unholdable, [&](alter::Span at) { return fragment_of(sql, at); }), nb::tuple(called));
}

// Whether `repair` does only what `caller` does, both read by `engine`'s cut (the caller leniently): None where it
// does; otherwise (the repair's subcommand, the kind name of its change that the caller's do not stand for, its
// value, the engine, whether the caller makes that kind there, the values the caller sets of it).
nb::object alter_beyond(nb::handle caller, nb::handle repair, const std::string &engine) {
    std::optional<alter::Reading> called = alter_read(caller, engine, true),
                                  repaired = alter_read(repair, engine, false);
    if (!called || !repaired) throw nb::value_error("not an ALTER TABLE statement");
    std::optional<alter::Beyond> beyond = alter::first_beyond(*repaired, *called);
    if (!beyond) return nb::none();
    const alter::Change &change = repaired->changes[beyond->change];
    nb::list values;
    for (const std::string &value : beyond->caller_values) values.append(nb::str(value.data(), value.size()));
    return nb::make_tuple(fragment_of(repair, change.at), alter::kinds[size_t(change.kind)].name,
                          nb::str(change.value.data(), change.value.size()), engine_names(beyond->engine)[0],
                          beyond->kind_made, nb::tuple(values));
}

// The kinds of change by name, each with its messages' phrases: (name, may, does, sets or None).
nb::object alter_kinds() {
    nb::list found;
    for (const alter::KindInfo &kind : alter::kinds)
        found.append(
            nb::make_tuple(kind.name, kind.may, kind.does, kind.sets ? nb::object(nb::str(kind.sets)) : nb::none()));
    return nb::tuple(found);
}

// --- what a statement calls, and the functions that only compute

// The engine named "postgres", "mysql" or "sqlite"; None for every engine.
retrieval::sql_names::EngineBit engine_mask(nb::handle engine) {
    if (engine.is_none()) return retrieval::sql_names::every_engine;
    std::string name = nb::cast<std::string>(engine);
    if (name == "postgres") return retrieval::sql_names::postgres;
    if (name == "mysql") return retrieval::sql_names::mysql;
    if (name == "sqlite") return retrieval::sql_names::sqlite;
    throw nb::value_error("unknown engine");
}

// What `engine`'s reading of `sql` (its default settings) calls: a (name, the call quoted from `sql`, whether it
// only computes on that engine, where the call begins and ends in `sql`) for each, in the order their names stand. `mode` "statement" reads the whole
// statement; "expression" reads the text as one expression of a schema change, as ALTER TABLE's reader reads its
// DEFAULT, CHECK and partitioning (`clause_depth` as it gives it, -1 for any depth). Without `fragments`, the names alone.
nb::object function_calls(nb::handle sql, const std::string &engine, const std::string &mode, long clause_depth,
                          bool fragments) {
    namespace calls = retrieval::function_calls;
    namespace forms = retrieval::statement_forms;
    retrieval::sql_names::EngineBit bit = engine_mask(nb::str(engine.data(), engine.size()));
    EngineCut cut = engine_cut(sql, engine);
    std::vector<forms::detail::Token> tokens = forms::detail::tokens(cut.text, cut.cuts, cut.splits);
    std::vector<calls::Call> found;
    if (mode == "statement") {
        found = calls::statement_calls(cut.text, tokens, bit);
    } else if (mode == "expression") {
        calls::detail::Reader<std::u32string>(cut.text, tokens, tokens.size(), bit)
            .expression(0, tokens.size(), clause_depth < 0 ? size_t(-1) : size_t(clause_depth), found);
    } else {
        throw nb::value_error("unknown mode");
    }
    nb::list out;
    for (const calls::Call &call : found) {
        if (!fragments) {
            out.append(nb::str(call.name.data(), call.name.size()));
            continue;
        }
        nb::object fragment =
            vr::checked(PyUnicode_Substring(sql.ptr(), Py_ssize_t(call.at.begin), Py_ssize_t(call.at.end)));
        out.append(nb::make_tuple(nb::str(call.name.data(), call.name.size()), fragment,
                                  retrieval::computing_functions::computes_only(call, bit), call.at.begin,
                                  call.at.end));
    }
    return nb::tuple(out);
}

// What ALTER TABLE's reader finds its expressions call on `engine`'s reading of `sql`, names only; None where it reads
// no ALTER TABLE.
nb::object alter_calls(nb::handle sql, const std::string &engine) {
    namespace forms = retrieval::statement_forms;
    EngineCut cut = engine_cut(sql, engine);
    std::vector<forms::detail::Token> tokens = forms::detail::tokens(cut.text, cut.cuts, cut.splits);
    std::optional<retrieval::alter_table::Reading> reading = retrieval::alter_table::read(cut.text, tokens);
    if (!reading) return nb::none();
    nb::list called;
    for (const retrieval::function_calls::Call &call : reading->calls) called.append(call.name);
    return nb::tuple(called);
}

// Whether `name` (as sql_names::function_name gives it) only computes on `engine`, or with None on any engine.
bool computes_only(const std::string &name, nb::handle engine) {
    return retrieval::computing_functions::computes_only(name, engine_mask(engine));
}

// Each engine's list of the functions that only compute.
nb::object computing_functions() {
    namespace lists = retrieval::computing_functions;
    auto names = [](const auto &list) {
        nb::list out;
        for (std::string_view name : list) out.append(nb::str(name.data(), name.size()));
        return nb::tuple(out);
    };
    nb::dict out;
    out["postgres"] = names(lists::postgres);
    out["mysql"] = names(lists::mysql);
    out["sqlite"] = names(lists::sqlite);
    return out;
}

// --- what a change's repair does beyond its caller

// What `repair` does beyond the change `caller`, both checked in `dialect` as the SQL retrievers check them (the
// caller's ALTER read leniently, the caller typed by the engines' readings alone where no grammar types it): None
// where it may run in the caller's place; ("refused", the reason) for a text refused for a reason of its own;
// ("type", its statement as a phrase) for another statement type; else (what it does beyond: "unholdable",
// "unknown object", "object", "kind", "value", "every row" or "call"; the fragment the refusal quotes).
nb::object change_beyond(nb::handle caller, nb::handle repair, nb::handle dialect) {
    nb::object sqlglot = vr::import("sqlglot"), pglast = vr::import("pglast");
    retrieval::StatementReading read = retrieval::read_engines(pglast, caller, true);
    retrieval::StatementCheck required = retrieval::check_statement(sqlglot, read, dialect, false);
    if (required.kind != retrieval::StatementKind::data_modifying &&
        required.kind != retrieval::StatementKind::schema_changing) {
        retrieval::EngineHeads heads = retrieval::read_heads(read);
        if (!heads.type) throw nb::value_error("the caller is no change the check types");
        required = {heads.kind, nb::object(), heads.type, nb::object(), heads.effects};
    }
    retrieval::StatementCheck check = retrieval::check_statement(sqlglot, pglast, repair, dialect, false);
    if (check.reason) return nb::make_tuple("refused", check.reason);
    if (!retrieval::same_statement_type(check, required)) return nb::make_tuple("type", retrieval::describe(check));
    std::optional<retrieval::Excess> beyond = retrieval::excess(check, required);
    if (!beyond) return nb::none();
    using What = retrieval::Excess::What;
    const char *what = beyond->what == What::unholdable       ? "unholdable"
                       : beyond->what == What::unknown_object ? "unknown object"
                       : beyond->what == What::object         ? "object"
                       : beyond->what == What::kind           ? "kind"
                       : beyond->what == What::value          ? "value"
                       : beyond->what == What::every_row      ? "every row"
                                                              : "call";
    return nb::make_tuple(what, nb::str(beyond->quoted.data(), beyond->quoted.size()));
}

}  // namespace

VORN_MODULE("vorn_retrieval_testing.sql_statement") {
    vr::set_doc(m, "The SQL statement check, for tests.");
    m.attr("REFUSED_FORMS") = refused_forms();
    m.def("check_statement", &check_statement, nb::arg("sql").none(), nb::arg("dialect").none(), nb::kw_only(),
          nb::arg("values_bound") = false);
    m.def("refusal_reason", &refusal_reason, nb::arg("sql").none(), nb::arg("dialect").none(), nb::kw_only(),
          nb::arg("values_bound") = false);
    m.def("read_statement", &read_statement, nb::arg("sql").none(), nb::arg("dialect").none());
    m.def("alter_changes", &alter_changes, nb::arg("sql").none(), nb::arg("dialect").none());
    m.def("engine_heads", &engine_heads, nb::arg("sql").none());
    m.def("read_forms", &read_forms, nb::arg("sql"), nb::arg("engine"));
    m.def("misspelt_head", &misspelt_head, nb::arg("sql"));
    m.def("misspelling", &misspelling, nb::arg("word"));
    m.attr("STATEMENT_WORDS") = statement_words();
    m.def("scan", &scan, nb::arg("sql"), nb::arg("engine"), nb::kw_only(), nb::arg("ansi_quotes") = nb::none(),
          nb::arg("backslash_escapes") = nb::none());
    m.def("code_words", &code_words, nb::arg("sql"), nb::arg("engine"), nb::kw_only(),
          nb::arg("ansi_quotes") = nb::none(), nb::arg("backslash_escapes") = nb::none());
    m.def("written_objects", &written_objects, nb::arg("sql"), nb::arg("engine"), nb::kw_only(),
          nb::arg("ansi_quotes") = nb::none());
    m.def("caller_names", &caller_names, nb::arg("sql"), nb::arg("engine"), nb::kw_only(),
          nb::arg("ansi_quotes") = nb::none());
    m.def("unnamed_object", &unnamed_object, nb::arg("caller"), nb::arg("repair"), nb::arg("engine"));
    m.def("alter_reading", &alter_reading, nb::arg("sql"), nb::arg("engine"), nb::kw_only(),
          nb::arg("lenient") = false);
    m.def("alter_beyond", &alter_beyond, nb::arg("caller"), nb::arg("repair"), nb::arg("engine"));
    m.attr("ALTER_KINDS") = alter_kinds();
    m.def("function_calls", &function_calls, nb::arg("sql"), nb::arg("engine"), nb::kw_only(),
          nb::arg("mode") = "statement", nb::arg("clause_depth") = 0, nb::arg("fragments") = true);
    m.def("alter_calls", &alter_calls, nb::arg("sql"), nb::arg("engine"));
    m.def("computes_only", &computes_only, nb::arg("name"), nb::arg("engine").none());
    m.attr("COMPUTING_FUNCTIONS") = computing_functions();
    m.def("change_beyond", &change_beyond, nb::arg("caller"), nb::arg("repair"), nb::arg("dialect").none());
}
