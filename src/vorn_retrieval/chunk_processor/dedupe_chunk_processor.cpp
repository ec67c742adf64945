// vorn_retrieval.chunk_processor.dedupe_chunk_processor: drops chunks whose id or content repeats and
// records the dropped duplicates on the chunk that is kept.
//
// Ids go through a hash table, contents through their SHA-256 digest (the raw 32 bytes stand for the
// 64-character hexadecimal form; the two are equal exactly when the digests are); a content object met again
// in the same call has the digest already made for it. Each stage walks the batch once; splitting them keeps
// the digest loop free of the object reads, which then overlap, and lets the digests of many contents be
// computed together.
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "host/dict_layout.hpp"
#include "host/fast_path.hpp"
#include "host/fields.hpp"
#include "host/object_table.hpp"
#include "host/prefetch.hpp"
#include "host/shared_store.hpp"
#include "shared/chunk_processor/native.hpp"
#include "vorn_retrieval/chunk_processor/sha256.hpp"

namespace vr = vorn::host;
namespace vc = vorn::chunks;
namespace sha256 = vorn::chunks::sha256;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.chunk_processor.chunk_processor", BaseChunkProcessor);
    VORN_FROM("vorn_retrieval.constants", DUPES_METADATA);
    VORN_FROM("vorn_core.schema", Chunk);
} imports;

// The bytes a content is digested over: an exact text's UTF-8 form (an ASCII text is its own UTF-8, read
// in place), or what any other content gives from its own `encode`, as hashlib takes it. A text that
// UTF-8 cannot encode (a lone surrogate) fails with the codec's error.
struct ContentBytes {
    const void *data = nullptr;
    size_t size = 0;
    nb::object owner;  // the encoded bytes, when the content is not read in place

    explicit ContentBytes(nb::handle content) {
        if (PyUnicode_CheckExact(content.ptr()) && PyUnicode_IS_ASCII(content.ptr())) {
            data = PyUnicode_DATA(content.ptr());
            size = size_t(PyUnicode_GET_LENGTH(content.ptr()));
            return;
        }
        // A str subclass may encode itself otherwise: its own `encode` is asked, as for any content.
        if (PyUnicode_CheckExact(content.ptr())) {
            owner = vr::checked(PyUnicode_AsUTF8String(content.ptr()));
        } else {
            owner = content.attr("encode"_name)("utf-8");
        }
        if (!PyBytes_Check(owner.ptr())) {
            if (PyUnicode_Check(owner.ptr())) vr::raise(PyExc_TypeError, "Strings must be encoded before hashing");
            if (!PyObject_CheckBuffer(owner.ptr()))
                vr::raise(PyExc_TypeError, "object supporting the buffer API required");
            // Other buffers may change or be let go of before the digest is taken: their bytes as they are now.
            Py_buffer view;
            vr::check(PyObject_GetBuffer(owner.ptr(), &view, PyBUF_SIMPLE));
            PyObject *copy = PyBytes_FromStringAndSize(static_cast<const char *>(view.buf), view.len);
            PyBuffer_Release(&view);
            owner = vr::checked(copy);
        }
        data = PyBytes_AS_STRING(owner.ptr());
        size = size_t(PyBytes_GET_SIZE(owner.ptr()));
    }
    ContentBytes(const ContentBytes &) = delete;
    ContentBytes &operator=(const ContentBytes &) = delete;
};

// A power of two of cells for `expected` entries, at most two thirds full: the tables are probed at random,
// so they are kept no bigger than that, for the caches' sake.
size_t cells_for(size_t expected) {
    size_t capacity = 16;
    while (capacity < expected + expected / 2) capacity *= 2;
    return capacity;
}

// Open-addressing table from digest to the chunk kept for it. It keeps the digests of kept chunks only; a
// cell holds 32 more bits of the digest beside the digest's position, so digests are only compared on a
// likely match.
class DigestTable {
public:
    DigestTable(std::vector<uint64_t> &cells, std::vector<sha256::Digest> &digests, std::vector<int32_t> &owners,
                size_t expected)
        : cells_(cells), digests_(digests), owners_(owners) {
        cells_.assign(cells_for(expected), 0);
        digests_.clear();
        owners_.clear();
    }

