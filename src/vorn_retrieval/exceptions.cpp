// vorn_retrieval.exceptions: the coded error family of the library.
#include "host/klass.hpp"
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

// Builds the retrieval error family at import time. An abstract BaseRetrievalError sits under the
// core BaseError, and four concrete errors are described by rows of CodedError. Each concrete
// class has two bases, the family base and a standard Python error kind, so callers can catch
// either one. Each row's code and default message become class attributes. The family class is
// built before the loop because every row names it as a base.
struct CodedError {
    const char *name;
    PyObject *kind;  // the standard error kind that is the second base
    const char *code;
    const char *default_message;
    const char *doc;
};

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_core.exceptions", BaseError);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.exceptions") {
    vr::set_doc(m, "Error types raised by the retrieval components.");
    imports.bind(m);

    nb::object family = vr::ClassBuilder(m, "BaseRetrievalError")
                            .base(imports.BaseError.get())
                            .keyword("abstract", nb::bool_(true))
                            .doc("Base of every error the retrieval components raise themselves; never raised.")
                            .build();
    m.attr("BaseRetrievalError") = family;

    // There is one row per concrete error. Adding a row adds one more class on this module with no
    // other change.
    const CodedError errors[] = {
        {"RetrievalNotImplementedError", PyExc_NotImplementedError, "VORN-RTVL-NOT-IMPLEMENTED",
         "The requested operation is not supported by this retrieval component. Use a supported operation or "
         "component.",
         "An operation the retrieval component does not support."},
        {"RetrievalRuntimeError", PyExc_RuntimeError, "VORN-RTVL-RUNTIME",
         "The retrieval component failed to run. Please check the configuration or try again.",
         "A retrieval component failed while running."},
        {"RetrievalTypeError", PyExc_TypeError, "VORN-RTVL-TYPE",
         "A value of an unexpected type was provided to the retrieval component. Check the argument types and try "
         "again.",
         "A value of an unexpected type was given to a retrieval component."},
        {"RetrievalValueError", PyExc_ValueError, "VORN-RTVL-VALIDATION",
         "The retrieval input or configuration is invalid. Please check the provided values.",
         "An invalid input or configuration value was given to a retrieval component."},
    };
    // The family base comes first and the standard kind second, so the family's members are looked
    // up before the builtin's. For example, RetrievalValueError is caught both by except
    // BaseRetrievalError and by except ValueError.
    for (const CodedError &error : errors) {
        m.attr(error.name) = vr::ClassBuilder(m, error.name)
                                 .base(family)
                                 .base(error.kind)
                                 .doc(error.doc)
                                 .attr("code", nb::str(error.code))
                                 .attr("default_message", nb::str(error.default_message))
                                 .build();
    }
}
