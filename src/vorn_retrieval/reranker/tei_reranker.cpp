// vorn_retrieval.reranker.tei_reranker: reorders chunks through the rerank endpoint of a Text Embeddings
// Inference server, with optional basic or bearer credentials and an optional fallback to the input order.
#include <exception>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/reranker/service_reranker.hpp"

namespace vr = vorn::host;
namespace service = vorn::retrieval::service;
namespace credentials = vorn::retrieval::credentials;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("http", HTTPStatus);
    VORN_IMPORT(aiohttp);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_core.utils", LoggerManager);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalRuntimeError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.reranker.reranker", BaseReranker);
    VORN_IMPORT(asyncio);  // the session belongs to the loop it was made on
} imports;

constexpr const char *rerank_path = "/rerank";
constexpr const char *both_credentials_message =
    "Basic credentials (username or password) and api_key cannot be used together. Provide one or the other, "
    "and retry.";
constexpr const char *missing_query_message =
    "'TEIReranker' requires a non-empty query to rerank the chunks. Pass a non-empty query and retry.";
constexpr const char *service_error_message =
    "The reranker service returned an error. Check the service configuration and connection, then retry.";
constexpr const char *rerank_failed_message =
    "Failed to rerank chunks. Check the reranker service configuration and connection, then retry.";
constexpr const char *fallback_message = "Failed to rerank chunks, falling back to original chunks.";

bool is_nonempty_text(nb::handle value) { return PyUnicode_Check(value.ptr()) && nb::len(value) > 0; }

// Trailing slashes go first, so ".../rerank/" keeps its one "/rerank" instead of gaining a second.
nb::object rerank_url(nb::handle url) {
    nb::object trimmed = url.attr("rstrip"_name)("/");
    if (vr::truthy(trimmed.attr("endswith"_name)(rerank_path))) return trimmed;
    return trimmed + nb::str(rerank_path);
}

// aiohttp refuses a request that carries both basic credentials and an Authorization header, so every call
// would fail: the combination is refused here instead.
constexpr const char *init_signature =
    "(self, url, username=None, password=None, api_key=None, timeout=10, fallback_to_original=False)";
void init(nb::handle self, nb::handle url, nb::handle username, nb::handle password, nb::handle api_key,
          nb::handle timeout, nb::handle fallback_to_original) {
    self.attr("url"_name) = rerank_url(url);
    // Either half alone is enough; the missing half becomes "": username "u" with no password
    // gives BasicAuth("u", "").
    bool basic = is_nonempty_text(username) || is_nonempty_text(password);
    bool bearer = is_nonempty_text(api_key);
    // Checked before any credentials are stored; only `url` is set by then.
    if (basic && bearer) vr::raise(imports.RetrievalValueError.get(), both_credentials_message);
    nb::dict auth_kwargs;
    if (basic)
        auth_kwargs["auth"_name] = imports.aiohttp.get().attr("BasicAuth"_name)(
            is_nonempty_text(username) ? nb::borrow(username) : nb::str(""),
            is_nonempty_text(password) ? nb::borrow(password) : nb::str(""));
    if (bearer) {
        nb::dict headers;
        // An `api_key` of "k" gives the header value "Bearer k".
        headers["Authorization"_name] = nb::str("Bearer {}").format(api_key);
        auth_kwargs["headers"_name] = headers;
    }
    // Holds "auth", "headers" or neither, never both, and is spread into every `post` call.
    self.attr("auth_kwargs"_name) = auth_kwargs;
    // Read only when a session is made, so a change reaches requests once the next session is
    // created.
    self.attr("timeout"_name) = timeout;
    self.attr("fallback_to_original"_name) = fallback_to_original;
    // The logger is named after the instance's own class, so a subclass logs under its name.
    nb::object class_name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr("__name__"_name);
    self.attr("_logger"_name) = vr::MethodCall(imports.LoggerManager.get()(), "get_logger"_name).arg(class_name)();
    // No session until the first request; `_get_session` makes it on the running loop.
    self.attr("_session"_name) = nb::none();
}

// The status hook for `post_json`: any status other than OK raises without reading the response;
// the `co_return` only makes this a coroutine.
vr::Task<nb::object> raise_service_error(nb::object) {
    vr::raise(imports.RetrievalRuntimeError.get(), service_error_message);
    co_return nb::none();
}

// `options.get(name)`
nb::object option(nb::dict options, nb::handle name) {
    // A missing key gives null without an error set, so only a set error is raised; a missing key
    // becomes None.
    PyObject *value = PyDict_GetItemWithError(options.ptr(), name.ptr());
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return value ? nb::borrow(value) : nb::none();
}