    // The fresh chunk kept for `digest`, or -1 after keeping fresh chunk `k` for it.
    int32_t find_or_add(const sha256::Digest &digest, int32_t k) {
        uint64_t slot_bits, tag_bits;
        std::memcpy(&slot_bits, digest.data(), sizeof slot_bits);
        std::memcpy(&tag_bits, digest.data() + 8, sizeof tag_bits);
        const uint64_t tag = tag_bits << 32;
        const size_t mask = cells_.size() - 1;
        for (size_t i = size_t(slot_bits) & mask;; i = (i + 1) & mask) {
            const uint64_t cell = cells_[i];
            if (cell == 0) {
                cells_[i] = tag | (uint64_t(digests_.size()) + 1);
                digests_.push_back(digest);
                owners_.push_back(k);
                return -1;
            }
            if ((cell & ~uint64_t(UINT32_MAX)) != tag) continue;
            const size_t position = uint32_t(cell) - 1;
            if (digests_[position] == digest) return owners_[position];
        }
    }

    void prefetch(const sha256::Digest &digest) const {
        uint64_t slot_bits;
        std::memcpy(&slot_bits, digest.data(), sizeof slot_bits);
        __builtin_prefetch(&cells_[size_t(slot_bits) & (cells_.size() - 1)]);
    }

private:
    std::vector<uint64_t> &cells_;
    std::vector<sha256::Digest> &digests_;
    std::vector<int32_t> &owners_;
};

// The content objects digested so far, by identity: a text is immutable, so one met again has the digest
// already made for it. The contents are kept alive meanwhile (by their chunks while no Python code runs, by
// references after), so no other object can take one's place.
class ContentIndex {
public:
    ContentIndex(std::vector<uint64_t> &cells, size_t expected) : cells_(cells) {
        cells_.assign(cells_for(expected), 0);
    }

    // The fresh chunk that brought `content` first, or -1 after noting that chunk `k` brings it.
    int32_t find_or_add(PyObject *content, int32_t k, const std::vector<PyObject *> &contents) {
        const uint64_t mixed = spread(content);
        const uint64_t tag = mixed & ~uint64_t(UINT32_MAX);
        const size_t mask = cells_.size() - 1;
        for (size_t i = size_t(mixed) & mask;; i = (i + 1) & mask) {
            const uint64_t cell = cells_[i];
            if (cell == 0) {
                cells_[i] = tag | (uint64_t(k) + 1);
                return -1;
            }
            if ((cell & ~uint64_t(UINT32_MAX)) != tag) continue;
            const int32_t other = int32_t(uint32_t(cell) - 1);
            if (contents[size_t(other)] == content) return other;
        }
    }

private:
    // Objects are aligned: their addresses' low bits say nothing. Mixed, the high half is the tag.
    static uint64_t spread(PyObject *content) { return (uint64_t(uintptr_t(content)) >> 4) * 0x9E3779B97F4A7C15ULL; }

    std::vector<uint64_t> &cells_;
};

// The ids seen so far, matched as a set matches them (identity, or equal hashes and `==`). A cell holds 32
// bits of the id's mixed hash beside its position, so most probes that end elsewhere never touch a key. The
// ids are kept alive by the caller; the table is sized once for the whole batch and never grows.
class IdSet {
public:
    IdSet(std::vector<uint64_t> &cells, std::vector<vr::ObjectKey> &keys, size_t expected)
        : cells_(cells), keys_(keys) {
        cells_.assign(cells_for(expected), 0);
        keys_.clear();
        keys_.reserve(expected);
    }

    static constexpr size_t seen = SIZE_MAX;

    // The free cell where `key` goes, or `seen` when an equal key is stored.
    size_t find(const vr::ObjectKey &key) const {
        const uint64_t mixed = spread(key.hash);
        const uint64_t tag = mixed & ~uint64_t(UINT32_MAX);
        const size_t mask = cells_.size() - 1;
        for (size_t i = size_t(mixed) & mask;; i = (i + 1) & mask) {
            const uint64_t cell = cells_[i];
            if (cell == 0) return i;
            if ((cell & ~uint64_t(UINT32_MAX)) == tag && vr::same_key(keys_[uint32_t(cell) - 1], key)) return seen;
        }
    }
    void insert(size_t cell, const vr::ObjectKey &key) {
        cells_[cell] = (spread(key.hash) & ~uint64_t(UINT32_MAX)) | (uint64_t(keys_.size()) + 1);
        keys_.push_back(key);
    }

