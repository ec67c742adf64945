// The one-to-one step as the text-to-SQL transformer builds on it: each result with the input it came from.
// Defined in one_to_one_query_transformer.cpp; usable once that module is imported.
#pragma once
#include <vector>

#include <nanobind/nanobind.h>

#include "host/coro.hpp"

namespace vorn::retrieval::query_transformers {
namespace nb = nanobind;

struct OneToOneResults {
    nb::list texts;                   // one string per input whose extraction gave one, in input order
    std::vector<Py_ssize_t> inputs;   // the position in the work list of the input each string came from
};

// The steps of `OneToOneQueryTransformer._transform`, keeping where each result came from.
host::Task<OneToOneResults> one_per_query(nb::object self, nb::object query);

// Whether `self` runs the one-to-one `_transform` itself, not a subclass's or an instance's replacement.
bool runs_one_to_one_step(nb::handle self);

}  // namespace vorn::retrieval::query_transformers
