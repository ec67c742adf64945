// vorn_retrieval.retriever.graph_retriever.graph_rag_retriever: the base of the graph retrievers. They answer
// one question per call, in the shapes of `ReturnType`, and each replaces `retrieve` whole.
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

// The names this module takes from others; `imports.bind(m)` binds them when the module loads,
// before the class below is built.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_core.schema", Component);
    VORN_FROM("abc", ABC);
    VORN_FROM("vorn_core.event", EventEmitter);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_core.schema", main);
    VORN_FROM("abc", abstractmethod);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalNotImplementedError);
} imports;

// Reached only when a subclass awaits it explicitly.
constexpr const char *retrieve_signature = "(self, query, retrieval_params=None, event_emitter=None, **kwargs)";
// Every parameter is ignored; whatever is passed, awaiting the result raises
// RetrievalNotImplementedError.
vr::Task<nb::object> retrieve(nb::handle, nb::handle, nb::handle, nb::handle, nb::dict) {
    vr::raise(imports.RetrievalNotImplementedError.get()());
    // Gives the body its `co_return`, which makes it a coroutine; the raise above leaves before
    // it.
    co_return nb::none();
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.graph_retriever.graph_rag_retriever") {
    vr::set_doc(m, "The base class of the graph retrievers.");
    imports.bind(m);

    // Both bases are set before the method, and `decorate` wraps the method just added with
    // `abstractmethod` and `main`. Through ABC's metaclass, a subclass that does not replace
    // `retrieve` cannot be instantiated.
    m.attr("BaseGraphRAGRetriever") =
        vr::ClassBuilder(m, "BaseGraphRAGRetriever")
            .base(imports.Component.get())
            .base(imports.ABC.get())
            .doc("Base of the graph retrievers: one question in, one result out, in a shape of `ReturnType` "
                 "(the keyword `return_type`, else the retriever's default).")
            .method("retrieve", retrieve_signature, retrieve,
                    "Answers one question from the graph store; concrete retrievers supply it.")
            .decorate({imports.abstractmethod.get(), imports.main.get()})
            .build();
}