    // True when `key` was not seen before; it is seen from then on.
    bool add(const vr::ObjectKey &key) {
        size_t cell = find(key);
        if (cell == seen) return false;
        insert(cell, key);
        return true;
    }

private:
    // Python's hashes of small ints are the ints themselves: mix before masking.
    static uint64_t spread(Py_hash_t hash) { return uint64_t(hash) * 0x9E3779B97F4A7C15ULL; }

    std::vector<uint64_t> &cells_;
    std::vector<vr::ObjectKey> &keys_;
};

// Working storage, kept between calls so that a batch of usual size reuses memory that is already mapped
// instead of faulting in fresh pages each time. Holds no references between calls.
struct Scratch {
    std::vector<nb::object> records;
    // The chunks: references once `items_owned`, else borrowed from the list or tuple given, which keeps them
    // while no Python code runs.
    std::vector<PyObject *> items;
    bool items_owned = false;
    // Every chunk's id, and the content of each chunk with a new id: references once `owned`, else
    // borrowed from the chunks (see Reading). The metadata of each chunk with a new id read in place
    // (null for one read in turn), borrowed: used only while `owned` is false, as no Python code has run.
    std::vector<PyObject *> ids, contents, metadatas;
    bool owned = false;
    // fresh: positions of the chunks with a new id; kept: which of those are kept; record_of: per fresh
    // chunk, its record in `records` once one is needed; same: per fresh chunk, the earlier one whose very
    // content object it has, or -1; firsts: per fresh chunk, the fresh chunk whose digest it repeats, or -1;
    // duplicates and visits: positions a loop reads ahead.
    std::vector<int32_t> fresh, kept, record_of, same, firsts, duplicates, visits;
    std::vector<sha256::Bytes> inputs;
    std::vector<sha256::Digest> kept_digests;  // the digest of each kept chunk, in the digest table's order
    std::vector<int32_t> digest_owners;        // and the fresh chunk it is kept for
    std::vector<uint64_t> id_cells;
    std::vector<vr::ObjectKey> id_keys;
    std::vector<uint64_t> digest_cells, content_cells;
    std::vector<sha256::Digest> made;  // a run's digests, one per input

    // Batches up to this size keep their storage for the next call; bigger ones give it back.
    static constexpr size_t kept_items = size_t{1} << 16;

    // Before anything that may run Python code: the chunks are held.
    void own_items() {
        if (items_owned) return;
        for (PyObject *item : items) Py_INCREF(item);
        items_owned = true;
    }

    void release_all() {
        release(records);
        if (owned) {
            release(contents);
            release(ids);
        }
        contents.clear();
        ids.clear();
        metadatas.clear();
        owned = false;
        if (items_owned) release(items);
        items.clear();
        items_owned = false;
    }
    void give_back() { *this = Scratch(); }
    // Empties it without letting go of anything: what it held leaks. For a call cut short by a forced unwind,
    // which may not touch Python objects.
    void forget_all() {
        for (nb::object &record : records) record.release();
        records.clear();
        contents.clear();
        ids.clear();
        metadatas.clear();
        owned = false;
        items.clear();
        items_owned = false;
    }

private:
    // Drops every reference in `objects`, in order. The references held were last touched long ago: let
    // go of them with their objects fetched ahead.
    static void release(std::vector<nb::object> &objects) {
        for (size_t i = 0; i < objects.size(); ++i) {
            if (i + 8 < objects.size() && objects[i + 8]) __builtin_prefetch(objects[i + 8].ptr(), 1);
            objects[i].reset();
        }
        objects.clear();
    }
    static void release(std::vector<PyObject *> &objects) {
        for (size_t i = 0; i < objects.size(); ++i) {
            if (i + 8 < objects.size() && objects[i + 8]) __builtin_prefetch(objects[i + 8], 1);
            Py_XDECREF(std::exchange(objects[i], nullptr));
        }
    }
};

vr::SharedStore<Scratch> shared_scratch;

