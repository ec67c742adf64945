// CPython 3.13's layout of instance dicts, for the few hot loops that read attributes of many objects the
// way the interpreter's own specialised attribute reads do. Only built against the layout it describes:
// elsewhere `known` is false and nothing here is used.
#pragma once
#include <cstdint>

#include <nanobind/nanobind.h>

namespace vorn::host::dict_layout {

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
inline constexpr bool known = true;
#else
inline constexpr bool known = false;
#endif

// A dict's table: a header, the hash index, then the entries in insertion order.
struct Table {
    Py_ssize_t references;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t entries;
    char indices[];
};
inline constexpr uint8_t text_keys = 1;  // every key an exact str; entries are (key, value) pairs

// Where an object keeps its managed instance dict: this many words before the object.
inline constexpr Py_ssize_t managed_dict_words_before = 3;

// The managed instance dict of an object, or null.
inline PyObject *managed_dict(PyObject *item) {
    if constexpr (!known) return nullptr;
    if (!PyType_HasFeature(Py_TYPE(item), Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    return reinterpret_cast<PyObject *const *>(item)[-managed_dict_words_before];
}

inline constexpr uint8_t split_keys = 2;  // keys shared by a class's instances: exact strs only

// Whether every key of `dict` is an exact str, so that looking a text up in it runs no Python code.
inline bool text_keys_only(PyObject *dict) {
    if constexpr (!known) return false;
    if (!PyDict_CheckExact(dict)) return false;
    const uint8_t kind = reinterpret_cast<const Table *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys)->kind;
    return kind == text_keys || kind == split_keys;
}

// The (key, value) pairs of a combined table of text keys, and their count; null when `dict` is laid out
// otherwise (a split table, a key of another type, a dict subclass).
inline PyObject *const *text_entries(PyObject *dict, Py_ssize_t &count) {
    if constexpr (!known) return nullptr;
    if (!PyDict_CheckExact(dict)) return nullptr;
    auto *object = reinterpret_cast<PyDictObject *>(dict);
    if (object->ma_values) return nullptr;
    const auto *table = reinterpret_cast<const Table *>(object->ma_keys);
    if (table->kind != text_keys) return nullptr;
    count = table->entries;
    return reinterpret_cast<PyObject *const *>(table->indices + (size_t{1} << table->log2_index_bytes));
}

}  // namespace vorn::host::dict_layout

namespace vorn::host::dict_layout {

// A new dict holding `values` (references taken) under the keys of `shape`, in its order, as inserting them
// one by one into a new dict leaves it: a copy of the shape's table (made once, with the same keys inserted
// in that order), the values then put in place. `shape` is an exact dict of exact-str keys whose values are
// all None; nothing but the caller has seen the copy, so no watcher or view can tell. Null, with nothing
// made, when the copy is not laid out as this header describes: the caller inserts the values instead.
inline PyObject *filled_copy(PyObject *shape, PyObject *const *values, Py_ssize_t count) {
    if constexpr (!known) return nullptr;
    Py_ssize_t entries = 0;
    if (!text_entries(shape, entries) || entries != count) return nullptr;
    PyObject *copy = PyDict_Copy(shape);
    if (!copy) return nullptr;
    PyObject *const *pairs = text_entries(copy, entries);
    if (!pairs || entries != count || reinterpret_cast<PyDictObject *>(copy)->ma_used != count) {
        Py_DECREF(copy);
        return nullptr;
    }
    auto **slots = const_cast<PyObject **>(pairs);
    bool containers = false;
    for (Py_ssize_t e = 0; e < count; ++e) {
        PyObject *old = slots[2 * e + 1];
        slots[2 * e + 1] = Py_NewRef(values[e]);
        Py_DECREF(old);  // None: nothing runs
        containers = containers || PyObject_IS_GC(values[e]);
    }
    // As inserting would: a dict that holds a container is seen by the collector.
    if (containers && !PyObject_GC_IsTracked(copy)) PyObject_GC_Track(copy);
    return copy;
}

}  // namespace vorn::host::dict_layout
