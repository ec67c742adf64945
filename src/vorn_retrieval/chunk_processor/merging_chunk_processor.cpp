// vorn_retrieval.chunk_processor.merging_chunk_processor: merges chunks that name each other as previous
// and next chunk into one chunk per group, and drops merged chunks whose content larger ones already
// hold.
//
// Every step is a method that subclasses may replace. A pass in which none of the grouping steps is
// replaced runs them natively (merging.hpp); otherwise each step is reached through the processor object,
// exactly as the steps call each other.
#include <algorithm>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "shared/chunk_processor/merging.hpp"
#include "shared/chunk_processor/native.hpp"

namespace vr = vorn::host;
namespace vc = vorn::chunks;
using namespace vr::literals;

namespace {

// Each entry names a module and the attribute read from it; the record is bound when the module
// loads, before any method of the class can run.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.chunk_processor.chunk_processor", BaseChunkProcessor);
    VORN_FROM("vorn_core.constants", DefaultChunkMetadata);
    VORN_FROM("vorn_retrieval.chunk_processor.mergers", concatenate);
    VORN_FROM("vorn_retrieval.chunk_processor.mergers", merge_overlapping_strings);
    VORN_FROM("vorn_retrieval.chunk_processor.chunk_metadata_merger", ChunkMetadataMerger);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_retrieval.constants", MERGED_IDS_METADATA);
    VORN_FROM("collections", deque);
    VORN_FROM("vorn_retrieval.constants", DUPES_METADATA);
} imports;

// The id a chunk without a neighbour names, read where a step or a pass uses it, as a Python function reads its
// global.
struct Globals : vr::ImportRecord {
    // The module sets this to "-" when it loads; schema() reads it again on every call, so each
    // pass uses the value current at its start.
    VORN_GLOBAL(NULL_CHUNK_ID);
} globals;

// The class's own step functions, to tell them from replacements.
struct OwnSteps {
    // Filled from the class dictionary when the module loads; StepChoice compares each against
    // what the processor object resolves for the same name, to see whether a subclass replaced
    // that step.
    vr::Leaked get_adjacent_chunk_id, get_adjacent_chunk_ids, gather_chunk_group, sort_chunk_group,
        process_adjacent_chunk, merge_chunk_group, flatten_dupe_chunks, remove_covered_chunks;
} own;

// Built fresh on each call from the bound imports and the current NULL_CHUNK_ID, so native steps
// and passes agree on the keys a pass uses.
vc::Schema schema() {
    return vc::Schema{imports.Chunk.get(), imports.DUPES_METADATA.get(), imports.MERGED_IDS_METADATA.get(),
                      globals.NULL_CHUNK_ID.get()};
}

// `set.add(item)`, straight through the set for real sets.
void set_add(nb::handle set, nb::handle item) {
    // A set or set subclass takes PySet_Add, whose failure check turns into an exception; any
    // other object must supply its own add method.
    if (PySet_Check(set.ptr())) vr::check(PySet_Add(set.ptr(), item.ptr()));
    else set.attr("add"_name)(item);
}

// The defaults appear here only as text; the objects themselves come from the defaults list built
// in the module body, matched by these same texts.
constexpr const char *init_signature =
    "(self, prev_chunk_id_metadata=DefaultChunkMetadata.PREV_CHUNK_ID, "
    "next_chunk_id_metadata=DefaultChunkMetadata.NEXT_CHUNK_ID, id_merger_func=concatenate('-'), "
    "content_merger_func=merge_overlapping_strings('\\n'), metadata_merger=None)";
void init(nb::handle self, nb::handle prev_chunk_id_metadata, nb::handle next_chunk_id_metadata,
          nb::handle id_merger_func, nb::handle content_merger_func, nb::handle metadata_merger) {
    self.attr("prev_chunk_id_metadata"_name) = prev_chunk_id_metadata;
    self.attr("next_chunk_id_metadata"_name) = next_chunk_id_metadata;
    self.attr("id_merger_func"_name) = id_merger_func;
    self.attr("content_merger_func"_name) = content_merger_func;
    // A falsy merger, None by default, gives each instance its own new ChunkMetadataMerger; a
    // truthy one is stored as given.
    self.attr("metadata_merger"_name) =
        vr::truthy(metadata_merger) ? nb::borrow(metadata_merger) : imports.ChunkMetadataMerger.get()();
}

// Which steps of a pass are the library's own, and so may run natively.
struct StepChoice {
    // Each flag is decided on its own, so a pass can expand duplicates natively and still remove
    // covered chunks through a replaced method.
    bool flatten, grouping, removal;

