// vorn_retrieval.chunk_processor.dedupe_chunk_processor: drops chunks whose id or content repeats and
// records the dropped duplicates on the chunk that is kept.
//
// Ids go through a hash table, contents through their SHA-256 digest (the raw 32 bytes stand for the
// 64-character hexadecimal form; the two are equal exactly when the digests are). Each stage walks the
// batch once; splitting them keeps the digest loop free of the object reads, which then overlap, and
// lets the digests of many contents be computed together.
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
#include "host/object_table.hpp"
#include "host/prefetch.hpp"
#include "vorn_retrieval/chunk_processor/native.hpp"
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

// Open-addressing table from digest to the position of the chunk kept for it. A cell holds 32 more bits of
// the digest beside the position, so the digests themselves are only compared on a likely match.
class DigestTable {
public:
    DigestTable(std::vector<uint64_t> &cells, size_t expected) : cells_(cells) {
        size_t capacity = 16;
        while (capacity < expected * 2 + 1) capacity *= 2;
        cells_.assign(capacity, 0);
    }

    // The position stored for `digests[index]`, or -1 after storing `index` as the first of its digest.
    int32_t find_or_add(const std::vector<sha256::Digest> &digests, int32_t index) {
        const sha256::Digest &digest = digests[size_t(index)];
        uint64_t slot_bits, tag_bits;
        std::memcpy(&slot_bits, digest.data(), sizeof slot_bits);
        std::memcpy(&tag_bits, digest.data() + 8, sizeof tag_bits);
        uint64_t tag = tag_bits << 32;
        size_t mask = cells_.size() - 1;
        for (size_t i = size_t(slot_bits) & mask;; i = (i + 1) & mask) {
            uint64_t cell = cells_[i];
            if (cell == 0) {
                cells_[i] = tag | (uint64_t(index) + 1);
                return -1;
            }
            if ((cell & ~uint64_t(UINT32_MAX)) != tag) continue;
            int32_t other = int32_t(uint32_t(cell) - 1);
            if (digests[size_t(other)] == digest) return other;
        }
    }

    void prefetch(const sha256::Digest &digest) const {
        uint64_t slot_bits;
        std::memcpy(&slot_bits, digest.data(), sizeof slot_bits);
        __builtin_prefetch(&cells_[size_t(slot_bits) & (cells_.size() - 1)]);
    }

private:
    std::vector<uint64_t> &cells_;
};

// The ids seen so far, matched as a set matches them (identity, or equal hashes and `==`). The ids are
// kept alive by the caller; the table is sized once for the whole batch and never grows.
class IdSet {
public:
    IdSet(std::vector<uint32_t> &cells, std::vector<vr::ObjectKey> &keys, size_t expected)
        : cells_(cells), keys_(keys) {
        size_t capacity = 16;
        while (capacity < expected * 2) capacity *= 2;
        cells_.assign(capacity, empty);
        keys_.clear();
        keys_.reserve(expected);
    }

    static constexpr size_t seen = SIZE_MAX;

    // The free cell where `key` goes, or `seen` when an equal key is stored.
    size_t find(const vr::ObjectKey &key) const {
        size_t mask = cells_.size() - 1;
        for (size_t i = spread(key.hash) & mask;; i = (i + 1) & mask) {
            uint32_t stored = cells_[i];
            if (stored == empty) return i;
            if (vr::same_key(keys_[stored], key)) return seen;
        }
    }
    void insert(size_t cell, const vr::ObjectKey &key) {
        cells_[cell] = uint32_t(keys_.size());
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
    static constexpr uint32_t empty = UINT32_MAX;
    // Python's hashes of small ints are the ints themselves: mix before masking.
    static size_t spread(Py_hash_t hash) { return size_t((uint64_t(hash) * 0x9E3779B97F4A7C15ULL) >> 24); }

    std::vector<uint32_t> &cells_;
    std::vector<vr::ObjectKey> &keys_;
};

// Working storage, kept between calls so that a batch of usual size reuses memory that is already mapped
// instead of faulting in fresh pages each time. Holds no references between calls.
struct Scratch {
    std::vector<nb::object> items, records, pinned;
    // Every chunk's id, and the content of each chunk with a new id: references once `owned`, else
    // borrowed from the chunks (see Reading). The metadata of each chunk with a new id read in place,
    // borrowed until the records take what they keep.
    std::vector<PyObject *> ids, contents, metadatas;
    bool owned = false;
    std::vector<int32_t> fresh, kept, visits, record_of;  // visits: positions a loop reads ahead
    std::vector<sha256::Bytes> inputs;
    std::vector<sha256::Digest> digests;
    std::vector<uint32_t> id_cells;
    std::vector<vr::ObjectKey> id_keys;
    std::vector<uint64_t> digest_cells;

