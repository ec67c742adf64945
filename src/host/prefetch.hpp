// Memory hints for loops that read attributes of many scattered objects (`chunk.id` over a list of
// chunks). Each attribute's value lies four dependent loads away (the object, its instance dict, the
// dict's table, the value); asking for them a few items ahead, stage by stage, lets the loads of several
// items overlap. Hints only: nothing here changes what is read, runs Python code or fails, and on a
// layout this header does not know they do nothing.
#pragma once
#include <cstdint>
#include <initializer_list>

#include <nanobind/nanobind.h>

namespace vorn::host::prefetch {

// CPython 3.13 (with the GIL) keeps a managed instance dict's pointer three words before the object, and a
// dict's table as below: a header, the hash index, then (key, value) pairs in insertion order.
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
inline constexpr bool knows_layout = true;
#else
inline constexpr bool knows_layout = false;
#endif

struct DictTable {
    Py_ssize_t references;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;  // 1: every key is an exact str, and entries are (key, value) pairs
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t entries;
    char indices[];
};
inline constexpr uint8_t text_keys = 1;

// Stage 1, furthest ahead: the object and the words before it.
inline void object(PyObject *item) {
    __builtin_prefetch(reinterpret_cast<const char *>(item) - 3 * sizeof(PyObject *));
    __builtin_prefetch(item);
}

// The instance dict of an object whose header stage 1 fetched, or null.
inline PyObject *managed_dict(PyObject *item) {
    if constexpr (!knows_layout) return nullptr;
    if (!PyType_HasFeature(Py_TYPE(item), Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    return reinterpret_cast<PyObject *const *>(item)[-3];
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
    if constexpr (!knows_layout) return;
    PyObject *dict = managed_dict(item);
    if (!dict || !PyDict_CheckExact(dict)) return;
    auto *object = reinterpret_cast<PyDictObject *>(dict);
    if (object->ma_values) return;  // a split table keeps its values elsewhere
    const auto *table = reinterpret_cast<const DictTable *>(object->ma_keys);
    if (table->kind != text_keys) return;
    auto *const *pairs = reinterpret_cast<PyObject *const *>(table->indices + (size_t{1} << table->log2_index_bytes));
    Py_ssize_t count = table->entries < 8 ? table->entries : 8;
    for (Py_ssize_t e = 0; e < count; ++e)
        for (PyObject *name : names)
            if (pairs[2 * e] == name && pairs[2 * e + 1]) __builtin_prefetch(pairs[2 * e + 1]);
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