    static StepChoice of(nb::handle self) {
        auto own_step = [&](nb::handle name, vr::Leaked &function) {
            return vr::is_own_step(self, name, function.get());
        };
        // The six grouping steps call each other, so grouping runs natively only when all six are
        // the library's own; replacing only _sort_chunk_group, for instance, sends the whole
        // grouping through the object while flatten and removal stay native.
        bool grouping = own_step("_get_adjacent_chunk_id"_name, own.get_adjacent_chunk_id) &&
                        own_step("_get_adjacent_chunk_ids"_name, own.get_adjacent_chunk_ids) &&
                        own_step("_gather_chunk_group"_name, own.gather_chunk_group) &&
                        own_step("_sort_chunk_group"_name, own.sort_chunk_group) &&
                        own_step("_process_adjacent_chunk"_name, own.process_adjacent_chunk) &&
                        own_step("_merge_chunk_group"_name, own.merge_chunk_group);
        return StepChoice{own_step("_flatten_dupe_chunks"_name, own.flatten_dupe_chunks), grouping,
                          own_step("_remove_covered_chunks"_name, own.remove_covered_chunks)};
    }
};

// A later chunk with the same id replaces an earlier one in chunk_map. Each gather adds its
// members' ids to processed, so every member after a group's first is skipped, and groups come out
// in the order their first member appears.
std::vector<nb::object> merge_groups_through_steps(nb::handle self, const std::vector<nb::object> &chunks) {
    nb::dict chunk_map;
    for (const nb::object &chunk : chunks) chunk_map[vc::chunk_id(chunk)] = chunk;
    nb::set processed;
    nb::object gather = self.attr("_gather_chunk_group"_name);
    nb::object merge = self.attr("_merge_chunk_group"_name);
    std::vector<nb::object> merged;
    for (const nb::object &chunk : chunks) {
        if (vr::contains(processed, vc::chunk_id(chunk))) continue;
        merged.push_back(merge(gather(chunk, chunk_map, processed)));
    }
    return merged;
}

nb::object run_pass(nb::handle self, nb::object chunks) {
    vc::Schema keys = schema();
    // The choice is made once per pass, so replacing a method while a pass is running does not
    // change which route that pass takes.
    StepChoice steps = StepChoice::of(self);
    vc::RestoreLog log(keys.dupes);
    // The records deleted from the caller's chunks go back on them if any later stage fails.
    try {
        vc::Flattened flattened;
        nb::object given_groups;  // a replaced expansion's dupe groups, handed on as the very object
        if (steps.flatten) {
            // The native expansion receives the log, so it notes what it deletes from the caller's
            // chunks while it works.
            flattened = vc::flatten(keys, vc::collect(chunks), &log);
        } else {
            // A one-shot iterator is walked once into a list, so the snapshot does not use it up.
            nb::object iterator = vr::checked(PyObject_GetIter(chunks.ptr()));
            // Asking a list or tuple for an iterator gives a new object, so only an argument that
            // is its own iterator is copied into a list.
            if (iterator.is(chunks)) chunks = vr::checked(PySequence_List(iterator.ptr()));
            // Every chunk is noted before the replaced step runs, because the log cannot see what
            // that step changes.
            log.note_all(vc::collect(chunks));
            // A replaced expansion must return exactly a pair; its second item reaches removal
            // untouched when removal is replaced too.
            std::vector<nb::object> result = vr::unpack(self.attr("_flatten_dupe_chunks"_name)(chunks), 2);
            flattened.chunks = vc::collect(result[0]);
            given_groups = result[1];
        }

        // Both routes return one merged chunk per group, in the order of the chunks that start the
        // groups.
        std::vector<nb::object> merged = steps.grouping
                                             ? vc::merge_groups(vc::Settings::of(keys, self), flattened.chunks)
                                             : merge_groups_through_steps(self, flattened.chunks);

        if (steps.removal)
            return vc::remove_covered(keys, merged, given_groups ? vc::DupeGroups::of(given_groups) : flattened.groups);
        return self.attr("_remove_covered_chunks"_name)(vc::list_of(merged),
                                                        given_groups ? given_groups : flattened.groups.to_python());
    } catch (...) {
        vr::pass_forced_unwind();
        // Restoring runs on any failure, a Python error raised by a replaced step included, and
        // the same exception is then rethrown.
        log.restore();
        throw;
    }
}

constexpr const char *process_chunks_signature = "(self, chunks)";
// The body has no co_await, so the whole pass runs without a suspension point.
vr::Task<nb::object> process_chunks(nb::handle self, nb::handle chunks) {
    co_return run_pass(self, nb::borrow(chunks));
}

