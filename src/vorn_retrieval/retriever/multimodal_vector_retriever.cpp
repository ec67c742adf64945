// vorn_retrieval.retriever.multimodal_vector_retriever: vector search for queries that are embedding-model
// content (text, attachments, or a tuple of parts), embedded here with the store's own embedding invoker.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/retriever/retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;
using namespace vr::literals;

namespace {

// Builds the module holding MultimodalVectorRetriever, a VectorRetriever subclass that embeds each
// query itself before searching by vector. Construction runs the base initialiser and then this
// class's static `_validate_store`. That check requires a VECTOR capability whose embedding
// invoker declares supported attachment kinds. `_retrieve_single` awaits the embedding, builds
// query options, awaits `retrieve_by_vector` and applies the threshold. `retrieve` and
// `_retrieve_batch` start the shared base steps, which reach `_retrieve_single` for each query.
// `this_class` must be set before any instance is created.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_datastore.data_store.base", CapabilityType);
    VORN_FROM("vorn_inference.schema.type_alias", EMContent);  // the query type the signatures are written for
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.retriever.vector_retriever_v2", VectorRetriever);
} imports;

// The module's constant and its class, read where a check uses them, as a Python function reads its globals.
struct Globals : vr::ImportRecord {
    // Read from the module at each check, so reassigning the module attribute changes the message
    // raised.
    VORN_GLOBAL(NOT_MULTIMODAL_ERROR);
    VORN_GLOBAL(MultimodalVectorRetriever);
} globals;

constexpr const char *not_multimodal_error = "The data store is not multimodal. Use a multimodal data store and retry.";

vr::Leaked this_class;  // the class, once built: `super()` starts after it

// `getattr(obj, name, None)`
nb::object optional_attr(nb::handle obj, nb::handle name) {
    // `PyObject_GetOptionalAttr` leaves `value` null without an error when the attribute is
    // missing. Other errors raise through `vr::check`.
    PyObject *value = nullptr;
    vr::check(PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value));
    return value ? nb::steal(value) : nb::none();
}

constexpr const char *init_signature = "(self, data_store)";
void init(nb::handle self, nb::handle data_store) {
    // The base initialiser runs first, with its own store checks.
    vr::super_of(this_class.get(), self).attr("__init__"_name)(data_store);
    // This class's own check, whatever a subclass puts in its place.
    globals.MultimodalVectorRetriever.get().attr("_validate_store"_name)(data_store);
}

constexpr const char *validate_store_signature = "(data_store)";
void validate_store(nb::handle data_store) {
    // A store without a registered VECTOR capability fails here, before its `vector` attribute is
    // read.
    nb::object capability = imports.CapabilityType.get().attr("VECTOR"_name);
    nb::object registered = data_store.attr("registered_capabilities"_name);
    if (!vr::contains(registered, capability))
        vr::raise(imports.RetrievalValueError.get()(globals.NOT_MULTIMODAL_ERROR.get()));
    // A missing invoker gives None, and reading `_supported_attachments` from None also gives
    // None. A store without an invoker therefore fails the next check as well.
    nb::object invoker = optional_attr(data_store.attr("vector"_name), "em_invoker"_name);
    // Only emptiness counts: an invoker that declares any attachment kind embeds more than text.
    nb::object supported = optional_attr(invoker, "_supported_attachments"_name);
    // Both None and an empty collection of attachment kinds raise.
    if (!vr::truthy(supported)) vr::raise(imports.RetrievalValueError.get()(globals.NOT_MULTIMODAL_ERROR.get()));
}

constexpr const char *retrieve_signature = "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)";
vr::Task<nb::object> retrieve(nb::handle self, nb::handle query, nb::handle query_filter, nb::handle top_k,
                              nb::handle threshold, nb::dict kwargs) {
    // Passes `top_k`, `threshold` and the remaining keywords as keyword arguments to the shared
    // retrieve step.
    nb::object step = rt::start_retrieve_step(self, query, query_filter, [&](vr::MethodCall &call) {
        call.kw("top_k"_name, top_k).kw("threshold"_name, threshold).kwargs(kwargs);
    });
    co_return co_await std::move(step);
}

