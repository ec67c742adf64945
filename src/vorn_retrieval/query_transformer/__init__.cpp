// vorn_retrieval.query_transformer: the four query transformers. The base module and the text-to-SQL
// transformer are imported from their own modules.
#include "host/module.hpp"

namespace vr = vorn::host;

VORN_MODULE("vorn_retrieval.query_transformer") {
    vr::set_doc(m, "Query transformers that rewrite queries, with or without a language model.");
    struct Source {
        const char *module;
        const char *name;
    };
    // Loaded in this order; the first brings in the base module.
    const Source sources[] = {
        {"vorn_retrieval.query_transformer.many_to_one_query_transformer", "ManyToOneQueryTransformer"},
        {"vorn_retrieval.query_transformer.no_op_query_transformer", "NoOpQueryTransformer"},
        {"vorn_retrieval.query_transformer.one_to_many_query_transformer", "OneToManyQueryTransformer"},
        {"vorn_retrieval.query_transformer.one_to_one_query_transformer", "OneToOneQueryTransformer"},
    };
    for (const Source &source : sources) m.attr(source.name) = vr::import_from(source.module, source.name);
    vr::set_all(m, {"NoOpQueryTransformer", "OneToManyQueryTransformer", "OneToOneQueryTransformer",
                    "ManyToOneQueryTransformer"});
}
