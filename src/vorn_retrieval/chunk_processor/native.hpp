// Native helpers shared by the chunk processor modules: chunk field readers, chunk construction and the
// entry points one module offers another (the mergers' and the metadata merger's native paths).
#pragma once
#include <vector>

#include <nanobind/nanobind.h>

#include "host/fields.hpp"

namespace vorn::chunks {
namespace nb = nanobind;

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

// `mapping[key]`
inline nb::object getitem(nb::handle mapping, nb::handle key) {
    PyObject *value = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

// `item in container`
inline bool contains(nb::handle container, nb::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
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

// The items of any iterable, each a new reference; lists and tuples are read in place, not iterated.
std::vector<nb::object> collect(nb::handle iterable);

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