constexpr const char *retrieve_single_signature =
    "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)";
vr::Task<nb::object> retrieve_single(nb::handle self, nb::handle query, nb::handle query_filter, nb::handle top_k,
                                     nb::handle threshold, nb::dict kwargs) {
    // Held so the capability survives both awaits: the embedding is made first, and the capability
    // is searched afterwards.
    vr::Held<nb::object> capability = self.attr("data_store"_name).attr("vector"_name);  // searched after embedding
    nb::object embedding_call = vr::MethodCall(capability.attr("em_invoker"_name), "invoke"_name).arg(query)();
    nb::object search;
    {  // only the search is kept while it runs
        // Awaited inside the block, so the embedding, the options and the call objects are
        // released once the search has been started.
        nb::object embedding = co_await std::move(embedding_call);
        nb::object options = vr::MethodCall(self, "_create_query_options"_name).arg(top_k)();
        search = vr::MethodCall(capability, "retrieve_by_vector"_name)
                     .kw("vector"_name, embedding)
                     .kw("filters"_name, query_filter)
                     .kw("options"_name, options)
                     .kwargs(kwargs)();
    }
    nb::object results = co_await std::move(search);
    // Applies the threshold to the store's results through the overridable
    // `_apply_threshold_filter`.
    co_return vr::MethodCall(self, "_apply_threshold_filter"_name).arg(results).arg(threshold)();
}

// The base's batch step, which embeds each query on its own through `_retrieve_single`.
constexpr const char *retrieve_batch_signature = "(self, queries, **kwargs)";
vr::Task<nb::object> retrieve_batch(nb::handle self, nb::handle queries, nb::dict kwargs) {
    // Looks the base's `_retrieve_batch` up past this class and passes the queries by keyword
    // along with the caller's options.
    nb::object batch = vr::Call(vr::super_of(this_class.get(), self).attr("_retrieve_batch"_name))
                           .kw("queries"_name, queries)
                           .kwargs(kwargs)();
    co_return co_await std::move(batch);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.multimodal_vector_retriever") {
    vr::set_doc(m, "The vector retriever for multimodal queries, embedded with the data store's embedding invoker.");
    imports.bind(m);
    globals.bind(m);
    nb::module_ builtins = vr::import("builtins");

    // Set before the class is built, so the first store check can already read it through
    // `globals`.
    m.attr("NOT_MULTIMODAL_ERROR") = nb::str(not_multimodal_error);

    nb::object cls =
        vr::ClassBuilder(m, "MultimodalVectorRetriever")
            .base(imports.VectorRetriever.get())
            .doc("Vector retrieval for queries that are embedding-model content: each query is embedded with the "
                 "invoker of the store's vector capability and searched by that vector. The store's invoker must "
                 "declare the attachment kinds it embeds.")
            .method("__init__", init_signature, init,
                    "Checks the store as the vector retriever does, then that it is multimodal; raises "
                    "RetrievalValueError otherwise.")
            .method("_validate_store", validate_store_signature, validate_store,
                    "Raises RetrievalValueError unless the store's vector capability has an embedding invoker that "
                    "declares supported attachment kinds.")
            .decorate({builtins.attr("staticmethod")})
            .method("retrieve", retrieve_signature, retrieve,
                    "Retrieves chunks for one query, or one list of chunks per query of a list; every query "
                    "is embedded on its own.")
            .method("_retrieve_single", retrieve_single_signature, retrieve_single,
                    "Embeds the query, searches the store by that vector and applies the threshold.")
            .method("_retrieve_batch", retrieve_batch_signature, retrieve_batch,
                    "Runs `_retrieve_single` for every query at once; results in query order.")
            .build();
    // Stored after the class is built, for the `super()` look-ups in `init` and `retrieve_batch`.
    this_class.set(cls);
    m.attr("MultimodalVectorRetriever") = cls;
}
