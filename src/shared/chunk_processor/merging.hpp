// The merging processor's native pass, with no Python surface: expanding duplicates records into chunks,
// grouping the chunks that name each other as previous and next chunk over slot numbers (one hash table from
// id to slot for the whole batch), merging each group into one chunk, and dropping merged chunks whose
// content larger ones already hold. The module file decides when these run instead of the Python steps.
#pragma once
#include <span>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/names.hpp"
#include "shared/chunk_processor/native.hpp"

namespace vorn::chunks {
namespace nb = nanobind;
namespace vr = vorn::host;

// The record type, metadata keys and null id a pass works with, as the module's namespace holds them when the
// pass starts; held here, since code the pass runs may rebind them.
struct Schema {
    nb::object chunk_type;  // Chunk
    nb::object dupes;       // DUPES_METADATA
    nb::object merged_ids;  // MERGED_IDS_METADATA
    nb::object null_id;     // NULL_CHUNK_ID
};

// The settings of one processor, read once per pass.
struct Settings {
    Schema schema;
    nb::object prev_key, next_key, id_merger, content_merger, metadata_merger;

    static Settings of(const Schema &schema, nb::handle self) {
        using namespace vr::literals;
        return Settings{schema,
                        self.attr("prev_chunk_id_metadata"_name),
                        self.attr("next_chunk_id_metadata"_name),
                        self.attr("id_merger_func"_name),
                        self.attr("content_merger_func"_name),
                        self.attr("metadata_merger"_name)};
    }
};

inline nb::object chunk_id(nb::handle chunk) { return field_readers().id.read(chunk.ptr()); }
inline nb::object chunk_metadata(nb::handle chunk) { return field_readers().metadata.read(chunk.ptr()); }
inline nb::object chunk_content(nb::handle chunk) { return field_readers().content.read(chunk.ptr()); }

// A new list of `size` empty places, to be filled with PyList_SET_ITEM.
inline nb::object new_list(size_t size) { return vr::checked(PyList_New(Py_ssize_t(size))); }

// A new list holding `items`.
inline nb::object list_of(std::span<const nb::object> items) {
    nb::object list = new_list(items.size());
    for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list.ptr(), Py_ssize_t(i), Py_NewRef(items[i].ptr()));
    return list;
}

// The merged chunk of members already in merged order. `ids` is the very list stored under "merged_ids".
nb::object merge_members(const Settings &settings, nb::handle ids, nb::handle contents, nb::handle metadatas);

// A record deleted from a caller's chunk, kept so that a failed pass can put it back where it stood.
struct RemovedRecord {
    nb::object metadata;
    nb::object record;
    nb::object keys_after;  // the keys that followed the record, in order (plain dicts only)
};

class RestoreLog {
public:
    explicit RestoreLog(nb::handle dupes) : dupes_(dupes) {}

    void note(nb::handle metadata, nb::handle record) {
        nb::object keys_after;
        if (PyDict_CheckExact(metadata.ptr())) {
            keys_after = new_list(0);
            bool after = false;
            PyObject *key, *value;
            Py_ssize_t position = 0;
            while (PyDict_Next(metadata.ptr(), &position, &key, &value)) {
                if (after) {
                    vr::check(PyList_Append(keys_after.ptr(), key));
                } else if (key == dupes_.ptr() || (PyUnicode_Check(key) && PyUnicode_Compare(key, dupes_.ptr()) == 0)) {
                    after = true;
                }
            }
        }
        removed_.push_back(RemovedRecord{nb::borrow(metadata), nb::borrow(record), std::move(keys_after)});
    }

    // Snapshot of the records on `chunks` before a replaced expansion step runs.
    void note_all(const std::vector<nb::object> &chunks) {
        for (const nb::object &chunk : chunks) {
            nb::object metadata = chunk_metadata(chunk);
            if (mapping_contains(metadata, dupes_)) note(metadata, metadata[dupes_]);
        }
    }

    // Puts every removed record back on its mapping, at its old place among the keys that are still there.
    // Runs while a failure propagates: its own failures are reported as unraisable, never raised.
    void restore() {
        for (RemovedRecord &removed : removed_) {
            vr::call_preserving_error(
                [&] {
                    if (mapping_contains(removed.metadata, dupes_)) return;
                    removed.metadata[dupes_] = removed.record;
                    if (!removed.keys_after) return;
                    for (nb::handle key : nb::borrow<nb::list>(removed.keys_after)) {
                        PyObject *value = nullptr;
                        vr::check(PyDict_Pop(removed.metadata.ptr(), key.ptr(), &value));
                        if (!value) continue;
                        nb::object moved = nb::steal(value);
                        vr::check(PyDict_SetItem(removed.metadata.ptr(), key.ptr(), moved.ptr()));
                    }
                },
                removed.metadata.ptr());
        }
    }

private:
    nb::handle dupes_;  // the records' key, DUPES_METADATA
    std::vector<RemovedRecord> removed_;
};

// Dupe groups, flat: the ids of group g are ids[offsets[g] .. offsets[g + 1]).
struct DupeGroups {
    std::vector<nb::object> ids;
    std::vector<size_t> offsets{0};

    size_t size() const { return offsets.size() - 1; }
    void close_group() { offsets.push_back(ids.size()); }

    static DupeGroups of(nb::handle groups) {
        DupeGroups result;
        for (const nb::object &group : collect(groups)) {
            for (nb::object &id : collect(group)) result.ids.push_back(std::move(id));
            result.close_group();
        }
        return result;
    }

    nb::object to_python() const {
        nb::object groups = new_list(size());
        for (size_t g = 0; g < size(); ++g)
            PyList_SET_ITEM(groups.ptr(), Py_ssize_t(g),
                            list_of(std::span(ids).subspan(offsets[g], offsets[g + 1] - offsets[g])).release().ptr());
        return groups;
    }
};

struct Flattened {
    std::vector<nb::object> chunks;
    DupeGroups groups;
};

// Each recorded duplicate becomes a chunk again, just before the chunk it was recorded on; the record is
// deleted from that chunk's metadata once all its entries are built. With `log`, every deleted record is
// noted so that a failed pass can put it back.
Flattened flatten(const Schema &schema, const std::vector<nb::object> &chunks, RestoreLog *log);

// Merged chunks largest first (stable among equal sizes); a merged chunk is kept when one of its members
// lies in a dupe group that no chunk examined before it covers.
nb::object remove_covered(const Schema &schema, const std::vector<nb::object> &chunks, const DupeGroups &groups);

// Every group of neighbours in `chunks` merged into one chunk, in order of each group's first chunk.
std::vector<nb::object> merge_groups(const Settings &settings, const std::vector<nb::object> &chunks);

}  // namespace vorn::chunks
