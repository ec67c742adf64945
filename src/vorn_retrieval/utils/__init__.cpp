// vorn_retrieval.utils: the rank-fusion, fusion-strategy and SQL helpers under one short path.
// The string-mapping helper (vorn_retrieval.utils.dict_utils) is left to load on its own import.
#include "host/module.hpp"

namespace vr = vorn::host;

VORN_MODULE("vorn_retrieval.utils") {
    vr::set_doc(m, "Utility modules for vorn-retrieval.");
    struct Source {
        const char *module;
        std::initializer_list<const char *> names;
    };
    // Loaded one after another in this order; the fusion module brings in rank fusion itself.
    const Source sources[] = {
        {"vorn_retrieval.utils.fusion",
         {"FUSION_REGISTRY", "FusionCallable", "concat_fusion", "passthrough_fusion", "resolve_fusion_fn",
          "rrf_fusion"}},
        {"vorn_retrieval.utils.rank_fusion", {"Fuseable", "FuseableT", "weighted_reciprocal_rank"}},
        {"vorn_retrieval.utils.sql_utils", {"format_sql_query", "validate_query"}},
    };
    for (const Source &source : sources) {
        nb::module_ defining = vr::import(source.module);
        for (const char *name : source.names) m.attr(name) = defining.attr(name);
    }
    vr::set_all(m, {"FUSION_REGISTRY", "Fuseable", "FuseableT", "FusionCallable", "concat_fusion",
                    "format_sql_query", "passthrough_fusion", "resolve_fusion_fn", "rrf_fusion", "validate_query",
                    "weighted_reciprocal_rank"});
}
