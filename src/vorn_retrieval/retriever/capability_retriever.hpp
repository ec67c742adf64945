// What the vector, hybrid and full-text retrievers share: each answers through one registered capability
// of its data store, checks at construction that the capability is there, and redeclares `retrieve` with
// its own parameters. Each module instantiates these bodies with its own `CapabilityRetriever` record, so
// every class keeps its own state.
#pragma once
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vorn::retrieval {
namespace vr = vorn::host;
namespace nb = nanobind;

struct CapabilityRetriever {
    CapabilityRetriever(const char *message, const char *member, const vr::Import &capability_type,
                        const vr::Import &value_error)
        : missing_message(message),
          capability_member(member),
          CapabilityType(capability_type),
          RetrievalValueError(value_error) {}

    const char *missing_message;    // "... {} ..." with the store's registered capabilities
    const char *capability_member;  // the CapabilityType member the store must have: "VECTOR", "HYBRID", ...
    // The module's own bindings, read at each use as its globals.
    const vr::Import &CapabilityType;
    const vr::Import &RetrievalValueError;
    vr::Leaked handle;  // the store attribute of the capability: "vector", "hybrid", "fulltext"
    vr::Leaked cls;     // the class, once built: `super()` starts after it

    // Call from the module definition before building the class.
    void load(nb::handle handle_name) { handle.set(handle_name); }
};

// __init__(self, data_store): the base's checks first, then the capability's.
template <CapabilityRetriever &R> void capability_init(nb::handle self, nb::handle data_store) {
    using namespace vr::literals;
    vr::super_of(R.cls.get(), self).attr("__init__"_name)(data_store);
    nb::object capability = R.CapabilityType.get().attr(R.capability_member);
    nb::object registered = data_store.attr("registered_capabilities"_name);
    if (!vr::contains(registered, capability)) {
        nb::object capabilities = data_store.attr("registered_capabilities"_name);
        // Built and raised as Python text: the store's text form need not have a UTF-8 form.
        vr::raise(R.RetrievalValueError.get()(nb::str(R.missing_message).format(capabilities)));
    }
}

// retrieve(self, query, query_filter=None, top_k=None, threshold=None, **kwargs): the base's `retrieve` as
// `super()` finds it, with every parameter by name.
template <CapabilityRetriever &R>
vr::Task<nb::object> capability_retrieve(nb::handle self, nb::handle query, nb::handle query_filter, nb::handle top_k,
                                         nb::handle threshold, nb::dict kwargs) {
    using namespace vr::literals;
    nb::object step = vr::Call(vr::super_attr(R.cls.get(), self, "retrieve"_name))
                          .arg(query)
                          .kw("query_filter"_name, query_filter)
                          .kw("top_k"_name, top_k)
                          .kw("threshold"_name, threshold)
                          .kwargs(kwargs)();
    co_return co_await std::move(step);
}

// _retrieve_single(self, query, query_filter=None, top_k=None, threshold=None, **kwargs) for the vector and
// hybrid retrievers: the caller's further options go beside the store arguments made here, so a caller's
// "query", "filters" or "options" is a duplicate keyword and fails before the store is reached.
template <CapabilityRetriever &R>
vr::Task<nb::object> capability_retrieve_single(nb::handle self, nb::handle query, nb::handle query_filter,
                                                nb::handle top_k, nb::handle threshold, nb::dict kwargs) {
    using namespace vr::literals;
    nb::object search;
    {  // only the search is kept while it runs
        nb::object options = vr::MethodCall(self, "_create_query_options"_name).arg(top_k)();
        nb::object handle = self.attr("data_store"_name).attr(R.handle.get());
        search = vr::MethodCall(handle, "retrieve"_name)
                     .kw("query"_name, query)
                     .kw("filters"_name, query_filter)
                     .kw("options"_name, options)
                     .kwargs(kwargs)();
    }
    nb::object results = co_await std::move(search);
    co_return vr::MethodCall(self, "_apply_threshold_filter"_name).arg(results).arg(threshold)();
}

}  // namespace vorn::retrieval