// The shared scratch for a call, or storage of its own when a call is already using it (a call started
// from Python code that a step of another one ran). References are dropped when the call ends, however
// it ends.
class ScratchLease {
public:
    ScratchLease() : taken_(shared_scratch.take()) {}
    ~ScratchLease() {
        Scratch &used = get();
        if (vr::thread_detached()) {  // a forced unwind ends the thread
            used.forget_all();
            if (taken_) shared_scratch.give_back(taken_);
            return;
        }
        size_t size = used.items.size();
        used.release_all();  // may run Python code (a finaliser): the shared scratch stays taken meanwhile
        if (size > Scratch::kept_items) used.give_back();
        if (taken_) shared_scratch.give_back(taken_);
    }
    ScratchLease(const ScratchLease &) = delete;
    ScratchLease &operator=(const ScratchLease &) = delete;

    Scratch &get() { return taken_ ? *taken_ : own_; }

private:
    Scratch *taken_;
    Scratch own_;
};

// The items of any iterable into the scratch: those of a list or tuple borrowed from it (the call holds it),
// those of any other iterable as new references.
void collect_into(nb::handle iterable, Scratch &s) {
    if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr())) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(iterable.ptr());
        PyObject **values = PySequence_Fast_ITEMS(iterable.ptr());
        s.items.assign(values, values + size);
        s.items_owned = false;
        return;
    }
    for (nb::object &item : vc::collect(iterable)) s.items.push_back(item.release().ptr());
    s.items_owned = true;
}

// Walks the chunks in input order as the plain rules do: a chunk whose id was seen is dropped before its
// content is looked at; the content of each other chunk is digested, and a chunk whose digest is known
// goes with its metadata into the record of the first chunk that brought that digest.
//
// Runs of chunks whose id, content and metadata the field readers find in place as plain values are read
// without running any Python code (and, until any has run, without references), so the steps within a run
// may be taken in any order: a run's digests are made together once it ends, then its chunks are settled.
// A chunk that needs anything more takes its steps in turn, with references, since each may run Python code
// that changes what the steps after it see; the next run starts after it.
class Reading {
public:
    Reading(Scratch &scratch, IdSet &seen) : s_(scratch), seen_(seen), fields_(vc::field_readers()) {}

    void read_all() {
        const size_t size = s_.items.size();
        s_.ids.reserve(size);
        s_.contents.reserve(size);
        s_.metadatas.reserve(size);
        s_.owned = false;
        s_.record_of.assign(size, -1);
        if (!size) return;
        table_.emplace(s_.digest_cells, s_.kept_digests, s_.digest_owners, size);
        contents_.emplace(s_.content_cells, size);
        std::deque<ContentBytes> encoded;  // keeps encoded forms alive until the run's digests are made
        for (size_t i = 0; i < size;) {
            const size_t run_from = s_.fresh.size();
            i = read_in_place(i, encoded);
            settle_run(run_from);
            encoded.clear();
            if (i == size) break;
            if (!s_.owned) take_references();
            read_in_turn(i++);
        }
        vr::fast_path::counts().reads_in_place += in_place_;
    }

private:
    // The field readers' plans for one chunk class: valid while no Python code runs.
    struct ClassFields {
        PyTypeObject *type;  // compared only
        const vr::FieldReader::InPlace *id, *content, *metadata;
    };

    // The plans for the chunks of `type`, or null when any field of theirs is read only in turn (the readers
    // then decide about the class as they read it).
    const ClassFields *class_fields(PyTypeObject *type) {
        for (const ClassFields &known : classes_)
            if (known.type == type) return &known;
        ClassFields made{type, fields_.id.in_place(type), fields_.content.in_place(type),
                         fields_.metadata.in_place(type)};
        if (!made.id || !made.content || !made.metadata) return nullptr;
        classes_.push_back(made);
        return &classes_.back();
    }

