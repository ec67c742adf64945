// Native helpers shared by the chunk processor modules: Python-keyed hash tables, chunk field readers,
// chunk construction and the entry points one module offers another (the mergers' and the metadata
// merger's native paths).
#pragma once
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>

#include "host/fields.hpp"

namespace vorn::chunks {
namespace nb = nanobind;

// A Python object as a hash-table key: the object (kept alive by its owner) and its Python hash.
struct Key {
    PyObject *object;
    Py_hash_t hash;
};

inline Key key_of(PyObject *object) {
    Py_hash_t hash = PyObject_Hash(object);
    if (hash == -1) throw nb::python_error();
    return {object, hash};
}

// Python's dict rule: identical objects are equal keys; otherwise equal hashes and `==`.
inline bool same_key(const Key &a, const Key &b) {
    if (a.object == b.object) return true;
    if (a.hash != b.hash) return false;
    int equal = PyObject_RichCompareBool(a.object, b.object, Py_EQ);
    if (equal < 0) throw nb::python_error();
    return equal == 1;
}

// Open-addressing table from Python keys to slot numbers 0, 1, 2, … in order of first insertion.
// Inserts and lookups only: every pass builds its own and drops it at the end.
class KeyTable {
public:
    explicit KeyTable(size_t expected = 0) { rehash(capacity_for(expected)); }

    // The slot of `key`, or -1.
    int32_t find(const Key &key) const {
        size_t mask = cells_.size() - 1;
        for (size_t i = size_t(key.hash) & mask;; i = (i + 1) & mask) {
            int32_t slot = cells_[i];
            if (slot < 0) return -1;
            if (same_key(keys_[slot], key)) return slot;
        }
    }

    // The slot of `key`, adding it as a new slot when absent; `added` tells which.
    int32_t insert(const Key &key, bool &added) {
        size_t mask = cells_.size() - 1;
        size_t i = size_t(key.hash) & mask;
        for (;; i = (i + 1) & mask) {
            int32_t slot = cells_[i];
            if (slot < 0) break;
            if (same_key(keys_[slot], key)) {
                added = false;
                return slot;
            }
        }
        added = true;
        int32_t slot = int32_t(keys_.size());
        keys_.push_back(key);
        cells_[i] = slot;
        if (keys_.size() * 2 > cells_.size()) rehash(cells_.size() * 2);
        return slot;
    }
    int32_t insert(const Key &key) {
        bool added;
        return insert(key, added);
    }

    size_t size() const { return keys_.size(); }
    const Key &key(int32_t slot) const { return keys_[slot]; }

private:
    static size_t capacity_for(size_t expected) {
        size_t capacity = 16;
        while (capacity < expected * 2 + 1) capacity *= 2;
        return capacity;
    }
    void rehash(size_t capacity) {
        cells_.assign(capacity, -1);
        size_t mask = capacity - 1;
        for (size_t slot = 0; slot < keys_.size(); ++slot) {
            size_t i = size_t(keys_[slot].hash) & mask;
            while (cells_[i] >= 0) i = (i + 1) & mask;
            cells_[i] = int32_t(slot);
        }
    }

    std::vector<int32_t> cells_;
    std::vector<Key> keys_;
};

// Interned attribute and key names, made once when the first chunk processor module loads.
struct Names {
    PyObject *id, *content, *metadata, *score;
    PyObject *dupes, *merged_ids, *null_chunk_id;
    PyObject *items, *get;
};
const Names &names();

// Readers of the chunk fields, kept for the life of the modules: the decision per chunk class is made once.
struct FieldReaders {
    host::FieldReader id, content, metadata;
};
FieldReaders &field_readers();

// `mapping.get(key, fallback)`, straight through the dict for plain dicts.
inline nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = nullptr;
        if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value) < 0) throw nb::python_error();
        return value ? nb::steal(value) : nb::borrow(fallback);
    }
    PyObject *args[] = {mapping.ptr(), key.ptr(), fallback.ptr()};
    PyObject *value = PyObject_VectorcallMethod(names().get, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

inline bool mapping_contains(nb::handle mapping, nb::handle key) {
    int found = PyDict_CheckExact(mapping.ptr()) ? PyDict_Contains(mapping.ptr(), key.ptr())
                                                 : PySequence_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

inline bool is_null_chunk_id(nb::handle value) {
    if (value.ptr() == names().null_chunk_id) return true;
    int equal = PyObject_RichCompareBool(value.ptr(), names().null_chunk_id, Py_EQ);
    if (equal < 0) throw nb::python_error();
    return equal == 1;
}

// True when `object.name` is `function` bound to `object` itself: the library's own step, not one that a
// subclass or the instance replaces.
inline bool is_own_step(nb::handle object, const char *name, nb::handle function) {
    PyObject *bound = PyObject_GetAttrString(object.ptr(), name);
    if (!bound) throw nb::python_error();
    bool own = PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == function.ptr() &&
               PyMethod_GET_SELF(bound) == object.ptr();
    Py_DECREF(bound);
    return own;
}

// `chunk_type(id=..., content=..., metadata=...)`: the only way the processors build chunks, so every
// rebuilt chunk carries the record's default score.
nb::object make_chunk(nb::handle chunk_type, nb::handle id, nb::handle content, nb::handle metadata);

// A list of borrowed items from any iterable (lists and tuples without copying their items twice).
std::vector<nb::object> collect(nb::handle iterable);

// `a, b, ... = iterable` for `count` targets, with Python's errors for a wrong number of values.
std::vector<nb::object> unpack(nb::handle iterable, size_t count);

// --- mergers (mergers.cpp) ---
// Applies a merger function to a list of values; the library's own mergers run natively.
nb::object apply_merger(nb::handle merger, nb::handle values);
bool is_pick_first(nb::handle merger);
bool is_pick_last(nb::handle merger);

// --- metadata merger (chunk_metadata_merger.cpp) ---
// `merger.merge(metadatas)`, natively when `merger` is a ChunkMetadataMerger whose `merge` and
// `_get_retained_keys` are the library's own.
nb::object merge_metadata(nb::handle merger, nb::handle metadatas);

}  // namespace vorn::chunks
