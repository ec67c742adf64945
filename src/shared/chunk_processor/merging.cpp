// The merging processor's native pass (see merging.hpp).
#include "shared/chunk_processor/merging.hpp"

#include <algorithm>

#include "host/object_table.hpp"

namespace vorn::chunks {

using namespace vr::literals;

// Merges one ordered group. ids, contents and metadatas are parallel lists, each merged by its own
// setting. The same ids list object is then stored in the merged metadata under the merged-ids key
// before the chunk is built.
nb::object merge_members(const Settings &settings, nb::handle ids, nb::handle contents, nb::handle metadatas) {
    nb::object merged_id = apply_merger(settings.id_merger, ids);
    nb::object merged_content = apply_merger(settings.content_merger, contents);
    nb::object merged_metadata = merge_metadata(settings.metadata_merger, metadatas);
    merged_metadata[settings.schema.merged_ids] = ids;
    return make_chunk(settings.schema.chunk_type, merged_id, merged_content, merged_metadata);
}

namespace {

// `a < b`, as Python compares chunk ids.
bool id_less(nb::handle a, nb::handle b) { return a < b; }

// The entries of a duplicates record in their order; a record that is no mapping fails as `.items()` does.
std::vector<std::pair<nb::object, nb::object>> record_entries(nb::handle record) {
    std::vector<std::pair<nb::object, nb::object>> entries;
    // An exact dict is walked in place, and each borrowed pair becomes owned references, so no
    // Python method runs. Dict subclasses and other mappings take the `.items()` path below, which
    // honours any override.
    if (PyDict_CheckExact(record.ptr())) {
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(record.ptr(), &position, &key, &value))
            entries.emplace_back(nb::borrow(key), nb::borrow(value));
        return entries;
    }
    for (const nb::object &entry : collect(record.attr("items"_name)())) {
        // Each item is split into a key and a value, as a two-target unpacking of the item would
        // split it.
        std::vector<nb::object> pair = vr::unpack(entry, 2);
        entries.emplace_back(pair[0], pair[1]);
    }
    return entries;
}

}  // namespace