    // Batches up to this size keep their storage for the next call; bigger ones give it back.
    static constexpr size_t kept_items = size_t{1} << 16;

    void release_all() {
        release(records);
        release(pinned);
        if (owned) {
            release(contents);
            release(ids);
        }
        contents.clear();
        ids.clear();
        metadatas.clear();
        owned = false;
        release(items);
    }
    void give_back() { *this = Scratch(); }

private:
    // Drops every reference in `objects`, in order. The references held were last touched long ago: let
    // go of them with their objects fetched ahead.
    static void release(std::vector<nb::object> &objects) {
        for (size_t i = 0; i < objects.size(); ++i) {
            if (i + 8 < objects.size()) __builtin_prefetch(objects[i + 8].ptr(), 1);
            objects[i].reset();
        }
        objects.clear();
    }
    static void release(std::vector<PyObject *> &objects) {
        for (size_t i = 0; i < objects.size(); ++i) {
            if (i + 8 < objects.size()) __builtin_prefetch(objects[i + 8], 1);
            Py_DECREF(std::exchange(objects[i], nullptr));
        }
    }
};

// The shared scratch for a call, or storage of its own when a call is already using it (a call started
// from Python code that a step of another one ran). References are dropped when the call ends, however
// it ends.
class ScratchLease {
public:
    ScratchLease() : shared_(!busy) {
        if (shared_) busy = true;
    }
    ~ScratchLease() {
        Scratch &used = get();
        size_t size = used.items.size();
        used.release_all();  // may run Python code (a finaliser): the shared scratch stays taken meanwhile
        if (size > Scratch::kept_items) used.give_back();
        if (shared_) busy = false;
    }
    ScratchLease(const ScratchLease &) = delete;
    ScratchLease &operator=(const ScratchLease &) = delete;

    Scratch &get() { return shared_ ? shared : own_; }

private:
    static inline Scratch shared;
    static inline bool busy = false;
    bool shared_;
    Scratch own_;
};

// The items of any iterable into `items`, each a new reference; lists and tuples are read in place.
void collect_into(nb::handle iterable, std::vector<nb::object> &items) {
    if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr())) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(iterable.ptr());
        items.reserve(size_t(size));
        PyObject **values = PySequence_Fast_ITEMS(iterable.ptr());
        for (Py_ssize_t i = 0; i < size; ++i) items.push_back(nb::borrow(values[i]));
        return;
    }
    for (nb::object &item : vc::collect(iterable)) items.push_back(std::move(item));
}