    // The run of chunks read in place from `i`; gives where it ends.
    size_t read_in_place(size_t i, std::deque<ContentBytes> &encoded) {
        // An id that is not an exact text may make any later comparison run Python code.
        if (!text_ids_) return i;
        std::vector<PyObject *> &items = s_.items;
        const size_t size = items.size();
        const bool owned = s_.owned;
        classes_.clear();  // the readers may have decided anew since Python code last ran
        classes_.reserve(8);
        const ClassFields *fields = nullptr;
        auto item_at = [&items](size_t j) { return items[j]; };
        for (; i < size; ++i) {
            // The chunks are scattered objects: the next ones are fetched early, so that their reads overlap.
            vr::prefetch::attributes_ahead(item_at, size, i, {"id"_name.ptr(), "content"_name.ptr()});
            PyObject *item = items[i];
            if (!fields || fields->type != Py_TYPE(item)) {
                fields = class_fields(Py_TYPE(item));
                if (!fields) return i;
            }
            PyObject *id = fields_.id.peek(item, *fields->id);
            if (!id || !PyUnicode_CheckExact(id)) return i;
            // Hashing and comparing exact texts runs no Python code.
            vr::ObjectKey key = vr::key_of(id);
            const size_t cell = seen_.find(key);
            if (cell == IdSet::seen) {
                s_.ids.push_back(owned ? Py_NewRef(id) : id);
                ++in_place_;
                continue;
            }
            PyObject *content = fields_.content.peek(item, *fields->content);
            PyObject *metadata = fields_.metadata.peek(item, *fields->metadata);
            if (!content || !PyUnicode_CheckExact(content) || !metadata) return i;
            seen_.insert(cell, key);
            s_.ids.push_back(owned ? Py_NewRef(id) : id);
            s_.fresh.push_back(int32_t(i));
            s_.contents.push_back(owned ? Py_NewRef(content) : content);
            s_.metadatas.push_back(metadata);
            in_place_ += 3;
            const int32_t k = int32_t(s_.fresh.size() - 1);
            const int32_t same = contents_->find_or_add(content, k, s_.contents);
            s_.same.push_back(same);
            if (same >= 0) continue;            // digested already
            if (PyUnicode_IS_ASCII(content)) {  // its own UTF-8, read in place
                s_.inputs.push_back(sha256::Bytes{PyUnicode_DATA(content), size_t(PyUnicode_GET_LENGTH(content))});
            } else {
                const ContentBytes &bytes = encoded.emplace_back(content);
                s_.inputs.push_back(sha256::Bytes{bytes.data, bytes.size});
            }
        }
        return size;
    }

    // The digests of the run's chunks, made together; then each is kept or recorded, in order. Nothing here
    // runs Python code: a run's ids are exact texts, and so are the keys of every record they go into.
    void settle_run(size_t run_from) {
        const size_t fresh = s_.fresh.size();
        s_.made.resize(s_.inputs.size());
        sha256::digest_batch(s_.inputs.data(), s_.inputs.size(), s_.made.data());
        s_.inputs.clear();
        s_.duplicates.clear();
        s_.firsts.resize(fresh);
        auto digest_at = [this](size_t j) { return j; };
        for (size_t k = run_from, j = 0; k < fresh; ++k) {
            // A content met before has that chunk's digest, and so the same first chunk; the others' digests
            // were made in order.
            const int32_t same = s_.same[k];
            int32_t first;
            if (same < 0) {
                vr::prefetch::ahead(digest_at, s_.made.size(), j,
                                    [this](size_t ahead) { table_->prefetch(s_.made[ahead]); });
                first = table_->find_or_add(s_.made[j++], int32_t(k));
            } else {
                first = s_.firsts[size_t(same)] < 0 ? same : s_.firsts[size_t(same)];
            }
            s_.firsts[k] = first;
            if (first < 0) s_.kept.push_back(int32_t(k));
            else s_.duplicates.push_back(int32_t(k));
        }
        // The duplicates' ids and metadata are taken into records: each object is fetched a few ahead.
        const std::vector<int32_t> &duplicates = s_.duplicates;
        auto duplicate_at = [&duplicates](size_t d) { return size_t(duplicates[d]); };
        for (size_t d = 0; d < duplicates.size(); ++d) {
            vr::prefetch::ahead(duplicate_at, duplicates.size(), d, [this](size_t k) {
                __builtin_prefetch(s_.ids[size_t(s_.fresh[k])], 1);
                __builtin_prefetch(s_.metadatas[k], 1);
            });
            const size_t k = duplicate_at(d);
            record(k, s_.firsts[k], nb::borrow(s_.metadatas[k]));
        }
    }

