// What the retriever base module shares with the modules of its subclasses.
#pragma once
#include <nanobind/nanobind.h>

#include "host/call.hpp"

namespace vorn::retrieval {
namespace nb = nanobind;
using vorn::host::intern;
using vorn::host::MethodCall;

// Starts the step that BaseRetriever.retrieve awaits and returns its awaitable: `_retrieve_batch(queries=query,
// query_filter=..., ...)` for a list (or a list subclass), `_retrieve_single(query=query, query_filter=..., ...)`
// for anything else. `more(call)` adds the further keywords, in order.
template <class More>
nb::object start_retrieve_step(nb::handle self, nb::handle query, nb::handle query_filter, More &&more) {
    // Interned once and kept for the interpreter's lifetime.
    static PyObject *const retrieve_batch = intern("_retrieve_batch").release().ptr();
    static PyObject *const retrieve_single = intern("_retrieve_single").release().ptr();
    static PyObject *const queries = intern("queries").release().ptr();
    static PyObject *const query_name = intern("query").release().ptr();
    static PyObject *const query_filter_name = intern("query_filter").release().ptr();
    bool batch = PyList_Check(query.ptr());
    MethodCall call(self, batch ? retrieve_batch : retrieve_single);
    call.kw(batch ? queries : query_name, query).kw(query_filter_name, query_filter);
    more(call);
    return call();
}

}  // namespace vorn::retrieval
