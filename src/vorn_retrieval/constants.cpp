// vorn_retrieval.constants: parameter names, chunk-metadata keys and web search defaults shared by the
// components.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

// Registers at import the names that the retrieval components share. These are parameter keys,
// chunk-metadata keys, two Literal types for result kinds and snippet styles, and the numeric
// defaults for web search. The Literal import has to be bound before the two literal types are
// built from it.
struct Imports : vr::ImportRecord {
    VORN_FROM("typing", Literal);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.constants") {
    vr::set_doc(m, "Names and values shared by the retrieval components.");
    imports.bind(m);
    nb::object literal = imports.Literal.get();

    // A single empty dict is made once at import, so every reader gets the same object.
    m.attr("DEFAULT_RETRIEVAL_PARAMS") = nb::dict();
    m.attr("DUPES_METADATA") = "dupes";
    m.attr("MERGED_IDS_METADATA") = "merged_ids";
    m.attr("PARAM_QUERY") = "query";
    m.attr("PARAM_QUERY_FILTER") = "query_filter";
    m.attr("PARAM_TOP_K") = "top_k";
    m.attr("PARAM_THRESHOLD") = "threshold";
    m.attr("PARAM_FILTERS") = "filters";
    m.attr("PARAM_OPTIONS") = "options";
    // Subscripting with a tuple spreads its items as the Literal's arguments, so this gives
    // Literal of four strings, not one literal whose value is a tuple.
    m.attr("SorvaqResultType") = literal[nb::make_tuple("description", "keypoints", "snippets", "summary")];
    m.attr("SorvaqSnippetStyle") = literal[nb::make_tuple("paragraph", "sentence")];
    m.attr("SORVAQ_DEFAULT_TOP_K") = 5;
    m.attr("SORVAQ_DEFAULT_SNIPPET_COUNT") = 3;
    m.attr("SORVAQ_DEFAULT_KEYPOINT_COUNT") = 3;
    m.attr("SORVAQ_DEFAULT_MAP_SIZE") = 20;
}