    // Chunk `i`'s steps in turn, each holding what it reads.
    void read_in_turn(size_t i) {
        PyObject *item = s_.items[i];
        s_.ids.push_back(fields_.id.read(item).release().ptr());
        text_ids_ = text_ids_ && PyUnicode_CheckExact(s_.ids.back());
        if (!seen_.add(vr::key_of(s_.ids.back()))) return;
        const size_t k = s_.fresh.size();
        s_.fresh.push_back(int32_t(i));
        s_.contents.push_back(fields_.content.read(item).release().ptr());
        s_.metadatas.push_back(nullptr);
        s_.same.push_back(-1);
        sha256::Digest digest;
        {
            ContentBytes bytes(s_.contents.back());
            sha256::Bytes input{bytes.data, bytes.size};
            sha256::digest_batch(&input, 1, &digest);
        }
        const int32_t first = table_->find_or_add(digest, int32_t(k));
        s_.firsts.resize(k + 1);
        s_.firsts[k] = first;
        if (first < 0) {
            s_.kept.push_back(int32_t(k));
            return;
        }
        record(k, first, fields_.metadata.read(item));  // at its turn: reading may run Python code
    }

    // The `k`-th chunk with a new id, whose digest the `first` one brought, recorded under its id with its
    // metadata on that chunk.
    void record(size_t k, int32_t first, nb::object metadata) {
        int32_t &record = s_.record_of[size_t(first)];
        if (record < 0) {
            record = int32_t(s_.records.size());
            s_.records.push_back(vr::checked(PyDict_New()));
        }
        vr::check(PyDict_SetItem(s_.records[size_t(record)].ptr(), s_.ids[size_t(s_.fresh[k])], metadata.ptr()));
    }

    void take_references() {
        s_.own_items();
        for (PyObject *id : s_.ids) Py_INCREF(id);
        for (PyObject *content : s_.contents) Py_INCREF(content);
        s_.owned = true;  // the borrowed metadata may be gone once Python code runs: it is never read again
    }

    Scratch &s_;
    IdSet &seen_;
    vc::FieldReaders &fields_;
    std::optional<DigestTable> table_;
    std::optional<ContentIndex> contents_;
    std::vector<ClassFields> classes_;
    bool text_ids_ = true;  // every id seen so far is an exact text
    uint64_t in_place_ = 0;
};

// The chunks kept, in order, each with duplicates rebuilt: `Chunk(id=kept.id, content=kept.content,
// metadata={**kept.metadata, DUPES_METADATA: record})`, its fields read at its turn. While no Python code has
// run since the chunks were read, the values read then are the ones the chunk has, and are used; once any may
// have run (a content's own `encode`, a metadata key's `__eq__`, a record class's constructor), each rebuilt
// chunk reads its fields anew.
class Rebuilding {
public:
    explicit Rebuilding(Scratch &scratch) : s_(scratch), fields_(vc::field_readers()), python_ran_(scratch.owned) {}

    nb::object result() {
        // A kept chunk without duplicates goes into the result (its reference moved there when the chunks are
        // held); the slot of one to rebuild stays empty until its new chunk fills it (a list let go of half
        // made drops only what it holds).
        nb::object result = vr::checked(PyList_New(Py_ssize_t(s_.kept.size())));
        // Out of the collector's sight until it is whole: Python code run meanwhile never sees it.
        PyObject_GC_UnTrack(result.ptr());
        s_.visits.clear();  // the result slots of the chunks to rebuild
        for (size_t i = 0; i < s_.kept.size(); ++i) {
            const size_t k = size_t(s_.kept[i]);
            if (s_.record_of[k] >= 0) s_.visits.push_back(int32_t(i));
            else PyList_SET_ITEM(result.ptr(), Py_ssize_t(i), take_item(size_t(s_.fresh[k])));
        }
        for (size_t r = 0; r < s_.visits.size(); ++r) rebuild(result, r);
        PyObject_GC_Track(result.ptr());
        return result;
    }

private:
    // New reference to chunk `position`: the one held, when the chunks are held.
    PyObject *take_item(size_t position) {
        if (s_.items_owned) return std::exchange(s_.items[position], nullptr);
        return Py_NewRef(s_.items[position]);
    }

    // Before the first step that may run Python code: from then on every value is read and held.
    void python_may_run() {
        python_ran_ = true;
        s_.own_items();
    }

