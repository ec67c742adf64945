// vorn_retrieval.reranker._legacy_jina_errors: the Jina error classes that code written before the provider
// errors still catches. Every error raised for a failed Jina answer is also one of these.
#include "host/klass.hpp"
#include "host/module.hpp"

namespace vr = vorn::host;

// None of the three classes below defines methods of its own; only their bases and docstrings set
// them apart, so they serve purely as types for except clauses.
VORN_MODULE("vorn_retrieval.reranker._legacy_jina_errors") {
    vr::set_doc(m, "Deprecated Jina API error classes, kept so that existing handlers keep catching.");

    // JinaAPIError derives from the built-in RuntimeError, so handlers that catch RuntimeError
    // also catch it. It is kept in a local so both subclasses below can name it as their base.
    nb::object JinaAPIError =
        vr::ClassBuilder(m, "JinaAPIError")
            .base(PyExc_RuntimeError)
            .doc("Deprecated base of the Jina API errors.\n\n"
                 "Every error raised for a non-successful Jina API response is also a `BaseInvokerError`: catch "
                 "`vorn_inference.exceptions.BaseInvokerError` instead.")
            .build();
    m.attr("JinaAPIError") = JinaAPIError;
    // JinaServerError and JinaClientError are siblings under JinaAPIError: an except clause for
    // JinaAPIError catches either one, while a clause for one of them never catches the other.
    m.attr("JinaServerError") = vr::ClassBuilder(m, "JinaServerError")
                                    .base(JinaAPIError)
                                    .doc("Deprecated error for 5xx server errors (retryable).\n\n"
                                         "Catch `ProviderInternalError` or `ProviderOverloadedError` instead.")
                                    .build();
    m.attr("JinaClientError") =
        vr::ClassBuilder(m, "JinaClientError")
            .base(JinaAPIError)
            .doc("Deprecated error for any other non-successful status, mainly 4xx (non-retryable).\n\n"
                 "Catch `ProviderInvalidArgsError`, `ProviderAuthError`, `ModelNotFoundError` or "
                 "`ProviderRateLimitError` instead.")
            .build();
}
