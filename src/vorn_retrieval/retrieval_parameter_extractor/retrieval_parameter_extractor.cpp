// vorn_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor: the base of the retrieval parameter
// extractors, which check what they extract against a JSON Schema or a pydantic model.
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
    VORN_FROM("abc", ABC);
    VORN_FROM("abc", abstractmethod);
    VORN_FROM("jsonschema", validate);
    VORN_FROM("pydantic", BaseModel);
    VORN_FROM("vorn_core.schema", Component);
    VORN_FROM("vorn_core.schema", main);
    VORN_FROM("vorn_core.exceptions", DebugInfo);
    VORN_FROM("vorn_retrieval.exceptions", BaseRetrievalError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalNotImplementedError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalRuntimeError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalTypeError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
} imports;

// Holds the class once module initialisation sets it; init passes it to super_of to reach the next
// class's __init__ in the MRO.
vr::Leaked extractor_class;

constexpr const char *invalid_validator_message =
    "Invalid validator. Pass a JSON Schema dictionary or a Pydantic model class and retry.";
constexpr const char *invalid_query_message = "The query is empty or not a string. Pass a non-empty string and retry.";
constexpr const char *extraction_failed_message =
    "Parameter extraction failed. Check the language model configuration and retry.";

// True only for a class deriving from pydantic's BaseModel, so an instance of a model is refused.
// PyType_Check comes first because issubclass on a non-class raises instead of answering.
bool is_model_class(nb::handle value) {
    return PyType_Check(value.ptr()) && vr::check(PyObject_IsSubclass(value.ptr(), imports.BaseModel.get().ptr()));
}

constexpr const char *init_signature = "(self, validator=None)";
// The base __init__ runs first with no arguments. A falsy validator skips the type check: {} is
// kept and later used as an empty JSON Schema, while 0 or False is kept too and fails with
// RetrievalTypeError only when _validate_parameters runs.
void init(nb::handle self, nb::handle validator) {
    vr::super_of(extractor_class.get(), self).attr("__init__"_name)();
    // A validator that tests false is examined only when it is used. A schema is a dict or a dict subclass.
    if (vr::truthy(validator) && !PyDict_Check(validator.ptr()) && !is_model_class(validator))
        vr::raise(imports.RetrievalTypeError.get(), invalid_validator_message);
    self.attr("validator"_name) = validator;
}

constexpr const char *extract_parameters_signature = "(self, query, **kwargs)";
vr::Task<nb::object> extract_parameters(nb::handle self, nb::handle query, nb::dict kwargs) {
    // The query check comes before the try, so a non-string or whitespace-only query such as "   "
    // raises RetrievalValueError directly, never wrapped.
    if (!PyUnicode_Check(query.ptr()) || !vr::truthy(vr::MethodCall(query, "strip"_name)()))
        vr::raise(imports.RetrievalValueError.get(), invalid_query_message);
    std::exception_ptr failure;
    nb::object extracted;
    try {
        // _extract_parameters is looked up on self, so the concrete class's override runs. Its
        // result is awaited, and kwargs pass through untouched.
        nb::object step = vr::MethodCall(self, "_extract_parameters"_name).arg(query).kwargs(kwargs)();
        extracted = co_await std::move(step);
        // The validator's return value, such as a built pydantic model, is dropped: the caller
        // gets the extracted object itself, not a coerced copy.
        vr::MethodCall(self, "_validate_parameters"_name).arg(extracted)();
    } catch (...) {
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    if (!failure) co_return extracted;
    nb::object error = vr::absorb(failure);
    // A retrieval error, whether the extractor or the validator raised it, is rethrown as the
    // original exception with its type and message unchanged.
    if (vr::isinstance(error, imports.BaseRetrievalError.get())) std::rethrow_exception(failure);
    // Anything else, for example a jsonschema or pydantic validation error, is summarised for
    // DebugInfo by its type name and message.
    nb::object debug_info = vr::Call(imports.DebugInfo.get())
                                .kw("class_name"_name, nb::str("RetrievalRuntimeError"))
                                .kw("error_type"_name, error.type().attr("__name__"_name))
                                .kw("original_message"_name, nb::str(error))();
    nb::object wrapped = vr::Call(imports.RetrievalRuntimeError.get())
                             .arg(nb::str(extraction_failed_message))
                             .kw("debug_info"_name, debug_info)();
    // The wrapped error is raised from the original, which stays attached as its cause.
    vr::raise_from(wrapped, error);
}

constexpr const char *abstract_extract_parameters_signature = "(self, query, **kwargs)";
// abstractmethod keeps ABC from instantiating a subclass that does not override this. If it is
// called anyway, it raises a new RetrievalNotImplementedError. The co_return is never reached; it
// only makes the body a coroutine, as the Task return type needs.
vr::Task<nb::object> abstract_extract_parameters(nb::handle self, nb::handle query, nb::dict kwargs) {
    (void)self, (void)query, (void)kwargs;
    vr::raise(imports.RetrievalNotImplementedError.get()());
    co_return nb::none();
}

constexpr const char *validate_parameters_signature = "(self, extracted_params)";
// None skips the check, and a dict goes to jsonschema.validate as the schema. A model class is
// called with the mapping's items as keyword arguments, so parameters that are not a mapping fail
// there. The final raise catches a falsy non-dict such as 0 or False that init let through.
void validate_parameters(nb::handle self, nb::handle extracted_params) {
    nb::object validator = self.attr("validator"_name);
    if (validator.is_none()) return;
    if (PyDict_Check(validator.ptr())) {
        vr::Call(imports.validate.get()).kw("instance"_name, extracted_params).kw("schema"_name, validator)();
        return;
    }
    if (is_model_class(validator)) {
        vr::Call(validator).kwargs(extracted_params)();
        return;
    }
    vr::raise(imports.RetrievalTypeError.get(), invalid_validator_message);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor") {
    vr::set_doc(m, "The base of the retrieval parameter extractors.");
    imports.bind(m);

    // Component precedes ABC in the bases. Each decorate call follows the method it wraps: main on
    // extract_parameters, abstractmethod on _extract_parameters.
    nb::object cls =
        vr::ClassBuilder(m, "BaseRetrievalParameterExtractor")
            .base(imports.Component.get())
            .base(imports.ABC.get())
            .doc("A component that extracts a mapping of retrieval parameters from a query and checks it against "
                 "its validator: a JSON Schema, a pydantic model class, or None for no check.")
            .method("__init__", init_signature, init,
                    "Keeps `validator`; raises RetrievalTypeError for one that is neither a dict nor a pydantic "
                    "model class (a validator that tests false is examined only when used).")
            .method("extract_parameters", extract_parameters_signature, extract_parameters,
                    "Checks the query, extracts and validates the parameters and returns them as extracted; a "
                    "failure that is not a retrieval error becomes RetrievalRuntimeError.")
            .decorate({imports.main.get()})
            .method("_extract_parameters", abstract_extract_parameters_signature, abstract_extract_parameters,
                    "The extraction itself, supplied by each concrete extractor.")
            .decorate({imports.abstractmethod.get()})
            .method("_validate_parameters", validate_parameters_signature, validate_parameters,
                    "Checks the mapping against the validator; the validator's own error propagates.")
            .build();
    // Set before the class is published, so init finds it when instances are made.
    extractor_class.set(cls);
    m.attr("BaseRetrievalParameterExtractor") = cls;
    vr::set_all(m, {"BaseRetrievalParameterExtractor"});
}
