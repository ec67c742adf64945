// Native helpers shared by the chunk processor modules: chunk field readers, chunk construction and the
// entry points one module offers another (the mergers' and the metadata merger's native paths). No Python
// surface of its own.
#pragma once
#include <vector>

#include <nanobind/nanobind.h>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/fields.hpp"
#include "host/names.hpp"

namespace vorn::chunks {
namespace nb = nanobind;

// Readers of the chunk fields, kept for the life of the modules: the decision per chunk class is made once.
struct FieldReaders {
    host::FieldReader id, content, metadata;
};
FieldReaders &field_readers();

// `mapping.get(key, fallback)`, straight through the dict for plain dicts.
inline nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    using namespace host::literals;
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = nullptr;
        host::check(PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value));
        return value ? nb::steal(value) : nb::borrow(fallback);
    }
    PyObject *args[] = {mapping.ptr(), key.ptr(), fallback.ptr()};
    return host::checked(
        PyObject_VectorcallMethod("get"_name.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `key in mapping`, straight through the dict for plain dicts.
inline bool mapping_contains(nb::handle mapping, nb::handle key) {
    if (!PyDict_CheckExact(mapping.ptr())) return host::contains(mapping, key);
    return host::check(PyDict_Contains(mapping.ptr(), key.ptr())) == 1;
}

// `value == NULL_CHUNK_ID`, the id a chunk without a neighbour names; `null_id` is the calling module's.
inline bool is_null_chunk_id(nb::handle value, nb::handle null_id) { return value.is(null_id) || value.equal(null_id); }

// `chunk_type(id=..., content=..., metadata=...)`: the only way the processors build chunks, so every
// rebuilt chunk carries the record's default score.
// `fresh_metadata` says that nothing but the caller, who lets go of it, holds `metadata`: the record may
// keep that very dict where its constructor would keep a copy.
nb::object make_chunk(nb::handle chunk_type, nb::handle id, nb::handle content, nb::handle metadata,
                      bool fresh_metadata = false);

// Decides (running Python code, maybe) whether chunks of `chunk_type` may be built directly, so that
// `builds_directly` then runs none for it until Python code runs.
void prepare_chunks(nb::handle chunk_type);

// Whether `make_chunk` builds this chunk without calling its class, and so without running Python code.
// Deciding about a class it has not seen may run Python code.
bool builds_directly(nb::handle chunk_type, nb::handle id, nb::handle metadata);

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
