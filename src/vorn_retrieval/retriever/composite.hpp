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

// `first, second = values`, failing as Python's unpacking fails: a non-iterable, or a wrong number of values.
inline std::pair<nb::object, nb::object> unpack_pair(nb::handle values) {
    PyObject *raw = PyObject_GetIter(values.ptr());
    if (!raw) {
        PyTypeObject *type = Py_TYPE(values.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter && !PySequence_Check(values.ptr()))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        throw nb::python_error();
    }
    nb::object iterator = nb::steal(raw);
    nb::object items[3];
    for (int i = 0; i < 3; ++i) {
        PyObject *item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            if (i < 2) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            break;
        }
        items[i] = nb::steal(item);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (items[2]) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw nb::python_error();
    }
    return {std::move(items[0]), std::move(items[1])};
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
