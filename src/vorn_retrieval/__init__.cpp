// vorn_retrieval: the package root exposes the library's five error types and nothing else.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

// Each entry names a module and a name taken from it; this package root defines nothing of its
// own.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.exceptions", BaseRetrievalError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalNotImplementedError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalRuntimeError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalTypeError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval") {
    vr::set_doc(m, "Manages the retrieval of relevant information.");
    imports.bind(m);
    // This list repeats the five imported names, sorted; an error type added to the record belongs
    // here too.
    vr::set_all(m, {"BaseRetrievalError", "RetrievalNotImplementedError", "RetrievalRuntimeError", "RetrievalTypeError",
                    "RetrievalValueError"});
}
