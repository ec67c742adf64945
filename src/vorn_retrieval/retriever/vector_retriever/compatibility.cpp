// vorn_retrieval.retriever.vector_retriever.compatibility: the older vector stores by class name, for code
// that still builds filters in their native forms. The data-store library keeps one of them, the in-memory
// store, which takes no filter at all.
#include "host/method.hpp"
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_datastore.vector_data_store.in_memory_vector_data_store", InMemoryVectorDataStore);
} imports;

// A new mapping on every call, so a caller that changes it changes nothing for the next one.
constexpr const char *build_datastore_class_mapping_signature = "()";
nb::object build_datastore_class_mapping() {
    nb::dict mapping;
    mapping["InMemoryVectorDataStore"] = imports.InMemoryVectorDataStore.get();
    return mapping;
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.vector_retriever.compatibility") {
    vr::set_doc(m, "The older vector stores by class name.");
    imports.bind(m);

    vr::def_function(m, "build_datastore_class_mapping", build_datastore_class_mapping_signature,
                     build_datastore_class_mapping,
                     "A new mapping from the class names of the older vector stores to their classes, each offering "
                     "`translate_query_filter`.");
}
