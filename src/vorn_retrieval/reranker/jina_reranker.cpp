// vorn_retrieval.reranker.jina_reranker: reorders chunks through Jina's rerank service, with retries of transient
// failures, typed errors for failed answers and an optional fallback to the input order.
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

// The names the class's steps call, bound to this module by `imports.bind(m)` in the module
// initializer before the class is built, and read with `.get()` at each use.
struct Imports : vr::ImportRecord {
    VORN_IMPORT(os);
    VORN_FROM("http", HTTPStatus);
    VORN_IMPORT(aiohttp);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_core.utils", LoggerManager);
    VORN_FROM("vorn_core.utils", RetryConfig);
    VORN_FROM("vorn_core.utils", retry);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalRuntimeError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_IMPORT_AS("vorn_retrieval.reranker._legacy_jina_errors", _legacy_jina_errors);
    VORN_FROM("vorn_retrieval.reranker._legacy_jina_errors", JinaAPIError);
    VORN_FROM("vorn_retrieval.reranker._legacy_jina_errors", JinaClientError);
    VORN_FROM("vorn_retrieval.reranker._legacy_jina_errors", JinaServerError);
    VORN_FROM("vorn_retrieval.reranker.jina_error_extractor", JinaErrorTranslator);
    VORN_FROM("vorn_retrieval.reranker.reranker", BaseReranker);
    VORN_IMPORT(asyncio);  // the session belongs to the loop it was made on
} imports;

// The endpoint and the retry policy, read where a request uses them, as a Python function reads its globals.
struct Globals : vr::ImportRecord {
    // The URL is read at each attempt in `_call_jina_api_once`, while the policy is read once per
    // `attempts` call. A change to either module attribute therefore reaches the next request, and
    // a URL change can also reach later attempts of a request already running.
    VORN_GLOBAL(JINA_RERANK_API_URL);
    VORN_GLOBAL(JINA_RETRY_CONFIG);
} globals;

// Set only at the end of the module initializer, after the class is built. Passing it to
// `super_of` in `init` means a subclass instance still resumes the lookup after JinaReranker, not
// after its own type.
vr::Leaked JinaReranker;  // the class, once built: `super()` starts after it

// The class's own request steps: an instance that keeps them has them run without a coroutine object each.
struct OwnSteps {
    // Both are taken from the class `__dict__` after the build. When an instance resolves
    // `_call_jina_api` or `_get_session` to something else, as a subclass override does, that
    // override is called and awaited instead.
    vr::Leaked call_jina_api;
    vr::Leaked get_session;
} own;

constexpr const char *jina_rerank_api_url = "https://api.jina.ai/v1/rerank";
constexpr const char *missing_key_message =
    "The API key is missing or empty. Provide api_key or set the JINA_API_KEY environment variable, and retry.";
constexpr const char *unexpected_response_message =
    "The reranker service returned an unexpected response. Check the service configuration and retry.";
constexpr const char *rerank_failed_message =
    "Failed to rerank chunks. Check the reranker service configuration and connection, then retry.";
constexpr const char *initialized_message = "Successfully initialized JinaReranker with model {}";
constexpr const char *reranking_message = "Reranking {} chunks using query: '{}' with model {}";
constexpr const char *reranked_message = "Successfully reranked {} chunks, returning {} results";
constexpr const char *fallback_message = "Failed to rerank chunks with Jina API: {}, falling back to original chunks";

constexpr const char *init_signature =
    "(self, model='jina-reranker-v3', api_key=None, top_n=None, timeout=30, fallback_to_original=False)";