// A chunk that carries a duplicates record is expanded into one chunk per duplicate, each sharing
// the original's content, followed by the original. groups.ids gets the original's id and then the
// duplicate ids. Example: chunk "a" with record {"b": m} yields chunks [b-chunk, a] and the group
// ["a", "b"].
Flattened flatten(const Schema &schema, const std::vector<nb::object> &chunks, RestoreLog *log) {
    Flattened out;
    out.chunks.reserve(chunks.size());
    out.groups.ids.reserve(chunks.size());
    out.groups.offsets.reserve(chunks.size() + 1);
    for (const nb::object &chunk : chunks) {
        out.groups.ids.push_back(chunk_id(chunk));
        nb::object metadata = chunk_metadata(chunk);
        // Checking containment first lets chunks without the key pass through untouched.
        if (mapping_contains(metadata, schema.dupes)) {
            nb::object record = metadata[schema.dupes];
            nb::object content = chunk_content(chunk);
            for (auto &[duplicate_id, duplicate_metadata] : record_entries(record)) {
                out.chunks.push_back(make_chunk(schema.chunk_type, duplicate_id, content, duplicate_metadata));
                out.groups.ids.push_back(duplicate_id);
            }
            // The log is noted before the record is deleted, so it receives the metadata while it
            // still holds the record.
            if (log) log->note(metadata, record);
            vr::check(PyObject_DelItem(metadata.ptr(), schema.dupes.ptr()));
        }
        // The original follows its duplicates in out.chunks, while its id leads its group in
        // groups.ids.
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
nb::object remove_covered(const Schema &schema, const std::vector<nb::object> &chunks, const DupeGroups &groups) {
    nb::str separator("-");

    // Group keys: equal keys share one covered flag.
    std::vector<nb::object> keys;
    keys.reserve(groups.size());
    vr::ObjectTable key_table(groups.size());
    std::vector<int32_t> key_slot(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        size_t begin = groups.offsets[g], end = groups.offsets[g + 1];
        // A group holding a single exact str is keyed by that id, and any other group by its ids
        // joined with "-". So ["a", "b"] keys as "a-b" and shares one covered flag with a one-id
        // group "a-b".
        if (end - begin == 1 && PyUnicode_CheckExact(groups.ids[begin].ptr())) {
            keys.push_back(groups.ids[begin]);
        } else {
            nb::object members = list_of(std::span(groups.ids).subspan(begin, end - begin));
            keys.push_back(vr::checked(PyUnicode_Join(separator.ptr(), members.ptr())));
        }
        key_slot[g] = key_table.insert(vr::key_of(keys.back().ptr()));
    }
    // covered is indexed by key slot, one flag per distinct key.
    std::vector<char> covered(key_table.size(), 0);

    // Index from member id to the key slots of the groups that hold it (compressed rows).
    vr::ObjectTable id_table(groups.ids.size());
    std::vector<int32_t> id_slot_of(groups.ids.size());
    // id_slot_of maps each position in groups.ids to the slot of its distinct id.
    for (size_t i = 0; i < groups.ids.size(); ++i) id_slot_of[i] = id_table.insert(vr::key_of(groups.ids[i].ptr()));
    // Counting pass: row_start[s+1] counts the distinct groups that hold id slot s. last_group
    // skips an id repeated inside one group, which works because g only increases. Example: groups
    // [a,b] and [b,c] count a:1, b:2, c:1, so after the prefix sum row_start is [0,1,3,4].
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
    // fill starts at each row's start and advances as the second pass writes. last_group is reset
    // so that pass skips repeats the same way. In the example rows becomes [k0,k0,k1,k1]: a→k0,
    // b→k0,k1, c→k1.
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
        nb::object merged_ids = mapping_get(chunk_metadata(chunks[c]), schema.merged_ids, nb::none());
        // sizes is the length of the merged-ids value and alone decides the examining order;
        // members holds its items.
        sizes[c] = Py_ssize_t(nb::len(merged_ids));
        members[c] = collect(merged_ids);
        chunk_ids[c] = chunk_id(chunks[c]);
        // The retained flag is shared by id, so once any chunk with an id is retained, every chunk
        // with that id is kept.
        retained_slot[c] = retained_table.insert(vr::key_of(chunk_ids[c].ptr()));
    }
    std::vector<char> retained(retained_table.size(), 0);

    std::vector<size_t> order(chunks.size());
    for (size_t c = 0; c < order.size(); ++c) order[c] = c;
    // A stable descending sort, so chunks of equal size keep their input order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });

    // Each member is checked, and then its groups are marked covered at once, so later members of
    // the same chunk already see them covered. A member id found in no group has an empty row,
    // which lets its chunk be retained. Example: X with members [a,b] and Y with [b], over groups
    // [a] and [b]. X is retained on a and covers both groups, so Y finds b covered and is dropped.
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
    // The result keeps the input order, not the size order.
    for (size_t c = 0; c < chunks.size(); ++c)
        if (retained[size_t(retained_slot[c])]) result.append(chunks[c]);
    return result;
}

namespace {

// ---------------------------------------------------------------------------------------------------
// Grouping and merging, natively over slots

class Grouping {
public:
    // Interns each chunk id into a slot. Per-chunk arrays have n entries and per-slot arrays one
    // entry per distinct id. prev/next start unread, so neighbours are read lazily, once per
    // chunk.
    Grouping(const Settings &settings, const std::vector<nb::object> &chunks)
        : settings_(settings), chunks_(chunks), table_(chunks.size()) {
        size_t n = chunks.size();
        ids_.reserve(n);
        slot_of_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            ids_.push_back(chunk_id(chunks[i]));
            bool added;
            int32_t slot = table_.insert(vr::key_of(ids_.back().ptr()), added);
            slot_of_[i] = slot;
            // Slots are handed out 0, 1, 2 in order of first insertion, so push_back on a new slot
            // keeps last_index_ indexed by slot.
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

    // Chunks are visited in input order, and a chunk whose slot an earlier group took is skipped.
    // So each id appears in at most one merged chunk, and other chunks repeating that id are
    // dropped.
    std::vector<nb::object> run() {
        std::vector<nb::object> merged;
        std::vector<int32_t> group, ordered;
        for (size_t i = 0; i < chunks_.size(); ++i) {
            if (processed_[size_t(slot_of_[i])]) continue;
            gather(int32_t(i), group);
            order(group, ordered);
            merged.push_back(merge(ordered));
            // group_count_ identifies the current group in group_of_. Incrementing it after the
            // merge keeps takes() from accepting slots of earlier groups.
            ++group_count_;
        }
        return merged;
    }

private:
    // -2 differs from -1, which means the neighbour was read and names no chunk of the batch.
    static constexpr int32_t unread = -2;

    // Metadata is fetched at most once per chunk index; a null object marks an entry not yet
    // fetched.
    const nb::object &metadata(int32_t index) {
        nb::object &cached = metadata_[size_t(index)];
        if (!cached) cached = chunk_metadata(chunks_[size_t(index)]);
        return cached;
    }

    // The slot a neighbour id names, or -1 for "-" and for ids outside the batch. Hashing happens as a
    // set of the two ids would hash them, so an unhashable id fails the same way.
    int32_t resolve(nb::handle neighbour) {
        if (is_null_chunk_id(neighbour, settings_.schema.null_id)) return -1;
        return table_.find(vr::key_of(neighbour.ptr()));
    }

    void read_neighbours(int32_t index) {
        // prev_slot_ alone is checked, since both slots are written together.
        if (prev_slot_[size_t(index)] != unread) return;
        const nb::object &meta = metadata(index);
        // A missing key reads as the null id and so resolves to -1.
        nb::object prev = mapping_get(meta, settings_.prev_key, settings_.schema.null_id);
        nb::object next = mapping_get(meta, settings_.next_key, settings_.schema.null_id);
        prev_slot_[size_t(index)] = resolve(prev);
        next_slot_[size_t(index)] = resolve(next);
    }

    // placed_ is cleared so order() starts with every member of this group unplaced. member_of_
    // records which chunk index stands for the slot.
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
                // A slot can enter a wave more than once when two members name it; the processed
                // check lets only the first one join.
                if (processed_[size_t(slot)]) continue;
                // A member reached through a link is always the batch's last chunk with that id,
                // whichever chunk the link came from.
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
        // The start sits at position n with n cells on each side, room for the other n-1 members
        // running either way: front can fall to 1 and back reach 2n.
        buffer_.assign(2 * n + 1, -1);
        size_t front = n, back = n + 1;
        buffer_[n] = group[0];
        placed_[size_t(slot_of_[size_t(group[0])])] = 1;
        size_t remaining = n - 1;
        int32_t left = prev_slot_[size_t(group[0])], right = next_slot_[size_t(group[0])];
        // Each round extends left by one, then right by one. An end that meets a missing slot,
        // another group's slot or an already placed slot stops for good. Example: start B with
        // A←B→C and C→D. Round one places A and C, round two stops the left end and places D,
        // giving A,B,C,D.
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
        // Leftovers are members reached only through links the chain did not follow. They are
        // appended in gathering order, then stably sorted with Python's < on their ids, which may
        // run Python code.
        if (remaining) {
            size_t first_left = ordered.size();
            for (int32_t index : group)
                if (!placed_[size_t(slot_of_member(index))]) ordered.push_back(index);
            std::stable_sort(ordered.begin() + std::ptrdiff_t(first_left), ordered.end(),
                             [&](int32_t a, int32_t b) { return id_less(ids_[size_t(a)], ids_[size_t(b)]); });
        }
    }

    // The slot a member stands in (a starting chunk that repeats an id stands in that id's slot).
    int32_t slot_of_member(int32_t index) const { return slot_of_[size_t(index)]; }

    nb::object merge(const std::vector<int32_t> &ordered) {
        size_t n = ordered.size();
        // PyList_SET_ITEM takes over a reference without releasing what the cell held. Each fresh
        // cell is filled once, with a new reference produced by release(). Contents are fetched
        // here per member, and metadata comes from the cache.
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

}  // namespace

// Each call builds a fresh Grouping, so slot tables and flags never carry over between batches.
std::vector<nb::object> merge_groups(const Settings &settings, const std::vector<nb::object> &chunks) {
    return Grouping(settings, chunks).run();
}

}  // namespace vorn::chunks
