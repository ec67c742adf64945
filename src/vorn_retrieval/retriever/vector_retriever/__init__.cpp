// vorn_retrieval.retriever.vector_retriever: what remains of the retrievers over the older vector stores. It
// exposes nothing; its compatibility module is imported by name.
#include "host/module.hpp"

namespace vr = vorn::host;

VORN_MODULE("vorn_retrieval.retriever.vector_retriever") {
    vr::set_doc(m, "Support for the older vector stores.");
    vr::set_all(m, {});
}