void init(nb::handle self, nb::handle model, nb::handle api_key, nb::handle top_n, nb::handle timeout,
          nb::handle fallback_to_original) {
    // The base initializer runs first, with no arguments, before any attribute of this class is
    // set.
    vr::MethodCall(vr::super_of(JinaReranker.get(), self), "__init__"_name)();
    self.attr("model"_name) = model;
    self.attr("top_n"_name) = top_n;
    self.attr("timeout"_name) = timeout;
    self.attr("fallback_to_original"_name) = fallback_to_original;
    // The logger is named after the instance's actual type, so a subclass logs under its own class
    // name.
    nb::object class_name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr("__name__"_name);
    self.attr("_logger"_name) = vr::MethodCall(imports.LoggerManager.get()(), "get_logger"_name).arg(class_name)();
    // No session is made here, so an instance can be built without a running event loop;
    // `_get_session` makes one at the first request.
    self.attr("_session"_name) = nb::none();
    // The key is checked after the logger exists and before the success message, so a missing key
    // raises before anything is logged as initialized.
    vr::MethodCall(self, "_validate_and_store_api_key"_name).arg(api_key)();
    vr::MethodCall(self.attr("_logger"_name), "info"_name).arg(nb::str(initialized_message).format(model))();
}

// What `_call_jina_api` awaits: the core retry runner over `_call_jina_api_once`, under the module's policy
// as it reads now.
nb::object attempts(nb::handle self, nb::handle payload, nb::handle headers) {
    // Returns the runner's awaitable without awaiting it; callers `co_await` it. The bound
    // `_call_jina_api_once` is read from the instance, so an override of that single step is what
    // gets retried.
    return vr::Call(imports.retry.get())
        .arg(self.attr("_call_jina_api_once"_name))
        .arg(payload)
        .arg(headers)
        .kw("retry_config"_name, globals.JINA_RETRY_CONFIG.get())();
}

constexpr const char *rerank_signature = "(self, chunks, query=None)";
vr::Task<nb::object> rerank(nb::handle self, nb::handle chunks, nb::handle query) {
    size_t count = nb::len(chunks);
    // Zero or one chunk returns the very list passed in, with no request, no header built and no
    // log.
    if (count <= 1) co_return nb::borrow(chunks);
    // Payload and headers are built outside the `try`, so a failure while building them is never
    // covered, never falls back and is not converted.
    nb::object payload = vr::MethodCall(self, "_build_request_payload"_name).arg(chunks).arg(query)();
    nb::object headers = vr::MethodCall(self, "_build_request_headers"_name)();
    {
        // Formatting text cannot fail, so the message of a text query and model can wait until it is kept;
        // any other value is formatted now, failing here as it would.
        nb::object model = self.attr("model"_name);
        auto message = [&] { return nb::str(reranking_message).format(count, query, model); };
        // For example, a plain `str` query with a plain `str` model defers the formatting. A `str`
        // subclass or any other type is formatted at once, because the exact-type check rejects
        // subclasses.
        if (PyUnicode_CheckExact(query.ptr()) && PyUnicode_CheckExact(model.ptr()))
            service::log(self, service::Level::debug, message);
        else service::log(self, service::Level::debug, [text = message()] { return text; });
    }

    // Holds the caught exception so that fallback, credential hiding and conversion can run after
    // the handler has ended.
    std::exception_ptr failure;
    try {
        nb::object response_json;
        // When the step is the class's own, the retry runner is awaited directly. Otherwise the
        // instance's `_call_jina_api` is called and awaited.
        if (vr::is_own_step(self, "_call_jina_api"_name, own.call_jina_api.get()))
            response_json = co_await attempts(self, payload, headers);
        else response_json = co_await vr::MethodCall(self, "_call_jina_api"_name).arg(payload).arg(headers)();
        // Reordering sits inside the `try` so that a KeyError or IndexError from a bad result
        // entry is covered like a transport failure.
        nb::object reordered = vr::MethodCall(self, "_reorder_chunks"_name).arg(chunks).arg(response_json)();
        // With five chunks and `top_n` of 3, this logs 5 chunks and 3 results.
        size_t returned = nb::len(reordered);
        service::log(self, service::Level::info, [&] { return nb::str(reranked_message).format(count, returned); });
        co_return reordered;
    } catch (nb::python_error &error) {
        // The HTTP client's failures, the typed status errors and unreadable result entries are covered;
        // everything else passes unchanged.
        nb::object covered = nb::make_tuple(
            imports.aiohttp.get().attr("ClientError"_name), imports.aiohttp.get().attr("ContentTypeError"_name),
            nb::handle(PyExc_KeyError), nb::handle(PyExc_IndexError), imports.JinaAPIError.get());
        // Errors outside the tuple skip both the fallback and the conversion below.
        if (!error.matches(covered)) throw;
        failure = std::current_exception();
    }
    nb::object error = vr::exception_object(failure);
    // The translated error is new: what it took from the failed answer is hidden too, before anything shows it.
    credentials::hide(error, service::credential_texts(headers, nb::none()));
    // With fallback on, every covered failure, typed client errors included, returns through
    // `fall_back` instead of raising.
    if (service::falls_back(self))
        co_return service::fall_back(self, chunks, nb::str(fallback_message).format(nb::str(error)));
    // The typed errors built by the translator subclass JinaServerError or JinaClientError, which
    // JinaAPIError covers. Those and the HTTP client's errors are rethrown as the same exception
    // object. Only a KeyError or IndexError reaches the wrapping below.
    nb::object raised_unchanged =
        nb::make_tuple(imports.JinaAPIError.get(), imports.aiohttp.get().attr("ClientError"_name));
    if (vr::isinstance(error, raised_unchanged)) std::rethrow_exception(failure);
    // The covered error becomes the new error's cause.
    vr::raise_from(imports.RetrievalRuntimeError.get()(rerank_failed_message), error);
}

