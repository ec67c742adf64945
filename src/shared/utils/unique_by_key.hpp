// `unique_by_key` of vorn_retrieval.utils.rank_fusion: its lazy iterator type lives apart from the fusion,
// which never uses it.
#pragma once
#include <nanobind/nanobind.h>

namespace vorn::retrieval {
namespace nb = nanobind;

// Makes the iterator type in `module` (the rank fusion module) and defines `unique_by_key` there.
void define_unique_by_key(nb::module_ &module);

}  // namespace vorn::retrieval
