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
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "host/object_table.hpp"
#include "host/prefetch.hpp"
#include "vorn_retrieval/chunk_processor/native.hpp"
#include "vorn_retrieval/chunk_processor/sha256.hpp"

namespace vr = vorn::host;
namespace vc = vorn::chunks;
namespace sha256 = vorn::chunks::sha256;
using namespace vr::literals;

namespace {

struct Imports {
    vr::Leaked Chunk;
    vr::Leaked DUPES_METADATA;
} imports;

// The bytes a content is digested over: a text's UTF-8 form (an ASCII text is its own UTF-8, read in
// place), or what content that is not text gives from its own `encode`. A text that UTF-8 cannot encode
// (a lone surrogate) fails with the codec's error.
struct ContentBytes {
    const void *data = nullptr;
    size_t size = 0;
    nb::object owner;  // the encoded bytes, when the content is not read in place
    Py_buffer view{};
    bool has_view = false;

    explicit ContentBytes(nb::handle content) {
        if (PyUnicode_Check(content.ptr()) && PyUnicode_IS_ASCII(content.ptr())) {
            data = PyUnicode_DATA(content.ptr());
            size = size_t(PyUnicode_GET_LENGTH(content.ptr()));
            return;
        }
        if (PyUnicode_Check(content.ptr())) {
            owner = vr::checked(PyUnicode_AsUTF8String(content.ptr()));
        } else {
            owner = content.attr("encode"_name)("utf-8");
        }
        if (PyBytes_Check(owner.ptr())) {
            data = PyBytes_AS_STRING(owner.ptr());
            size = size_t(PyBytes_GET_SIZE(owner.ptr()));
            return;
        }
        vr::check(PyObject_GetBuffer(owner.ptr(), &view, PyBUF_SIMPLE));
        has_view = true;
        data = view.buf;
        size = size_t(view.len);
    }
    ContentBytes(const ContentBytes &) = delete;
    ContentBytes &operator=(const ContentBytes &) = delete;
    ~ContentBytes() {
        if (has_view) PyBuffer_Release(&view);
    }
};

// Open-addressing table from digest to the position of the chunk kept for it. A cell holds 32 more bits of
// the digest beside the position, so the digests themselves are only compared on a likely match.
class DigestTable {
public:
    explicit DigestTable(size_t expected) {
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
    std::vector<uint64_t> cells_;
};

// Drops every reference in `objects`, in order.
void release(std::vector<nb::object> &objects) {
    for (size_t i = 0; i < objects.size(); ++i) {
        if (i + 8 < objects.size()) __builtin_prefetch(objects[i + 8].ptr(), 1);
        objects[i].reset();
    }
}

nb::object dedupe(nb::handle chunks) {
    vc::FieldReaders &fields = vc::field_readers();
    std::vector<nb::object> items = vc::collect(chunks);

    // Ids first: a chunk whose id was seen is dropped before its content is looked at.
    std::vector<nb::object> ids;  // keeps the table's keys alive
    ids.reserve(items.size());
    std::vector<int32_t> fresh;  // positions of the chunks with a new id
    std::vector<nb::object> contents;
    vr::ObjectTable seen_ids(items.size());
    contents.reserve(items.size());
    fresh.reserve(items.size());
    auto item_at = [&items](size_t i) { return items[i].ptr(); };
    for (size_t i = 0; i < items.size(); ++i) {
        // The chunks are scattered objects: ask for the next ones early so their reads overlap.
        vr::prefetch::ahead(item_at, items.size(), i, {"id"_name.ptr(), "content"_name.ptr()});
        ids.push_back(fields.id.read(items[i].ptr()));
        bool added;
        seen_ids.insert(vr::key_of(ids.back().ptr()), added);
        if (!added) continue;
        fresh.push_back(int32_t(i));
        contents.push_back(fields.content.read(items[i].ptr()));
    }

    // Digests of the contents, in input order, as many at a time as the CPU overlaps.
    std::deque<ContentBytes> bytes;  // keeps encoded forms alive until the digests are made
    std::vector<sha256::Bytes> inputs;
    inputs.reserve(fresh.size());
    for (size_t k = 0; k < fresh.size(); ++k) {
        if (k + 16 < fresh.size()) __builtin_prefetch(contents[k + 16].ptr());
        PyObject *text = contents[k].ptr();
        if (PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text)) {  // its own UTF-8, read in place
            inputs.push_back(sha256::Bytes{PyUnicode_DATA(text), size_t(PyUnicode_GET_LENGTH(text))});
            continue;
        }
        const ContentBytes &content = bytes.emplace_back(contents[k]);
        inputs.push_back(sha256::Bytes{content.data, content.size});
    }
    std::vector<sha256::Digest> digests(fresh.size());
    sha256::digest_batch(inputs.data(), inputs.size(), digests.data());

