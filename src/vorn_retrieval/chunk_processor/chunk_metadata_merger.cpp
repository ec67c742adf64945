// vorn_retrieval.chunk_processor.chunk_metadata_merger: merges the metadata mappings of several chunks
// into the metadata of the chunk that replaces them.
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "shared/chunk_processor/native.hpp"

namespace vr = vorn::host;
namespace vc = vorn::chunks;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_core.constants", DefaultChunkMetadata);
    VORN_FROM("vorn_retrieval.chunk_processor.mergers", pick_first);
    VORN_FROM("vorn_retrieval.chunk_processor.mergers", pick_last);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
} imports;

constexpr const char *missing_keys_message =
    "The following keys are missing in the metadata: {}. Add the missing keys to the chunk metadata and retry.";

vr::Leaked merge_function;
vr::Leaked retained_keys_function;

// The keys of `mapping` in its own order.
std::vector<nb::object> keys_of(nb::handle mapping) {
    if (PyDict_Check(mapping.ptr()) && Py_TYPE(mapping.ptr())->tp_iter == PyDict_Type.tp_iter) {
        std::vector<nb::object> keys;
        keys.reserve(size_t(PyDict_GET_SIZE(mapping.ptr())));
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(mapping.ptr(), &position, &key, &value)) keys.push_back(nb::borrow(key));
        return keys;
    }
    return vc::collect(mapping);
}

bool in_all(const std::vector<nb::object> &metadatas, nb::handle key, size_t from = 0) {
    for (size_t i = from; i < metadatas.size(); ++i)
        if (!vc::mapping_contains(metadatas[i], key)) return false;
    return true;
}

// The keys present in every mapping, in the first mapping's order; none when there is no mapping.
std::vector<nb::object> common_keys(const std::vector<nb::object> &metadatas) {
    std::vector<nb::object> common;
    if (metadatas.empty()) return common;
    for (nb::object &key : keys_of(metadatas[0]))
        if (in_all(metadatas, key, 1)) common.push_back(std::move(key));
    return common;
}

[[noreturn]] void raise_missing(nb::handle missing) {
    vr::raise(imports.RetrievalValueError.get()(nb::str(missing_keys_message).attr("format"_name)(missing)));
}

// Configured retained keys that some mapping lacks.
nb::object missing_retained(nb::handle retained, const std::vector<nb::object> &metadatas) {
    nb::set missing;
    for (const nb::object &key : vc::collect(retained))
        if (!in_all(metadatas, key)) missing.add(key);
    return missing;
}

constexpr const char *init_signature = "(self, merger_func_map=None, default_merger_func=None, retained_keys=None)";
void init(nb::handle self, nb::handle merger_func_map, nb::handle default_merger_func, nb::handle retained_keys) {
    if (merger_func_map.is_none()) {
        nb::object keys = imports.DefaultChunkMetadata.get();
        nb::dict defaults;
        defaults[keys.attr("PREV_CHUNK_ID"_name)] = imports.pick_first.get();
        defaults[keys.attr("NEXT_CHUNK_ID"_name)] = imports.pick_last.get();
        self.attr("merger_map"_name) = defaults;
    } else {
        self.attr("merger_map"_name) = merger_func_map;
    }
    self.attr("default_merger"_name) = default_merger_func.is_none() ? imports.pick_first.get() : default_merger_func;
    self.attr("retained_keys"_name) = retained_keys;
}

// `in_every_mapping`: each key is known to stand in every mapping, so picking one value reads no mapping that
// would have raised KeyError.
nb::object merge_keys(nb::handle self, const std::vector<nb::object> &metadatas, const std::vector<nb::object> &keys,
                      bool in_every_mapping) {
    nb::object merger_map = self.attr("merger_map"_name);
    nb::object default_merger = self.attr("default_merger"_name);
    // With no mapping there is nothing to pick from: each merger gets its empty list, as in Python.
    bool plain_dicts = in_every_mapping && !metadatas.empty();
    for (const nb::object &metadata : metadatas) plain_dicts = plain_dicts && PyDict_CheckExact(metadata.ptr());
    nb::dict merged;
    for (const nb::object &key : keys) {
        nb::object merger = vc::mapping_get(merger_map, key, default_merger);
        nb::object value;
        // Picking needs no list of values: reading a plain dict has no effects to keep.
        if (plain_dicts && vc::is_pick_first(merger)) {
            value = metadatas.front()[key];
        } else if (plain_dicts && vc::is_pick_last(merger)) {
            value = metadatas.back()[key];
        } else {
            nb::list values;
            for (const nb::object &metadata : metadatas) values.append(metadata[key]);
            value = vc::apply_merger(merger, values);
        }
        vr::check(PyDict_SetItem(merged.ptr(), key.ptr(), value.ptr()));
    }
    return merged;
}

