// vorn_retrieval_testing.credentials: the rerankers' hiding of credentials in errors, reachable from the tests.
#include "host/module.hpp"
#include "shared/reranker/credentials.hpp"

namespace vr = vorn::host;
namespace credentials = vorn::retrieval::credentials;

namespace {

// The texts that give away the credentials of an Authorization header value.
nb::object authorization_texts(nb::handle authorization) {
    nb::list texts;
    credentials::add_authorization(texts, authorization);
    return texts;
}

// Hides `texts` in the graph of `error`; how many objects the walk read. TypeError when `error` is no exception.
nb::object hide(nb::handle error, nb::handle texts) { return nb::int_(credentials::hide(error, texts)); }

}  // namespace

VORN_MODULE("vorn_retrieval_testing.credentials") {
    vr::set_doc(m, "Hiding credentials in errors, for tests.");
    m.def("authorization_texts", &authorization_texts, nb::arg("authorization").none());
    m.def("hide", &hide, nb::arg("error"), nb::arg("texts"));
}
