// vorn_retrieval.retriever.hybrid_retriever: search through a data store's hybrid capability (keyword and
// similarity search in one store call), with an optional result limit and score threshold.
#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/retriever/capability_retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;

namespace {

rt::CapabilityRetriever hybrid{
    "hybrid",
    "`data_store` must have hybrid capability registered. Registered capabilities: {}. Use a data store that "
    "supports the required capability and retry.",
    true,
};

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.hybrid_retriever") {
    vr::set_doc(m, "The retriever that answers through a data store's hybrid search capability.");
    nb::object base = vr::import_from("vorn_retrieval.retriever.datastore_chunk_retriever", "DatastoreChunkRetriever");
    hybrid.load("HYBRID");
    nb::object cls =
        vr::ClassBuilder(m, "HybridRetriever")
            .base(base)
            .doc("Answers queries through the data store's hybrid capability, keeping the store's order; with a "
                 "threshold, only chunks scored at least that much stay.")
            .method("__init__", "(self, data_store)", rt::capability_init<hybrid>,
                    "Keeps `data_store`; raises RetrievalValueError when it has no hybrid capability registered.")
            .async_method("retrieve", "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)",
                          rt::capability_retrieve<hybrid>,
                          "Retrieves chunks for one query, or one list of chunks per query of a list.\n\n"
                          "`top_k` limits each store search, `threshold` drops chunks scored below it, and further "
                          "keyword options reach the store unchanged.")
            .async_method("_retrieve_single", "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)",
                          rt::capability_retrieve_single<hybrid>,
                          "Searches the store's hybrid capability once and applies the threshold.")
            .build();
    hybrid.cls.set(cls);
    m.attr("HybridRetriever") = cls;
}
