// vorn_retrieval.query_transformer: the four query transformers. The base module and the text-to-SQL
// transformer are imported from their own modules.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

// Loaded in this order; the first brings in the base module.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.query_transformer.many_to_one_query_transformer", ManyToOneQueryTransformer);
    VORN_FROM("vorn_retrieval.query_transformer.no_op_query_transformer", NoOpQueryTransformer);
    VORN_FROM("vorn_retrieval.query_transformer.one_to_many_query_transformer", OneToManyQueryTransformer);
    VORN_FROM("vorn_retrieval.query_transformer.one_to_one_query_transformer", OneToOneQueryTransformer);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.query_transformer") {
    vr::set_doc(m, "Query transformers that rewrite queries, with or without a language model.");
    imports.bind(m);
    vr::set_all(m, {"NoOpQueryTransformer", "OneToManyQueryTransformer", "OneToOneQueryTransformer",
                    "ManyToOneQueryTransformer"});
}