constexpr const char *get_adjacent_chunk_id_signature = "(self, chunk, is_prev=True)";
nb::object get_adjacent_chunk_id(nb::handle self, nb::handle chunk, nb::handle is_prev) {
    nb::object key =
        vr::truthy(is_prev) ? self.attr("prev_chunk_id_metadata"_name) : self.attr("next_chunk_id_metadata"_name);
    // A chunk whose metadata lacks the key yields NULL_CHUNK_ID, which marks that end as having no
    // neighbour.
    return vc::mapping_get(vc::chunk_metadata(chunk), key, globals.NULL_CHUNK_ID.get());
}

// `self._get_adjacent_chunk_id(chunk, is_prev=...)`
nb::object adjacent_id(nb::handle self, nb::handle chunk, bool is_prev) {
    // Going through the object means a replaced _get_adjacent_chunk_id is used even by the native
    // methods here.
    return vr::Call(self.attr("_get_adjacent_chunk_id"_name)).arg(chunk).kw("is_prev"_name, nb::bool_(is_prev))();
}

constexpr const char *get_adjacent_chunk_ids_signature = "(self, chunk)";
// Equal ids collapse in the set: with both ends missing the result is just {"-"}, and prev "a"
// with next "-" gives {"a", "-"}.
nb::object get_adjacent_chunk_ids(nb::handle self, nb::handle chunk) {
    nb::object prev = adjacent_id(self, chunk, true);
    nb::object next = adjacent_id(self, chunk, false);
    nb::set ids;
    ids.add(prev);
    ids.add(next);
    return ids;
}

// Null ids are dropped; the order of the rest follows the iteration order of whatever
// _get_adjacent_chunk_ids returned.
std::vector<nb::object> named_neighbours(nb::handle self, nb::handle chunk) {
    std::vector<nb::object> ids;
    for (nb::object &id : vc::collect(self.attr("_get_adjacent_chunk_ids"_name)(chunk)))
        if (!vc::is_null_chunk_id(id, globals.NULL_CHUNK_ID.get())) ids.push_back(std::move(id));
    return ids;
}

constexpr const char *gather_chunk_group_signature = "(self, starting_chunk, chunk_map, processed_ids)";
nb::object gather_chunk_group(nb::handle self, nb::handle starting_chunk, nb::handle chunk_map,
                              nb::handle processed_ids) {
    // The start is marked first, so a neighbour that names it back does not add it a second time.
    set_add(processed_ids, vc::chunk_id(starting_chunk));
    nb::list group;
    group.append(starting_chunk);
    std::vector<nb::object> frontier = named_neighbours(self, starting_chunk);
    while (!frontier.empty()) {
        std::vector<nb::object> wave;
        for (const nb::object &id : frontier) {
            // An id named but absent from chunk_map, a chunk outside this input, is skipped and
            // never marked, so a later group may still name it.
            if (vr::contains(processed_ids, id) || !vr::contains(chunk_map, id)) continue;
            nb::object member = chunk_map[id];
            set_add(processed_ids, id);
            group.append(member);
            for (nb::object &next : named_neighbours(self, member)) wave.push_back(std::move(next));
        }
        // Ids taken in this wave are filtered out of the next one. Example: A names B, and B names
        // A and C; the frontier [B] adds B, the wave [A, C] becomes the frontier [C], and the
        // group is [A, B, C].
        frontier.clear();
        for (nb::object &id : wave)
            if (!vr::contains(processed_ids, id)) frontier.push_back(std::move(id));
    }
    return group;
}

