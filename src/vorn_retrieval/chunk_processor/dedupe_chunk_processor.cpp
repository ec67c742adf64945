// vorn_retrieval.chunk_processor.dedupe_chunk_processor: drops chunks whose id or content repeats and
// records the dropped duplicates on the chunk that is kept.
//
// One pass: ids go through a hash table, contents through their SHA-256 digest (the raw 32 bytes stand
// for the 64-character hexadecimal form; the two are equal exactly when the digests are).
#include <cstring>
#include <unordered_map>
#include <vector>

#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/chunk_processor/native.hpp"
#include "vorn_retrieval/chunk_processor/sha256.hpp"

namespace vr = vorn::host;
namespace vc = vorn::chunks;
namespace sha256 = vorn::chunks::sha256;

namespace {

vr::Leaked chunk_type;

struct DigestHash {
    size_t operator()(const sha256::Digest &digest) const noexcept {
        size_t value;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

// SHA-256 of the content's UTF-8 form. A text that UTF-8 cannot encode (a lone surrogate) fails with the
// codec's error; content that is not text is encoded the way its own `encode` does it.
sha256::Digest content_digest(nb::handle content) {
    if (PyUnicode_Check(content.ptr()) && PyUnicode_IS_ASCII(content.ptr()))
        return sha256::digest(PyUnicode_DATA(content.ptr()), size_t(PyUnicode_GET_LENGTH(content.ptr())));
    nb::object encoded;
    if (PyUnicode_Check(content.ptr())) {
        encoded = nb::steal(PyUnicode_AsUTF8String(content.ptr()));
        if (!encoded) throw nb::python_error();
    } else {
        encoded = content.attr("encode")("utf-8");
    }
    if (PyBytes_Check(encoded.ptr()))
        return sha256::digest(PyBytes_AS_STRING(encoded.ptr()), size_t(PyBytes_GET_SIZE(encoded.ptr())));
    Py_buffer view;
    if (PyObject_GetBuffer(encoded.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    sha256::Digest digest = sha256::digest(view.buf, size_t(view.len));
    PyBuffer_Release(&view);
    return digest;
}

struct Kept {
    nb::object chunk;
    nb::object duplicates;  // dict from id to metadata, made when the first duplicate comes
};

nb::object dedupe(nb::handle chunks) {
    const vc::Names &names = vc::names();
    std::vector<nb::object> items = vc::collect(chunks);
    std::vector<nb::object> ids;  // keeps the table's keys alive
    ids.reserve(items.size());
    vc::KeyTable seen_ids(items.size());
    std::unordered_map<sha256::Digest, size_t, DigestHash> kept_by_digest;
    kept_by_digest.reserve(items.size());
    std::vector<Kept> kept;

    for (const nb::object &chunk : items) {
        ids.push_back(vc::get_attr(chunk, names.id));
        bool added;
        seen_ids.insert(vc::key_of(ids.back().ptr()), added);
        if (!added) continue;
        auto [position, is_new] = kept_by_digest.try_emplace(content_digest(vc::get_attr(chunk, names.content)),
                                                             kept.size());
        if (is_new) {
            kept.push_back(Kept{chunk, nb::object()});
            continue;
        }
        Kept &entry = kept[position->second];
        if (!entry.duplicates) entry.duplicates = nb::dict();
        nb::object metadata = vc::get_attr(chunk, names.metadata);
        if (PyDict_SetItem(entry.duplicates.ptr(), ids.back().ptr(), metadata.ptr()) < 0) throw nb::python_error();
    }

    nb::object result = nb::steal(PyList_New(Py_ssize_t(kept.size())));
    if (!result) throw nb::python_error();
    for (size_t i = 0; i < kept.size(); ++i) {
        nb::object out = kept[i].chunk;
        if (kept[i].duplicates) {
            // The kept chunk's entries in their order, with the record added last or replacing an old one
            // in place.
            nb::object metadata = nb::steal(PyDict_New());
            if (!metadata || PyDict_Update(metadata.ptr(), vc::get_attr(out, names.metadata).ptr()) < 0 ||
                PyDict_SetItem(metadata.ptr(), names.dupes, kept[i].duplicates.ptr()) < 0)
                throw nb::python_error();
            out = vc::make_chunk(chunk_type.get(), vc::get_attr(out, names.id), vc::get_attr(out, names.content),
                                 metadata);
        }
        PyList_SET_ITEM(result.ptr(), Py_ssize_t(i), out.release().ptr());
    }
    return result;
}

vr::Task<nb::object> process_chunks(vr::Args a) { co_return dedupe(a[1]); }

}  // namespace

VORN_MODULE("vorn_retrieval.chunk_processor.dedupe_chunk_processor") {
    vr::set_doc(m, "De-duplication of chunks by id and by content digest.");
    vc::names();
    chunk_type.set(vr::import_from("vorn_core.schema", "Chunk"));
    nb::object base = vr::import_from("vorn_retrieval.chunk_processor.chunk_processor", "BaseChunkProcessor");

    m.attr("DedupeChunkProcessor") =
        vr::ClassBuilder(m, "DedupeChunkProcessor")
            .base(base)
            .doc("Drops chunks whose id was seen before, and chunks whose content repeats an earlier kept "
                 "chunk's; the latter are recorded under \"dupes\" on the chunk that is kept.")
            .async_method("_process_chunks", "(self, chunks)", process_chunks,
                          "One chunk per distinct content, in order of first appearance.")
            .build();
}
