// vorn_retrieval.retriever.pii_resolver: gathers the personal-data resolvers under one path. The resolver base
// stays in its own module.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.retriever.pii_resolver.base", AnonymizationResult);
    VORN_FROM("vorn_retrieval.retriever.pii_resolver.metadata_pii_resolver", MetadataPIIResolver);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.pii_resolver") {
    vr::set_doc(m, "Personal-data resolvers for privacy-aware retrieval.");
    imports.bind(m);
    vr::set_all(m, {"MetadataPIIResolver", "AnonymizationResult"});
}
