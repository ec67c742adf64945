// vorn_retrieval.retriever.sql_retriever: the deprecated SQL retrievers; only the basic one is exposed here.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.retriever.sql_retriever.basic_sql_retriever", BasicSQLRetriever);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.sql_retriever") {
    vr::set_doc(m, "Deprecated SQL retrievers.");
    imports.bind(m);
    vr::set_all(m, {"BasicSQLRetriever"});
}
