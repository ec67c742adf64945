// vorn_retrieval.chunk_processor.chunk_processor: the base of every chunk processor.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_core.schema", Component);
    VORN_FROM("abc", ABC);
    VORN_FROM("vorn_core.schema", main);
    VORN_FROM("abc", abstractmethod);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalNotImplementedError);
} imports;

constexpr const char *invalid_items_message =
    "All items in the chunks list must be chunks. Remove the invalid items and retry.";

// A one-shot iterator would be used up by the check and reach the step empty, so it is walked once into
// a list, which is then both checked and processed. Anything that can be walked again reaches the step
// as the very object given.
constexpr const char *process_chunks_signature = "(self, chunks)";
vr::Task<nb::object> process_chunks(nb::handle self, nb::object chunks) {
    nb::object step;
    {  // only the step is kept while it runs
        nb::object items = std::move(chunks);
        nb::object iterator = vr::checked(PyObject_GetIter(items.ptr()));
        if (iterator.is(items)) {
            items = vr::checked(PySequence_List(iterator.ptr()));
            iterator = vr::checked(PyObject_GetIter(items.ptr()));
        }
        for (nb::handle item : iterator)
            if (!vr::isinstance(item, imports.Chunk.get()))
                vr::raise(imports.RetrievalValueError.get(), invalid_items_message);
        step = self.attr("_process_chunks"_name)(items);
    }
    co_return co_await std::move(step);
}

constexpr const char *abstract_process_chunks_signature = "(self, chunks)";
vr::Task<nb::object> abstract_process_chunks(nb::handle, nb::handle) {
    vr::raise(imports.RetrievalNotImplementedError.get()());
    co_return nb::none();
}

}  // namespace

VORN_MODULE("vorn_retrieval.chunk_processor.chunk_processor") {
    vr::set_doc(m, "The base of the chunk processors.");
    imports.bind(m);

    m.attr("BaseChunkProcessor") =
        vr::ClassBuilder(m, "BaseChunkProcessor")
            .base(imports.Component.get())
            .base(imports.ABC.get())
            .doc("A component that takes a list of chunks and returns a list of chunks.")
            .method("process_chunks", process_chunks_signature, process_chunks,
                    "Checks that every item is a chunk, then processes the chunks.")
            .decorate({imports.main.get()})
            .method("_process_chunks", abstract_process_chunks_signature, abstract_process_chunks,
                    "The processing itself, supplied by each concrete processor.")
            .decorate({imports.abstractmethod.get()})
            .build();
}