// One request and its answer: the chunks at the answer's indexes, in the answer's order.
vr::Task<nb::object> request_order(nb::object self, nb::object chunks, nb::object body) {
    // Called through the attribute, so a `_get_session` replaced on a subclass or instance is the
    // one used.
    nb::object session = co_await vr::MethodCall(self, "_get_session"_name)();
    nb::dict options = vr::copy_dict(self.attr("auth_kwargs"_name));
    nb::object request =
        vr::Call(session.attr("post"_name)).arg(self.attr("url"_name)).kw("json"_name, body).kwargs(options)();
    // Headers and auth are read from the same `options` given to `post`, so the credentials hidden
    // on failure are exactly those the request carried.
    nb::object answer = co_await service::post_json(std::move(request), imports.HTTPStatus, raise_service_error,
                                                    option(options, "headers"_name), option(options, "auth"_name));
    std::vector<nb::object> reordered;
    // Each entry's "index" picks a chunk: answer [{"index": 2}, {"index": 0}] over chunks [a, b,
    // c] gives [c, a]; chunks not named are dropped, an index named twice repeats its chunk, and
    // an entry without "index" gives `chunks[None]`, which raises.
    service::for_each(answer, [&](nb::object entry) {
        reordered.push_back(service::chunk_at(chunks, vr::MethodCall(entry, "get"_name).arg("index"_name)()));
    });
    co_return service::list_of(reordered);
}

constexpr const char *rerank_signature = "(self, chunks, query=None)";
vr::Task<nb::object> rerank(nb::handle self, nb::handle chunks, nb::handle query) {
    // Only None and "" are refused; a whitespace-only query or a non-str value goes into the body
    // as it is.
    if (query.is_none() || (PyUnicode_Check(query.ptr()) && nb::len(query) == 0))
        vr::raise(imports.RetrievalValueError.get(), missing_query_message);
    // Zero or one chunk has nothing to reorder: the same object comes back and no request is made.
    if (nb::len(chunks) <= 1) co_return nb::borrow(chunks);
    // The contents are read outside the `try`, so a chunk without content raises directly and
    // never leads to the fallback.
    nb::list texts = service::chunk_contents(chunks);
    nb::dict body;
    body["query"_name] = query;
    body["texts"_name] = texts;

    std::exception_ptr failure;
    try {
        // Everything from making the session to reordering the answer is covered, so any of their
        // failures reaches the fallback or the wrapping error.
        co_return co_await request_order(nb::borrow(self), nb::borrow(chunks), body);
    } catch (...) {
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    nb::object error = vr::absorb(failure);  // cancellation passes untouched
    // Also what reading the answer kept of it (a failed lookup keeps the object it looked in).
    {
        // `auth_kwargs` is read as it is now, and the texts are hidden in the error before it is
        // either dropped or chained.
        nb::dict options = vr::copy_dict(self.attr("auth_kwargs"_name));
        nb::list texts = service::credential_texts(option(options, "headers"_name), option(options, "auth"_name));
        credentials::hide(error, texts);
    }
    // The error is dropped: a warning is logged and the caller's own chunks object comes back
    // unchanged.
    if (service::falls_back(self)) co_return service::fall_back(self, chunks, nb::str(fallback_message));
    // The hidden error becomes the cause of the raised RetrievalRuntimeError.
    vr::raise_from(imports.RetrievalRuntimeError.get()(rerank_failed_message), error);
}

constexpr const char *get_session_signature = "(self)";
vr::Task<nb::object> get_session(nb::handle self) {
    // Nothing is awaited inside, yet it is a coroutine so callers await `_get_session` as they
    // would the Python method.
    co_return service::open_session(self, imports.aiohttp.get(), imports.asyncio.get());
}

constexpr const char *close_signature = "(self)";
vr::Task<nb::object> close(nb::handle self) {
    // The session helper's task is handed back as it is, without an extra frame awaiting it.
    return service::close_session(nb::borrow(self), nb::borrow(imports.asyncio.get()));
}

}  // namespace

VORN_MODULE("vorn_retrieval.reranker.tei_reranker") {
    vr::set_doc(m, "Reranker over a Text Embeddings Inference rerank endpoint.");
    imports.bind(m);

    m.attr("TEIReranker") =
        vr::ClassBuilder(m, "TEIReranker")
            .base(imports.BaseReranker.get())
            .doc("Reranks chunks through a Text Embeddings Inference server's rerank endpoint, in one request per "
                 "call and without retries.\n\n"
                 "`url` gains \"/rerank\" unless it ends with it. Give basic credentials or `api_key` (a bearer "
                 "token), not both. A failed request raises RetrievalRuntimeError, or with `fallback_to_original` "
                 "gives back the input chunks with a warning. Await `close()` when done with the instance.")
            .method("__init__", init_signature, init)
            .method("_rerank", rerank_signature, rerank, "Reorders the chunks in the order the server answers.")
            .method("_get_session", get_session_signature, get_session,
                    "The open client session, made when there is none, it was closed, or it belongs to another "
                    "event loop (the old session is then released).")
            .method("close", close_signature, close, "Closes the client session, when one is open.")
            .build();
}