constexpr const char *close_signature = "(self)";
vr::Task<nb::object> close(nb::handle self) {
    // Returns the helper's task as it is; this coroutine adds no step of its own.
    return service::close_session(nb::borrow(self), nb::borrow(imports.asyncio.get()));
}

constexpr const char *get_session_signature = "(self)";
vr::Task<nb::object> get_session(nb::handle self) {
    co_return service::open_session(self, imports.aiohttp.get(), imports.asyncio.get());
}

// The environment is read here once; an argument that is empty text defers to it, one of blanks does not.
constexpr const char *validate_and_store_api_key_signature = "(self, api_key)";
void validate_and_store_api_key(nb::handle self, nb::handle api_key) {
    // Examples: None, 123 or "" each read JINA_API_KEY; "   " is kept and then fails the strip
    // test; an unset variable gives None and raises.
    nb::object key = nb::borrow(api_key);
    if (!PyUnicode_Check(key.ptr()) || nb::len(key) == 0)
        key = vr::MethodCall(imports.os.get().attr("environ"_name), "get"_name).arg(nb::str("JINA_API_KEY"))();
    if (key.is_none() || !vr::truthy(key) || !vr::truthy(key.attr("strip"_name)()))
        vr::raise(imports.RetrievalValueError.get(), missing_key_message);
    // The key is stored as found, without stripping, so surrounding blanks reach the header.
    self.attr("_api_key"_name) = key;
}

constexpr const char *build_request_payload_signature = "(self, chunks, query)";
nb::object build_request_payload(nb::handle self, nb::handle chunks, nb::handle query) {
    nb::list documents = service::chunk_contents(chunks);
    nb::dict payload;
    payload["model"_name] = self.attr("model"_name);
    payload["query"_name] = query;
    payload["documents"_name] = documents;
    // The answer's indexes are used to pick from `chunks`, so the document texts are not asked
    // back.
    payload["return_documents"_name] = false;
    nb::object top_n = self.attr("top_n"_name);
    if (!top_n.is_none()) {
        // `top_n` is capped at the chunk count using Python's `<=`. For example, 10 with 4 chunks
        // sends 4, and 2 sends 2.
        nb::int_ count(nb::len(chunks));
        payload["top_n"_name] = top_n <= count ? top_n : nb::object(count);
    }
    return payload;
}

constexpr const char *build_request_headers_signature = "(self)";
nb::object build_request_headers(nb::handle self) {
    nb::dict headers;
    headers["Content-Type"_name] = "application/json";
    // Made once per process and released, so the prefix object is never freed.
    static nb::handle bearer = nb::str("Bearer ").release();
    // The stored key passes through `str()` before it is joined to the prefix.
    nb::str key(self.attr("_api_key"_name));
    headers["Authorization"_name] = vr::checked(PyUnicode_Concat(bearer.ptr(), key.ptr()));
    return headers;
}

