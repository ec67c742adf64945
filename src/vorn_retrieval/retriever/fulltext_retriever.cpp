// vorn_retrieval.retriever.fulltext_retriever: keyword search through a data store's full-text capability,
// also without a query (the filter alone selects), with an optional result limit.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/retriever/capability_retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;
using namespace vr::literals;

namespace {

// The PARAM_* names become keys of the mapping sent to the store; CapabilityType and
// RetrievalValueError are held by reference in the `fulltext` record below.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.retriever.datastore_chunk_retriever", DatastoreChunkRetriever);
    VORN_FROM("vorn_retrieval.constants", PARAM_QUERY);
    VORN_FROM("vorn_retrieval.constants", PARAM_FILTERS);
    VORN_FROM("vorn_retrieval.constants", PARAM_OPTIONS);
    VORN_FROM("vorn_datastore.data_store.base", CapabilityType);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
} imports;

// The `{}` in the message receives the store's `registered_capabilities`. "FULLTEXT" is looked up
// on CapabilityType at every `__init__`; `handle` and `cls` are filled in at module init.
rt::CapabilityRetriever fulltext{
    "`data_store` must have fulltext capability registered. Registered capabilities: {}. Use a data store that "
    "supports the required capability and retry.",
    "FULLTEXT",
    imports.CapabilityType,
    imports.RetrievalValueError,
};

constexpr const char *init_signature = "(self, data_store)";
// Base init runs first and rejects anything that is not a data store; only then is the full-text
// capability checked.
constexpr auto init = rt::capability_init<fulltext>;

// The base's `retrieve` as `super()` finds it, with every parameter by name.
constexpr const char *retrieve_signature = "(self, query=None, query_filter=None, top_k=None, **kwargs)";
// Unlike the shared `capability_retrieve`, this takes no `threshold` parameter, so a caller's
// threshold reaches the base `retrieve` only through `kwargs`.
vr::Task<nb::object> retrieve(nb::handle self, nb::handle query, nb::handle query_filter, nb::handle top_k,
                              nb::dict kwargs) {
    nb::object step = vr::Call(vr::super_of(fulltext.cls.get(), self).attr("retrieve"_name))
                          .arg(query)
                          .kw("query_filter"_name, query_filter)
                          .kw("top_k"_name, top_k)
                          .kwargs(kwargs)();
    co_return co_await std::move(step);
}

constexpr const char *retrieve_single_signature = "(self, query=None, query_filter=None, top_k=None, **kwargs)";
// No threshold filter is applied: the store's answer comes back exactly as the store returns it.
vr::Task<nb::object> retrieve_single(nb::handle self, nb::handle query, nb::handle query_filter, nb::handle top_k,
                                     nb::dict kwargs) {
    nb::object options = vr::MethodCall(self, "_create_query_options"_name).arg(top_k)();
    // One mapping for the store: a caller's "filters" or "options" replaces the entry made here, and
    // "query" is left out when there is none, which asks the store for a filter-only fetch.
    nb::dict arguments;
    arguments[imports.PARAM_FILTERS.get()] = query_filter;
    arguments[imports.PARAM_OPTIONS.get()] = options;
    vr::check(PyDict_Update(arguments.ptr(), kwargs.ptr()));
    // `query` is written last, after the caller's options, so a given query replaces a caller's
    // "query" entry. With `query` None, a caller's "query" in `kwargs` still reaches the store.
    if (!query.is_none()) arguments[imports.PARAM_QUERY.get()] = query;
    // The capability attribute name ("fulltext") comes from `load` at module init.
    nb::object handle = self.attr("data_store"_name).attr(fulltext.handle.get());
    nb::object search = vr::MethodCall(handle, "retrieve"_name).kwargs(arguments)();
    co_return co_await std::move(search);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.fulltext_retriever") {
    vr::set_doc(m, "The retriever that answers through a data store's full-text search capability.");
    imports.bind(m);
    // Has to run before any search, because `_retrieve_single` reads the stored attribute name on
    // every call.
    fulltext.load("fulltext"_name);

    nb::object cls =
        vr::ClassBuilder(m, "FulltextRetriever")
            .base(imports.DatastoreChunkRetriever.get())
            .doc("Answers queries through the data store's full-text capability, returning the store's list as "
                 "it is; without a query, the filter alone selects the chunks.")
            .method("__init__", init_signature, init,
                    "Keeps `data_store`; raises RetrievalValueError when it has no full-text capability registered.")
            .method("retrieve", retrieve_signature, retrieve,
                    "Retrieves chunks for one query (or for the filter alone), or one list of chunks per "
                    "query of a list.\n\n"
                    "`top_k` limits each store search; further keyword options reach the store and win over "
                    "the retriever's own \"filters\" and \"options\".")
            .method("_retrieve_single", retrieve_single_signature, retrieve_single,
                    "Searches the store's full-text capability once.")
            .build();
    // `retrieve` and `__init__` start `super()` after this class, so it is recorded before the
    // module attribute is published.
    fulltext.cls.set(cls);
    m.attr("FulltextRetriever") = cls;
}
