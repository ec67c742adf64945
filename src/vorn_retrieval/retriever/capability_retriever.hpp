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
    // Names used on every call, interned once.
    vr::Leaked handle, name_retrieve, name_data_store, name_create_query_options, name_apply_threshold_filter,
        name_query, name_query_filter, name_top_k, name_threshold, name_filters, name_options;

    // Looks up what the bodies need; call from the module definition before building the class.
    void load(const char *capability_member) {
        capability.set(vr::import_from("vorn_datastore.data_store.base", "CapabilityType").attr(capability_member));
        value_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
        handle.set(vr::intern(handle_name));
        name_retrieve.set(vr::intern("retrieve"));
        name_data_store.set(vr::intern("data_store"));
        name_create_query_options.set(vr::intern("_create_query_options"));
        name_apply_threshold_filter.set(vr::intern("_apply_threshold_filter"));
        name_query.set(vr::intern("query"));
        name_query_filter.set(vr::intern("query_filter"));
        name_top_k.set(vr::intern("top_k"));
        name_threshold.set(vr::intern("threshold"));
        name_filters.set(vr::intern("filters"));
        name_options.set(vr::intern("options"));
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
    vr::Call call(vr::super_of(R.cls.get(), self).attr(R.name_retrieve.get()));
    call.arg(a[1]).kw(R.name_query_filter.get(), a[2]).kw(R.name_top_k.get(), a[3]);
    if (R.forwards_threshold) call.kw(R.name_threshold.get(), a[4]);
    nb::object step = call.kwargs(a.kwargs())();
    co_return co_await step;
}

// _retrieve_single for the vector and hybrid retrievers: the caller's further options go beside the
// store arguments made here, so a caller's "query", "filters" or "options" is a duplicate keyword and
// fails before the store is reached.
template <CapabilityRetriever &R> vr::Task<nb::object> capability_retrieve_single(vr::Args a) {
    nb::object self = a[0];
    nb::object options = vr::MethodCall(self, R.name_create_query_options.get()).arg(a[3])();
    nb::object handle = self.attr(R.name_data_store.get()).attr(R.handle.get());
    nb::object search = vr::MethodCall(handle, R.name_retrieve.get())
                            .kw(R.name_query.get(), a[1])
                            .kw(R.name_filters.get(), a[2])
                            .kw(R.name_options.get(), options)
                            .kwargs(a.kwargs())();
    nb::object results = co_await search;
    co_return vr::MethodCall(self, R.name_apply_threshold_filter.get()).arg(results).arg(a[4])();
}

}  // namespace vorn::retrieval