constexpr const char *sort_chunk_group_signature = "(self, chunk_group)";
// The first member anchors the order; every other id goes into remaining once, even when ids
// repeat, and the last member with an id wins in chunk_map.
nb::object sort_chunk_group(nb::handle self, nb::handle chunk_group) {
    std::vector<nb::object> members = vc::collect(chunk_group);
    nb::dict chunk_map;
    nb::set remaining;
    for (size_t i = 0; i < members.size(); ++i) {
        nb::object id = vc::chunk_id(members[i]);
        chunk_map[id] = members[i];
        if (i > 0) remaining.add(id);
    }
    nb::object sorted_chunks = imports.deque.get()();
    // An empty group throws here, before any step is called.
    sorted_chunks.attr("append"_name)(members.at(0));
    nb::object target_prev = adjacent_id(self, members[0], true);
    nb::object target_next = adjacent_id(self, members[0], false);
    nb::object step = self.attr("_process_adjacent_chunk"_name);
    nb::object remaining_ids = remaining;
    // All three values are taken from the step's result, so a replaced step may hand back new
    // objects in place of the ones it received.
    auto advance = [&](nb::object &target, bool is_prev) {
        nb::object result = vr::Call(step)
                                .arg(remaining_ids)
                                .arg(sorted_chunks)
                                .arg(chunk_map)
                                .arg(target)
                                .kw("is_prev"_name, nb::bool_(is_prev))();
        std::vector<nb::object> parts = vr::unpack(result, 3);
        remaining_ids = parts[0];
        sorted_chunks = parts[1];
        target = parts[2];
    };
    auto is_null = [](nb::handle id) { return vc::is_null_chunk_id(id, globals.NULL_CHUNK_ID.get()); };
    // The loop ends once no ids remain or both ends have reached a null id. Example: members [B,
    // A, C], where B's previous chunk is A and its next is C: A goes on the left, C on the right,
    // giving [A, B, C].
    while (vr::truthy(remaining_ids) && !(is_null(target_prev) && is_null(target_next))) {
        advance(target_prev, true);
        advance(target_next, false);
    }
    // The result is converted with the sequence protocol, so a replaced step may return any
    // sequence in place of the deque.
    nb::list ordered = nb::steal<nb::list>(vr::checked(PySequence_List(sorted_chunks.ptr())).release());
    // Members neither end reached follow at the back in the order of their ids.
    if (vr::truthy(remaining_ids)) {
        std::vector<std::pair<nb::object, nb::object>> left;
        for (size_t i = 1; i < members.size(); ++i) {
            nb::object id = vc::chunk_id(members[i]);
            if (vr::contains(remaining_ids, id)) left.emplace_back(id, members[i]);
        }
        // The stable sort keeps group order among members whose ids compare equal.
        std::stable_sort(left.begin(), left.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (auto &[id, member] : left) ordered.append(member);
    }
    return ordered;
}

constexpr const char *process_adjacent_chunk_signature =
    "(self, remaining_ids, sorted_chunks, chunk_map, target_id, is_prev=True)";
nb::object process_adjacent_chunk(nb::handle self, nb::handle remaining_ids, nb::handle sorted_chunks,
                                  nb::handle chunk_map, nb::handle target_id, nb::handle is_prev) {
    // A missing target, or one already placed or outside the group, ends this side: returning
    // NULL_CHUNK_ID keeps it ended on every later call.
    if (vc::is_null_chunk_id(target_id, globals.NULL_CHUNK_ID.get()) || !vr::contains(remaining_ids, target_id))
        return nb::make_tuple(remaining_ids, sorted_chunks, globals.NULL_CHUNK_ID.get());
    nb::object member = chunk_map[target_id];
    // The id leaves remaining before its chunk is placed, so a cycle of links cannot place the
    // same chunk twice.
    remaining_ids.attr("remove"_name)(target_id);
    bool prev = vr::truthy(is_prev);
    // The previous end grows on the left, so the deque always reads in link order.
    sorted_chunks.attr(prev ? "appendleft"_name : "append"_name)(member);
    return nb::make_tuple(remaining_ids, sorted_chunks, adjacent_id(self, member, prev));
}

constexpr const char *merge_chunk_group_signature = "(self, chunk_group)";
nb::object merge_chunk_group(nb::handle self, nb::handle chunk_group) {
    // The order comes from _sort_chunk_group on the object, so a replaced sort decides the order
    // of merged ids and content.
    std::vector<nb::object> ordered = vc::collect(self.attr("_sort_chunk_group"_name)(chunk_group));
    size_t n = ordered.size();
    nb::object ids = vc::new_list(n), contents = vc::new_list(n), metadatas = vc::new_list(n);
    // Each slot is set exactly once with a reference released from its temporary, which the list
    // then holds.
    for (size_t k = 0; k < n; ++k) PyList_SET_ITEM(ids.ptr(), Py_ssize_t(k), vc::chunk_id(ordered[k]).release().ptr());
    for (size_t k = 0; k < n; ++k)
        PyList_SET_ITEM(contents.ptr(), Py_ssize_t(k), vc::chunk_content(ordered[k]).release().ptr());
    for (size_t k = 0; k < n; ++k)
        PyList_SET_ITEM(metadatas.ptr(), Py_ssize_t(k), vc::chunk_metadata(ordered[k]).release().ptr());
    // The settings read the merger functions from this instance, so merging follows whatever
    // mergers it was built with.
    return vc::merge_members(vc::Settings::of(schema(), self), ids, contents, metadatas);
}

constexpr const char *flatten_dupe_chunks_signature = "(self, chunks)";
// No log is passed, so nothing this method changes is restored when a later stage fails; the
// groups are converted to Python so a replaced removal can take them.
nb::object flatten_dupe_chunks(nb::handle, nb::handle chunks) {
    vc::Flattened flattened = vc::flatten(schema(), vc::collect(chunks), nullptr);
    return nb::make_tuple(vc::list_of(flattened.chunks), flattened.groups.to_python());
}

constexpr const char *remove_covered_chunks_signature = "(self, chunks, dupe_groups)";
nb::object remove_covered_chunks(nb::handle, nb::handle chunks, nb::handle dupe_groups) {
    // The groups are converted from their Python form, so the native removal accepts groups from a
    // replaced expansion as well.
    return vc::remove_covered(schema(), vc::collect(chunks), vc::DupeGroups::of(dupe_groups));
}

}  // namespace

