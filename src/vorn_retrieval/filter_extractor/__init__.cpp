// vorn_retrieval.filter_extractor: the filter extractors and the records and catalog they use.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

// Gathers the two filter extractors and the schema records and catalog they use into one package
// import. Binding the record loads the two extractor modules and the schema module.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.filter_extractor.lm_filter_extractor", LMFilterExtractor);
    VORN_FROM("vorn_retrieval.filter_extractor.rule_based_filter_extractor", RuleBasedFilterExtractor);
    VORN_FROM("vorn_retrieval.filter_extractor.schema", ExtractorRule);
    VORN_FROM("vorn_retrieval.filter_extractor.schema", FieldDescriptor);
    VORN_FROM("vorn_retrieval.filter_extractor.schema", FieldExtractionRule);
    VORN_FROM("vorn_retrieval.filter_extractor.schema", FieldKey);
    VORN_FROM("vorn_retrieval.filter_extractor.schema", FilterExtractionResult);
    VORN_FROM("vorn_retrieval.filter_extractor.schema", MetadataCatalog);
    VORN_FROM("vorn_retrieval.filter_extractor.schema", RuleBasedFilterConfig);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.filter_extractor") {
    vr::set_doc(m, "Filter extraction: a natural-language query to a metadata filter, query options and retriever "
                   "parameters, by language model or by rules.");
    imports.bind(m);
    // The nine names match the nine imported entries one for one. A new import needs its name
    // added here as well to take part in a star import.
    vr::set_all(m, {"ExtractorRule", "FieldDescriptor", "FieldExtractionRule", "FieldKey", "FilterExtractionResult",
                    "LMFilterExtractor", "MetadataCatalog", "RuleBasedFilterConfig", "RuleBasedFilterExtractor"});
}
