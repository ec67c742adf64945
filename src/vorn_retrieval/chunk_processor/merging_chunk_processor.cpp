// vorn_retrieval.chunk_processor.merging_chunk_processor: merges chunks that name each other as previous
// and next chunk into one chunk per group, and drops merged chunks whose content larger ones already
// hold.
//
// Every step is a method that subclasses may replace. A pass in which none of the grouping steps is
// replaced runs them natively over slot numbers (one hash table from id to slot for the whole batch);
// otherwise each step is reached through the processor object, exactly as the steps call each other.
#include <algorithm>
#include <span>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/object_table.hpp"
#include "vorn_retrieval/chunk_processor/native.hpp"

namespace vr = vorn::host;
namespace vc = vorn::chunks;

namespace {

vr::Leaked chunk_type;
vr::Leaked metadata_merger_type;
vr::Leaked deque_type;

// The class's own step functions, to tell them from replacements.
struct OwnSteps {
    vr::Leaked get_adjacent_chunk_id, get_adjacent_chunk_ids, gather_chunk_group, sort_chunk_group,
        process_adjacent_chunk, merge_chunk_group, flatten_dupe_chunks, remove_covered_chunks;
};
OwnSteps own;

// ---------------------------------------------------------------------------------------------------
// Small Python helpers

void set_add(nb::handle set, nb::handle item) {
    if (PySet_Check(set.ptr())) {
        if (PySet_Add(set.ptr(), item.ptr()) < 0) throw nb::python_error();
    } else {
        set.attr("add")(item);
    }
}

void setitem(nb::handle mapping, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// `a < b`, as Python compares chunk ids.
bool id_less(nb::handle a, nb::handle b) {
    int less = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (less < 0) throw nb::python_error();
    return less == 1;
}

nb::object chunk_id(nb::handle chunk) { return vc::field_readers().id.read(chunk.ptr()); }
nb::object chunk_metadata(nb::handle chunk) { return vc::field_readers().metadata.read(chunk.ptr()); }
nb::object chunk_content(nb::handle chunk) { return vc::field_readers().content.read(chunk.ptr()); }

nb::object new_list(size_t size) {
    PyObject *list = PyList_New(Py_ssize_t(size));
    if (!list) throw nb::python_error();
    return nb::steal(list);
}

// A new list holding `items`.
nb::object list_of(std::span<const nb::object> items) {
    nb::object list = new_list(items.size());
    for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list.ptr(), Py_ssize_t(i), Py_NewRef(items[i].ptr()));
    return list;
}

// ---------------------------------------------------------------------------------------------------
// Settings of one processor

struct Settings {
    nb::object prev_key, next_key, id_merger, content_merger, metadata_merger;

