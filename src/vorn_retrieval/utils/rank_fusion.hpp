// Weighted reciprocal rank fusion as a C++ call: the body of vorn_retrieval.utils.rank_fusion's function.
#pragma once
#include <nanobind/nanobind.h>

namespace vorn::retrieval {
namespace nb = nanobind;

// `weighted_reciprocal_rank(doc_lists, weights, rank_constant, set_scores)`: the items of `doc_lists`,
// one per `id` (first occurrence), sorted stably by fused score, highest first. Only callable once
// vorn_retrieval.utils.rank_fusion is loaded.
nb::object weighted_reciprocal_rank(nb::handle doc_lists, nb::handle weights, nb::handle rank_constant,
                                    nb::handle set_scores);

}  // namespace vorn::retrieval
