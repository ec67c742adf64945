// What the SQL retrievers, current and deprecated, share: the constructor steps, default extractor and
// pre-processing function of their bases, the steps of a repairing attempt, and the guard that a statement written
// by a language model passes before it may run. No Python surface of its own.
#pragma once
#include <optional>

#include <nanobind/nanobind.h>

#include "host/coro.hpp"
#include "host/module.hpp"
#include "shared/sql/bind_markers.hpp"
#include "shared/sql/sql_statement.hpp"

namespace vorn::retrieval::sql_retrieval {
namespace nb = nanobind;

// The calling retriever module's bindings that the repair steps use, each read where it is used, as that module's
// own code reads its globals.
struct RepairNames {
    const host::Import &RetrievalValueError;
    const host::Import &format_sql_query;
    const host::Import &sqlglot;
    const host::Import &pglast;
};

// `_default_extract_func(result)`: `result` when it is text, else the calling module's RetrievalValueError.
nb::object default_extract(nb::handle result, const host::Import &RetrievalValueError);
// The pre-processing function used when none is given: returns its argument.
nb::object unchanged(nb::handle query);
// `unchanged` as the lambda of `BaseSQLRetriever.__init__` in `module`.
nb::object make_unchanged(const char *module);

// A text whose trimmed form is not empty; the trimmed form only serves this test.
bool is_statement(nb::handle query);

// What a base keeps beside its store: the request processor, `extract_func` (the instance's default extractor
// when not given) and `preprocess_query_func` (`unchanged` when not given).
void keep_repair_steps(nb::handle self, nb::handle lm_request_processor, nb::handle extract_func,
                       nb::handle preprocess_query_func, nb::handle unchanged);

constexpr const char *missing_processor_message =
    "A retry language model is missing. Provide lm_request_processor when max_retries is greater than 0 and retry.";

// Keeps `max_retries`, as given; RetrievalValueError when it is above 0 and no request processor is given.
void keep_max_retries(nb::handle self, nb::handle max_retries, nb::handle lm_request_processor,
                      const host::Import &RetrievalValueError);
// Keeps `dialect`; an unknown dialect fails here (sqlglot's ValueError), not at the first repair.
void keep_dialect(nb::handle self, nb::handle dialect, const host::Import &sqlglot);

// What a repair must be to run in place of the caller's statement.
struct RepairRule {
    StatementCheck type;  // see repair_rule
    // With values bound, the caller's markers they land in: a repair that lacks one would run with the value
    // written into its text instead (`id = 1` for `id = :id`), and the drivers let a value go unused in silence.
    // Empty when nothing is bound.
    bind_markers::Bound markers;
    // Where neither a grammar nor the engines' readings type the caller's statement: `unread` is set, and `type` is
    // a read-only query when no reading finds a data or schema change at its head. Where one does, `head` holds
    // that word and `type` is invalid, which no repair matches: a query would lose the caller's write unseen.
    bool unread = false;
    nb::object head;
    // Where `head` is a change only as its writer meant a word that some reading finds (EngineHeads::change), that
    // word as the caller writes it. Null otherwise.
    nb::object head_written;
    // Where the caller's first word starts a statement on no engine and was read as the statement word it misspells
    // (misspelt_head), that word as the caller writes it and the statement word: `type`, `unread` and `head` are
    // then those of the caller's text with the statement word in its place. Null otherwise.
    nb::object misspelt;
    nb::object read_as;
    // Where the writer may as well have meant a query as a change (Misspelling::rival), the other word: nothing may
    // run then, and `head` is the statement word. Null otherwise.
    nb::object rival;
};

// What an attempt runs: `current` pre-processed. Once a repair has been asked for (`required` is set) it runs only
// when it passes that rule, else the refusal is raised; before that, `ran` takes it. `params`: the values the store
// binds into it (see check_statement), or None. A statement or a value of `params` holding a lone surrogate, which no
// client can send, fails the attempt with RetrievalValueError naming where it stands, as the store's run would have
// failed (a failed run is repaired, or its error reaches the caller).
nb::object attempt_statement(nb::handle self, nb::handle current, const std::optional<RepairRule> &required,
                             nb::object &ran, nb::handle params, const RepairNames &names);

// The model's side of one repair: `lm_request_processor.process(**prompt)`, the statement taken out by
// `extract_func` and cleaned. An extraction that is no text raises RetrievalValueError from `failure`.
// `names` outlives the repair: it is the calling module's, kept for good.
host::Task<nb::object> ask_for_repair(host::Held<nb::object> self, nb::dict prompt, host::Held<nb::object> failure,
                                      const RepairNames &names);

// The rule for repairs of the caller's `statement`: the statement type a repair must be, and with `values_bound`
// the bind markers it holds in code to every engine (bind_markers::Bound). What the caller ran decides the type: a
// repair may read, or write as the caller's own statement writes (an UPDATE stays an UPDATE, never a DELETE; a DROP
// TABLE stays a DROP TABLE), doing nothing the caller does not (excess): the caller is read as one
// (read_engines' `caller`), its ALTER leniently and with the names its text writes. The statement is the one that
// ran, after pre-processing, since the repair is checked as it will run (a templating step may make the caller's
// text parse only then); the caller's text when pre-processing failed. Where the check does not type it (no grammar reads it, or it is of another kind, or
// engines read it differently) and its first word starts a statement on no engine, it is read with the statement
// word that word misspells in its place, where there is one (RepairRule::misspelt). Where the check does not type
// that either, the engines' readings alone may (read_heads); else see RepairRule::unread.
RepairRule repair_rule(nb::handle statement, nb::handle dialect, bool values_bound, const RepairNames &names);

// Null when `repaired` is exactly one statement of the `required` type (with values bound to it when
// `values_bound`), does nothing the caller's change does not (excess), and holds each marker of the caller's that
// the rule keeps. In the sqlite setting REPLACE and
// INSERT OR REPLACE are one type: SQLite reads the one as the other. Otherwise a new RetrievalValueError,
// not raised, that stands for the run the repair never gets; sqlglot's error is its cause when the text does not
// parse.
nb::object refuse_repair(nb::handle repaired, const RepairRule &required, nb::handle dialect, bool values_bound,
                         const RepairNames &names);

// A repair step runs after the failed run's handler has been left (nothing is awaited inside a handler), so its
// errors miss the context Python would give them: the run's error goes where their chain of contexts ends.
void add_context(nb::handle error, nb::handle context);

}  // namespace vorn::retrieval::sql_retrieval
