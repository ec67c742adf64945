// What the query transformer base shares with the transformers built on it: the constructor of the
// language-model transformers, and the model call with its output normalised. Defined in query_transformer.cpp.
// Where a step reads a name the calling module imports, it takes that module's binding and reads it at the use.
#pragma once
#include <nanobind/nanobind.h>

#include "host/coro.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"

namespace vorn::retrieval::query_transformers {
namespace nb = nanobind;

// The constructor of the language-model transformers: the model inputs resolved through the instance, then
// `LMComponent.__init__(self, lm_invoker=..., fallback_lms=...)` with the result, then
// `BaseQueryTransformer.__init__(self, extract_func=..., on_error=...)`. No other initialiser runs.
void init_lm_transformer(nb::handle self, const host::Import &LMComponent, const host::Import &BaseQueryTransformer,
                         nb::handle lm_request_processor, nb::handle extract_func, nb::handle on_error,
                         nb::handle lm_invoker, nb::handle fallback_lms);

// A language-model transformer class as far as they all agree: `base` (BaseQueryTransformer) and `lm_component` as
// its bases, `doc`, and `prompt_vars: set[str] = {"query"}`. The caller adds the rest.
host::ClassBuilder lm_transformer_class(nb::handle module, const char *name, nb::handle base, nb::handle lm_component,
                                        const char *doc);

// isinstance(value, Mapping)
bool is_mapping(nb::handle value, const host::Import &Mapping);

// The strings an extraction gives: a string as a list of itself, a list of strings as it is; RetrievalValueError
// for a list holding anything else and for any other value.
nb::object extracted_strings(nb::handle extracted, const host::Import &RetrievalValueError);

// `result[0] if result else None`
nb::object first_or_none(nb::handle result);

// The queries of a step, one model call each: a string or a mapping is one query, a list is used as it is.
nb::object work_list(nb::handle query, const host::Import &Mapping);

// `normalizer._normalize_lm_output(await self._invoke_lm(**variables))`, where a string query stands for the
// variables {"query": query} and any other query is spread as keywords (a TypeError when it is no mapping).
// `normalizer` is `BaseQueryTransformer` as `base` reads once the model has answered, or the instance when `base`
// is null (so a subclass's own normaliser applies).
host::Task<nb::object> invoke_normalized(nb::object self, const host::Import *base, nb::object query);

// `await asyncio.gather(*(invoke_normalized(...) for query in queries))`: every query at once, the outputs in
// query order, the first failure fails the whole and the other calls run on.
host::Task<nb::object> invoke_each(nb::object self, const host::Import *base, nb::object queries,
                                   const host::Import &asyncio);

}  // namespace vorn::retrieval::query_transformers
