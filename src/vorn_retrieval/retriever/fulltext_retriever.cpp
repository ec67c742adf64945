// vorn_retrieval.retriever.fulltext_retriever: keyword search through a data store's full-text capability,
// also without a query (the filter alone selects), with an optional result limit.
#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/retriever/capability_retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;

namespace {

rt::CapabilityRetriever fulltext{
    "fulltext",
    "`data_store` must have fulltext capability registered. Registered capabilities: {}. Use a data store that "
    "supports the required capability and retry.",
    false,
};
vr::Leaked param_query, param_filters, param_options;

vr::Task<nb::object> retrieve_single(vr::Args a) {
    nb::object self = a[0];
    nb::handle query = a[1];
    nb::object options = vr::MethodCall(self, fulltext.name_create_query_options.get()).arg(a[3])();
    // One mapping for the store: a caller's "filters" or "options" replaces the entry made here, and
    // "query" is left out when there is none, which asks the store for a filter-only fetch.
    nb::dict arguments;
    arguments[param_filters.get()] = a[2];
    arguments[param_options.get()] = options;
    if (PyDict_Update(arguments.ptr(), a.kwargs().ptr()) < 0) throw nb::python_error();
    if (!query.is_none()) arguments[param_query.get()] = query;
    nb::object handle = self.attr(fulltext.name_data_store.get()).attr(fulltext.handle.get());
    nb::object search = vr::MethodCall(handle, fulltext.name_retrieve.get()).kwargs(arguments)();
    co_return co_await search;
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.fulltext_retriever") {
    vr::set_doc(m, "The retriever that answers through a data store's full-text search capability.");
    nb::object base = vr::import_from("vorn_retrieval.retriever.datastore_chunk_retriever", "DatastoreChunkRetriever");
    nb::module_ constants = vr::import("vorn_retrieval.constants");
    param_query.set(constants.attr("PARAM_QUERY"));
    param_filters.set(constants.attr("PARAM_FILTERS"));
    param_options.set(constants.attr("PARAM_OPTIONS"));
    fulltext.load("FULLTEXT");

    nb::object cls =
        vr::ClassBuilder(m, "FulltextRetriever")
            .base(base)
            .doc("Answers queries through the data store's full-text capability, returning the store's list as "
                 "it is; without a query, the filter alone selects the chunks.")
            .method("__init__", "(self, data_store)", rt::capability_init<fulltext>,
                    "Keeps `data_store`; raises RetrievalValueError when it has no full-text capability registered.")
            .async_method("retrieve", "(self, query=None, query_filter=None, top_k=None, **kwargs)",
                          rt::capability_retrieve<fulltext>,
                          "Retrieves chunks for one query (or for the filter alone), or one list of chunks per "
                          "query of a list.\n\n"
                          "`top_k` limits each store search; further keyword options reach the store and win over "
                          "the retriever's own \"filters\" and \"options\".")
            .async_method("_retrieve_single", "(self, query=None, query_filter=None, top_k=None, **kwargs)",
                          retrieve_single, "Searches the store's full-text capability once.")
            .build();
    fulltext.cls.set(cls);
    m.attr("FulltextRetriever") = cls;
}