VORN_MODULE("vorn_retrieval.chunk_processor.merging_chunk_processor") {
    vr::set_doc(m, "Merging of neighbouring chunks into one chunk per group.");
    imports.bind(m);
    globals.bind(m);

    // Assigned after the globals record is bound; since that record reads the name only when a
    // step or pass uses it, this value is seen.
    m.attr("NULL_CHUNK_ID") = "-"_name;

    // Made once: every processor built without its own mergers shares these two.
    std::vector<vr::Default> defaults = {
        {"DefaultChunkMetadata.PREV_CHUNK_ID", imports.DefaultChunkMetadata.get().attr("PREV_CHUNK_ID")},
        {"DefaultChunkMetadata.NEXT_CHUNK_ID", imports.DefaultChunkMetadata.get().attr("NEXT_CHUNK_ID")},
        {"concatenate('-')", imports.concatenate.get()(nb::str("-"))},
        {"merge_overlapping_strings('\\n')", imports.merge_overlapping_strings.get()(nb::str("\n"))},
    };

    nb::object cls =
        vr::ClassBuilder(m, "MergingChunkProcessor")
            .base(imports.BaseChunkProcessor.get())
            .doc("Merges chunks that reach each other through their previous and next chunk ids into one chunk "
                 "per group, and drops merged chunks whose content larger ones already hold.")
            .method("__init__", init_signature, init, nullptr, defaults)
            .method("_process_chunks", process_chunks_signature, process_chunks,
                    "Expands recorded duplicates, merges each group of neighbours, drops covered merged chunks.")
            .method("_get_adjacent_chunk_id", get_adjacent_chunk_id_signature, get_adjacent_chunk_id,
                    "The chunk's previous (or next) chunk id; \"-\" when its metadata has none.")
            .method("_get_adjacent_chunk_ids", get_adjacent_chunk_ids_signature, get_adjacent_chunk_ids,
                    "The set of the chunk's previous and next chunk ids.")
            .method("_gather_chunk_group", gather_chunk_group_signature, gather_chunk_group,
                    "The chunks reached from the starting chunk through the ids each member names.")
            .method("_sort_chunk_group", sort_chunk_group_signature, sort_chunk_group,
                    "The members in link order, outward from the first member.")
            .method("_process_adjacent_chunk", process_adjacent_chunk_signature, process_adjacent_chunk,
                    "One step of one end of the ordering.")
            .method("_merge_chunk_group", merge_chunk_group_signature, merge_chunk_group,
                    "One new chunk from an ordered group: merged id, content and metadata, and \"merged_ids\".")
            .method("_flatten_dupe_chunks", flatten_dupe_chunks_signature, flatten_dupe_chunks,
                    "Recorded duplicates as chunks again, and the dupe group of every input chunk.")
            .method("_remove_covered_chunks", remove_covered_chunks_signature, remove_covered_chunks,
                    "The merged chunks that add content no larger (or earlier) merged chunk holds.")
            .build();
    // Steps are taken from the class dictionary, not through attribute lookup, so each one is the
    // exact function later compared against what an instance resolves.
    nb::object ns = cls.attr("__dict__");
    own.get_adjacent_chunk_id.set(ns["_get_adjacent_chunk_id"]);
    own.get_adjacent_chunk_ids.set(ns["_get_adjacent_chunk_ids"]);
    own.gather_chunk_group.set(ns["_gather_chunk_group"]);
    own.sort_chunk_group.set(ns["_sort_chunk_group"]);
    own.process_adjacent_chunk.set(ns["_process_adjacent_chunk"]);
    own.merge_chunk_group.set(ns["_merge_chunk_group"]);
    own.flatten_dupe_chunks.set(ns["_flatten_dupe_chunks"]);
    own.remove_covered_chunks.set(ns["_remove_covered_chunks"]);
    // The class is exported only after every own step is recorded, so no instance can run a pass
    // while that record is still empty.
    m.attr("MergingChunkProcessor") = cls;
}
