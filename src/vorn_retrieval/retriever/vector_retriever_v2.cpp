// vorn_retrieval.retriever.vector_retriever_v2: similarity search through a data store's vector capability,
// with an optional result limit and score threshold.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/retriever/retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;

namespace {

constexpr const char *missing_capability_message =
    "`data_store` must have vector capability registered. Registered capabilities: {}. Use a data store that "
    "supports the required capability and retry.";

vr::Leaked this_class;
vr::Leaked base_entry;     // BaseRetriever.retrieve as its class holds it (under the entry marker)
vr::Leaked value_error;
vr::Leaked vector_capability;
vr::Leaked name_registered_capabilities, name_retrieve, name_data_store, name_vector, name_create_query_options,
    name_apply_threshold_filter, name_query, name_filters, name_options, name_query_filter, name_top_k, name_threshold;

nb::object init(vr::Args &a) {
    nb::handle self = a[0];
    nb::handle data_store = a[1];
    vr::super_of(this_class.get(), self).attr("__init__")(data_store);
    nb::object registered = data_store.attr(name_registered_capabilities.get());
    int present = PySequence_Contains(registered.ptr(), vector_capability.get().ptr());
    if (present < 0) throw nb::python_error();
    if (!present) {
        nb::object capabilities = data_store.attr(name_registered_capabilities.get());
        vr::raise(value_error.get(), vr::text(nb::str(missing_capability_message).format(capabilities)));
    }
    return nb::none();
}

// Awaits the base's `retrieve` as `super()` finds it. While that is BaseRetriever's own entry, its dispatch
// runs right here: the entry marker adds nothing at call time, and the step's C++ frame joins this chain.
vr::Task<nb::object> retrieve(vr::Args a) {
    nb::object self = a[0];
    nb::dict options = a.kwargs();
    nb::object step;
    nb::object found = rt::lookup_after(self, this_class.get(), name_retrieve.get());
    if (found && found.is(base_entry.get())) {
        step = rt::start_retrieve_step(self, a[1], a[2], [&](rt::MethodCall &call) {
            call.kw(name_top_k.get(), a[3]).kw(name_threshold.get(), a[4]).kwargs(options);
        });
    } else {
        step = vr::Call(vr::super_of(this_class.get(), self).attr(name_retrieve.get()))
                   .arg(a[1])
                   .kw(name_query_filter.get(), a[2])
                   .kw(name_top_k.get(), a[3])
                   .kw(name_threshold.get(), a[4])
                   .kwargs(options)();
    }
    co_return co_await step;
}

vr::Task<nb::object> retrieve_single(vr::Args a) {
    nb::object self = a[0];
    nb::object options = rt::MethodCall(self, name_create_query_options.get()).arg(a[3])();
    nb::object capability = self.attr(name_data_store.get()).attr(name_vector.get());
    // A caller's "filters" or "options" collides with the arguments set here: TypeError before the store runs.
    nb::object search = rt::MethodCall(capability, name_retrieve.get())
                            .kw(name_query.get(), a[1])
                            .kw(name_filters.get(), a[2])
                            .kw(name_options.get(), options)
                            .kwargs(a.kwargs())();
    nb::object results = co_await search;
    co_return rt::MethodCall(self, name_apply_threshold_filter.get()).arg(results).arg(a[4])();
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.vector_retriever_v2") {
    vr::set_doc(m, "The retriever that answers by similarity search over a data store's vector capability.");
    nb::object base = vr::import_from("vorn_retrieval.retriever.datastore_chunk_retriever", "DatastoreChunkRetriever");
    nb::object base_retriever = vr::import_from("vorn_retrieval.retriever.retriever", "BaseRetriever");
    value_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    vector_capability.set(vr::import_from("vorn_datastore.data_store.base", "CapabilityType").attr("VECTOR"));
    base_entry.set(base_retriever.attr("__dict__")["retrieve"]);
    name_registered_capabilities.set(rt::intern("registered_capabilities"));
    name_retrieve.set(rt::intern("retrieve"));
    name_data_store.set(rt::intern("data_store"));
    name_vector.set(rt::intern("vector"));
    name_create_query_options.set(rt::intern("_create_query_options"));
    name_apply_threshold_filter.set(rt::intern("_apply_threshold_filter"));
    name_query.set(rt::intern("query"));
    name_filters.set(rt::intern("filters"));
    name_options.set(rt::intern("options"));
    name_query_filter.set(rt::intern("query_filter"));
    name_top_k.set(rt::intern("top_k"));
    name_threshold.set(rt::intern("threshold"));

    nb::object cls =
        vr::ClassBuilder(m, "VectorRetriever")
            .base(base)
            .doc("Answers queries by similarity search through the data store's vector capability, keeping the "
                 "store's order; with a threshold, only chunks scored at least that much stay.")
            .method("__init__", "(self, data_store)", init,
                    "Keeps `data_store`; raises RetrievalValueError when it has no vector capability registered.")
            .async_method("retrieve", "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)",
                          retrieve,
                          "Retrieves chunks for one query, or one list of chunks per query of a list.\n\n"
                          "`top_k` limits each store search, `threshold` drops chunks scored below it, and further "
                          "keyword options reach the store unchanged.")
            .async_method("_retrieve_single",
                          "(self, query=None, query_filter=None, top_k=None, threshold=None, **kwargs)",
                          retrieve_single, "Searches the store's vector capability once and applies the threshold.")
            .build();
    this_class.set(cls);
    m.attr("VectorRetriever") = cls;
}