    // The first chunk of each digest is kept; later ones go into its duplicates record, in order.
    DigestTable first_of_digest(fresh.size());
    std::vector<int32_t> kept;              // positions in `fresh`
    std::vector<nb::object> duplicates;     // per position in `fresh`: the record, once one is needed
    duplicates.resize(fresh.size());
    for (size_t k = 0; k < fresh.size(); ++k) {
        if (k + 8 < fresh.size()) first_of_digest.prefetch(digests[k + 8]);
        int32_t first = first_of_digest.find_or_add(digests, int32_t(k));
        if (first < 0) {
            kept.push_back(int32_t(k));
            continue;
        }
        nb::object &record = duplicates[size_t(first)];
        if (!record) record = nb::dict();
        nb::object metadata = fields.metadata.read(items[size_t(fresh[k])].ptr());
        vr::check(PyDict_SetItem(record.ptr(), ids[size_t(fresh[k])].ptr(), metadata.ptr()));
    }

    nb::object result = vr::checked(PyList_New(Py_ssize_t(kept.size())));
    for (size_t i = 0; i < kept.size(); ++i) {
        size_t k = size_t(kept[i]);
        // The reference taken when the chunk was read moves into the result: the chunk is not touched again.
        nb::object out = std::move(items[size_t(fresh[k])]);
        if (duplicates[k]) {
            // The kept chunk's entries in their order, with the record added last or replacing an old one
            // in place.
            nb::dict metadata;
            vr::check(PyDict_Update(metadata.ptr(), fields.metadata.read(out.ptr()).ptr()));
            vr::check(PyDict_SetItem(metadata.ptr(), imports.DUPES_METADATA.get().ptr(), duplicates[k].ptr()));
            out = vc::make_chunk(imports.Chunk.get(), ids[size_t(fresh[k])], contents[k], metadata, true);
        }
        PyList_SET_ITEM(result.ptr(), Py_ssize_t(i), out.release().ptr());
    }
    // The references held were last touched long ago: let go of them with their objects fetched ahead.
    release(contents);
    release(ids);
    release(items);
    return result;
}

constexpr const char *process_chunks_signature = "(self, chunks)";
vr::Task<nb::object> process_chunks(nb::handle, nb::handle chunks) { co_return dedupe(chunks); }

}  // namespace

VORN_MODULE("vorn_retrieval.chunk_processor.dedupe_chunk_processor") {
    vr::set_doc(m, "De-duplication of chunks by id and by content digest.");
    imports.Chunk.set(vr::import_from("vorn_core.schema", "Chunk"));
    imports.DUPES_METADATA.set(vr::import_from("vorn_retrieval.constants", "DUPES_METADATA"));
    nb::object BaseChunkProcessor =
        vr::import_from("vorn_retrieval.chunk_processor.chunk_processor", "BaseChunkProcessor");

    m.attr("DedupeChunkProcessor") =
        vr::ClassBuilder(m, "DedupeChunkProcessor")
            .base(BaseChunkProcessor)
            .doc("Drops chunks whose id was seen before, and chunks whose content repeats an earlier kept "
                 "chunk's; the latter are recorded under \"dupes\" on the chunk that is kept.")
            .method("_process_chunks", process_chunks_signature, process_chunks,
                    "One chunk per distinct content, in order of first appearance.")
            .build();
}
