// vorn_retrieval.retriever.vector_retriever_v2: similarity search through a data store's vector capability,
// with an optional result limit and score threshold.
#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/retriever/capability_retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;

namespace {

// One retriever record shared by the class below, whose three methods take it as a template
// argument; the message's `{}` is where the registered capabilities go.
rt::CapabilityRetriever vector{
    "vector",
    "`data_store` must have vector capability registered. Registered capabilities: {}. Use a data store that "
    "supports the required capability and retry.",
    true,
};

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.vector_retriever_v2") {
    vr::set_doc(m, "The retriever that answers by similarity search over a data store's vector capability.");
    // Importing the base runs its module first, so the class can only be built once that module
    // has loaded.
    nb::object base = vr::import_from("vorn_retrieval.retriever.datastore_chunk_retriever", "DatastoreChunkRetriever");
    // The record is loaded before the class is built, so it is ready before any method bound to it
    // can run.
    vector.load("VECTOR");
    nb::object cls =
        vr::ClassBuilder(m, "VectorRetriever")
            .base(base)
            .doc("Answers queries by similarity search through the data store's vector capability, keeping the "
                 "store's order; with a threshold, only chunks scored at least that much stay.")
            .method("__init__", "(self, data_store)", rt::capability_init<vector>,
                    "Keeps `data_store`; raises RetrievalValueError when it has no vector capability registered.")
            .async_method("retrieve", "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)",
                          rt::capability_retrieve<vector>,
                          "Retrieves chunks for one query, or one list of chunks per query of a list.\n\n"
                          "`top_k` limits each store search, `threshold` drops chunks scored below it, and further "
                          "keyword options reach the store unchanged.")
            .async_method("_retrieve_single",
                          "(self, query=None, query_filter=None, top_k=None, threshold=None, **kwargs)",
                          rt::capability_retrieve_single<vector>,
                          "Searches the store's vector capability once and applies the threshold.")
            .build();
    // The record keeps the finished class; this can only be done after build() returns, and it is
    // done before the class is exposed on the module.
    vector.cls.set(cls);
    m.attr("VectorRetriever") = cls;
}
