// vorn_retrieval.chunk_processor.chunk_metadata_merger: merges the metadata mappings of several chunks
// into the metadata of the chunk that replaces them.
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/chunk_processor/native.hpp"

namespace vr = vorn::host;
namespace vc = vorn::chunks;

namespace {

constexpr const char *missing_keys_message =
    "The following keys are missing in the metadata: {}. Add the missing keys to the chunk metadata and retry.";

vr::Leaked value_error;
vr::Leaked pick_first;
vr::Leaked pick_last;
vr::Leaked prev_chunk_id_key;
vr::Leaked next_chunk_id_key;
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

// The keys present in every mapping, in the first mapping's order.
std::vector<nb::object> common_keys(const std::vector<nb::object> &metadatas) {
    std::vector<nb::object> common;
    for (nb::object &key : keys_of(metadatas[0]))
        if (in_all(metadatas, key, 1)) common.push_back(std::move(key));
    return common;
}

[[noreturn]] void raise_missing(nb::handle missing) {
    vr::raise(value_error.get()(nb::str(missing_keys_message).attr("format")(missing)));
}

// Configured retained keys that some mapping lacks.
nb::object missing_retained(nb::handle retained, const std::vector<nb::object> &metadatas) {
    nb::object missing = nb::steal(PySet_New(nullptr));
    if (!missing) throw nb::python_error();
    for (const nb::object &key : vc::collect(retained))
        if (!in_all(metadatas, key) && PySet_Add(missing.ptr(), key.ptr()) < 0) throw nb::python_error();
    return missing;
}

nb::object init(vr::Args &a) {
    nb::object self = a[0];
    if (a["merger_func_map"].is_none()) {
        nb::dict defaults;
        defaults[prev_chunk_id_key.get()] = pick_first.get();
        defaults[next_chunk_id_key.get()] = pick_last.get();
        self.attr("merger_map") = defaults;
    } else {
        self.attr("merger_map") = a["merger_func_map"];
    }
    self.attr("default_merger") = a["default_merger_func"].is_none() ? nb::borrow(pick_first.get())
                                                                     : a["default_merger_func"];
    self.attr("retained_keys") = a["retained_keys"];
    return nb::none();
}

nb::object get_retained_keys(vr::Args &a) {
    nb::object self = a[0];
    std::vector<nb::object> metadatas = vc::collect(a["metadatas"]);
    if (metadatas.empty()) metadatas.push_back(a["metadatas"][nb::int_(0)]);  // IndexError, as indexing does
    nb::object common = nb::steal(PySet_New(nullptr));
    if (!common) throw nb::python_error();
    for (const nb::object &key : common_keys(metadatas))
        if (PySet_Add(common.ptr(), key.ptr()) < 0) throw nb::python_error();
    nb::object retained = self.attr("retained_keys");
    if (retained.is_none()) return common;
    nb::object missing = missing_retained(retained, metadatas);
    if (PySet_GET_SIZE(missing.ptr())) raise_missing(missing);
    return retained;
}

nb::object merge_keys(nb::handle self, const std::vector<nb::object> &metadatas,
                      const std::vector<nb::object> &keys) {
    nb::object merger_map = self.attr("merger_map");
    nb::object default_merger = self.attr("default_merger");
    bool plain_dicts = true;
    for (const nb::object &metadata : metadatas) plain_dicts = plain_dicts && PyDict_CheckExact(metadata.ptr());
    nb::dict merged;
    for (const nb::object &key : keys) {
        nb::object merger = vc::mapping_get(merger_map, key, default_merger);
        nb::object value;
        // Picking needs no list of values: reading a plain dict has no effects to keep.
        if (plain_dicts && vc::is_pick_first(merger)) {
            value = vc::getitem(metadatas.front(), key);
        } else if (plain_dicts && vc::is_pick_last(merger)) {
            value = vc::getitem(metadatas.back(), key);
        } else {
            nb::list values;
            for (const nb::object &metadata : metadatas) values.append(vc::getitem(metadata, key));
            value = vc::apply_merger(merger, values);
        }
        if (PyDict_SetItem(merged.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    }
    return merged;
}

nb::object merge_native(nb::handle self, nb::handle metadatas_object) {
    std::vector<nb::object> metadatas = vc::collect(metadatas_object);
    std::vector<nb::object> common = common_keys(metadatas);
    nb::object retained = self.attr("retained_keys");
    if (retained.is_none()) return merge_keys(self, metadatas, common);
    nb::object missing = missing_retained(retained, metadatas);
    if (PySet_GET_SIZE(missing.ptr())) raise_missing(missing);
    std::vector<nb::object> keys;
    for (nb::object &key : common) {
        if (vc::contains(retained, key)) keys.push_back(std::move(key));
    }
    return merge_keys(self, metadatas, keys);
}

// The keys a replaced `_get_retained_keys` gives, in the first mapping's order where they all stand in
// it, else in the order given.
nb::object merge_with_keys_from_step(nb::handle self, nb::handle metadatas_object) {
    nb::object retained = self.attr("_get_retained_keys")(metadatas_object);
    std::vector<nb::object> metadatas = vc::collect(metadatas_object);
    std::vector<nb::object> given = vc::collect(retained);
    std::vector<nb::object> keys;
    for (nb::object &key : keys_of(metadatas[0])) {
        if (vc::contains(retained, key)) keys.push_back(std::move(key));
    }
    if (keys.size() != given.size()) keys = std::move(given);
    return merge_keys(self, metadatas, keys);
}

nb::object merge(vr::Args &a) { return vc::merge_metadata(a[0], a["metadatas"]); }

}  // namespace

namespace vorn::chunks {

nb::object merge_metadata(nb::handle merger, nb::handle metadatas) {
    if (!is_own_step(merger, "merge", merge_function.get())) return merger.attr("merge")(metadatas);
    if (metadatas.is_none() || !vr::truthy(metadatas)) return nb::dict();
    if (is_own_step(merger, "_get_retained_keys", retained_keys_function.get())) return merge_native(merger, metadatas);
    return merge_with_keys_from_step(merger, metadatas);
}

}  // namespace vorn::chunks

VORN_MODULE("vorn_retrieval.chunk_processor.chunk_metadata_merger") {
    vr::set_doc(m, "Merging of the metadata of several chunks into one mapping.");
    vc::names();
    value_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    nb::object default_keys = vr::import_from("vorn_core.constants", "DefaultChunkMetadata");
    prev_chunk_id_key.set(default_keys.attr("PREV_CHUNK_ID"));
    next_chunk_id_key.set(default_keys.attr("NEXT_CHUNK_ID"));
    pick_first.set(vr::import_from("vorn_retrieval.chunk_processor.mergers", "pick_first"));
    pick_last.set(vr::import_from("vorn_retrieval.chunk_processor.mergers", "pick_last"));

    vr::ClassBuilder builder(m, "ChunkMetadataMerger");
    builder.doc("Merges the metadata mappings of several chunks, key by key, with merger functions.")
        .method("__init__", "(self, merger_func_map=None, default_merger_func=None, retained_keys=None)", init)
        .method("merge", "(self, metadatas)", merge,
                "One mapping from several: the retained keys, each merged by its merger function.")
        .method("_get_retained_keys", "(self, metadatas)", get_retained_keys,
                "The keys to merge: the configured retained keys, or the keys every mapping shares.");
    nb::object cls = builder.build();
    merge_function.set(cls.attr("__dict__")["merge"]);
    retained_keys_function.set(cls.attr("__dict__")["_get_retained_keys"]);
    m.attr("ChunkMetadataMerger") = cls;
}