// Reads `item.<name>` for chunks of one class without taking a reference, where that surely gives what
// Python's attribute read gives and runs no Python code: the class finds nothing under the name along its
// MRO and keeps the generic lookup (a `__getattr__` hook only runs for names the instance lacks), and the
// chunk's instance dict holds the very name object among text keys. Decided once, for one class, before
// anything is borrowed; anything else is left to the full read.
class BorrowedField {
public:
    BorrowedField(PyObject *name, PyTypeObject *type) : name_(name) {
        if (!vr::dict_layout::known || !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) ||
            !PyUnstable_Type_AssignVersionTag(type))
            return;
        unsigned int version = type->tp_version_tag;
        const vr::detail::LookupHooks &hooks = vr::detail::lookup_hooks();
        bool generic = type->tp_getattro == PyObject_GenericGetAttr ||
                       (type->tp_getattro == hooks.getattr_hook &&
                        vr::class_lookup(type, hooks.getattribute_name) == hooks.object_getattribute);
        // The look-ups may run Python code (a class dict key's `__eq__`): a class changed meanwhile is refused.
        if (generic && !vr::class_lookup(type, name) && type->tp_version_tag == version) {
            type_ = type;
            version_ = version;
        }
    }

    // The value, borrowed from the chunk's instance dict, or null when only the full read can tell. The
    // decision holds while the class keeps its version tag: Python code run between reads may change it.
    PyObject *peek(PyObject *item) {
        if (Py_TYPE(item) != type_ || Py_TYPE(item)->tp_version_tag != version_) return nullptr;
        PyObject *dict = vr::dict_layout::managed_dict(item);
        Py_ssize_t count = 0;
        PyObject *const *pairs = dict ? vr::dict_layout::text_entries(dict, count) : nullptr;
        if (!pairs) return nullptr;
        if (hint_ < count && pairs[2 * hint_] == name_) return pairs[2 * hint_ + 1];
        for (Py_ssize_t e = 0; e < count; ++e) {
            if (pairs[2 * e] != name_) continue;
            hint_ = e;
            return pairs[2 * e + 1];
        }
        return nullptr;
    }

private:
    PyObject *name_;
    PyTypeObject *type_ = nullptr;  // the class whose chunks are read in place; compared only
    unsigned int version_ = 0;
    Py_ssize_t hint_ = 0;           // where the name stood in the last dict it was found in
};

// Walks the chunks in input order as the plain rules do: a chunk whose id was seen is dropped before its
// content is looked at; the content of each other chunk is digested, and a chunk whose digest is known
// goes with its metadata into the record of the first chunk that brought that digest.
//
// Runs of chunks of a few plain classes whose id, content and metadata lie in place as plain values are
// read without running any Python code (and, until any has run, without references), so the steps within
// a run may be taken in any order: a run's digests are made together once it ends. A chunk that needs
// anything more takes its steps in turn, with references, since each may run Python code that changes
// what the steps after it see; the next run starts after it.
class Reading {
public:
    Reading(Scratch &scratch, IdSet &seen) : s_(scratch), seen_(seen), fields_(vc::field_readers()) {}

    void read_all() {
        std::vector<nb::object> &items = s_.items;
        size_t size = items.size();
        s_.ids.reserve(size);
        s_.contents.reserve(size);
        s_.owned = false;
        s_.record_of.assign(size, -1);  // per position in `fresh`: its record in `records`, once one is needed
        if (!size) return;
        table_.emplace(s_.digest_cells, size);
        add_class(Py_TYPE(items[0].ptr()));
        std::deque<ContentBytes> encoded;  // keeps encoded forms alive until the run's digests are made
        for (size_t i = 0; i < size;) {
            size_t run_from = s_.fresh.size();
            i = read_in_place(i, encoded);
            size_t fresh = s_.fresh.size();
            s_.digests.resize(fresh);
            sha256::digest_batch(s_.inputs.data(), fresh - run_from, s_.digests.data() + run_from);
            for (size_t k = run_from; k < fresh; ++k) {
                if (k + 8 < fresh) table_->prefetch(s_.digests[k + 8]);
                settle(k, s_.metadatas[k - run_from]);
            }
            s_.inputs.clear();
            s_.metadatas.clear();
            encoded.clear();
            if (i == size) break;
            if (!s_.owned) take_references();
            PyTypeObject *type = Py_TYPE(items[i].ptr());
            if (classes_.size() < max_classes && !known(type)) {
                add_class(type);  // may run Python code: it comes after the run, as a step of its own
                continue;         // the chunk starts the next run, unless its class turns out unreadable
            }
            read_in_turn(i++);
        }
    }

private:
    // How the fields of one class's chunks are read in place.
    struct ClassFields {
        PyTypeObject *type;  // compared only
        BorrowedField id, content, metadata;
    };
    static constexpr size_t max_classes = 4;

