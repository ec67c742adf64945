// vorn_retrieval: the package root exposes the library's five error types and nothing else.
#include "host/module.hpp"

namespace vr = vorn::host;

VORN_MODULE("vorn_retrieval") {
    vr::set_doc(m, "Manages the retrieval of relevant information.");
    nb::module_ exceptions = vr::import("vorn_retrieval.exceptions");
    static constexpr const char *names[] = {"BaseRetrievalError", "RetrievalNotImplementedError",
                                            "RetrievalRuntimeError", "RetrievalTypeError", "RetrievalValueError"};
    for (const char *name : names) m.attr(name) = exceptions.attr(name);
    vr::set_all(m, {"BaseRetrievalError", "RetrievalNotImplementedError", "RetrievalRuntimeError",
                    "RetrievalTypeError", "RetrievalValueError"});
}