// A failed answer becomes the HTTP client's response error with the body as its message; the retry runner's
// translator turns it into the typed error. The request's credentials are hidden in it as it leaves the request.
vr::Task<nb::object> raise_response_error(nb::object response) {
    // The body is read before the error is built, so its text becomes the error's message.
    nb::object body = co_await response.attr("text"_name)();
    nb::object error = vr::Call(imports.aiohttp.get().attr("ClientResponseError"_name))
                           .arg(response.attr("request_info"_name))
                           .arg(response.attr("history"_name))
                           .kw("status"_name, response.attr("status"_name))
                           .kw("message"_name, body)();
    // This coroutine always ends by raising; it never returns a value.
    vr::raise(error);
}

constexpr const char *call_jina_api_once_signature = "(self, payload, headers)";
vr::Task<nb::object> call_jina_api_once(nb::handle self, nb::handle payload, nb::handle headers) {
    nb::object session;
    // The class's own session step runs in place, with no coroutine to await.
    if (vr::is_own_step(self, "_get_session"_name, own.get_session.get()))
        session = service::open_session(self, imports.aiohttp.get(), imports.asyncio.get());
    else session = co_await vr::MethodCall(self, "_get_session"_name)();
    nb::object url = globals.JINA_RERANK_API_URL.get();
    nb::object request =
        vr::Call(session.attr("post"_name)).arg(url).kw("json"_name, payload).kw("headers"_name, headers)();
    // `raise_response_error` serves the failed statuses. The headers go along so that their
    // credentials can be hidden in errors raised from the request.
    nb::object response_json = co_await service::post_json(std::move(request), imports.HTTPStatus, raise_response_error,
                                                           nb::borrow(headers), nb::none());
    // An answer without "results" raises inside the attempt, so what the retry runner does with it
    // decides whether a later attempt runs.
    if (!vr::check(PySequence_Contains(response_json.ptr(), "results"_name.ptr())))
        vr::raise(imports.RetrievalRuntimeError.get(), unexpected_response_message);
    co_return response_json;
}

constexpr const char *call_jina_api_signature = "(self, payload, headers)";
vr::Task<nb::object> call_jina_api(nb::handle self, nb::handle payload, nb::handle headers) {
    // The overridable step. `_rerank` bypasses it while it is still the class's own.
    co_return co_await attempts(self, payload, headers);
}

// Every index is read before any chunk is picked; indexes follow Python's list rules (negative ones count from
// the end, repeats repeat).
constexpr const char *reorder_chunks_signature = "(self, chunks, response_json)";
nb::object reorder_chunks(nb::handle, nb::handle chunks, nb::handle response_json) {
    // Plain subscripting, so any mapping is accepted. A missing "results" key raises KeyError,
    // which `_rerank` covers.
    nb::object results = vr::checked(PyObject_GetItem(response_json.ptr(), "results"_name.ptr()));
    std::vector<nb::object> indexes;
    // Only an exact list has its size reserved up front; any other iterable just grows the vector.
    if (PyList_CheckExact(results.ptr())) indexes.reserve(size_t(PyList_GET_SIZE(results.ptr())));
    service::for_each(results, [&](nb::object entry) {
        // A decoded answer's entries are plain dicts: read them directly, and let Python's subscript raise for
        // a missing index or serve any other mapping.
        PyObject *index =
            PyDict_CheckExact(entry.ptr()) ? PyDict_GetItemWithError(entry.ptr(), "index"_name.ptr()) : nullptr;
        // Without an error, a null lookup means the key is absent. `PyObject_GetItem` then raises
        // the KeyError, as `{"relevance_score": 0.9}` would.
        if (!index && PyErr_Occurred()) throw nb::python_error();
        indexes.push_back(index ? nb::borrow(index) : vr::checked(PyObject_GetItem(entry.ptr(), "index"_name.ptr())));
    });
    std::vector<nb::object> reordered;
    reordered.reserve(indexes.size());
    // For example, indexes [2, 0, 2] over three chunks give [c2, c0, c2], and -1 gives the last
    // chunk.
    for (const nb::object &index : indexes) reordered.push_back(service::chunk_at(chunks, index));
    return service::list_of(reordered);
}

}  // namespace

