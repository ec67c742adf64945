// vorn_retrieval.retriever.fulltext_retriever: keyword search through a data store's full-text capability;
// without a query, the filter alone decides what the store returns.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/retriever/retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;

namespace {

constexpr const char *missing_capability_message =
    "`data_store` must have fulltext capability registered. Registered capabilities: {}. Use a data store that "
    "supports the required capability and retry.";

vr::Leaked this_class;
vr::Leaked base_entry;     // BaseRetriever.retrieve as its class holds it (under the entry marker)
vr::Leaked value_error;
vr::Leaked fulltext_capability;
vr::Leaked param_query, param_filters, param_options;
vr::Leaked name_registered_capabilities, name_retrieve, name_data_store, name_fulltext, name_create_query_options,
    name_query_filter, name_top_k;

nb::object init(vr::Args &a) {
    nb::handle self = a[0];
    nb::handle data_store = a[1];
    vr::super_of(this_class.get(), self).attr("__init__")(data_store);
    nb::object registered = data_store.attr(name_registered_capabilities.get());
    int present = PySequence_Contains(registered.ptr(), fulltext_capability.get().ptr());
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
            call.kw(name_top_k.get(), a[3]).kwargs(options);
        });
    } else {
        step = vr::Call(vr::super_of(this_class.get(), self).attr(name_retrieve.get()))
                   .arg(a[1])
                   .kw(name_query_filter.get(), a[2])
                   .kw(name_top_k.get(), a[3])
                   .kwargs(options)();
    }
    co_return co_await step;
}

vr::Task<nb::object> retrieve_single(vr::Args a) {
    nb::object self = a[0];
    nb::handle query = a[1];
    nb::object options = rt::MethodCall(self, name_create_query_options.get()).arg(a[3])();
    // One mapping for the store: a caller's "filters" or "options" replaces the entry made here, and
    // "query" is left out when there is none, which asks the store for a filter-only fetch.
    nb::dict arguments;
    arguments[param_filters.get()] = a[2];
    arguments[param_options.get()] = options;
    if (PyDict_Update(arguments.ptr(), a.kwargs().ptr()) < 0) throw nb::python_error();
    if (!query.is_none()) arguments[param_query.get()] = query;
    nb::object capability = self.attr(name_data_store.get()).attr(name_fulltext.get());
    nb::object search = rt::MethodCall(capability, name_retrieve.get()).kwargs(arguments)();
    co_return co_await search;
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.fulltext_retriever") {
    vr::set_doc(m, "The retriever that answers through a data store's full-text search capability.");
    nb::object base = vr::import_from("vorn_retrieval.retriever.datastore_chunk_retriever", "DatastoreChunkRetriever");
    nb::object base_retriever = vr::import_from("vorn_retrieval.retriever.retriever", "BaseRetriever");
    nb::module_ constants = vr::import("vorn_retrieval.constants");
    param_query.set(constants.attr("PARAM_QUERY"));
    param_filters.set(constants.attr("PARAM_FILTERS"));
    param_options.set(constants.attr("PARAM_OPTIONS"));
    value_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    fulltext_capability.set(vr::import_from("vorn_datastore.data_store.base", "CapabilityType").attr("FULLTEXT"));
    base_entry.set(base_retriever.attr("__dict__")["retrieve"]);
    name_registered_capabilities.set(rt::intern("registered_capabilities"));
    name_retrieve.set(rt::intern("retrieve"));
    name_data_store.set(rt::intern("data_store"));
    name_fulltext.set(rt::intern("fulltext"));
    name_create_query_options.set(rt::intern("_create_query_options"));
    name_query_filter.set(rt::intern("query_filter"));
    name_top_k.set(rt::intern("top_k"));

    nb::object cls =
        vr::ClassBuilder(m, "FulltextRetriever")
            .base(base)
            .doc("Answers queries through the data store's full-text capability, returning the store's list as "
                 "it is; without a query, the filter alone selects the chunks.")
            .method("__init__", "(self, data_store)", init,
                    "Keeps `data_store`; raises RetrievalValueError when it has no full-text capability registered.")
            .async_method("retrieve", "(self, query=None, query_filter=None, top_k=None, **kwargs)", retrieve,
                          "Retrieves chunks for one query (or for the filter alone), or one list of chunks per "
                          "query of a list.\n\n"
                          "`top_k` limits each store search; further keyword options reach the store and win over "
                          "the retriever's own \"filters\" and \"options\".")
            .async_method("_retrieve_single", "(self, query=None, query_filter=None, top_k=None, **kwargs)",
                          retrieve_single, "Searches the store's full-text capability once.")
            .build();
    this_class.set(cls);
    m.attr("FulltextRetriever") = cls;
}
