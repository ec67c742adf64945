// Small steps the composite retrievers share: Python's slicing, score tests and logging, done as the
// equivalent Python expressions do them.
#pragma once
#include <utility>

#include <nanobind/nanobind.h>

#include "host/call.hpp"

namespace vorn::retrieval {
namespace nb = nanobind;
using vorn::host::intern;
using vorn::host::MethodCall;

inline nb::object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// `options.pop(name, fallback)` for a dict
inline nb::object pop_option(nb::handle options, nb::handle name, nb::handle fallback) {
    PyObject *found = nullptr;
    if (PyDict_Pop(options.ptr(), name.ptr(), &found) < 0) throw nb::python_error();
    return found ? nb::steal(found) : nb::borrow(fallback);
}

// `len(obj)`
inline Py_ssize_t length(nb::handle obj) {
    Py_ssize_t size = PyObject_Size(obj.ptr());
    if (size < 0) throw nb::python_error();
    return size;
}

// `seq[:stop]`, with Python's slice rules (negative stops, any sequence, an index type check).
inline nb::object head(nb::handle seq, nb::handle stop) {
    nb::object bounds = checked(PySlice_New(nullptr, stop.ptr(), nullptr));
    return checked(PyObject_GetItem(seq.ptr(), bounds.ptr()));
}

// `item.score is not None and item.score >= threshold`
inline bool score_at_least(nb::handle item, nb::handle threshold) {
    static PyObject *const score = intern("score").release().ptr();
    nb::object value = checked(PyObject_GetAttr(item.ptr(), score));
    if (value.is_none()) return false;
    int keep = PyObject_RichCompareBool(value.ptr(), threshold.ptr(), Py_GE);
    if (keep < 0) throw nb::python_error();
    return keep == 1;
}

// `[item for item in items if item.score is not None and item.score >= threshold]`
inline nb::list keep_scored(nb::handle items, nb::handle threshold) {
    nb::list kept;
    for (nb::handle item : items)
        if (score_at_least(item, threshold)) kept.append(item);
    return kept;
}

// `owner._logger.<level>(message)`
inline void log(nb::handle owner, const char *level, nb::handle message) {
    static PyObject *const logger = intern("_logger").release().ptr();
    nb::object target = checked(PyObject_GetAttr(owner.ptr(), logger));
    MethodCall(target, intern(level)).arg(message)();
}

}  // namespace vorn::retrieval
