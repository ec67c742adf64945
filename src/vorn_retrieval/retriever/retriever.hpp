// What the retriever base module shares with the modules of its subclasses.
#pragma once
#include <vector>

#include <nanobind/nanobind.h>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/names.hpp"

namespace vorn::retrieval {
namespace nb = nanobind;

// Starts the step that BaseRetriever.retrieve awaits and returns its awaitable: `_retrieve_batch(queries=query,
// query_filter=..., ...)` for a list (or a list subclass), `_retrieve_single(query=query, query_filter=..., ...)`
// for anything else. `more(call)` adds the further keywords, in order.
template <class More>
nb::object start_retrieve_step(nb::handle self, nb::handle query, nb::handle query_filter, More &&more) {
    using namespace vorn::host::literals;
    bool batch = PyList_Check(query.ptr());
    vorn::host::MethodCall call(self, batch ? "_retrieve_batch"_name : "_retrieve_single"_name);
    call.kw(batch ? "queries"_name : "query"_name, query).kw("query_filter"_name, query_filter);
    more(call);
    return call();
}

}  // namespace vorn::retrieval
