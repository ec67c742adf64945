// What the SQL retrievers, current and deprecated, share: the default extractor and pre-processing function of
// their bases, and the guard that a statement written by a language model passes before it may run.
// No Python surface of its own.
#pragma once
#include <nanobind/nanobind.h>

#include "vorn_retrieval/utils/sql_statement.hpp"

namespace vorn::retrieval::sql_retrieval {
namespace nb = nanobind;

// `_default_extract_func(result)`: `result` when it is text, else RetrievalValueError.
nb::object default_extract(nb::handle result);
// The pre-processing function used when none is given: returns its argument.
nb::object unchanged(nb::handle query);

// The kind a repair of the caller's `statement` must be. What the caller ran decides it: a repair may read,
// change data or change the schema only when the caller's own statement does. The statement is the one that ran,
// after pre-processing, since the repair is checked as it will run (a templating step may make the caller's text
// parse only then); the caller's text when pre-processing failed. When it says nothing sure (it does not parse,
// or is of another kind), a repair may only read.
StatementKind repair_kind(nb::handle statement, nb::handle dialect);

// Null when `repaired` is exactly one statement of `required` kind. Otherwise a new RetrievalValueError, not
// raised, that stands for the run the repair never gets; sqlglot's error is its cause when the text does not parse.
nb::object refuse_repair(nb::handle repaired, StatementKind required, nb::handle dialect);

// A repair step runs after the failed run's handler has been left (nothing is awaited inside a handler), so its
// errors miss the context Python would give them: the run's error goes where their chain of contexts ends.
void add_context(nb::handle error, nb::handle context);

}  // namespace vorn::retrieval::sql_retrieval
