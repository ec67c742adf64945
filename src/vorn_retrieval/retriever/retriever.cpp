// vorn_retrieval.retriever.retriever: the contract every retriever stands on. `retrieve` tells a batch (a
// list) from one query and awaits the protected step that concrete retrievers supply.
#include <vector>

#include "host/aio.hpp"
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/retriever/retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("typing", TypeVar);
    VORN_FROM("typing", Generic);
    VORN_FROM("vorn_core.schema", Component);
    VORN_FROM("vorn_core.schema", main);
    VORN_FROM("abc", abstractmethod);
    VORN_FROM("vorn_core.utils", LoggerManager);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalNotImplementedError);
    VORN_IMPORT(asyncio);
} imports;

constexpr const char *init_signature = "(self)";
void init(nb::handle self) {
    // Named after the concrete class, so each retriever logs under its own plain name.
    nb::object name = self.type().attr("__name__"_name);
    self.attr("_logger"_name) = vr::MethodCall(imports.LoggerManager.get()(), "get_logger"_name).arg(name)();
}

constexpr const char *retrieve_signature = "(self, query=None, query_filter=None, **kwargs)";
vr::Task<nb::object> retrieve(nb::handle self, nb::handle query, nb::handle query_filter, nb::dict kwargs) {
    // A `queries` option next to a list query duplicates a keyword set there: TypeError, nothing runs.
    nb::object step =
        rt::start_retrieve_step(self, query, query_filter, [&](vr::MethodCall &call) { call.kwargs(kwargs); });
    co_return co_await std::move(step);
}

constexpr const char *retrieve_single_signature = "(self, query=None, **kwargs)";
vr::Task<nb::object> retrieve_single(nb::handle, nb::handle, nb::dict) {
    vr::raise(imports.RetrievalNotImplementedError.get()());
    co_return nb::none();
}

constexpr const char *retrieve_batch_signature = "(self, queries, **kwargs)";
vr::Task<nb::object> retrieve_batch(nb::handle self, nb::handle queries, nb::dict kwargs) {
    // Every call gets the options as keywords, so each callee holds its own dict of them.
    std::vector<nb::object> calls;
    for (nb::handle query : queries)
        calls.push_back(vr::MethodCall(self, "_retrieve_single"_name).kw("query"_name, query).kwargs(kwargs)());
    if (calls.empty()) co_return nb::list();
    co_return co_await vr::gather(imports.asyncio.get(), std::move(calls));
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.retriever") {
    vr::set_doc(m, "The base class of the retrievers: one query or a batch of queries through one entry.");
    imports.bind(m);
    nb::module_ builtins = vr::import("builtins");

    nb::object type_var = imports.TypeVar.get()("T");
    // A TypeVar takes its module from the calling Python frame, which here is importlib's.
    type_var.attr("__module__") = "vorn_retrieval.retriever.retriever";
    m.attr("T") = type_var;
    nb::object text = builtins.attr("str");
    m.attr("QueryType") = text | builtins.attr("list")[text];

    m.attr("BaseRetriever") =
        vr::ClassBuilder(m, "BaseRetriever")
            .base(imports.Component.get())
            .base(imports.Generic.get()[type_var])
            .doc("Base of the retrievers: `retrieve` answers one query, or a list of queries as a batch.\n\n"
                 "Subclasses supply `_retrieve_single`; `_retrieve_batch` runs it for every query of a batch at "
                 "once and keeps the results in query order.")
            .method("__init__", init_signature, init)
            .method("retrieve", retrieve_signature, retrieve,
                    "Retrieves for one query, or for each query of a list (results in query order).\n\n"
                    "`query_filter` and every further keyword option reach the single-query step by name.")
            .decorate({imports.main.get()})
            .method("_retrieve_single", retrieve_single_signature, retrieve_single,
                    "Retrieves for one query; concrete retrievers supply it.")
            .decorate({imports.abstractmethod.get()})
            .method("_retrieve_batch", retrieve_batch_signature, retrieve_batch,
                    "Runs `_retrieve_single` for every query at once; results in query order, the first "
                    "failure fails the batch.")
            .build();
}
