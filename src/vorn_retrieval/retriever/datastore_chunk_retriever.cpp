// vorn_retrieval.retriever.datastore_chunk_retriever: the base of retrievers that answer from one data
// store, with the helpers that turn `top_k` into query options and drop results below a threshold.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/fields.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

constexpr const char *invalid_store_message = "The data store is invalid. Pass a valid data store and retry.";

vr::Leaked this_class;
vr::Leaked base_data_store;
vr::Leaked query_options;
vr::Leaked type_error;
vr::Leaked name_score;
vr::Leaked limit_keyword;  // ("limit",): the keyword names of QueryOptions(limit=...)
// `chunk.score` as Python reads it; kept across calls, since chunks come in one or two classes.
vr::FieldReader score_reader(nullptr);

nb::object init(vr::Args &a) {
    nb::handle self = a[0];
    nb::handle data_store = a[1];
    vr::super_of(this_class.get(), self).attr("__init__")();
    if (!vr::isinstance(data_store, base_data_store.get())) vr::raise(type_error.get(), invalid_store_message);
    self.attr("data_store") = data_store;
    return nb::none();
}

// `score is not None and score >= threshold`; two floats are compared in C, as float's own comparison does.
bool passes(PyObject *score, PyObject *threshold) {
    if (score == Py_None) return false;
    if (PyFloat_CheckExact(score) && PyFloat_CheckExact(threshold))
        return PyFloat_AS_DOUBLE(score) >= PyFloat_AS_DOUBLE(threshold);
    int keep = PyObject_RichCompareBool(score, threshold, Py_GE);
    if (keep < 0) throw nb::python_error();
    return keep == 1;
}

// Keeps, in order, the chunks whose score is set and at least the threshold; the very list without one.
// Comparison failures pass through: nothing here is caught.
nb::object apply_threshold_filter(vr::Args &a) {
    nb::object results = a[1];
    nb::handle threshold = a[2];
    if (threshold.is_none()) return results;
    nb::list kept;
    auto consider = [&](nb::handle chunk) {
        nb::object score = score_reader.read(chunk.ptr());
        if (passes(score.ptr(), threshold.ptr()) && PyList_Append(kept.ptr(), chunk.ptr()) < 0)
            throw nb::python_error();
    };
    if (PyList_CheckExact(results.ptr())) {
        // As a list iterator walks: the length is read again at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.ptr()); ++i) {
            nb::object chunk = nb::borrow(PyList_GET_ITEM(results.ptr(), i));
            consider(chunk);
        }
        return kept;
    }
    nb::object iterator = nb::steal(PyObject_GetIter(results.ptr()));
    if (!iterator) throw nb::python_error();
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        nb::object chunk = nb::steal(next);
        consider(chunk);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return kept;
}

// Only an absent `top_k` leaves the count to the store; 0 and negatives reach QueryOptions as given.
nb::object create_query_options(vr::Args &a) {
    nb::handle top_k = a[1];
    if (top_k.is_none()) return nb::none();
    PyObject *args[2] = {nullptr, top_k.ptr()};
    PyObject *options = PyObject_Vectorcall(query_options.get().ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            limit_keyword.get().ptr());
    if (!options) throw nb::python_error();
    return nb::steal(options);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.datastore_chunk_retriever") {
    vr::set_doc(m, "The base of the retrievers that answer from one data store.");
    nb::object base_retriever = vr::import_from("vorn_retrieval.retriever.retriever", "BaseRetriever");
    nb::object chunk = vr::import_from("vorn_core.schema", "Chunk");
    base_data_store.set(vr::import_from("vorn_datastore.data_store.base", "BaseDataStore"));
    query_options.set(vr::import_from("vorn_datastore.core.filters.schema", "QueryOptions"));
    type_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalTypeError"));
    name_score.set(vr::intern("score"));
    score_reader = vr::FieldReader(name_score.get().ptr());
    limit_keyword.set(nb::make_tuple(vr::intern("limit")));

    nb::object list_of_chunks = nb::handle(reinterpret_cast<PyObject *>(&PyList_Type))[chunk];
    nb::object cls =
        vr::ClassBuilder(m, "DatastoreChunkRetriever")
            .base(base_retriever[list_of_chunks])
            .doc("Base of the retrievers over one data store, answering each query with a list of chunks.")
            .method("__init__", "(self, data_store)", init,
                    "Keeps `data_store`; raises RetrievalTypeError when it is not a data store.")
            .method("_apply_threshold_filter", "(self, results, threshold)", apply_threshold_filter,
                    "The chunks whose score is set and at least `threshold`, in order; `results` itself when "
                    "`threshold` is None.")
            .method("_create_query_options", "(self, top_k)", create_query_options,
                    "QueryOptions limited to `top_k`, or None when `top_k` is None.")
            .build();
    this_class.set(cls);
    m.attr("DatastoreChunkRetriever") = cls;
}
