// vorn_retrieval.reranker.reranker: the contract every reranker stands on. `rerank` checks the chunks and the
// query, then awaits the reranker's own `_rerank`.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/reranker/reranker.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("abc", ABC);
    VORN_FROM("abc", abstractmethod);
    VORN_FROM("typing", Any);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_core.schema", Component);
    VORN_FROM("vorn_core.schema", main);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalNotImplementedError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
} imports;

vr::Leaked own_contains_invalid_element;  // the class's own item check, run in place when an instance keeps it

constexpr const char *invalid_chunks_message =
    "The chunks for reranker must be a `list` of chunks. Pass a list of chunks and retry.";
constexpr const char *invalid_query_message =
    "The query for reranker must be a non-empty `str`. Pass a non-empty string and retry.";

bool has_invalid_element(nb::handle chunks) {
    nb::object chunk_type = imports.Chunk.get();
    for (nb::handle item : chunks)
        if (!vr::isinstance(item, chunk_type)) return true;
    return false;
}

// `not query.strip()`: str.strip's white space is Python's `str.isspace` one; a derived text type may strip
// its own way, so it is asked.
bool blank(nb::handle query) {
    if (!PyUnicode_CheckExact(query.ptr())) return !vr::truthy(query.attr("strip"_name)());
    int kind = PyUnicode_KIND(query.ptr());
    const void *data = PyUnicode_DATA(query.ptr());
    for (Py_ssize_t i = 0, size = PyUnicode_GET_LENGTH(query.ptr()); i < size; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// The chunk check always comes first, so a call that breaks both rules reports the chunks.
constexpr const char *rerank_signature = "(self, chunks, query=None)";
vr::Task<nb::object> rerank(nb::handle self, nb::handle chunks, nb::handle query) {
    if (!PyList_Check(chunks.ptr())) vr::raise(imports.RetrievalValueError.get(), invalid_chunks_message);
    bool invalid = vr::is_own_step(self, "_contains_invalid_element"_name, own_contains_invalid_element.get())
                       ? has_invalid_element(chunks)
                       : vr::truthy(vr::MethodCall(self, "_contains_invalid_element"_name).arg(chunks)());
    if (invalid) vr::raise(imports.RetrievalValueError.get(), invalid_chunks_message);
    // Read from the instance at every call, so a subclass or an instance can switch the check off.
    if (vr::truthy(self.attr("_require_query"_name))) {
        if (!PyUnicode_Check(query.ptr()) || blank(query))
            vr::raise(imports.RetrievalValueError.get(), invalid_query_message);
    }
    co_return co_await vr::MethodCall(self, "_rerank"_name).arg(chunks).arg(query)();
}

constexpr const char *abstract_rerank_signature = "(self, chunks, query=None)";
vr::Task<nb::object> abstract_rerank(nb::handle, nb::handle, nb::handle) {
    vr::raise(imports.RetrievalNotImplementedError.get()());
    co_return nb::none();
}

constexpr const char *validate_input_signature = "(self, kwargs)";
void validate_input(nb::handle, nb::handle) {}

constexpr const char *contains_invalid_element_signature = "(self, chunks)";
nb::object contains_invalid_element(nb::handle, nb::handle chunks) { return nb::bool_(has_invalid_element(chunks)); }

}  // namespace

VORN_MODULE("vorn_retrieval.reranker.reranker") {
    vr::set_doc(m, "The base class of the rerankers: checked input, then the reranker's own step.");
    imports.bind(m);

    nb::object base =
        vr::ClassBuilder(m, "BaseReranker")
            .base(imports.Component.get())
            .base(imports.ABC.get())
            .doc("Base of the rerankers: `rerank` checks the chunks and the query, then awaits `_rerank`.\n\n"
                 "Set `_require_query` to False to let `_rerank` judge the query itself.")
            .attr("_require_query", nb::bool_(true))
            .method("rerank", rerank_signature, rerank,
                    "Reorders `chunks` by their relevance to `query` and returns what `_rerank` gives.")
            .decorate({imports.main.get()})
            .method("_rerank", abstract_rerank_signature, abstract_rerank,
                    "Reorders the checked chunks; each reranker supplies it.")
            .decorate({imports.abstractmethod.get()})
            .method("_validate_input", validate_input_signature, validate_input, "Accepts any mapping; checks nothing.")
            .method("_contains_invalid_element", contains_invalid_element_signature, contains_invalid_element,
                    "True when an item of `chunks` is not a Chunk.")
            .build();
    own_contains_invalid_element.set(base.attr("__dict__")["_contains_invalid_element"_name]);
    m.attr("BaseReranker") = base;
}
