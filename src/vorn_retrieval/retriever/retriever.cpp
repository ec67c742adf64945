// vorn_retrieval.retriever.retriever: the contract every retriever stands on. `retrieve` tells a batch (a
// list) from one query and awaits the protected step that concrete retrievers supply.
#include <vector>

#include "host/aio.hpp"
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/retriever/retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;

namespace {

vr::Leaked logger_manager;
vr::Leaked not_implemented_error;
vr::Leaked name_get_logger;
vr::Leaked name_retrieve_single;
vr::Leaked name_query;

nb::object init(vr::Args &a) {
    nb::handle self = a[0];
    // Named after the concrete class, so each retriever logs under its own plain name.
    nb::object name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr("__name__");
    self.attr("_logger") = vr::MethodCall(logger_manager.get()(), name_get_logger.get()).arg(name)();
    return nb::none();
}

vr::Task<nb::object> retrieve(vr::Args a) {
    nb::object self = a[0];
    nb::object query = a[1];
    nb::object query_filter = a[2];
    nb::dict options = a.kwargs();
    // A `queries` option next to a list query duplicates a keyword set there: TypeError, nothing runs.
    nb::object step =
        rt::start_retrieve_step(self, query, query_filter, [&](vr::MethodCall &call) { call.kwargs(options); });
    co_return co_await step;
}

vr::Task<nb::object> retrieve_single(vr::Args) {
    vr::raise(not_implemented_error.get()());
    co_return nb::none();
}

vr::Task<nb::object> retrieve_batch(vr::Args a) {
    nb::object self = a[0];
    nb::object queries = a[1];
    nb::dict options = a.kwargs();
    // Every call gets the options as keywords, so each callee holds its own dict of them.
    std::vector<nb::object> calls;
    for (nb::handle query : queries)
        calls.push_back(vr::MethodCall(self, name_retrieve_single.get()).kw(name_query.get(), query).kwargs(options)());
    if (calls.empty()) co_return nb::list();
    co_return co_await vr::gather(std::move(calls));
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.retriever") {
    vr::set_doc(m, "The base class of the retrievers: one query or a batch of queries through one entry.");
    nb::module_ typing = vr::import("typing");
    nb::module_ builtins = vr::import("builtins");
    nb::object component = vr::import_from("vorn_core.schema", "Component");
    nb::object main_marker = vr::import_from("vorn_core.schema", "main");
    nb::object abstractmethod = vr::import_from("abc", "abstractmethod");
    logger_manager.set(vr::import_from("vorn_core.utils", "LoggerManager"));
    not_implemented_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalNotImplementedError"));
    name_get_logger.set(vr::intern("get_logger"));
    name_retrieve_single.set(vr::intern("_retrieve_single"));
    name_query.set(vr::intern("query"));

    nb::object type_var = typing.attr("TypeVar")("T");
    // A TypeVar takes its module from the calling Python frame, which here is importlib's.
    type_var.attr("__module__") = "vorn_retrieval.retriever.retriever";
    m.attr("T") = type_var;
    nb::object text = builtins.attr("str");
    m.attr("QueryType") = text.attr("__or__")(builtins.attr("list")[text]);

    m.attr("BaseRetriever") =
        vr::ClassBuilder(m, "BaseRetriever")
            .base(component)
            .base(typing.attr("Generic")[type_var])
            .doc("Base of the retrievers: `retrieve` answers one query, or a list of queries as a batch.\n\n"
                 "Subclasses supply `_retrieve_single`; `_retrieve_batch` runs it for every query of a batch at "
                 "once and keeps the results in query order.")
            .method("__init__", "(self)", init)
            .async_method("retrieve", "(self, query=None, query_filter=None, **kwargs)", retrieve,
                          "Retrieves for one query, or for each query of a list (results in query order).\n\n"
                          "`query_filter` and every further keyword option reach the single-query step by name.")
            .decorate({main_marker})
            .async_method("_retrieve_single", "(self, query=None, **kwargs)", retrieve_single,
                          "Retrieves for one query; concrete retrievers supply it.")
            .decorate({abstractmethod})
            .async_method("_retrieve_batch", "(self, queries, **kwargs)", retrieve_batch,
                          "Runs `_retrieve_single` for every query at once; results in query order, the first "
                          "failure fails the batch.")
            .build();
}
