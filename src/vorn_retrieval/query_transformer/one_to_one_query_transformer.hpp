// Where the strings of a one-to-one step came from, for the text-to-SQL transformer built on it. Defined in
// one_to_one_query_transformer.cpp; usable once that module is imported.
#pragma once
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>

#include "host/coro.hpp"

namespace vorn::retrieval::query_transformers {
namespace nb = nanobind;

// The text-to-SQL transformer repairs each statement with the question it came from, but the inherited
// `transform` hands back only the statements. While it runs, the one-to-one step and the keep fallback note
// the input position of each string they return, keyed by the very list returned for the very query. The
// notes live in the awaiting task's context, so calls running at the same time never see each other's.
class OriginRecord {
public:
    OriginRecord();  // opens a record in the current context
    ~OriginRecord();
    OriginRecord(const OriginRecord &) = delete;
    OriginRecord &operator=(const OriginRecord &) = delete;

    // The input position of each string of `result` when that list was noted for `query`; else nothing.
    std::optional<std::vector<Py_ssize_t>> positions(nb::handle query, nb::handle result) const;
    // Closes the record, after which it holds nothing; the destructor closes it when a failure cut the call short.
    void close();

private:
    // Held: a record lives in a coroutine body, across the step's await.
    host::Held<nb::object> notes_;
    host::Held<nb::object> token_;
};

// Notes, when a record is open, that the strings of `texts`, returned for `query`, came from the inputs at
// `positions` of its work list.
void note_origins(nb::handle query, nb::handle texts, const std::vector<Py_ssize_t> &positions);

}  // namespace vorn::retrieval::query_transformers
