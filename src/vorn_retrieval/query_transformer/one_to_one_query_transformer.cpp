// vorn_retrieval.query_transformer.one_to_one_query_transformer: one language-model call per query, one
// transformed query from each.
#include <optional>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/query_transformer/one_to_one_query_transformer.hpp"
#include "vorn_retrieval/query_transformer/query_transformer.hpp"

namespace vr = vorn::host;
namespace qt = vorn::retrieval::query_transformers;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_IMPORT(asyncio);
    VORN_FROM("typing", Callable);
    VORN_FROM("vorn_inference.component.lm_component", LMComponent);
    VORN_FROM("vorn_inference.lm_invoker.lm_invoker", BaseLMInvoker);
    VORN_FROM("vorn_inference.request_processor", LMRequestProcessor);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", BaseQueryTransformer);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", ErrorHandling);
    VORN_FROM("vorn_retrieval.query_transformer.query_transformer", Queries);
    VORN_FROM("collections.abc", Mapping);
} imports;

// Holds the open origin record of the awaiting task's context, if any.
vr::Leaked origins;

constexpr const char *not_a_string_message =
    "The extraction result is not a string: {}. Update the extractor to return a string and retry.";

constexpr const char *init_signature =
    "(self, lm_request_processor=None, extract_func=None, on_error=ErrorHandling.RAISE, *, lm_invoker=None, "
    "fallback_lms=None)";
void init(nb::handle self, nb::handle lm_request_processor, nb::handle extract_func, nb::handle on_error,
          nb::handle lm_invoker, nb::handle fallback_lms) {
    qt::init_lm_transformer(self, imports.LMComponent, imports.BaseQueryTransformer, lm_request_processor, extract_func,
                            on_error, lm_invoker, fallback_lms);
}

// The strings of the step with the work-list position of the input each came from.
struct Transformed {
    nb::list texts;
    std::vector<Py_ssize_t> inputs;
};

vr::Task<Transformed> one_per_query(vr::Held<nb::object> self, nb::object queries) {
    // Each call normalises through the instance, so a subclass's normaliser applies here.
    nb::object outputs = co_await qt::invoke_each(self, nullptr, std::move(queries), imports.asyncio);
    Transformed results;
    Py_ssize_t input = -1;
    for (nb::handle output : outputs) {
        ++input;
        nb::object extracted = vr::MethodCall(self, "extract_func"_name).arg(output)();
        if (PyList_Check(extracted.ptr())) {
            if (nb::len(extracted) == 0) continue;  // this query yields nothing
            extracted = extracted[0];               // later items are never looked at
        }
        if (!PyUnicode_Check(extracted.ptr()))
            vr::raise(imports.RetrievalValueError.get()(nb::str(not_a_string_message).format(extracted)));
        results.texts.append(extracted);
        results.inputs.push_back(input);
    }
    co_return results;
}

constexpr const char *transform_signature = "(self, query)";
vr::Task<nb::object> transform(nb::handle self, nb::handle query) {
    Transformed results = co_await one_per_query(nb::borrow(self), qt::work_list(query, imports.Mapping));
    qt::note_origins(query, results.texts, results.inputs);
    co_return results.texts;
}

}  // namespace

namespace vorn::retrieval::query_transformers {

OriginRecord::OriginRecord() : notes_(nb::list()) {
    token_ = vr::checked(PyContextVar_Set(origins.get().ptr(), notes_.ptr()));
}

OriginRecord::~OriginRecord() {
    if (!token_) return;
    if (vr::thread_detached()) return;  // a forced unwind ends the thread: the record is left as it is
    // Reached only when `transform` was cut short (a failure, or a coroutine dropped half-way, maybe from
    // another context, where the reset cannot apply and the record is left to that context's owner).
    PyObject *pending = PyErr_GetRaisedException();
    if (PyContextVar_Reset(origins.get().ptr(), token_.ptr()) < 0) PyErr_Clear();
    token_.reset();
    PyErr_SetRaisedException(pending);
}

void OriginRecord::close() {
    nb::object token = std::move(token_);
    notes_.reset();  // what it held (the query, the statements) stays alive no longer than the caller keeps it
    vr::check(PyContextVar_Reset(origins.get().ptr(), token.ptr()));
}

std::optional<std::vector<Py_ssize_t>> OriginRecord::positions(nb::handle query, nb::handle result) const {
    if (!notes_) return std::nullopt;
    for (nb::handle note : notes_) {
        if (!note[0].is(query) || !note[1].is(result)) continue;
        std::vector<Py_ssize_t> inputs;
        for (nb::handle input : note[2]) inputs.push_back(nb::cast<Py_ssize_t>(input));
        if (static_cast<size_t>(nb::len(result)) != inputs.size()) break;  // changed since it was noted
        return inputs;
    }
    return std::nullopt;
}

void note_origins(nb::handle query, nb::handle texts, const std::vector<Py_ssize_t> &positions) {
    PyObject *open = nullptr;
    vr::check(PyContextVar_Get(origins.get().ptr(), nullptr, &open));
    nb::object notes = nb::steal(open);
    if (!notes || !PyList_Check(notes.ptr())) return;
    nb::list inputs;
    for (Py_ssize_t position : positions) inputs.append(nb::int_(position));
    notes.attr("append"_name)(nb::make_tuple(query, texts, nb::tuple(inputs)));
}

}  // namespace vorn::retrieval::query_transformers

VORN_MODULE("vorn_retrieval.query_transformer.one_to_one_query_transformer") {
    vr::set_doc(m, "A query transformer that takes one query and outputs exactly one transformed query.\n\n"
                   "Use it for inputs that are expected to become exactly one output query.");
    imports.bind(m);
    origins.set(vr::checked(PyContextVar_New("vorn_retrieval.query_transformer.origins", nullptr)));

    m.attr("OneToOneQueryTransformer") =
        qt::lm_transformer_class(m, "OneToOneQueryTransformer", imports.BaseQueryTransformer.get(),
                                 imports.LMComponent.get(),
                                 "Transforms every query into exactly one query with one language-model call per "
                                 "query, all awaited together.")
            .method("__init__", init_signature, init, nullptr,
                    {vr::Default{"ErrorHandling.RAISE", imports.ErrorHandling.get().attr("RAISE")}})
            .method("_transform", transform_signature, transform,
                    "One model call per query, all at once; the first string extracted from each output, in input "
                    "order (none for an output whose extraction is an empty list).")
            .build();
}
