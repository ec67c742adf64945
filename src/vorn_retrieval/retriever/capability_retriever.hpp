// What the vector, hybrid and full-text retrievers share: each answers through one registered capability
// of its data store, checks at construction that the capability is there, and redeclares `retrieve` with
// its own parameters. Each module instantiates these bodies with its own `CapabilityRetriever` record, so
// every class keeps its own state.
#pragma once
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/module.hpp"

namespace vorn::retrieval {
namespace vr = vorn::host;
namespace nb = nanobind;

struct CapabilityRetriever {
    constexpr CapabilityRetriever(const char *handle, const char *message, bool threshold)
        : handle_name(handle), missing_message(message), forwards_threshold(threshold) {}

    const char *handle_name;         // the store attribute of the capability: "vector", "hybrid", "fulltext"
    const char *missing_message;     // "... {} ..." with the store's registered capabilities
    bool forwards_threshold;         // its `retrieve` takes `threshold` and hands it on
    vr::Leaked cls;                  // the class, once built: `super()` starts after it
    vr::Leaked capability;           // the CapabilityType member
    vr::Leaked value_error;

    // Looks up what the bodies need; call from the module definition before building the class.
    void load(const char *capability_member) {
        capability.set(vr::import_from("vorn_datastore.data_store.base", "CapabilityType").attr(capability_member));
        value_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    }
};

// __init__(self, data_store): the base's checks first, then the capability's.
template <CapabilityRetriever &R> nb::object capability_init(vr::Args &a) {
    nb::handle self = a[0];
    nb::handle data_store = a[1];
    vr::super_of(R.cls.get(), self).attr("__init__")(data_store);
    nb::object registered = data_store.attr("registered_capabilities");
    int present = PySequence_Contains(registered.ptr(), R.capability.get().ptr());
    if (present < 0) throw nb::python_error();
    if (!present) {
        nb::object capabilities = data_store.attr("registered_capabilities");
        // Built and raised as Python text: the store's text form need not have a UTF-8 form.
        vr::raise(R.value_error.get()(nb::str(R.missing_message).format(capabilities)));
    }
    return nb::none();
}

// retrieve(self, query, query_filter=None, top_k=None[, threshold=None], **kwargs): the base's `retrieve`
// as `super()` finds it, with every parameter by name.
template <CapabilityRetriever &R> vr::Task<nb::object> capability_retrieve(vr::Args a) {
    nb::object self = a[0];
    vr::Call call(vr::super_of(R.cls.get(), self).attr("retrieve"));
    call.arg(a["query"]).kw("query_filter", a["query_filter"]).kw("top_k", a["top_k"]);
    if (R.forwards_threshold) call.kw("threshold", a["threshold"]);
    nb::object step = call.kwargs(a.kwargs())();
    co_return co_await step;
}

// _retrieve_single for the vector and hybrid retrievers: the caller's further options go beside the
// store arguments made here, so a caller's "query", "filters" or "options" is a duplicate keyword and
// fails before the store is reached.
template <CapabilityRetriever &R> vr::Task<nb::object> capability_retrieve_single(vr::Args a) {
    nb::object self = a[0];
    nb::object options = self.attr("_create_query_options")(a["top_k"]);
    nb::object handle = self.attr("data_store").attr(R.handle_name);
    nb::object search = vr::Call(handle.attr("retrieve"))
                            .kw("query", a["query"])
                            .kw("filters", a["query_filter"])
                            .kw("options", options)
                            .kwargs(a.kwargs())();
    nb::object results = co_await search;
    co_return self.attr("_apply_threshold_filter")(results, a["threshold"]);
}

}  // namespace vorn::retrieval
