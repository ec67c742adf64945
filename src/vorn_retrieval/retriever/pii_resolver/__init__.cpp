// vorn_retrieval.retriever.pii_resolver: gathers the personal-data resolvers under one path. The resolver base
// stays in its own module.
#include "host/module.hpp"

namespace vr = vorn::host;

VORN_MODULE("vorn_retrieval.retriever.pii_resolver") {
    vr::set_doc(m, "Personal-data resolvers for privacy-aware retrieval.");
    m.attr("AnonymizationResult") = vr::import_from("vorn_retrieval.retriever.pii_resolver.base", "AnonymizationResult");
    m.attr("MetadataPIIResolver") =
        vr::import_from("vorn_retrieval.retriever.pii_resolver.metadata_pii_resolver", "MetadataPIIResolver");
    vr::set_all(m, {"MetadataPIIResolver", "AnonymizationResult"});
}
