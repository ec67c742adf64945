// vorn_retrieval.utils: the rank-fusion, fusion-strategy and SQL helpers under one short path.
// The string-mapping helper (vorn_retrieval.utils.dict_utils) is left to load on its own import.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

// Loaded one after another in this order; the fusion module brings in rank fusion itself.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.utils.fusion", FUSION_REGISTRY);
    VORN_FROM("vorn_retrieval.utils.fusion", FusionCallable);
    VORN_FROM("vorn_retrieval.utils.fusion", concat_fusion);
    VORN_FROM("vorn_retrieval.utils.fusion", passthrough_fusion);
    VORN_FROM("vorn_retrieval.utils.fusion", resolve_fusion_fn);
    VORN_FROM("vorn_retrieval.utils.fusion", rrf_fusion);
    VORN_FROM("vorn_retrieval.utils.rank_fusion", Fuseable);
    VORN_FROM("vorn_retrieval.utils.rank_fusion", FuseableT);
    VORN_FROM("vorn_retrieval.utils.rank_fusion", weighted_reciprocal_rank);
    VORN_FROM("vorn_retrieval.utils.sql_utils", format_sql_query);
    VORN_FROM("vorn_retrieval.utils.sql_utils", validate_query);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.utils") {
    vr::set_doc(m, "Utility modules for vorn-retrieval.");
    imports.bind(m);
    vr::set_all(
        m, {"FUSION_REGISTRY", "Fuseable", "FuseableT", "FusionCallable", "concat_fusion", "format_sql_query",
            "passthrough_fusion", "resolve_fusion_fn", "rrf_fusion", "validate_query", "weighted_reciprocal_rank"});
}
