// Memory hints for loops that read attributes of many scattered objects (`chunk.id` over a list of
// chunks). Each attribute's value lies four dependent loads away (the object, its instance dict, the
// dict's table, the value); asking for them a few items ahead, stage by stage, lets the loads of several
// items overlap. Hints only: nothing here changes what is read, runs Python code or fails, and on a
// layout this header does not know they do nothing.
#pragma once
#include <cstdint>
#include <initializer_list>

#include <nanobind/nanobind.h>

#include "host/dict_layout.hpp"

namespace vorn::host::prefetch {

// Stage 1, furthest ahead: the object and the words before it.
inline void object(PyObject *item) {
    __builtin_prefetch(reinterpret_cast<const char *>(item) - 3 * sizeof(PyObject *));
    __builtin_prefetch(item);
}

// The instance dict of an object whose header stage 1 fetched, or null.
inline PyObject *managed_dict(PyObject *item) { return dict_layout::managed_dict(item); }

// A small object such as a short text, which often straddles two cache lines (a size class's blocks need
// not start on one): a text's hash and first characters then lie on the second.
inline void small_object(PyObject *object) {
    __builtin_prefetch(object);
    __builtin_prefetch(reinterpret_cast<const char *>(object) + 32);
}

// Stage 2: the object's instance dict.
inline void instance_dict(PyObject *item) {
    if (PyObject *dict = managed_dict(item)) __builtin_prefetch(dict);
}

// Stage 3, nearest: the table of the instance dict that stage 2 fetched.
inline void dict_table(PyObject *item) {
    PyObject *dict = managed_dict(item);
    if (!dict || !PyDict_CheckExact(dict)) return;
    const char *keys = reinterpret_cast<const char *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
    __builtin_prefetch(keys);
    __builtin_prefetch(keys + 64);
}

// Stage 4: the values stored under `names` (interned texts, found by identity among the first few entries)
// in the instance dict whose table stage 3 fetched.
inline void dict_values(PyObject *item, std::initializer_list<PyObject *> names) {
    PyObject *dict = managed_dict(item);
    Py_ssize_t count = 0;
    PyObject *const *pairs = dict ? dict_layout::text_entries(dict, count) : nullptr;
    if (!pairs) return;
    if (count > 8) count = 8;
    for (Py_ssize_t e = 0; e < count; ++e)
        for (PyObject *name : names)
            if (pairs[2 * e] == name && pairs[2 * e + 1]) small_object(pairs[2 * e + 1]);
}

// The four stages for the items after item `i` of `size`, in a loop where `at(j)` is item j (alive), whose
// attributes under `names` the loop reads.
template <class At> void ahead(At &&at, size_t size, size_t i, std::initializer_list<PyObject *> names) {
    if (i + 16 < size) object(at(i + 16));
    if (i + 10 < size) instance_dict(at(i + 10));
    if (i + 6 < size) dict_table(at(i + 6));
    if (i + 3 < size) dict_values(at(i + 3), names);
}

}  // namespace vorn::host::prefetch
