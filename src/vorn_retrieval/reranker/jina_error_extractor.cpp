// vorn_retrieval.reranker.jina_error_extractor: turns a failed Jina answer into the inference library's typed
// provider error that is, at the same time, the deprecated Jina server or client error.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/method.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("http", HTTPStatus);
    VORN_FROM("typing", Any);
    VORN_IMPORT(aiohttp);
    VORN_FROM("vorn_inference.exceptions.exceptions", BaseInvokerError);
    VORN_FROM("vorn_inference.exceptions.exceptions", InvokerRuntimeError);
    VORN_FROM("vorn_inference.exceptions.extractor_strategy.extractor_strategy", ErrorFactory);
    VORN_FROM("vorn_inference.exceptions.extractor_strategy.jina_strategy", HTTP_SERVER_ERROR_MAX);
    VORN_FROM("vorn_inference.exceptions.extractor_strategy.jina_strategy", HTTP_SERVER_ERROR_MIN);
    VORN_FROM("vorn_inference.exceptions.extractor_strategy.jina_strategy", JinaExtractionStrategy);
    VORN_FROM("vorn_retrieval.reranker._legacy_jina_errors", JinaAPIError);
    VORN_FROM("vorn_retrieval.reranker._legacy_jina_errors", JinaClientError);
    VORN_FROM("vorn_retrieval.reranker._legacy_jina_errors", JinaServerError);
} imports;

// The combined-class cache, its function and the strategy class, read where they are used, as a Python function
// reads its globals.
struct Globals : vr::ImportRecord {
    VORN_GLOBAL(_COMPAT_ERRORS);
    VORN_GLOBAL(_get_compat_error);
    VORN_GLOBAL(JinaCompatExtractionStrategy);
} globals;

constexpr const char *module_name = "vorn_retrieval.reranker.jina_error_extractor";
constexpr const char *error_message = "Jina API returned status [{}]: {}";

// One combined class per (deprecated class, provider class) pair for the life of the process, so repeated
// failures make no new types. The provider class comes first: its constructor is the one that runs.
constexpr const char *get_compat_error_signature = "(legacy_error, error_factory)";
nb::object get_compat_error(nb::handle legacy_error, nb::handle error_factory) {
    nb::object cache = globals._COMPAT_ERRORS.get();
    nb::object key = nb::make_tuple(legacy_error, error_factory);
    if (!vr::check(PySequence_Contains(cache.ptr(), key.ptr()))) {
        nb::object name = nb::str("Jina{}").format(error_factory.attr("__name__"_name));
        nb::dict namespace_;
        namespace_["__module__"_name] = module_name;
        nb::object bases = nb::make_tuple(error_factory, legacy_error);
        cache[key] = nb::handle(reinterpret_cast<PyObject *>(&PyType_Type))(name, bases, namespace_);
    }
    return cache[key];
}

// The deprecated class follows the status bounds alone, whatever provider class the strategy chose.
constexpr const char *build_error_signature = "(self, error_factory, error, class_name, debug_info)";
nb::object build_error(nb::handle self, nb::handle error_factory, nb::handle error, nb::handle class_name,
                       nb::handle debug_info) {
    nb::object status = vr::MethodCall(self, "_extract_status_code"_name).arg(error)();
    nb::object body = nb::hasattr(error, "message"_name) ? error.attr("message"_name) : nb::str("");
    bool server = !status.is_none() && imports.HTTP_SERVER_ERROR_MIN.get() <= status &&
                  status < imports.HTTP_SERVER_ERROR_MAX.get();
    nb::object legacy_error = server ? imports.JinaServerError.get() : imports.JinaClientError.get();
    nb::object compat = globals._get_compat_error.get()(legacy_error, error_factory);
    nb::dict details;
    details.update(debug_info);
    details["status_code"_name] = status;
    details["response_detail"_name] = body;
    return vr::Call(compat)
        .kw("message"_name, nb::str(error_message).format(nb::str(status), nb::str(body)))
        .kw("class_name"_name, class_name)
        .kw("debug_info"_name, details)
        .kw("error"_name, error)();
}

constexpr const char *translator_init_signature = "(self, class_name='JinaReranker')";
void translator_init(nb::handle self, nb::handle class_name) {
    self.attr("_strategy"_name) = globals.JinaCompatExtractionStrategy.get()();
    self.attr("_class_name"_name) = class_name;
}

// Returns the error, never raises it; anything but a response error with a status other than 200 comes back
// as the very object it was.
constexpr const char *translate_signature = "(self, error)";
nb::object translate(nb::handle self, nb::handle error) {
    if (!vr::isinstance(error, imports.aiohttp.get().attr("ClientResponseError"_name))) return nb::borrow(error);
    if (error.attr("status"_name).equal(imports.HTTPStatus.get().attr("OK"_name))) return nb::borrow(error);
    return vr::MethodCall(self.attr("_strategy"_name), "parse"_name).arg(error).arg(self.attr("_class_name"_name))();
}

}  // namespace

VORN_MODULE("vorn_retrieval.reranker.jina_error_extractor") {
    vr::set_doc(m, "Translation of failed Jina API answers into typed errors that keep the deprecated Jina classes.");
    imports.bind(m);
    globals.bind(m);

    m.attr("_COMPAT_ERRORS") = nb::dict();
    vr::def_function(m, "_get_compat_error", get_compat_error_signature, get_compat_error,
                     "The combined error class for a deprecated Jina class and a provider error class, made on "
                     "first use and cached.");
    m.attr("JinaCompatExtractionStrategy") =
        vr::ClassBuilder(m, "JinaCompatExtractionStrategy")
            .base(imports.JinaExtractionStrategy.get())
            .doc("Jina extraction strategy whose errors are also the deprecated Jina server or client errors.")
            .attr("default_error_factory", imports.InvokerRuntimeError.get())
            .method("_build_error", build_error_signature, build_error,
                    "Builds the combined error for the chosen provider class, with the status and the answer's "
                    "body in its message and debug information.")
            .build();
    m.attr("JinaErrorTranslator") =
        vr::ClassBuilder(m, "JinaErrorTranslator")
            .doc("Error translator for the retry runner: a Jina answer with a status other than 200 becomes a "
                 "typed provider error that is also `JinaServerError` (5xx) or `JinaClientError`.")
            .method("__init__", translator_init_signature, translator_init)
            .method("__call__", translate_signature, translate,
                    "Returns the translated error, or `error` itself when there is nothing to translate.")
            .build();
}
