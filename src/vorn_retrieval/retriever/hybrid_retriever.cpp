// vorn_retrieval.retriever.hybrid_retriever: search through a data store's hybrid capability (keyword and
// similarity search in one store call), with an optional result limit and score threshold.
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/retriever/capability_retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;
using namespace vr::literals;

namespace {

// Builds the module holding HybridRetriever, a DatastoreChunkRetriever subclass whose methods are
// all instances of the shared capability templates. The `hybrid` record carries the error
// template, the capability name and the imported types. `__init__`, `retrieve` and
// `_retrieve_single` are those templates specialised with this record. The module body loads the
// record, builds the class and stores the class back into the record.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.retriever.datastore_chunk_retriever", DatastoreChunkRetriever);
    VORN_FROM("vorn_datastore.data_store.base", CapabilityType);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
} imports;

// The `{}` slot receives the store's registered capabilities. "HYBRID" is the capability name this
// record names.
rt::CapabilityRetriever hybrid{
    "`data_store` must have hybrid capability registered. Registered capabilities: {}. Use a data store that "
    "supports the required capability and retry.",
    "HYBRID",
    imports.CapabilityType,
    imports.RetrievalValueError,
};

constexpr const char *init_signature = "(self, data_store)";
// Each method is a template instantiated with the `hybrid` record, so all three share its
// settings.
constexpr auto init = rt::capability_init<hybrid>;

constexpr const char *retrieve_signature = "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)";
constexpr auto retrieve = rt::capability_retrieve<hybrid>;

constexpr const char *retrieve_single_signature =
    "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)";
constexpr auto retrieve_single = rt::capability_retrieve_single<hybrid>;

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.hybrid_retriever") {
    vr::set_doc(m, "The retriever that answers through a data store's hybrid search capability.");
    imports.bind(m);
    hybrid.load("hybrid"_name);

    nb::object cls =
        vr::ClassBuilder(m, "HybridRetriever")
            .base(imports.DatastoreChunkRetriever.get())
            .doc("Answers queries through the data store's hybrid capability, keeping the store's order; with a "
                 "threshold, only chunks scored at least that much stay.")
            .method("__init__", init_signature, init,
                    "Keeps `data_store`; raises RetrievalValueError when it has no hybrid capability registered.")
            .method("retrieve", retrieve_signature, retrieve,
                    "Retrieves chunks for one query, or one list of chunks per query of a list.\n\n"
                    "`top_k` limits each store search, `threshold` drops chunks scored below it, and further "
                    "keyword options reach the store unchanged.")
            .method("_retrieve_single", retrieve_single_signature, retrieve_single,
                    "Searches the store's hybrid capability once and applies the threshold.")
            .build();
    // The class goes into the record that the template methods were instantiated with, right after
    // it is built.
    hybrid.cls.set(cls);
    m.attr("HybridRetriever") = cls;
}
