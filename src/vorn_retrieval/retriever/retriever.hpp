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

// `asyncio.gather(*awaitables)` through the `asyncio` that the calling module holds, for the caller to await:
// results in input order; the first failure in time propagates and the others go on uncancelled. From here on
// only the gathering future holds the awaitables, where the collector sees them.
inline nb::object gather(nb::handle asyncio, std::vector<nb::object> awaitables) {
    using namespace vorn::host::literals;
    nb::tuple args =
        nb::borrow<nb::tuple>(vorn::host::checked(PyTuple_New(static_cast<Py_ssize_t>(awaitables.size()))));
    for (size_t i = 0; i < awaitables.size(); ++i) PyTuple_SET_ITEM(args.ptr(), i, awaitables[i].release().ptr());
    awaitables.clear();
    return asyncio.attr("gather"_name)(*args);
}

}  // namespace vorn::retrieval
