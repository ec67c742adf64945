// vorn_retrieval.retriever.datastore_chunk_retriever: the base of retrievers that answer from one data
// store, with the helpers that turn `top_k` into query options and drop results below a threshold.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/fields.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.retriever.retriever", BaseRetriever);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_datastore.data_store.base", BaseDataStore);
    VORN_FROM("vorn_datastore.core.filters.schema", QueryOptions);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalTypeError);
} imports;

constexpr const char *invalid_store_message = "The data store is invalid. Pass a valid data store and retry.";

vr::Leaked this_class;
// `chunk.score` as Python reads it; kept across calls, since chunks come in one or two classes.
vr::FieldReader score_reader(nullptr);

constexpr const char *init_signature = "(self, data_store)";
void init(nb::handle self, nb::handle data_store) {
    vr::super_of(this_class.get(), self).attr("__init__"_name)();
    if (!vr::isinstance(data_store, imports.BaseDataStore.get()))
        vr::raise(imports.RetrievalTypeError.get(), invalid_store_message);
    self.attr("data_store"_name) = data_store;
}

// `score is not None and score >= threshold`; two floats are compared in C, as float's own comparison does.
bool passes(nb::handle score, nb::handle threshold) {
    if (score.is_none()) return false;
    if (PyFloat_CheckExact(score.ptr()) && PyFloat_CheckExact(threshold.ptr()))
        return PyFloat_AS_DOUBLE(score.ptr()) >= PyFloat_AS_DOUBLE(threshold.ptr());
    return score >= threshold;
}

// Keeps, in order, the chunks whose score is set and at least the threshold; the very list without one.
// Comparison failures pass through: nothing here is caught.
constexpr const char *apply_threshold_filter_signature = "(self, results, threshold)";
nb::object apply_threshold_filter(nb::handle, nb::object results, nb::handle threshold) {
    if (threshold.is_none()) return results;
    nb::list kept;
    auto consider = [&](nb::handle chunk) {
        if (passes(score_reader.read(chunk.ptr()), threshold)) vr::check(PyList_Append(kept.ptr(), chunk.ptr()));
    };
    if (PyList_CheckExact(results.ptr())) {
        // As a list iterator walks: the length is read again at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.ptr()); ++i) {
            nb::object chunk = nb::borrow(PyList_GET_ITEM(results.ptr(), i));
            consider(chunk);
        }
        return kept;
    }
    for (nb::handle chunk : results) consider(chunk);
    return kept;
}

// Only an absent `top_k` leaves the count to the store; 0 and negatives reach QueryOptions as given.
constexpr const char *create_query_options_signature = "(self, top_k)";
nb::object create_query_options(nb::handle, nb::handle top_k) {
    if (top_k.is_none()) return nb::none();
    return vr::Call(imports.QueryOptions.get()).kw("limit"_name, top_k)();
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.datastore_chunk_retriever") {
    vr::set_doc(m, "The base of the retrievers that answer from one data store.");
    imports.bind(m);
    score_reader = vr::FieldReader("score"_name.ptr());

    nb::object list_of_chunks = nb::handle(reinterpret_cast<PyObject *>(&PyList_Type))[imports.Chunk.get()];
    nb::object cls =
        vr::ClassBuilder(m, "DatastoreChunkRetriever")
            .base(imports.BaseRetriever.get()[list_of_chunks])
            .doc("Base of the retrievers over one data store, answering each query with a list of chunks.")
            .method("__init__", init_signature, init,
                    "Keeps `data_store`; raises RetrievalTypeError when it is not a data store.")
            .method("_apply_threshold_filter", apply_threshold_filter_signature, apply_threshold_filter,
                    "The chunks whose score is set and at least `threshold`, in order; `results` itself when "
                    "`threshold` is None.")
            .method("_create_query_options", create_query_options_signature, create_query_options,
                    "QueryOptions limited to `top_k`, or None when `top_k` is None.")
            .build();
    this_class.set(cls);
    m.attr("DatastoreChunkRetriever") = cls;
}
