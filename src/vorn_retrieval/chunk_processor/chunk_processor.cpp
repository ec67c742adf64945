// vorn_retrieval.chunk_processor.chunk_processor: the base of every chunk processor, and the native
// helpers the processor modules share.
#include <string>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/chunk_processor/native.hpp"

namespace vr = vorn::host;

namespace vorn::chunks {

const Names &names() {
    static const Names interned = [] {
        // Deliberately leaked: module-lifetime names.
        auto intern = [](const char *text) { return vr::intern(text).release().ptr(); };
        // The two metadata keys are the library's shared constants.
        auto constant = [](const char *name) {
            return vr::import_from("vorn_retrieval.constants", name).release().ptr();
        };
        return Names{intern("id"),    intern("content"), intern("metadata"), intern("score"),
                     constant("DUPES_METADATA"), constant("MERGED_IDS_METADATA"), intern("-"), intern("items"),
                     intern("get")};
    }();
    return interned;
}

FieldReaders &field_readers() {
    static FieldReaders readers{host::FieldReader(names().id), host::FieldReader(names().content),
                                host::FieldReader(names().metadata)};
    return readers;
}

nb::object make_chunk(nb::handle chunk_type, nb::handle id, nb::handle content, nb::handle metadata) {
    static PyObject *keywords = [] {
        PyObject *tuple = PyTuple_Pack(3, names().id, names().content, names().metadata);
        if (!tuple) throw nb::python_error();
        return tuple;  // deliberately leaked, like the names it holds
    }();
    PyObject *args[] = {id.ptr(), content.ptr(), metadata.ptr()};
    PyObject *chunk = PyObject_Vectorcall(chunk_type.ptr(), args, 0, keywords);
    if (!chunk) throw nb::python_error();
    return nb::steal(chunk);
}

std::vector<nb::object> collect(nb::handle iterable) {
    std::vector<nb::object> items;
    if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr())) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(iterable.ptr());
        items.reserve(size_t(size));
        for (Py_ssize_t i = 0; i < size; ++i) items.push_back(nb::borrow(PySequence_Fast_GET_ITEM(iterable.ptr(), i)));
        return items;
    }
    nb::object iterator = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!iterator) throw nb::python_error();
    while (PyObject *item = PyIter_Next(iterator.ptr())) items.push_back(nb::steal(item));
    if (PyErr_Occurred()) throw nb::python_error();
    return items;
}

}  // namespace vorn::chunks

namespace {

constexpr const char *invalid_items_message =
    "All items in the chunks list must be chunks. Remove the invalid items and retry.";

vr::Leaked chunk_type;
vr::Leaked value_error;
vr::Leaked not_implemented_error;

// A one-shot iterator would be used up by the check and reach the step empty, so it is walked once into
// a list, which is then both checked and processed. Anything that can be walked again reaches the step
// as the very object given.
vr::Task<nb::object> process_chunks(vr::Args a) {
    nb::object self = a[0];
    nb::object chunks = a[1];
    nb::object iterator = nb::steal(PyObject_GetIter(chunks.ptr()));
    if (!iterator) throw nb::python_error();
    if (iterator.is(chunks)) {
        chunks = nb::steal(PySequence_List(iterator.ptr()));
        if (!chunks) throw nb::python_error();
        iterator = nb::steal(PyObject_GetIter(chunks.ptr()));
        if (!iterator) throw nb::python_error();
    }
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        nb::object item = nb::steal(raw);
        int is_chunk = PyObject_IsInstance(item.ptr(), chunk_type.get().ptr());
        if (is_chunk < 0) throw nb::python_error();
        if (!is_chunk) vr::raise(value_error.get(), invalid_items_message);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    co_return co_await self.attr("_process_chunks")(chunks);
}

vr::Task<nb::object> abstract_process_chunks(vr::Args) {
    vr::raise(not_implemented_error.get()());
    co_return nb::none();
}

}  // namespace

VORN_MODULE("vorn_retrieval.chunk_processor.chunk_processor") {
    vr::set_doc(m, "The base of the chunk processors.");
    nb::object abc = vr::import("abc");
    nb::object component = vr::import_from("vorn_core.schema", "Component");
    nb::object main_marker = vr::import_from("vorn_core.schema", "main");
    chunk_type.set(vr::import_from("vorn_core.schema", "Chunk"));
    value_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    not_implemented_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalNotImplementedError"));
    vorn::chunks::names();

    m.attr("BaseChunkProcessor") =
        vr::ClassBuilder(m, "BaseChunkProcessor")
            .base(component)
            .base(abc.attr("ABC"))
            .doc("A component that takes a list of chunks and returns a list of chunks.")
            .async_method("process_chunks", "(self, chunks)", process_chunks,
                          "Checks that every item is a chunk, then processes the chunks.")
            .decorate({main_marker})
            .async_method("_process_chunks", "(self, chunks)", abstract_process_chunks,
                          "The processing itself, supplied by each concrete processor.")
            .decorate({abc.attr("abstractmethod")})
            .build();
}
