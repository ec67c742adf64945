// vorn_retrieval.retriever.sql_retriever: the deprecated SQL retrievers; only the basic one is exposed here.
#include "host/module.hpp"

namespace vr = vorn::host;

VORN_MODULE("vorn_retrieval.retriever.sql_retriever") {
    vr::set_doc(m, "Deprecated SQL retrievers.");
    m.attr("BasicSQLRetriever") =
        vr::import_from("vorn_retrieval.retriever.sql_retriever.basic_sql_retriever", "BasicSQLRetriever");
    vr::set_all(m, {"BasicSQLRetriever"});
}
