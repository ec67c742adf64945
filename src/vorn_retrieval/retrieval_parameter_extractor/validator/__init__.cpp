// vorn_retrieval.retrieval_parameter_extractor.validator: the default validation rules, each imported from its
// own module.
#include "host/module.hpp"

namespace vr = vorn::host;

VORN_MODULE("vorn_retrieval.retrieval_parameter_extractor.validator") {
    vr::set_doc(m, "Validation schema for retrieval parameter extractor.");
}
