// vorn_retrieval.filter_extractor: the filter extractors and the records and catalog they use.
#include "host/module.hpp"

namespace vr = vorn::host;

VORN_MODULE("vorn_retrieval.filter_extractor") {
    vr::set_doc(m, "Filter extraction: a natural-language query to a metadata filter, query options and retriever "
                   "parameters, by language model or by rules.");
    nb::module_ lm = vr::import("vorn_retrieval.filter_extractor.lm_filter_extractor");
    nb::module_ rule_based = vr::import("vorn_retrieval.filter_extractor.rule_based_filter_extractor");
    nb::module_ schema = vr::import("vorn_retrieval.filter_extractor.schema");
    m.attr("LMFilterExtractor") = lm.attr("LMFilterExtractor");
    m.attr("RuleBasedFilterExtractor") = rule_based.attr("RuleBasedFilterExtractor");
    for (const char *name : {"ExtractorRule", "FieldDescriptor", "FieldExtractionRule", "FieldKey",
                             "FilterExtractionResult", "MetadataCatalog", "RuleBasedFilterConfig"})
        m.attr(name) = schema.attr(name);
    vr::set_all(m, {"ExtractorRule", "FieldDescriptor", "FieldExtractionRule", "FieldKey", "FilterExtractionResult",
                    "LMFilterExtractor", "MetadataCatalog", "RuleBasedFilterConfig", "RuleBasedFilterExtractor"});
}