VORN_MODULE("vorn_retrieval.reranker.jina_reranker") {
    vr::set_doc(m, "Reranker over Jina's rerank API.");
    imports.bind(m);
    globals.bind(m);

    // Both globals are set before the class is built, so they exist for every instance's first
    // request.
    m.attr("JINA_RERANK_API_URL") = jina_rerank_api_url;
    nb::list translators;
    // A single translator instance serves every request under this policy.
    translators.append(imports.JinaErrorTranslator.get()());
    // JinaClientError is listed as non-retryable, so a client error ends the request at its first
    // attempt, while server errors and transport errors are retried.
    m.attr("JINA_RETRY_CONFIG") =
        vr::Call(imports.RetryConfig.get())
            .kw("max_retries"_name, nb::int_(2))
            .kw("base_delay"_name, nb::float_(1.0))
            .kw("max_delay"_name, nb::float_(4.0))
            .kw("jitter"_name, nb::bool_(false))
            .kw("retry_on_exceptions"_name,
                nb::make_tuple(imports.JinaServerError.get(), imports.aiohttp.get().attr("ClientError")))
            .kw("non_retryable_exceptions"_name, nb::make_tuple(imports.JinaClientError.get()))
            .kw("error_translators"_name, translators)();

    // Stored here before it is published, so `init` and the own-step check have the class once the
    // module is loaded.
    JinaReranker.set(
        vr::ClassBuilder(m, "JinaReranker")
            .base(imports.BaseReranker.get())
            .doc("Reranks chunks through Jina's rerank API, in one request per call.\n\n"
                 "Server errors and transport failures are attempted up to three times. A failed answer raises a "
                 "provider error of `vorn_inference` that is also `JinaServerError` or `JinaClientError`; with "
                 "`fallback_to_original` the input order comes back instead, with a warning. The instance keeps "
                 "one client session: await `close()` when done with it.")
            .method("__init__", init_signature, init)
            .method("_rerank", rerank_signature, rerank, "Reorders the chunks in the order the service answers.")
            .method("close", close_signature, close, "Closes the client session, when one is open.")
            .method("_get_session", get_session_signature, get_session,
                    "The open client session, made when there is none, it was closed, or it belongs to another "
                    "event loop (the old session is then released).")
            .method("_validate_and_store_api_key", validate_and_store_api_key_signature, validate_and_store_api_key,
                    "Stores the key from the argument or from JINA_API_KEY; raises RetrievalValueError without one.")
            .method("_build_request_payload", build_request_payload_signature, build_request_payload,
                    "The JSON body of a rerank request.")
            .method("_build_request_headers", build_request_headers_signature, build_request_headers,
                    "The headers of a rerank request.")
            .method("_call_jina_api_once", call_jina_api_once_signature, call_jina_api_once,
                    "One request; returns the decoded answer.")
            .method("_call_jina_api", call_jina_api_signature, call_jina_api,
                    "The request under JINA_RETRY_CONFIG; returns the decoded answer.")
            .method("_reorder_chunks", reorder_chunks_signature, reorder_chunks,
                    "The chunks at the answer's result indexes, in the answer's order.")
            .build());
    // Read from the class `__dict__` rather than by attribute lookup, so the stored functions are
    // the ones `is_own_step` compares against.
    nb::object steps = JinaReranker.get().attr("__dict__");
    own.call_jina_api.set(steps["_call_jina_api"_name]);
    own.get_session.set(steps["_get_session"_name]);
    m.attr("JinaReranker") = JinaReranker.get();
    // The three deprecated error classes are exported beside the reranker, so star imports still
    // reach them.
    vr::set_all(m, {"JinaAPIError", "JinaClientError", "JinaReranker", "JinaServerError"});
}
