// vorn_retrieval.retrieval_parameter_extractor.lm_based_retrieval_parameter_extractor: retrieval parameters
// extracted by a language-model request processor.
#include <exception>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor",
              BaseRetrievalParameterExtractor);
    VORN_FROM("vorn_inference.component", UsesLM);
} imports;

vr::Leaked extractor_class;

// Name the failure only: the query and the prompt variables stay out of the log, and so does an answer's content.
constexpr const char *request_failed_message =
    "The parameter extraction request failed with {}: {}. Returning empty parameters.";
constexpr const char *not_a_mapping_message =
    "The parameter extraction request answered with {}, which is not a dict. Returning empty parameters.";

constexpr const char *init_signature = "(self, lm_request_processor, validator=None)";
void init(nb::handle self, nb::handle lm_request_processor, nb::handle validator) {
    vr::MethodCall(vr::super_of(extractor_class.get(), self), "__init__"_name).kw("validator"_name, validator)();
    self.attr("lm_request_processor"_name) = lm_request_processor;
}

// An empty result is validated by the base like any other, so a failed request or an answer of the wrong type is
// logged as a warning: a misconfigured processor must not pass for one that found no parameters.
constexpr const char *extract_parameters_signature = "(self, query, **kwargs)";
vr::Task<nb::object> extract_parameters(nb::handle self, nb::handle query, nb::dict kwargs) {
    std::exception_ptr failure;
    nb::object answer_type;
    try {
        nb::object request = vr::MethodCall(self.attr("lm_request_processor"_name), "process"_name)
                                 .kw("query"_name, query)
                                 .kwargs(kwargs)();
        nb::object answer = co_await std::move(request);
        // Only a dict (or a dict subclass) is an answer; any other value gives no parameters.
        if (PyDict_Check(answer.ptr())) co_return answer;
        answer_type = answer.type().attr("__name__"_name);
    } catch (...) {
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    nb::object message;
    if (failure) {
        nb::object error = vr::absorb(failure);
        message = nb::str(request_failed_message).format(error.type().attr("__name__"_name), nb::str(error));
    } else {
        message = nb::str(not_a_mapping_message).format(answer_type);
    }
    vr::MethodCall(self.attr("_logger"_name), "warning"_name).arg(message)();
    co_return nb::dict();
}

}  // namespace

VORN_MODULE("vorn_retrieval.retrieval_parameter_extractor.lm_based_retrieval_parameter_extractor") {
    vr::set_doc(m, "Retrieval parameter extraction by a language-model request processor.");
    imports.bind(m);

    nb::object cls =
        vr::ClassBuilder(m, "LMBasedRetrievalParameterExtractor")
            .base(imports.BaseRetrievalParameterExtractor.get())
            .base(imports.UsesLM.get())
            .doc("Hands the query and the call's extra named arguments to a language-model request processor and "
                 "takes its mapping answer as the parameters. A failed request or an answer that is not a mapping "
                 "gives an empty mapping, which is then validated like any other.")
            .method("__init__", init_signature, init,
                    "Checks and keeps `validator`, then keeps `lm_request_processor`.")
            .method("_extract_parameters", extract_parameters_signature, extract_parameters,
                    "The processor's mapping answer itself, or an empty mapping (a failed request, or an answer that "
                    "is not a mapping, is logged as a warning).")
            .build();
    extractor_class.set(cls);
    m.attr("LMBasedRetrievalParameterExtractor") = cls;
    vr::set_all(m, {"LMBasedRetrievalParameterExtractor"});
}
