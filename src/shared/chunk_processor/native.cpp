// The chunk processors' shared native helpers (see native.hpp).
#include "shared/chunk_processor/native.hpp"

#include "host/model_internals.hpp"

namespace vorn::chunks {

using namespace host::literals;

// Built on the first call and kept for the program's life, so every caller shares the same three
// readers.
FieldReaders &field_readers() {
    static FieldReaders readers{host::FieldReader("id"_name.ptr()), host::FieldReader("content"_name.ptr()),
                                host::FieldReader("metadata"_name.ptr())};
    return readers;
}

namespace {

// One registry shared by prepare_chunks, builds_directly and make_chunk, so a class decided once
// stays decided for all of them.
host::ChunkRecords &chunk_records() {
    static host::ChunkRecords records;
    return records;
}

}  // namespace

// An object that is not a type is skipped, and make_chunk then always calls it.
void prepare_chunks(nb::handle chunk_type) {
    if (PyType_Check(chunk_type.ptr())) chunk_records().prepare(reinterpret_cast<PyTypeObject *>(chunk_type.ptr()));
}

bool builds_directly(nb::handle chunk_type, nb::handle id, nb::handle metadata) {
    return PyType_Check(chunk_type.ptr()) &&
           chunk_records().direct(reinterpret_cast<PyTypeObject *>(chunk_type.ptr()), id.ptr(), metadata.ptr());
}

nb::object make_chunk(nb::handle chunk_type, nb::handle id, nb::handle content, nb::handle metadata,
                      bool fresh_metadata) {
    // The direct path keeps the caller's dict only when it is fresh; otherwise the record gets its
    // own copy.
    if (builds_directly(chunk_type, id, metadata))
        return chunk_records().build(
            reinterpret_cast<PyTypeObject *>(chunk_type.ptr()), id.ptr(), content.ptr(),
            fresh_metadata ? nb::borrow(metadata) : host::checked(PyDict_Copy(metadata.ptr())));
    // Counts only the chunks built by calling the class.
    ++host::fast_path::counts().records_constructed;
    return host::Call(chunk_type).kw("id"_name, id).kw("content"_name, content).kw("metadata"_name, metadata)();
}

std::vector<nb::object> collect(nb::handle iterable) {
    std::vector<nb::object> items;
    // Only exact lists and tuples are read by index; subclasses are iterated, so their own
    // iteration code runs.
    if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr())) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(iterable.ptr());
        items.reserve(size_t(size));
        for (Py_ssize_t i = 0; i < size; ++i) items.push_back(nb::borrow(PySequence_Fast_GET_ITEM(iterable.ptr(), i)));
        return items;
    }
    nb::object iterator = host::checked(PyObject_GetIter(iterable.ptr()));
    while (PyObject *item = PyIter_Next(iterator.ptr())) items.push_back(nb::steal(item));
    // PyIter_Next answers null both at the end and on failure; a pending error tells the two
    // apart.
    if (PyErr_Occurred()) throw nb::python_error();
    return items;
}

}  // namespace vorn::chunks
