// vorn_retrieval.retrieval_parameter_extractor: the language-model retrieval parameter extractor.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

// The one class the package takes from its submodules; the base extractor is reached only through
// its own module.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.retrieval_parameter_extractor.lm_based_retrieval_parameter_extractor",
              LMBasedRetrievalParameterExtractor);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.retrieval_parameter_extractor") {
    vr::set_doc(m, "Retrieval parameter extraction: a query to a validated mapping of retrieval parameters.");
    imports.bind(m);
    // A star-import of the package yields only this name.
    vr::set_all(m, {"LMBasedRetrievalParameterExtractor"});
}
