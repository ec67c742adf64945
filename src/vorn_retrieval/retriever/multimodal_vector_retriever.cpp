// vorn_retrieval.retriever.multimodal_vector_retriever: vector search for queries that are embedding-model
// content (text, attachments, or a tuple of parts), embedded here with the store's own embedding invoker.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/retriever/retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;

namespace {

constexpr const char *not_multimodal_error = "The data store is not multimodal. Use a multimodal data store and retry.";

vr::Leaked this_class;
vr::Leaked vector_capability;
vr::Leaked value_error;
vr::Leaked name_registered_capabilities, name_vector, name_em_invoker, name_supported_attachments, name_validate_store,
    name_data_store, name_invoke, name_create_query_options, name_retrieve_by_vector, name_apply_threshold_filter,
    name_vector_keyword, name_filters, name_options, name_top_k, name_threshold, name_retrieve_batch, name_queries;

// `getattr(obj, name, None)`
nb::object optional_attr(nb::handle obj, nb::handle name) {
    PyObject *value = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value) < 0) throw nb::python_error();
    return value ? nb::steal(value) : nb::none();
}

nb::object init(vr::Args &a) {
    nb::handle self = a[0];
    nb::handle data_store = a[1];
    vr::super_of(this_class.get(), self).attr("__init__")(data_store);
    // This class's own check, whatever a subclass puts in its place.
    this_class.get().attr(name_validate_store.get())(data_store);
    return nb::none();
}

nb::object validate_store(vr::Args &a) {
    nb::handle data_store = a[0];
    nb::object registered = data_store.attr(name_registered_capabilities.get());
    int present = PySequence_Contains(registered.ptr(), vector_capability.get().ptr());
    if (present < 0) throw nb::python_error();
    if (!present) vr::raise(value_error.get(), not_multimodal_error);
    nb::object invoker = optional_attr(data_store.attr(name_vector.get()), name_em_invoker.get());
    // Only emptiness counts: an invoker that declares any attachment kind embeds more than text.
    nb::object supported = optional_attr(invoker, name_supported_attachments.get());
    if (!vr::truthy(supported)) vr::raise(value_error.get(), not_multimodal_error);
    return nb::none();
}

vr::Task<nb::object> retrieve(vr::Args a) {
    nb::object self = a[0];
    nb::dict options = a.kwargs();
    nb::object step = rt::start_retrieve_step(self, a[1], a[2], [&](vr::MethodCall &call) {
        call.kw(name_top_k.get(), a[3]).kw(name_threshold.get(), a[4]).kwargs(options);
    });
    co_return co_await step;
}

vr::Task<nb::object> retrieve_single(vr::Args a) {
    nb::object self = a[0];
    nb::object capability = self.attr(name_data_store.get()).attr(name_vector.get());
    nb::object embedding_call = vr::MethodCall(capability.attr(name_em_invoker.get()), name_invoke.get()).arg(a[1])();
    nb::object embedding = co_await embedding_call;
    nb::object options = vr::MethodCall(self, name_create_query_options.get()).arg(a[3])();
    nb::object search = vr::MethodCall(capability, name_retrieve_by_vector.get())
                            .kw(name_vector_keyword.get(), embedding)
                            .kw(name_filters.get(), a[2])
                            .kw(name_options.get(), options)
                            .kwargs(a.kwargs())();
    nb::object results = co_await search;
    co_return vr::MethodCall(self, name_apply_threshold_filter.get()).arg(results).arg(a[4])();
}

// The base's batch step, which embeds each query on its own through `_retrieve_single`.
vr::Task<nb::object> retrieve_batch(vr::Args a) {
    nb::object self = a[0];
    nb::object batch = vr::Call(vr::super_of(this_class.get(), self).attr(name_retrieve_batch.get()))
                           .kw(name_queries.get(), a[1])
                           .kwargs(a.kwargs())();
    co_return co_await batch;
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.multimodal_vector_retriever") {
    vr::set_doc(m, "The vector retriever for multimodal queries, embedded with the data store's embedding invoker.");
    nb::module_ builtins = vr::import("builtins");
    vector_capability.set(vr::import_from("vorn_datastore.data_store.base", "CapabilityType").attr("VECTOR"));
    // The query type the signatures are written for; nothing here reads it at run time.
    vr::import_from("vorn_inference.schema.type_alias", "EMContent");
    value_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    nb::object vector_retriever = vr::import_from("vorn_retrieval.retriever.vector_retriever_v2", "VectorRetriever");
    name_registered_capabilities.set(vr::intern("registered_capabilities"));
    name_vector.set(vr::intern("vector"));
    name_em_invoker.set(vr::intern("em_invoker"));
    name_supported_attachments.set(vr::intern("_supported_attachments"));
    name_validate_store.set(vr::intern("_validate_store"));
    name_data_store.set(vr::intern("data_store"));
    name_invoke.set(vr::intern("invoke"));
    name_create_query_options.set(vr::intern("_create_query_options"));
    name_retrieve_by_vector.set(vr::intern("retrieve_by_vector"));
    name_apply_threshold_filter.set(vr::intern("_apply_threshold_filter"));
    name_vector_keyword.set(vr::intern("vector"));
    name_filters.set(vr::intern("filters"));
    name_options.set(vr::intern("options"));
    name_top_k.set(vr::intern("top_k"));
    name_threshold.set(vr::intern("threshold"));
    name_retrieve_batch.set(vr::intern("_retrieve_batch"));
    name_queries.set(vr::intern("queries"));

    m.attr("NOT_MULTIMODAL_ERROR") = nb::str(not_multimodal_error);

    nb::object cls =
        vr::ClassBuilder(m, "MultimodalVectorRetriever")
            .base(vector_retriever)
            .doc("Vector retrieval for queries that are embedding-model content: each query is embedded with the "
                 "invoker of the store's vector capability and searched by that vector. The store's invoker must "
                 "declare the attachment kinds it embeds.")
            .method("__init__", "(self, data_store)", init,
                    "Checks the store as the vector retriever does, then that it is multimodal; raises "
                    "RetrievalValueError otherwise.")
            .method("_validate_store", "(data_store)", validate_store,
                    "Raises RetrievalValueError unless the store's vector capability has an embedding invoker that "
                    "declares supported attachment kinds.")
            .decorate({builtins.attr("staticmethod")})
            .async_method("retrieve", "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)",
                          retrieve,
                          "Retrieves chunks for one query, or one list of chunks per query of a list; every query "
                          "is embedded on its own.")
            .async_method("_retrieve_single",
                          "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)", retrieve_single,
                          "Embeds the query, searches the store by that vector and applies the threshold.")
            .async_method("_retrieve_batch", "(self, queries, **kwargs)", retrieve_batch,
                          "Runs `_retrieve_single` for every query at once; results in query order.")
            .build();
    this_class.set(cls);
    m.attr("MultimodalVectorRetriever") = cls;
}
