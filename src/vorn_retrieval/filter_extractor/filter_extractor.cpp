// vorn_retrieval.filter_extractor.filter_extractor: the base through which every filter extractor is called.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

// Defines the base that every filter extractor derives from. The public extract method checks the
// query and then awaits the subclass's _extract with it. extract is wrapped by the core main
// decorator and _extract is marked with abstractmethod, with ABC among the bases. The placeholder
// _extract raises RetrievalNotImplementedError whenever it is reached.
struct Imports : vr::ImportRecord {
    VORN_FROM("abc", ABC);
    VORN_FROM("abc", abstractmethod);
    VORN_FROM("vorn_core.schema", Component);
    VORN_FROM("vorn_core.schema", main);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalNotImplementedError);
} imports;

constexpr const char *invalid_query_message = "The query is empty or not a string. Pass a non-empty string and retry.";
constexpr const char *not_implemented_message =
    "Subclasses must implement _extract(). Implement _extract() in the subclass and retry.";

constexpr const char *extract_signature = "(self, query, history=None)";
// The result is whatever the subclass step resolves to. extract does not check it.
vr::Task<nb::object> extract(nb::handle self, nb::handle query, nb::handle history) {
    // The type test comes first, so only a string is ever stripped; the step gets the query untrimmed.
    if (!PyUnicode_Check(query.ptr()) || !vr::truthy(vr::MethodCall(query, "strip"_name)()))
        vr::raise(imports.RetrievalValueError.get(), invalid_query_message);
    // history is passed by keyword, so a subclass's _extract must accept a parameter named
    // history.
    nb::object step = vr::MethodCall(self, "_extract"_name).arg(query).kw("history"_name, history)();
    co_return co_await std::move(step);
}

constexpr const char *abstract_extract_signature = "(self, query, history=None)";
// Raises on every call. The co_return after the raise only gives the coroutine its result type.
vr::Task<nb::object> abstract_extract(nb::handle self, nb::handle query, nb::handle history) {
    (void)self, (void)query, (void)history;
    vr::raise(imports.RetrievalNotImplementedError.get(), not_implemented_message);
    co_return nb::none();
}

}  // namespace

VORN_MODULE("vorn_retrieval.filter_extractor.filter_extractor") {
    vr::set_doc(m, "The base of the filter extractors.");
    imports.bind(m);

    m.attr("BaseFilterExtractor") =
        vr::ClassBuilder(m, "BaseFilterExtractor")
            .base(imports.Component.get())
            .base(imports.ABC.get())
            .doc("A component that turns a natural-language query into a FilterExtractionResult.")
            .method("extract", extract_signature, extract,
                    "Checks that the query is a non-blank string, then awaits the extraction step with it, "
                    "untrimmed, and the history.")
            .decorate({imports.main.get()})
            .method("_extract", abstract_extract_signature, abstract_extract,
                    "The extraction itself, supplied by each concrete extractor.")
            .decorate({imports.abstractmethod.get()})
            .build();
}