nb::object merge_native(nb::handle self, nb::handle metadatas_object) {
    std::vector<nb::object> metadatas = vc::collect(metadatas_object);
    std::vector<nb::object> common = common_keys(metadatas);
    nb::object retained = self.attr("retained_keys"_name);
    if (retained.is_none()) return merge_keys(self, metadatas, common, true);
    nb::object missing = missing_retained(retained, metadatas);
    if (PySet_GET_SIZE(missing.ptr())) raise_missing(missing);
    std::vector<nb::object> keys;
    for (nb::object &key : common) {
        if (vr::contains(retained, key)) keys.push_back(std::move(key));
    }
    return merge_keys(self, metadatas, keys, true);
}

// The keys a replaced `_get_retained_keys` gives, in the first mapping's order where they all stand in
// it, else in the order given.
nb::object merge_with_keys_from_step(nb::handle self, nb::handle metadatas_object) {
    nb::object retained = self.attr("_get_retained_keys"_name)(metadatas_object);
    std::vector<nb::object> metadatas = vc::collect(metadatas_object);
    std::vector<nb::object> given = vc::collect(retained);
    std::vector<nb::object> keys;
    // The step may have emptied the list it was given.
    if (!metadatas.empty()) {
        for (nb::object &key : keys_of(metadatas[0])) {
            if (vr::contains(retained, key)) keys.push_back(std::move(key));
        }
    }
    if (keys.size() != given.size()) keys = std::move(given);
    return merge_keys(self, metadatas, keys, false);
}

// The body of `merge` itself. It never goes back through `self.merge`: a subclass whose `merge` calls
// `super().merge(...)` (or a wrapper around the bound method) would otherwise call itself without end.
nb::object merge_body(nb::handle self, nb::handle given) {
    if (given.is_none()) return nb::dict();
    // Any other iterable is read once, into a list: an iterator is truthy whatever it holds, and a step
    // handed one could use it up before the merge reads it.
    nb::object metadatas = PyList_CheckExact(given.ptr()) || PyTuple_CheckExact(given.ptr())
                               ? nb::borrow(given)
                               : vr::checked(PySequence_List(given.ptr()));
    if (!vr::truthy(metadatas)) return nb::dict();
    if (vr::is_own_step(self, "_get_retained_keys"_name, retained_keys_function.get()))
        return merge_native(self, metadatas);
    return merge_with_keys_from_step(self, metadatas);
}

constexpr const char *merge_signature = "(self, metadatas)";
nb::object merge(nb::handle self, nb::handle metadatas) { return merge_body(self, metadatas); }

constexpr const char *get_retained_keys_signature = "(self, metadatas)";
nb::object get_retained_keys(nb::handle self, nb::handle metadatas) {
    std::vector<nb::object> collected = vc::collect(metadatas);
    if (collected.empty()) collected.push_back(metadatas[nb::int_(0)]);  // IndexError, as indexing does
    nb::set common;
    for (const nb::object &key : common_keys(collected)) common.add(key);
    nb::object retained = self.attr("retained_keys"_name);
    if (retained.is_none()) return common;
    nb::object missing = missing_retained(retained, collected);
    if (PySet_GET_SIZE(missing.ptr())) raise_missing(missing);
    return retained;
}

}  // namespace

namespace vorn::chunks {

nb::object merge_metadata(nb::handle merger, nb::handle metadatas) {
    if (!vr::is_own_step(merger, "merge"_name, merge_function.get())) return merger.attr("merge"_name)(metadatas);
    return merge_body(merger, metadatas);
}

}  // namespace vorn::chunks

VORN_MODULE("vorn_retrieval.chunk_processor.chunk_metadata_merger") {
    vr::set_doc(m, "Merging of the metadata of several chunks into one mapping.");
    imports.bind(m);

    nb::object cls = vr::ClassBuilder(m, "ChunkMetadataMerger")
                         .doc("Merges the metadata mappings of several chunks, key by key, with merger functions.")
                         .method("__init__", init_signature, init)
                         .method("merge", merge_signature, merge,
                                 "One mapping from several: the retained keys, each merged by its merger function.")
                         .method("_get_retained_keys", get_retained_keys_signature, get_retained_keys,
                                 "The keys to merge: the configured retained keys, or the keys every mapping shares.")
                         .build();
    merge_function.set(cls.attr("__dict__")["merge"]);
    retained_keys_function.set(cls.attr("__dict__")["_get_retained_keys"]);
    m.attr("ChunkMetadataMerger") = cls;
}