    void add_class(PyTypeObject *type) {
        classes_.push_back(ClassFields{type, BorrowedField("id"_name.ptr(), type),
                                       BorrowedField("content"_name.ptr(), type),
                                       BorrowedField("metadata"_name.ptr(), type)});
    }
    bool known(PyTypeObject *type) const {
        for (const ClassFields &fields : classes_)
            if (fields.type == type) return true;
        return false;
    }

    // The run of chunks read in place from `i`; gives where it ends.
    size_t read_in_place(size_t i, std::deque<ContentBytes> &encoded) {
        // An id that is not an exact text may make any later comparison run Python code.
        if (!text_ids_) return i;
        std::vector<nb::object> &items = s_.items;
        size_t size = items.size();
        const bool owned = s_.owned;
        ClassFields *fields = &classes_[0];
        for (; i < size; ++i) {
            // The chunks are scattered objects: ask for the next ones early, stage by stage, so that
            // their reads overlap.
            if (i + 16 < size) vr::prefetch::object(items[i + 16].ptr());
            if (i + 10 < size) vr::prefetch::instance_dict(items[i + 10].ptr());
            if (i + 6 < size) vr::prefetch::dict_table(items[i + 6].ptr());
            if (i + 3 < size) vr::prefetch::dict_values(items[i + 3].ptr(), {"id"_name.ptr(), "content"_name.ptr()});
            PyObject *item = items[i].ptr();
            if (Py_TYPE(item) != fields->type) {
                fields = nullptr;
                for (ClassFields &other : classes_)
                    if (other.type == Py_TYPE(item)) fields = &other;
                if (!fields) return i;
            }
            PyObject *id = fields->id.peek(item);
            if (!id || !PyUnicode_CheckExact(id)) return i;
            // Hashing and comparing exact texts runs no Python code.
            vr::ObjectKey key = vr::key_of(id);
            size_t cell = seen_.find(key);
            if (cell == IdSet::seen) {
                s_.ids.push_back(owned ? Py_NewRef(id) : id);
                continue;
            }
            PyObject *content = fields->content.peek(item);
            PyObject *metadata = fields->metadata.peek(item);
            if (!content || !PyUnicode_CheckExact(content) || !metadata) return i;
            seen_.insert(cell, key);
            s_.ids.push_back(owned ? Py_NewRef(id) : id);
            s_.fresh.push_back(int32_t(i));
            s_.contents.push_back(owned ? Py_NewRef(content) : content);
            s_.metadatas.push_back(metadata);
            if (PyUnicode_IS_ASCII(content)) {  // its own UTF-8, read in place
                s_.inputs.push_back(sha256::Bytes{PyUnicode_DATA(content), size_t(PyUnicode_GET_LENGTH(content))});
            } else {
                const ContentBytes &bytes = encoded.emplace_back(content);
                s_.inputs.push_back(sha256::Bytes{bytes.data, bytes.size});
            }
        }
        return size;
    }

    // Chunk `i`'s steps in turn, each holding what it reads.
    void read_in_turn(size_t i) {
        PyObject *item = s_.items[i].ptr();
        s_.ids.push_back(fields_.id.read(item).release().ptr());
        text_ids_ = text_ids_ && PyUnicode_CheckExact(s_.ids.back());
        if (!seen_.add(vr::key_of(s_.ids.back()))) return;
        size_t k = s_.fresh.size();
        s_.fresh.push_back(int32_t(i));
        s_.contents.push_back(fields_.content.read(item).release().ptr());
        {
            ContentBytes bytes(s_.contents.back());
            sha256::Bytes input{bytes.data, bytes.size};
            s_.digests.emplace_back();
            sha256::digest_batch(&input, 1, &s_.digests.back());
        }
        settle(k, nullptr);
    }