    static Settings of(nb::handle self) {
        return Settings{self.attr("prev_chunk_id_metadata"), self.attr("next_chunk_id_metadata"),
                        self.attr("id_merger_func"), self.attr("content_merger_func"), self.attr("metadata_merger")};
    }
};

// The merged chunk of members already in merged order. `ids` is the very list stored under "merged_ids".
nb::object merge_members(const Settings &settings, nb::handle ids, nb::handle contents, nb::handle metadatas) {
    nb::object merged_id = vc::apply_merger(settings.id_merger, ids);
    nb::object merged_content = vc::apply_merger(settings.content_merger, contents);
    nb::object merged_metadata = vc::merge_metadata(settings.metadata_merger, metadatas);
    setitem(merged_metadata, vc::names().merged_ids, ids);
    return vc::make_chunk(chunk_type.get(), merged_id, merged_content, merged_metadata);
}

// ---------------------------------------------------------------------------------------------------
// Expansion of duplicates records

// A record deleted from a caller's chunk, kept so that a failed pass can put it back where it stood.
struct RemovedRecord {
    nb::object metadata;
    nb::object record;
    nb::object keys_after;  // the keys that followed the record, in order (plain dicts only)
};

class RestoreLog {
public:
    void note(nb::handle metadata, nb::handle record) {
        nb::object keys_after;
        if (PyDict_CheckExact(metadata.ptr())) {
            keys_after = new_list(0);
            bool after = false;
            PyObject *key, *value;
            Py_ssize_t position = 0;
            while (PyDict_Next(metadata.ptr(), &position, &key, &value)) {
                if (after) {
                    if (PyList_Append(keys_after.ptr(), key) < 0) throw nb::python_error();
                } else if (key == vc::names().dupes ||
                           (PyUnicode_Check(key) && PyUnicode_Compare(key, vc::names().dupes) == 0)) {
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
            if (vc::mapping_contains(metadata, vc::names().dupes))
                note(metadata, vc::getitem(metadata, vc::names().dupes));
        }
    }

    // Puts every removed record back on its mapping, at its old place among the keys that are still there.
    // Runs while a failure propagates: its own failures are reported as unraisable, never raised.
    void restore() noexcept {
        for (RemovedRecord &removed : removed_) {
            vr::call_preserving_error(
                [&] {
                    if (vc::mapping_contains(removed.metadata, vc::names().dupes)) return;
                    setitem(removed.metadata, vc::names().dupes, removed.record);
                    if (!removed.keys_after) return;
                    for (nb::handle key : nb::borrow<nb::list>(removed.keys_after)) {
                        PyObject *value = nullptr;
                        if (PyDict_Pop(removed.metadata.ptr(), key.ptr(), &value) < 0) throw nb::python_error();
                        if (!value) continue;
                        int failed = PyDict_SetItem(removed.metadata.ptr(), key.ptr(), value);
                        Py_DECREF(value);
                        if (failed < 0) throw nb::python_error();
                    }
                },
                removed.metadata.ptr());
        }
    }

private:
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
        for (const nb::object &group : vc::collect(groups)) {
            for (nb::object &id : vc::collect(group)) result.ids.push_back(std::move(id));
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

// The entries of a duplicates record in their order; a record that is no mapping fails as `.items()` does.
std::vector<std::pair<nb::object, nb::object>> record_entries(nb::handle record) {
    std::vector<std::pair<nb::object, nb::object>> entries;
    if (PyDict_CheckExact(record.ptr())) {
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(record.ptr(), &position, &key, &value))
            entries.emplace_back(nb::borrow(key), nb::borrow(value));
        return entries;
    }
    for (const nb::object &entry : vc::collect(nb::getattr(record, vc::names().items)())) {
        std::vector<nb::object> pair = vr::unpack(entry, 2);
        entries.emplace_back(pair[0], pair[1]);
    }
    return entries;
}

// Each recorded duplicate becomes a chunk again, just before the chunk it was recorded on; the record is
// deleted from that chunk's metadata once all its entries are built.
Flattened flatten(const std::vector<nb::object> &chunks, RestoreLog *log) {
    const vc::Names &names = vc::names();
    Flattened out;
    out.chunks.reserve(chunks.size());
    out.groups.ids.reserve(chunks.size());
    out.groups.offsets.reserve(chunks.size() + 1);
    for (const nb::object &chunk : chunks) {
        out.groups.ids.push_back(chunk_id(chunk));
        nb::object metadata = chunk_metadata(chunk);
        if (vc::mapping_contains(metadata, names.dupes)) {
            nb::object record = vc::getitem(metadata, names.dupes);
            nb::object content = chunk_content(chunk);
            for (auto &[duplicate_id, duplicate_metadata] : record_entries(record)) {
                out.chunks.push_back(vc::make_chunk(chunk_type.get(), duplicate_id, content, duplicate_metadata));
                out.groups.ids.push_back(duplicate_id);
            }
            if (log) log->note(metadata, record);
            if (PyObject_DelItem(metadata.ptr(), names.dupes) < 0) throw nb::python_error();
        }
        out.chunks.push_back(chunk);
        out.groups.close_group();
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Covered-chunk removal

// Merged chunks largest first (stable among equal sizes); a merged chunk is kept when one of its members
// lies in a dupe group that no chunk examined before it covers. Member ids find their groups through an
// index from id to group keys.
nb::object remove_covered(const std::vector<nb::object> &chunks, const DupeGroups &groups) {
    const vc::Names &names = vc::names();
    nb::str separator("-");

    // Group keys: equal keys share one covered flag.
    std::vector<nb::object> keys;
    keys.reserve(groups.size());
    vr::ObjectTable key_table(groups.size());
    std::vector<int32_t> key_slot(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        size_t begin = groups.offsets[g], end = groups.offsets[g + 1];
        if (end - begin == 1 && PyUnicode_CheckExact(groups.ids[begin].ptr())) {
            keys.push_back(groups.ids[begin]);
        } else {
            nb::object members = list_of(std::span(groups.ids).subspan(begin, end - begin));
            PyObject *joined = PyUnicode_Join(separator.ptr(), members.ptr());
            if (!joined) throw nb::python_error();
            keys.push_back(nb::steal(joined));
        }
        key_slot[g] = key_table.insert(vr::key_of(keys.back().ptr()));
    }
    std::vector<char> covered(key_table.size(), 0);

    // Index from member id to the key slots of the groups that hold it (compressed rows).
    vr::ObjectTable id_table(groups.ids.size());
    std::vector<int32_t> id_slot_of(groups.ids.size());
    for (size_t i = 0; i < groups.ids.size(); ++i) id_slot_of[i] = id_table.insert(vr::key_of(groups.ids[i].ptr()));
    std::vector<int32_t> row_start(id_table.size() + 1, 0);
    std::vector<int32_t> last_group(id_table.size(), -1);
    for (size_t g = 0; g < groups.size(); ++g)
        for (size_t i = groups.offsets[g]; i < groups.offsets[g + 1]; ++i)
            if (last_group[id_slot_of[i]] != int32_t(g)) {
                last_group[id_slot_of[i]] = int32_t(g);
                ++row_start[id_slot_of[i] + 1];
            }
    for (size_t s = 0; s < id_table.size(); ++s) row_start[s + 1] += row_start[s];
    std::vector<int32_t> rows(size_t(row_start.back()));
    std::vector<int32_t> fill(row_start.begin(), row_start.end() - 1);
    std::fill(last_group.begin(), last_group.end(), -1);
    for (size_t g = 0; g < groups.size(); ++g)
        for (size_t i = groups.offsets[g]; i < groups.offsets[g + 1]; ++i)
            if (last_group[id_slot_of[i]] != int32_t(g)) {
                last_group[id_slot_of[i]] = int32_t(g);
                rows[size_t(fill[id_slot_of[i]]++)] = key_slot[g];
            }

    // Members and sizes of the merged chunks; merged chunks with equal ids share one retained flag.
    std::vector<std::vector<nb::object>> members(chunks.size());
    std::vector<Py_ssize_t> sizes(chunks.size());
    std::vector<nb::object> chunk_ids(chunks.size());
    vr::ObjectTable retained_table(chunks.size());
    std::vector<int32_t> retained_slot(chunks.size());
    for (size_t c = 0; c < chunks.size(); ++c) {
        nb::object merged_ids = vc::mapping_get(chunk_metadata(chunks[c]), names.merged_ids, nb::none());
        sizes[c] = PyObject_Size(merged_ids.ptr());
        if (sizes[c] < 0) throw nb::python_error();
        members[c] = vc::collect(merged_ids);
        chunk_ids[c] = chunk_id(chunks[c]);
        retained_slot[c] = retained_table.insert(vr::key_of(chunk_ids[c].ptr()));
    }
    std::vector<char> retained(retained_table.size(), 0);

    std::vector<size_t> order(chunks.size());
    for (size_t c = 0; c < order.size(); ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });

    for (size_t c : order) {
        for (const nb::object &member : members[c]) {
            int32_t id_slot = id_table.find(vr::key_of(member.ptr()));
            int32_t begin = id_slot < 0 ? 0 : row_start[size_t(id_slot)];
            int32_t end = id_slot < 0 ? 0 : row_start[size_t(id_slot) + 1];
            bool any_covered = false;
            for (int32_t r = begin; r < end; ++r) any_covered = any_covered || covered[size_t(rows[size_t(r)])];
            if (!retained[size_t(retained_slot[c])] && !any_covered) retained[size_t(retained_slot[c])] = 1;
            for (int32_t r = begin; r < end; ++r) covered[size_t(rows[size_t(r)])] = 1;
        }
    }

    nb::list result;
    for (size_t c = 0; c < chunks.size(); ++c)
        if (retained[size_t(retained_slot[c])]) result.append(chunks[c]);
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Grouping and merging, natively over slots

class NativeGrouping {
public:
    NativeGrouping(const Settings &settings, const std::vector<nb::object> &chunks)
        : settings_(settings), chunks_(chunks), table_(chunks.size()) {
        size_t n = chunks.size();
        ids_.reserve(n);
        slot_of_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            ids_.push_back(chunk_id(chunks[i]));
            bool added;
            int32_t slot = table_.insert(vr::key_of(ids_.back().ptr()), added);
            slot_of_[i] = slot;
            if (added) last_index_.push_back(int32_t(i));
            else last_index_[size_t(slot)] = int32_t(i);  // links reach the last chunk with an id
        }
        size_t slots = table_.size();
        processed_.assign(slots, 0);
        group_of_.assign(slots, -1);
        placed_.assign(slots, 0);
        member_of_.assign(slots, -1);
        metadata_.resize(n);
        prev_slot_.assign(n, unread);
        next_slot_.assign(n, unread);
    }

    std::vector<nb::object> run() {
        std::vector<nb::object> merged;
        std::vector<int32_t> group, ordered;
        for (size_t i = 0; i < chunks_.size(); ++i) {
            if (processed_[size_t(slot_of_[i])]) continue;
            gather(int32_t(i), group);
            order(group, ordered);
            merged.push_back(merge(ordered));
            ++group_count_;
        }
        return merged;
    }

private:
    static constexpr int32_t unread = -2;

    const nb::object &metadata(int32_t index) {
        nb::object &cached = metadata_[size_t(index)];
        if (!cached) cached = chunk_metadata(chunks_[size_t(index)]);
        return cached;
    }

    // The slot a neighbour id names, or -1 for "-" and for ids outside the batch. Hashing happens as a
    // set of the two ids would hash them, so an unhashable id fails the same way.
    int32_t resolve(nb::handle neighbour) {
        if (vc::is_null_chunk_id(neighbour)) return -1;
        return table_.find(vr::key_of(neighbour.ptr()));
    }

    void read_neighbours(int32_t index) {
        if (prev_slot_[size_t(index)] != unread) return;
        const nb::object &meta = metadata(index);
        nb::object prev = vc::mapping_get(meta, settings_.prev_key, vc::names().null_chunk_id);
        nb::object next = vc::mapping_get(meta, settings_.next_key, vc::names().null_chunk_id);
        prev_slot_[size_t(index)] = resolve(prev);
        next_slot_[size_t(index)] = resolve(next);
    }

    void join(int32_t slot, int32_t index, std::vector<int32_t> &group) {
        processed_[size_t(slot)] = 1;
        group_of_[size_t(slot)] = group_count_;
        member_of_[size_t(slot)] = index;
        placed_[size_t(slot)] = 0;
        group.push_back(index);
    }

    // Breadth-first over the ids each member names; the starting chunk is the one given, later members
    // the batch's chunk for their id.
    void gather(int32_t start, std::vector<int32_t> &group) {
        group.clear();
        join(slot_of_[size_t(start)], start, group);
        frontier_.clear();
        read_neighbours(start);
        for (int32_t slot : {prev_slot_[size_t(start)], next_slot_[size_t(start)]})
            if (slot >= 0) frontier_.push_back(slot);
        while (!frontier_.empty()) {
            wave_.clear();
            for (int32_t slot : frontier_) {
                if (processed_[size_t(slot)]) continue;
                int32_t index = last_index_[size_t(slot)];
                join(slot, index, group);
                read_neighbours(index);
                for (int32_t next : {prev_slot_[size_t(index)], next_slot_[size_t(index)]})
                    if (next >= 0 && !processed_[size_t(next)]) wave_.push_back(next);
            }
            std::swap(frontier_, wave_);
        }
    }

    bool takes(int32_t slot) const {
        return slot >= 0 && group_of_[size_t(slot)] == group_count_ && !placed_[size_t(slot)];
    }

    // Outward from the first member: the left end follows previous ids, the right end next ids, left first.
    // Members neither end reaches follow at the back in the order of their ids, which, unlike the order
    // of gathering, no wave or set order can change.
    void order(const std::vector<int32_t> &group, std::vector<int32_t> &ordered) {
        size_t n = group.size();
        buffer_.assign(2 * n + 1, -1);
        size_t front = n, back = n + 1;
        buffer_[n] = group[0];
        placed_[size_t(slot_of_[size_t(group[0])])] = 1;
        size_t remaining = n - 1;
        int32_t left = prev_slot_[size_t(group[0])], right = next_slot_[size_t(group[0])];
        while (remaining && (left >= 0 || right >= 0)) {
            if (takes(left)) {
                int32_t index = member_of_[size_t(left)];
                placed_[size_t(left)] = 1;
                buffer_[--front] = index;
                --remaining;
                left = prev_slot_[size_t(index)];
            } else {
                left = -1;
            }
            if (takes(right)) {
                int32_t index = member_of_[size_t(right)];
                placed_[size_t(right)] = 1;
                buffer_[back++] = index;
                --remaining;
                right = next_slot_[size_t(index)];
            } else {
                right = -1;
            }
        }
        ordered.assign(buffer_.begin() + std::ptrdiff_t(front), buffer_.begin() + std::ptrdiff_t(back));
        if (remaining) {
            size_t first_left = ordered.size();
            for (int32_t index : group)
                if (!placed_[size_t(slot_of_member(index))]) ordered.push_back(index);
            std::stable_sort(ordered.begin() + std::ptrdiff_t(first_left), ordered.end(), [&](int32_t a, int32_t b) {
                return id_less(ids_[size_t(a)], ids_[size_t(b)]);
            });
        }
    }

    // The slot a member stands in (a starting chunk that repeats an id stands in that id's slot).
    int32_t slot_of_member(int32_t index) const { return slot_of_[size_t(index)]; }

    nb::object merge(const std::vector<int32_t> &ordered) {
        size_t n = ordered.size();
        nb::object ids = new_list(n), contents = new_list(n), metadatas = new_list(n);
        for (size_t k = 0; k < n; ++k) {
            int32_t index = ordered[k];
            PyList_SET_ITEM(ids.ptr(), Py_ssize_t(k), nb::object(ids_[size_t(index)]).release().ptr());
            PyList_SET_ITEM(contents.ptr(), Py_ssize_t(k), chunk_content(chunks_[size_t(index)]).release().ptr());
            PyList_SET_ITEM(metadatas.ptr(), Py_ssize_t(k), nb::object(metadata(index)).release().ptr());
        }
        return merge_members(settings_, ids, contents, metadatas);
    }

    const Settings &settings_;
    const std::vector<nb::object> &chunks_;
    vr::ObjectTable table_;
    std::vector<nb::object> ids_;
    std::vector<int32_t> slot_of_, last_index_;
    std::vector<char> processed_, placed_;
    std::vector<int32_t> group_of_, member_of_;
    std::vector<nb::object> metadata_;
    std::vector<int32_t> prev_slot_, next_slot_;
    std::vector<int32_t> frontier_, wave_, buffer_;
    int32_t group_count_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// The steps as methods

nb::object get_adjacent_chunk_id(vr::Args &a) {
    nb::object self = a[0];
    nb::object key =
        vr::truthy(a["is_prev"]) ? self.attr("prev_chunk_id_metadata") : self.attr("next_chunk_id_metadata");
    return vc::mapping_get(chunk_metadata(a["chunk"]), key, vc::names().null_chunk_id);
}

nb::object adjacent_id(nb::handle self, nb::handle chunk, bool is_prev) {
    return vr::Call(self.attr("_get_adjacent_chunk_id")).arg(chunk).kw("is_prev", nb::bool_(is_prev))();
}

nb::object get_adjacent_chunk_ids(vr::Args &a) {
    nb::object self = a[0];
    nb::object prev = adjacent_id(self, a["chunk"], true);
    nb::object next = adjacent_id(self, a["chunk"], false);
    nb::object ids = nb::steal(PySet_New(nullptr));
    if (!ids || PySet_Add(ids.ptr(), prev.ptr()) < 0 || PySet_Add(ids.ptr(), next.ptr()) < 0) throw nb::python_error();
    return ids;
}

std::vector<nb::object> named_neighbours(nb::handle self, nb::handle chunk) {
    std::vector<nb::object> ids;
    for (nb::object &id : vc::collect(self.attr("_get_adjacent_chunk_ids")(chunk)))
        if (!vc::is_null_chunk_id(id)) ids.push_back(std::move(id));
    return ids;
}

nb::object gather_chunk_group(vr::Args &a) {
    nb::object self = a[0], start = a["starting_chunk"], chunk_map = a["chunk_map"], processed = a["processed_ids"];
    set_add(processed, chunk_id(start));
    nb::list group;
    group.append(start);
    std::vector<nb::object> frontier = named_neighbours(self, start);
    while (!frontier.empty()) {
        std::vector<nb::object> wave;
        for (const nb::object &id : frontier) {
            if (vc::contains(processed, id) || !vc::contains(chunk_map, id)) continue;
            nb::object member = vc::getitem(chunk_map, id);
            set_add(processed, id);
            group.append(member);
            for (nb::object &next : named_neighbours(self, member)) wave.push_back(std::move(next));
        }
        frontier.clear();
        for (nb::object &id : wave)
            if (!vc::contains(processed, id)) frontier.push_back(std::move(id));
    }
    return group;
}

nb::object process_adjacent_chunk(vr::Args &a) {
    nb::object self = a[0], remaining = a["remaining_ids"], sorted_chunks = a["sorted_chunks"];
    nb::object target = a["target_id"];
    if (vc::is_null_chunk_id(target) || !vc::contains(remaining, target))
        return nb::make_tuple(remaining, sorted_chunks, nb::handle(vc::names().null_chunk_id));
    nb::object member = vc::getitem(a["chunk_map"], target);
    remaining.attr("remove")(target);
    bool is_prev = vr::truthy(a["is_prev"]);
    sorted_chunks.attr(is_prev ? "appendleft" : "append")(member);
    return nb::make_tuple(remaining, sorted_chunks, adjacent_id(self, member, is_prev));
}

nb::object sort_chunk_group(vr::Args &a) {
    nb::object self = a[0];
    std::vector<nb::object> members = vc::collect(a["chunk_group"]);
    nb::dict chunk_map;
    nb::object remaining = nb::steal(PySet_New(nullptr));
    if (!remaining) throw nb::python_error();
    for (size_t i = 0; i < members.size(); ++i) {
        nb::object id = chunk_id(members[i]);
        chunk_map[id] = members[i];
        if (i > 0 && PySet_Add(remaining.ptr(), id.ptr()) < 0) throw nb::python_error();
    }
    nb::object sorted_chunks = deque_type.get()();
    sorted_chunks.attr("append")(members.at(0));
    nb::object target_prev = adjacent_id(self, members[0], true);
    nb::object target_next = adjacent_id(self, members[0], false);
    nb::object step = self.attr("_process_adjacent_chunk");
    auto advance = [&](nb::object &target, bool is_prev) {
        nb::object result = vr::Call(step)
                                .arg(remaining)
                                .arg(sorted_chunks)
                                .arg(chunk_map)
                                .arg(target)
                                .kw("is_prev", nb::bool_(is_prev))();
        std::vector<nb::object> parts = vr::unpack(result, 3);
        remaining = parts[0];
        sorted_chunks = parts[1];
        target = parts[2];
    };
    while (vr::truthy(remaining) && !(vc::is_null_chunk_id(target_prev) && vc::is_null_chunk_id(target_next))) {
        advance(target_prev, true);
        advance(target_next, false);
    }
    nb::list ordered = nb::borrow<nb::list>(nb::steal(PySequence_List(sorted_chunks.ptr())));
    if (!ordered) throw nb::python_error();
    // Members neither end reached follow at the back in the order of their ids.
    if (vr::truthy(remaining)) {
        std::vector<std::pair<nb::object, nb::object>> left;
        for (size_t i = 1; i < members.size(); ++i) {
            nb::object id = chunk_id(members[i]);
            if (vc::contains(remaining, id)) left.emplace_back(id, members[i]);
        }
        std::stable_sort(left.begin(), left.end(),
                         [](const auto &a, const auto &b) { return id_less(a.first, b.first); });
        for (auto &[id, member] : left) ordered.append(member);
    }
    return ordered;
}

nb::object merge_chunk_group(vr::Args &a) {
    nb::object self = a[0];
    std::vector<nb::object> ordered = vc::collect(self.attr("_sort_chunk_group")(a["chunk_group"]));
    size_t n = ordered.size();
    nb::object ids = new_list(n), contents = new_list(n), metadatas = new_list(n);
    for (size_t k = 0; k < n; ++k) PyList_SET_ITEM(ids.ptr(), Py_ssize_t(k), chunk_id(ordered[k]).release().ptr());
    for (size_t k = 0; k < n; ++k)
        PyList_SET_ITEM(contents.ptr(), Py_ssize_t(k), chunk_content(ordered[k]).release().ptr());
    for (size_t k = 0; k < n; ++k)
        PyList_SET_ITEM(metadatas.ptr(), Py_ssize_t(k), chunk_metadata(ordered[k]).release().ptr());
    return merge_members(Settings::of(self), ids, contents, metadatas);
}

nb::object flatten_dupe_chunks(vr::Args &a) {
    Flattened flattened = flatten(vc::collect(a["chunks"]), nullptr);
    return nb::make_tuple(list_of(flattened.chunks), flattened.groups.to_python());
}

nb::object remove_covered_chunks(vr::Args &a) {
    return remove_covered(vc::collect(a["chunks"]), DupeGroups::of(a["dupe_groups"]));
}

// ---------------------------------------------------------------------------------------------------
// The pass

struct StepChoice {
    bool flatten, grouping, removal;  // true: the library's own steps, run natively

    static StepChoice of(nb::handle self) {
        auto own_step = [&](const char *name, vr::Leaked &function) {
            return vc::is_own_step(self, name, function.get());
        };
        bool grouping = own_step("_get_adjacent_chunk_id", own.get_adjacent_chunk_id) &&
                        own_step("_get_adjacent_chunk_ids", own.get_adjacent_chunk_ids) &&
                        own_step("_gather_chunk_group", own.gather_chunk_group) &&
                        own_step("_sort_chunk_group", own.sort_chunk_group) &&
                        own_step("_process_adjacent_chunk", own.process_adjacent_chunk) &&
                        own_step("_merge_chunk_group", own.merge_chunk_group);
        return StepChoice{own_step("_flatten_dupe_chunks", own.flatten_dupe_chunks), grouping,
                          own_step("_remove_covered_chunks", own.remove_covered_chunks)};
    }
};

std::vector<nb::object> merge_groups_through_steps(nb::handle self, const std::vector<nb::object> &chunks) {
    nb::dict chunk_map;
    for (const nb::object &chunk : chunks) chunk_map[chunk_id(chunk)] = chunk;
    nb::object processed = nb::steal(PySet_New(nullptr));
    if (!processed) throw nb::python_error();
    nb::object gather = self.attr("_gather_chunk_group");
    nb::object merge = self.attr("_merge_chunk_group");
    std::vector<nb::object> merged;
    for (const nb::object &chunk : chunks) {
        if (vc::contains(processed, chunk_id(chunk))) continue;
        merged.push_back(merge(gather(chunk, chunk_map, processed)));
    }
    return merged;
}

nb::object run_pass(nb::handle self, nb::object chunks) {
    StepChoice steps = StepChoice::of(self);
    RestoreLog log;
    // The records deleted from the caller's chunks go back on them if any later stage fails.
    try {
        Flattened flattened;
        nb::object given_groups;  // a replaced expansion's dupe groups, handed on as the very object
        if (steps.flatten) {
            flattened = flatten(vc::collect(chunks), &log);
        } else {
            // A one-shot iterator is walked once into a list, so the snapshot does not use it up.
            nb::object iterator = nb::steal(PyObject_GetIter(chunks.ptr()));
            if (!iterator) throw nb::python_error();
            if (iterator.is(chunks)) chunks = nb::steal(PySequence_List(iterator.ptr()));
            if (!chunks) throw nb::python_error();
            log.note_all(vc::collect(chunks));
            std::vector<nb::object> result = vr::unpack(self.attr("_flatten_dupe_chunks")(chunks), 2);
            flattened.chunks = vc::collect(result[0]);
            given_groups = result[1];
        }

        std::vector<nb::object> merged;
        if (steps.grouping) {
            Settings settings = Settings::of(self);
            merged = NativeGrouping(settings, flattened.chunks).run();
        } else {
            merged = merge_groups_through_steps(self, flattened.chunks);
        }

        if (steps.removal)
            return remove_covered(merged, given_groups ? DupeGroups::of(given_groups) : flattened.groups);
        return self.attr("_remove_covered_chunks")(list_of(merged),
                                                   given_groups ? given_groups : flattened.groups.to_python());
    } catch (...) {
        log.restore();
        throw;
    }
}

vr::Task<nb::object> process_chunks(vr::Args a) { co_return run_pass(a[0], a[1]); }

nb::object init(vr::Args &a) {
    nb::object self = a[0];
    self.attr("prev_chunk_id_metadata") = a["prev_chunk_id_metadata"];
    self.attr("next_chunk_id_metadata") = a["next_chunk_id_metadata"];
    self.attr("id_merger_func") = a["id_merger_func"];
    self.attr("content_merger_func") = a["content_merger_func"];
    nb::object merger = a["metadata_merger"];
    self.attr("metadata_merger") = vr::truthy(merger) ? merger : metadata_merger_type.get()();
    return nb::none();
}

}  // namespace

VORN_MODULE("vorn_retrieval.chunk_processor.merging_chunk_processor") {
    vr::set_doc(m, "Merging of neighbouring chunks into one chunk per group.");
    vc::names();
    chunk_type.set(vr::import_from("vorn_core.schema", "Chunk"));
    deque_type.set(vr::import_from("collections", "deque"));
    nb::object default_keys = vr::import_from("vorn_core.constants", "DefaultChunkMetadata");
    nb::object base = vr::import_from("vorn_retrieval.chunk_processor.chunk_processor", "BaseChunkProcessor");
    metadata_merger_type.set(
        vr::import_from("vorn_retrieval.chunk_processor.chunk_metadata_merger", "ChunkMetadataMerger"));
    nb::object concatenate = vr::import_from("vorn_retrieval.chunk_processor.mergers", "concatenate");
    nb::object merge_overlapping_strings =
        vr::import_from("vorn_retrieval.chunk_processor.mergers", "merge_overlapping_strings");

    m.attr("NULL_CHUNK_ID") = nb::handle(vc::names().null_chunk_id);

    // Made once: every processor built without its own mergers shares these two.
    std::vector<vr::Default> defaults = {
        {"DefaultChunkMetadata.PREV_CHUNK_ID", default_keys.attr("PREV_CHUNK_ID")},
        {"DefaultChunkMetadata.NEXT_CHUNK_ID", default_keys.attr("NEXT_CHUNK_ID")},
        {"concatenate('-')", concatenate(nb::str("-"))},
        {"merge_overlapping_strings('\\n')", merge_overlapping_strings(nb::str("\n"))},
    };

    vr::ClassBuilder builder(m, "MergingChunkProcessor");
    builder.base(base)
        .doc("Merges chunks that reach each other through their previous and next chunk ids into one chunk per "
             "group, and drops merged chunks whose content larger ones already hold.")
        .method("__init__",
                "(self, prev_chunk_id_metadata=DefaultChunkMetadata.PREV_CHUNK_ID, "
                "next_chunk_id_metadata=DefaultChunkMetadata.NEXT_CHUNK_ID, id_merger_func=concatenate('-'), "
                "content_merger_func=merge_overlapping_strings('\\n'), metadata_merger=None)",
                init, nullptr, defaults)
        .async_method("_process_chunks", "(self, chunks)", process_chunks,
                      "Expands recorded duplicates, merges each group of neighbours, drops covered merged chunks.")
        .method("_get_adjacent_chunk_id", "(self, chunk, is_prev=True)", get_adjacent_chunk_id,
                "The chunk's previous (or next) chunk id; \"-\" when its metadata has none.")
        .method("_get_adjacent_chunk_ids", "(self, chunk)", get_adjacent_chunk_ids,
                "The set of the chunk's previous and next chunk ids.")
        .method("_gather_chunk_group", "(self, starting_chunk, chunk_map, processed_ids)", gather_chunk_group,
                "The chunks reached from the starting chunk through the ids each member names.")
        .method("_sort_chunk_group", "(self, chunk_group)", sort_chunk_group,
                "The members in link order, outward from the first member.")
        .method("_process_adjacent_chunk",
                "(self, remaining_ids, sorted_chunks, chunk_map, target_id, is_prev=True)", process_adjacent_chunk,
                "One step of one end of the ordering.")
        .method("_merge_chunk_group", "(self, chunk_group)", merge_chunk_group,
                "One new chunk from an ordered group: merged id, content and metadata, and \"merged_ids\".")
        .method("_flatten_dupe_chunks", "(self, chunks)", flatten_dupe_chunks,
                "Recorded duplicates as chunks again, and the dupe group of every input chunk.")
        .method("_remove_covered_chunks", "(self, chunks, dupe_groups)", remove_covered_chunks,
                "The merged chunks that add content no larger (or earlier) merged chunk holds.");
    nb::object cls = builder.build();
    nb::object ns = cls.attr("__dict__");
    own.get_adjacent_chunk_id.set(ns["_get_adjacent_chunk_id"]);
    own.get_adjacent_chunk_ids.set(ns["_get_adjacent_chunk_ids"]);
    own.gather_chunk_group.set(ns["_gather_chunk_group"]);
    own.sort_chunk_group.set(ns["_sort_chunk_group"]);
    own.process_adjacent_chunk.set(ns["_process_adjacent_chunk"]);
    own.merge_chunk_group.set(ns["_merge_chunk_group"]);
    own.flatten_dupe_chunks.set(ns["_flatten_dupe_chunks"]);
    own.remove_covered_chunks.set(ns["_remove_covered_chunks"]);
    m.attr("MergingChunkProcessor") = cls;
}