    void rebuild(nb::handle result, size_t r) {
        const size_t i = size_t(s_.visits[r]);
        const size_t k = size_t(s_.kept[i]);
        PyObject *kept = s_.items[size_t(s_.fresh[k])];
        // The module's record class as it is now, read first as `Chunk(...)` reads it: only Python code can
        // rebind it, and while none has run it is the one decided about before reading.
        nb::object record_type = imports.Chunk.get();
        // Borrowed while no Python code has run: the chunks keep them.
        nb::handle id, content, metadata;
        nb::object held_id, held_content, held_metadata;
        if (!python_ran_) {
            fetch_ahead(r);
            id = s_.ids[size_t(s_.fresh[k])];
            content = s_.contents[k];
            metadata = s_.metadatas[k];
        } else {
            id = held_id = fields_.id.read(kept);
            content = held_content = fields_.content.read(kept);
            metadata = held_metadata = fields_.metadata.read(kept);
        }
        // `{**metadata, DUPES_METADATA: record}`: the kept chunk's entries in their order, with the record added
        // last or replacing an old one in place. A dict of text keys is copied without running anything.
        if (!python_ran_ && !vr::dict_layout::text_keys_only(metadata.ptr())) {
            // Copying may run Python code: what it reads is held from here on.
            python_may_run();
            held_id = nb::borrow(id);
            held_content = nb::borrow(content);
            held_metadata = nb::borrow(metadata);
        }
        nb::object merged = vr::checked(PyDict_New());
        if (PyDict_Update(merged.ptr(), metadata.ptr()) < 0) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError))
                PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(metadata.ptr())->tp_name);
            throw nb::python_error();
        }
        nb::object &record = s_.records[size_t(s_.record_of[k])];
        vr::check(PyDict_SetItem(merged.ptr(), imports.DUPES_METADATA.get().ptr(), record.ptr()));
        record.reset();  // let go of while at hand: the metadata holds it
        if (!python_ran_ && !vc::builds_directly(record_type, id, merged)) {
            // Calling the record's class runs Python code: what it is given is held.
            python_may_run();
            held_id = nb::borrow(id);
            held_content = nb::borrow(content);
        }
        nb::object rebuilt = vc::make_chunk(record_type, id, content, merged, true);
        PyList_SET_ITEM(result.ptr(), Py_ssize_t(i), rebuilt.release().ptr());
    }

    // The values the rebuilds a few ahead copy: their metadata, its table and entries, their id, content and
    // record.
    void fetch_ahead(size_t r) {
        auto kept_at = [this](size_t ahead) { return size_t(s_.kept[size_t(s_.visits[ahead])]); };
        vr::prefetch::ahead(
            kept_at, s_.visits.size(), r,
            [this](size_t k) {
                __builtin_prefetch(s_.metadatas[k], 1);
                vr::prefetch::small_object(s_.ids[size_t(s_.fresh[k])]);
                __builtin_prefetch(s_.contents[k], 1);
                __builtin_prefetch(s_.records[size_t(s_.record_of[k])].ptr(), 1);
            },
            [this](size_t k) { vr::prefetch::table(s_.metadatas[k]); },
            [this](size_t k) { vr::prefetch::entry_values(s_.metadatas[k]); });
    }

    Scratch &s_;
    vc::FieldReaders &fields_;
    bool python_ran_;  // Python code may have run since the chunks were read
};

nb::object dedupe(nb::handle chunks) {
    // Decided before anything is read borrowed: deciding may run Python code.
    vc::prepare_chunks(imports.Chunk.get());
    ScratchLease lease;
    Scratch &s = lease.get();
    collect_into(chunks, s);
    IdSet seen(s.id_cells, s.id_keys, s.items.size());
    s.fresh.clear();
    s.inputs.clear();
    s.kept.clear();
    s.same.clear();
    s.firsts.clear();
    Reading(s, seen).read_all();
    return Rebuilding(s).result();
}

constexpr const char *process_chunks_signature = "(self, chunks)";
vr::Task<nb::object> process_chunks(nb::handle, nb::handle chunks) { co_return dedupe(chunks); }

}  // namespace

VORN_MODULE("vorn_retrieval.chunk_processor.dedupe_chunk_processor") {
    vr::set_doc(m, "De-duplication of chunks by id and by content digest.");
    imports.bind(m);

    m.attr("DedupeChunkProcessor") =
        vr::ClassBuilder(m, "DedupeChunkProcessor")
            .base(imports.BaseChunkProcessor.get())
            .doc("Drops chunks whose id was seen before, and chunks whose content repeats an earlier kept "
                 "chunk's; the latter are recorded under \"dupes\" on the chunk that is kept.")
            .method("_process_chunks", process_chunks_signature, process_chunks,
                    "One chunk per distinct content, in order of first appearance.")
            .build();
}