    // The `k`-th chunk with a new id, digested: kept when its digest is new, else recorded under its id
    // with its metadata (`metadata` when read in place, else read now) on the first chunk of its digest.
    void settle(size_t k, PyObject *metadata) {
        int32_t first = table_->find_or_add(s_.digests, int32_t(k));
        if (first < 0) {
            s_.kept.push_back(int32_t(k));
            return;
        }
        size_t position = size_t(s_.fresh[k]);
        nb::object value = metadata ? nb::borrow(metadata) : fields_.metadata.read(s_.items[position].ptr());
        int32_t &record = s_.record_of[size_t(first)];
        if (record < 0) {
            record = int32_t(s_.records.size());
            s_.records.push_back(nb::dict());
        }
        vr::check(PyDict_SetItem(s_.records[size_t(record)].ptr(), s_.ids[position], value.ptr()));
    }

    void take_references() {
        for (PyObject *id : s_.ids) Py_INCREF(id);
        for (PyObject *content : s_.contents) Py_INCREF(content);
        s_.owned = true;
    }

    Scratch &s_;
    IdSet &seen_;
    vc::FieldReaders &fields_;
    std::optional<DigestTable> table_;
    std::vector<ClassFields> classes_;
    bool text_ids_ = true;  // every id seen so far is an exact text
};

nb::object dedupe(nb::handle chunks) {
    vc::FieldReaders &fields = vc::field_readers();
    ScratchLease lease;
    Scratch &s = lease.get();
    std::vector<nb::object> &items = s.items;
    collect_into(chunks, items);

    IdSet seen(s.id_cells, s.id_keys, items.size());
    s.fresh.clear();
    s.inputs.clear();
    s.kept.clear();
    Reading(s, seen).read_all();

    if (!s.owned) {
        // What rebuilding uses, kept alive by references of its own: making objects may run Python code.
        for (size_t k = 0; k < s.fresh.size(); ++k) {
            if (s.record_of[k] < 0) continue;
            s.pinned.push_back(nb::borrow(s.ids[size_t(s.fresh[k])]));
            s.pinned.push_back(nb::borrow(s.contents[k]));
        }
    }

    // The reference taken when a chunk was read moves into the result; a kept chunk with duplicates is
    // then replaced by its rebuilt form.
    nb::object result = vr::checked(PyList_New(Py_ssize_t(s.kept.size())));
    s.visits.clear();  // the result slots of the chunks to rebuild
    for (size_t i = 0; i < s.kept.size(); ++i) {
        size_t k = size_t(s.kept[i]);
        if (s.record_of[k] >= 0) s.visits.push_back(int32_t(i));
        PyList_SET_ITEM(result.ptr(), Py_ssize_t(i), items[size_t(s.fresh[k])].release().ptr());
    }
    auto rebuilt_at = [&](size_t r) { return PyList_GET_ITEM(result.ptr(), Py_ssize_t(s.visits[r])); };
    for (size_t r = 0; r < s.visits.size(); ++r) {
        vr::prefetch::ahead(rebuilt_at, s.visits.size(), r, {"metadata"_name.ptr()});
        size_t i = size_t(s.visits[r]);
        size_t k = size_t(s.kept[i]);
        size_t position = size_t(s.fresh[k]);
        PyObject *chunk = PyList_GET_ITEM(result.ptr(), Py_ssize_t(i));
        // The kept chunk's entries in their order, with the record added last or replacing an old one in
        // place.
        nb::dict metadata;
        vr::check(PyDict_Update(metadata.ptr(), fields.metadata.read(chunk).ptr()));
        vr::check(PyDict_SetItem(metadata.ptr(), imports.DUPES_METADATA.get().ptr(),
                                 s.records[size_t(s.record_of[k])].ptr()));
        nb::object rebuilt = vc::make_chunk(imports.Chunk.get(), nb::handle(s.ids[position]), nb::handle(s.contents[k]),
                                            metadata, true);
        PyList_SET_ITEM(result.ptr(), Py_ssize_t(i), rebuilt.release().ptr());
        Py_DECREF(chunk);
    }
    return result;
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
