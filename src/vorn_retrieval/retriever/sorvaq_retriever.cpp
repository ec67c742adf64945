// vorn_retrieval.retriever.sorvaq_retriever: retrieval from the Sorvaq web search service. Web results,
// snippets and keypoints come back as chunks; URL lists, site maps and pages as the service gives them.
//
// Every operation authenticates once per retriever, under a lock, before its first request. After that a
// failing request is logged and answered with an empty result; a failing authentication reaches the caller.
// The token is read only to authenticate: it is never logged, returned or put into a message.
#include <exception>
#include <string>

#include "host/aio.hpp"
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("sorvaq_sdk.web.client", WebSearchClient);
    VORN_FROM("sorvaq_sdk.web.models", GetWebSearchResultsRequest);
    VORN_FROM("sorvaq_sdk.web.models", GetWebSearchUrlsRequest);
    VORN_FROM("sorvaq_sdk.web.models", GetWebSearchMapRequest);
    VORN_FROM("sorvaq_sdk.web.models", GetWebPageRequest);
    VORN_FROM("sorvaq_sdk.web.models", GetWebPageSnippetsRequest);
    VORN_FROM("sorvaq_sdk.web.models", GetWebPageKeypointsRequest);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_retrieval.retriever.retriever", BaseRetriever);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.constants", SORVAQ_DEFAULT_TOP_K);
    VORN_FROM("vorn_retrieval.constants", SORVAQ_DEFAULT_SNIPPET_COUNT);
    VORN_FROM("vorn_retrieval.constants", SORVAQ_DEFAULT_KEYPOINT_COUNT);
    VORN_FROM("vorn_retrieval.constants", SORVAQ_DEFAULT_MAP_SIZE);
    VORN_FROM("vorn_retrieval.constants", SorvaqResultType);
    VORN_FROM("vorn_retrieval.constants", SorvaqSnippetStyle);
    VORN_IMPORT(asyncio);
    VORN_IMPORT(os);
    VORN_FROM("ipaddress", ip_address);
    VORN_FROM("urllib.parse", urlsplit);
} imports;

vr::Leaked SorvaqWebRetriever;  // the class, once built: `super()` starts after it

// Only the part after the scheme is checked further; the variable is read when an argument is
// missing or empty, as argument_or_environment decides.
constexpr const char *base_url_variable = "SORVAQ_BASE_URL";
constexpr const char *token_variable = "SORVAQ_TOKEN";
// init stores the resolved token under this mangled name, and ensure_authenticated reads it from
// there, so Python code in a subclass cannot reach it as `self.__token` under its own class name.
constexpr const char *token_attribute = "_SorvaqWebRetriever__token";  // `self.__token` inside the class
constexpr const char *missing_base_url_message =
    "The base URL is missing. Provide base_url or set the SORVAQ_BASE_URL environment variable, and retry.";
constexpr const char *missing_token_message =
    "The token is missing. Provide token or set the SORVAQ_TOKEN environment variable, and retry.";
constexpr const char *plain_http_message =
    "The base URL uses plain http to a host other than this machine, so the token will travel unencrypted. "
    "Use an https base URL.";
constexpr const char *empty_query_message = "Empty query provided to SorvaqWebRetriever";
constexpr const char *search_error_message = "Error retrieving web search results";
// Each prefix ends in ": " because log_failure writes the error right after it.
constexpr const char *urls_error_prefix = "Error retrieving web URLs: ";
constexpr const char *map_error_prefix = "Error mapping website: ";
constexpr const char *page_error_prefix = "Error fetching web page: ";
constexpr const char *snippets_error_prefix = "Error extracting page snippets: ";
constexpr const char *keypoints_error_prefix = "Error extracting page keypoints: ";
// Formatted with the type name of the value found and logged as the error. Example: a dict under
// "urls" logs `Error retrieving web URLs: the answer's "urls" is dict, not a list.`
constexpr const char *urls_not_a_list_message = "the answer's \"urls\" is {}, not a list.";

// --- reading answers ---------------------------------------------------------------------------------

// `key in mapping`
bool holds(nb::handle mapping, nb::handle key) { return vr::check(PySequence_Contains(mapping.ptr(), key.ptr())); }

// `mapping.get(key, fallback)`: an absent key gives the fallback, a present one its value, None included.
nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
    // Exact dicts are read directly: PyDict_GetItemRef gives a new reference, or null when the key
    // is absent. Dict subclasses and other mappings go through their own `get`, so an overridden
    // `get` still applies.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = nullptr;
        vr::check(PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value));
        // The value is stolen because the lookup handed over a new reference; the fallback is
        // borrowed because the caller keeps its own.
        return value ? nb::steal(value) : nb::borrow(fallback);
    }
    return mapping.attr("get"_name)(key, fallback);
}

// `f"{prefix}{idx}_{hash(source)}"`: ids that differ by position and share the hash of the page's source.
nb::object generated_id(const char *prefix, nb::handle idx, nb::handle source) {
    // The hash can be negative, so ids such as `snippet_2_-42` occur. For str sources Python's
    // hash randomization makes ids stable only within one process.
    return nb::str("{}{}_{}").format(prefix, idx, nb::int_(static_cast<long long>(nb::hash(source))));
}

// --- requests to the service ------------------------------------------------------------------------

// What an operation makes of the service's answer.
enum class Answer {
    search_results,  // chunks, through the overridable `_convert_to_chunks` step
    mapping,         // the whole answer, as given
    url_list,        // the list under `answer_key`
    passages,        // one chunk per entry under `answer_key`
};

// What sets one operation apart from the others.
struct Operation {
    // A pointer to member lets each constexpr Operation name its record without touching the
    // import until the request is built.
    vr::Import Imports::*request_type;  // the request record, read from the module when the request is made
    // Looked up by name on `self.client` at every request.
    const char *client_operation;
    Answer answer;
    const char *error_text;  // a failed web search logs it alone; every other failure follows it with the error
    // Read only by url_list and passages; search_results and mapping leave it null.
    const char *answer_key = nullptr;
    const char *id_prefix = nullptr;  // passages: ids are this, the position and the hash of the page's source
    const char *last_key = nullptr;   // passages: the fourth metadata key; its value is given per call
};

// No answer_key: `_convert_to_chunks` receives the whole answer.
constexpr Operation search_operation{&Imports::GetWebSearchResultsRequest, "search_web", Answer::search_results,
                                     search_error_message};
// The URL search and the site map both read their list under "urls" and differ only in record,
// client method and log prefix.
constexpr Operation search_urls_operation{&Imports::GetWebSearchUrlsRequest, "search_web_urls", Answer::url_list,
                                          urls_error_prefix, "urls"};
constexpr Operation map_website_operation{&Imports::GetWebSearchMapRequest, "search_web_map", Answer::url_list,
                                          map_error_prefix, "urls"};
// A failure here answers an empty dict instead of an empty list; service_request picks which.
constexpr Operation fetch_page_operation{&Imports::GetWebPageRequest, "fetch_web_page", Answer::mapping,
                                         page_error_prefix};
// The fourth metadata key is "snippet_style", filled with the style passed to get_page_snippets.
constexpr Operation snippets_operation{&Imports::GetWebPageSnippetsRequest,
                                       "get_web_page_snippets",
                                       Answer::passages,
                                       snippets_error_prefix,
                                       "snippets",
                                       "snippet_",
                                       "snippet_style"};
// The fourth metadata key is "type", always filled with "keypoint" by get_page_keypoints.
constexpr Operation keypoints_operation{&Imports::GetWebPageKeypointsRequest,
                                        "get_web_page_keypoints",
                                        Answer::passages,
                                        keypoints_error_prefix,
                                        "keypoints",
                                        "keypoint_",
                                        "type"};

// `error` is an exception object or a message string; str.format renders it through its str().
// Only the web search leaves it out of the log line.
void log_failure(nb::handle self, const Operation &operation, nb::handle error) {
    nb::object logger = self.attr("_logger"_name);
    if (operation.answer == Answer::search_results) logger.attr("error"_name)(operation.error_text);
    else logger.attr("error"_name)(nb::str("{}{}").format(operation.error_text, error));
}

// One chunk per entry of the answer, in its order. `context` holds the query, the page's source and the value
// of the operation's fourth metadata key.
nb::object passage_chunks(const Operation &operation, nb::handle response, nb::handle context) {
    // The positions match the order in which passage_context builds the list.
    nb::object query = context[0], source = context[1], last_value = context[2];
    nb::list chunks;
    Py_ssize_t idx = 0;
    // An absent key yields zero chunks. A present None is not iterable: the TypeError it raises is
    // caught by service_request, logged, and answered with an empty list.
    for (nb::handle entry : get_or(response, nb::str(operation.answer_key), nb::list())) {
        // Positions start at 0 and rank adds 1. The first snippet of a page therefore has id
        // `snippet_0_<hash>` and rank 1.
        nb::object position = nb::int_(idx++);
        nb::object id = generated_id(operation.id_prefix, position, source);
        // An entry without "content" gives an empty string. One without "score" gives a None
        // score.
        nb::object content = get_or(entry, "content"_name, nb::str(""));
        nb::dict metadata;
        metadata["source"_name] = source;
        metadata["query"_name] = query;
        metadata["rank"_name] = position + nb::int_(1);
        metadata[nb::str(operation.last_key)] = last_value;
        chunks.append(vr::Call(imports.Chunk.get())
                          .kw("id"_name, id)
                          .kw("content"_name, content)
                          .kw("metadata"_name, metadata)
                          .kw("score"_name, get_or(entry, "score"_name, nb::none()))());
    }
    return chunks;
}

// Its order (query, source, fourth value) is the order passage_chunks unpacks.
nb::list passage_context(nb::handle query, nb::handle source, nb::handle last_value) {
    nb::list context;
    context.append(query);
    context.append(source);
    context.append(last_value);
    return context;
}

// What `operation` makes of the service's `response`; `context` holds what the reading needs of the call.
nb::object read_answer(nb::handle self, const Operation &operation, nb::handle response, nb::handle context) {
    switch (operation.answer) {
        case Answer::search_results:
            // The call goes through `self`, so a subclass's `_convert_to_chunks` applies.
            // context[0] is the query that _retrieve_single stored.
            return vr::MethodCall(self, "_convert_to_chunks"_name).arg(response).arg(context[0])();
        // fetch_page returns the answer itself, whatever type the service sent.
        case Answer::mapping: return nb::borrow(response);
        case Answer::url_list: {
            // An absent key gives an empty list, which passes the list check below.
            nb::object urls = get_or(response, nb::str(operation.answer_key), nb::list());
            // A list is what callers were promised: anything else is the service's fault, reported as one.
            if (PyList_Check(urls.ptr())) return urls;
            // A non-list is not raised: it is logged with the operation's prefix and answered like
            // a failed request.
            log_failure(self, operation, nb::str(urls_not_a_list_message).format(urls.type().attr("__name__"_name)));
            return nb::list();
        }
        case Answer::passages: return passage_chunks(operation, response, context);
    }
    return nb::none();  // not reached: every answer is read above
}

// Authenticates (failures reach the caller), sends the request record built from `fields`, and answers what
// `operation` reads; any other failure is logged with the operation's text and answered empty.
static vr::Task<nb::object> service_request(vr::Held<nb::object> self, Operation operation, vr::Held<nb::dict> fields,
                                            vr::Held<nb::list> context) {
    // This await sits outside the try, so an authentication error is neither logged nor turned
    // into an empty answer. Every operation therefore authenticates before its first request is
    // built.
    co_await vr::MethodCall(self, "_ensure_authenticated"_name)();
    // The exception leaves the handler in this pointer, and logging happens after the try block
    // ends.
    std::exception_ptr failure;
    nb::object answer;
    try {
        nb::object call;
        {  // only the service's call is kept while it runs
            // Every field becomes a keyword of the record, None values included (site=None reaches
            // the record as None).
            nb::object request = vr::Call((imports.*operation.request_type).get()).kwargs(fields)();
            nb::object client = self.attr("client"_name);
            call = vr::MethodCall(client, nb::str(operation.client_operation)).arg(request)();
        }
        // read_answer also runs inside the try, so a malformed answer is logged and answered empty
        // just like a failed call.
        nb::object response = co_await std::move(call);
        answer = read_answer(self, operation, response, context);
    } catch (...) {
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    if (!failure) co_return answer;
    nb::object error = vr::absorb(failure);  // cancellation goes on to the caller
    log_failure(self, operation, error);
    // Each empty answer has the type the operation returns on success: a dict for fetch_page, a
    // list for all others.
    if (operation.answer == Answer::mapping) co_return nb::dict();
    co_return nb::list();
}

// --- the retriever -----------------------------------------------------------------------------------

// The argument when given and not empty, else the environment variable (None when unset).
nb::object argument_or_environment(nb::handle argument, const char *variable) {
    // Falsy counts as absent, so `base_url=""` also falls back to the environment. An unset
    // variable gives None, and init then raises.
    if (vr::truthy(argument)) return nb::borrow(argument);
    return imports.os.get().attr("getenv"_name)(variable);
}

// True for a plain-http URL whose host is not this machine: the token would cross the network readable.
bool sends_token_in_clear(nb::handle base_url) {
    // Non-strings are not examined and produce no warning.
    if (!PyUnicode_Check(base_url.ptr())) return false;
    nb::object parts;
    try {
        // urlsplit raises ValueError on some malformed input, such as an unbalanced IPv6 bracket.
        // Only that error is handled here.
        parts = imports.urlsplit.get()(base_url);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        // Unreadable as a URL: only its scheme can still be told, and a host that cannot be read is no
        // proof of loopback.
        return vr::truthy(base_url.attr("lower"_name)().attr("startswith"_name)("http://"));
    }
    if (!nb::str(parts.attr("scheme"_name)).equal(nb::str("http"))) return false;
    nb::object host = parts.attr("hostname"_name);
    if (host.is_none()) return true;
    // urlsplit also lowercases hostname, so "LOCALHOST" matches.
    if (host.equal(nb::str("localhost"))) return false;
    try {
        return !vr::truthy(imports.ip_address.get()(host).attr("is_loopback"_name));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return true;  // a host name other than localhost
    }
}

constexpr const char *init_signature = "(self, base_url=None, token=None)";
void init(nb::handle self, nb::handle base_url, nb::handle token) {
    // The base __init__ runs first because it sets `_logger`, which the plain-http warning below
    // needs.
    vr::super_of(SorvaqWebRetriever.get(), self).attr("__init__"_name)();
    // Both are resolved before either is tested; a missing base URL is reported first.
    nb::object resolved_base_url = argument_or_environment(base_url, base_url_variable);
    nb::object resolved_token = argument_or_environment(token, token_variable);
    // Both attributes are set before the checks. Example: with neither given nor set in the
    // environment, the base URL message is raised.
    self.attr("base_url"_name) = resolved_base_url;
    self.attr(nb::str(token_attribute)) = resolved_token;
    if (!vr::truthy(resolved_base_url)) vr::raise(imports.RetrievalValueError.get(), missing_base_url_message);
    if (!vr::truthy(resolved_token)) vr::raise(imports.RetrievalValueError.get(), missing_token_message);
    // Only a warning: construction continues and the token will still be sent.
    if (sends_token_in_clear(resolved_base_url)) self.attr("_logger"_name).attr("warning"_name)(plain_http_message);
    // The client gets only the base URL. The token reaches the service later, in
    // ensure_authenticated.
    self.attr("client"_name) = vr::Call(imports.WebSearchClient.get()).kw("base_url"_name, resolved_base_url)();
    // The flag and the lock are shared by every operation of this instance; the lock is an
    // asyncio.Lock.
    self.attr("_authenticated"_name) = nb::bool_(false);
    self.attr("_auth_lock"_name) = imports.asyncio.get().attr("Lock"_name)();
}

constexpr const char *create_signature = "(cls, base_url=None, token=None)";
// Built through `cls`, so a subclass gets an instance of itself. An authentication failure raises
// out of `create`, and no retriever is returned.
vr::Task<nb::object> create(nb::handle cls, nb::handle base_url, nb::handle token) {
    vr::Held<nb::object> retriever = vr::Call(cls).kw("base_url"_name, base_url).kw("token"_name, token)();
    co_await vr::MethodCall(retriever, "_ensure_authenticated"_name)();
    co_return retriever;
}

constexpr const char *ensure_authenticated_signature = "(self)";
vr::Task<nb::object> ensure_authenticated(nb::handle self) {
    // Once authenticated, operations skip the lock entirely.
    if (vr::truthy(self.attr("_authenticated"_name))) co_return nb::none();
    nb::object lock = self.attr("_auth_lock"_name);
    // Concurrent first operations queue here, and only one authentication runs at a time.
    vr::LockGuard guard = co_await vr::acquire(std::move(lock));
    // Tested again under the lock: a task that waited here finds the work done by the one before it.
    if (!vr::truthy(self.attr("_authenticated"_name))) {
        nb::object authentication;
        {  // only the authentication is kept while it runs
            nb::object client = self.attr("client"_name);
            authentication =
                vr::MethodCall(client, "authenticate"_name).kw("token"_name, self.attr(nb::str(token_attribute)))();
        }
        co_await std::move(authentication);
        // The flag is set only after authenticate completes. If it raises, the flag stays false
        // and the next operation tries again.
        self.attr("_authenticated"_name) = nb::bool_(true);
    }
    co_return nb::none();
}

constexpr const char *retrieve_signature =
    "(self, query=None, query_filter=None, top_k=SORVAQ_DEFAULT_TOP_K, result_type='snippets', site=None, "
    "engine=None, **kwargs)";
// The Sorvaq options are passed on as keywords, so the base retrieve hands them to each query of a
// batch. Example: `retrieve(["a", "b"], top_k=3)` calls `_retrieve_batch` and then
// `_retrieve_single(query="a", query_filter=None, top_k=3, result_type='snippets', site=None,
// engine=None)`.
vr::Task<nb::object> retrieve(nb::handle self, nb::handle query, nb::handle query_filter, nb::handle top_k,
                              nb::handle result_type, nb::handle site, nb::handle engine, nb::dict kwargs) {
    nb::object step = vr::Call(vr::super_of(SorvaqWebRetriever.get(), self).attr("retrieve"_name))
                          .arg(query)
                          .kw("query_filter"_name, query_filter)
                          .kw("top_k"_name, top_k)
                          .kw("result_type"_name, result_type)
                          .kw("site"_name, site)
                          .kw("engine"_name, engine)
                          .kwargs(kwargs)();
    co_return co_await std::move(step);
}

// It matches retrieve's signature, so every keyword that retrieve forwards has a parameter here.
constexpr const char *retrieve_single_signature = retrieve_signature;
// query_filter and any further keywords are accepted but not read.
vr::Task<nb::object> retrieve_single(nb::handle self, nb::handle query, nb::handle, nb::handle top_k,
                                     nb::handle result_type, nb::handle site, nb::handle engine, nb::dict) {
    // None or "" returns early, before authentication or any request.
    if (!vr::truthy(query)) {
        self.attr("_logger"_name).attr("warning"_name)(empty_query_message);
        co_return nb::list();
    }
    nb::dict fields;
    fields["query"_name] = query;
    fields["result_type"_name] = result_type;
    // The service names the result count "size".
    fields["size"_name] = top_k;
    fields["site"_name] = site;
    fields["engine"_name] = engine;
    // The search answer is read by `_convert_to_chunks`, which needs only the query.
    nb::list context;
    context.append(query);
    co_return co_await service_request(nb::borrow(self), search_operation, std::move(fields), std::move(context));
}

constexpr const char *convert_to_chunks_signature = "(self, result, query)";
// A None or empty result gives an empty list without looking for items.
nb::object convert_to_chunks(nb::handle self, nb::handle result, nb::handle query) {
    if (!vr::truthy(result)) return nb::list();
    // "data" wins whenever it is there, even empty or null; "results" is only its stand-in.
    nb::object items =
        holds(result, "data"_name) ? nb::object(result["data"_name]) : get_or(result, "results"_name, nb::list());
    nb::list chunks;
    // A "data" of None or [] falls through to an empty list; "results" is not consulted then.
    if (!vr::truthy(items)) return chunks;
    Py_ssize_t idx = 0;
    for (nb::handle item : items)
        chunks.append(vr::MethodCall(self, "_create_chunk_from_item"_name).arg(item).arg(nb::int_(idx++)).arg(query)());
    return chunks;
}

constexpr const char *create_chunk_from_item_signature = "(self, item, idx, query)";
nb::object create_chunk_from_item(nb::handle self, nb::handle item, nb::handle idx, nb::handle query) {
    nb::object content = get_or(item, "content"_name, nb::str(""));
    nb::object item_metadata = get_or(item, "metadata"_name, nb::none());
    // A null "metadata" reads as none at all: one sparse item must not cost the whole answer.
    if (item_metadata.is_none()) item_metadata = nb::dict();
    // "source" in the metadata wins when present, even as None. Otherwise the item's "url" is
    // used, else "".
    nb::object source = holds(item_metadata, "source"_name) ? nb::object(item_metadata["source"_name])
                                                            : get_or(item, "url"_name, nb::str(""));
    // "confidence_score" wins when present, even as None, over "score".
    nb::object score = holds(item, "confidence_score"_name) ? nb::object(item["confidence_score"_name])
                                                            : get_or(item, "score"_name, nb::none());
    // Built through `self`, so a subclass can add or change keys.
    nb::object metadata = vr::MethodCall(self, "_build_chunk_metadata"_name)
                              .arg(item)
                              .arg(item_metadata)
                              .arg(query)
                              .arg(idx)
                              .arg(source)();
    // The fallback is computed for every item, even one that carries its own id. Example: idx 0
    // gives `web_search_0_<hash of source>`.
    nb::object fallback_id = generated_id("web_search_", idx, source);
    // A present "id" is used as given, None included.
    nb::object id = holds(item, "id"_name) ? nb::object(item["id"_name]) : fallback_id;
    return vr::Call(imports.Chunk.get())
        .kw("id"_name, id)
        .kw("content"_name, content)
        .kw("metadata"_name, metadata)
        .kw("score"_name, score)();
}

constexpr const char *build_chunk_metadata_signature = "(self, item, item_metadata, query, idx, source)";
nb::object build_chunk_metadata(nb::handle, nb::handle item, nb::handle item_metadata, nb::handle query, nb::handle idx,
                                nb::handle source) {
    nb::dict metadata;
    metadata["source"_name] = source;
    // The title follows the same precedence as the source: item metadata, then the item, then "".
    metadata["title"_name] = holds(item_metadata, "title"_name) ? nb::object(item_metadata["title"_name])
                                                                : get_or(item, "title"_name, nb::str(""));
    metadata["query"_name] = query;
    metadata["rank"_name] = idx + nb::int_(1);
    // Unlike the chunk id, a missing id here becomes "" rather than a generated one.
    metadata["id"_name] = get_or(item, "id"_name, nb::str(""));
    // Optional fields, copied only when set: null is the one value that counts as unset. All are read first.
    struct Optional {
        // The key and holder are handles to names and dicts that outlive this call. Only `value`
        // owns a reference.
        nb::handle key, holder;
        nb::object value;
    } optional[] = {
        {"source_type"_name, item_metadata, {}}, {"file_id"_name, item_metadata, {}},
        {"created_at"_name, item_metadata, {}},  {"updated_at"_name, item_metadata, {}},
        {"published_date"_name, item, {}},       {"author"_name, item, {}},
    };
    for (Optional &field : optional) field.value = get_or(field.holder, field.key, nb::none());
    // Keys are added in table order after "id". False, 0 and "" are kept, because only None is
    // skipped.
    for (const Optional &field : optional)
        if (!field.value.is_none()) metadata[field.key] = field.value;
    return metadata;
}

// --- direct access to the service --------------------------------------------------------------------

constexpr const char *search_urls_signature = "(self, query, top_k=SORVAQ_DEFAULT_TOP_K, site=None, engine=None)";
// Unlike _retrieve_single, an empty query is sent to the service as it is.
vr::Task<nb::object> search_urls(nb::handle self, nb::handle query, nb::handle top_k, nb::handle site,
                                 nb::handle engine) {
    nb::dict fields;
    fields["query"_name] = query;
    fields["size"_name] = top_k;
    fields["site"_name] = site;
    fields["engine"_name] = engine;
    // A URL list needs nothing from the call to read it, so the context is empty.
    co_return co_await service_request(nb::borrow(self), search_urls_operation, std::move(fields), nb::list());
}

constexpr const char *map_website_signature =
    "(self, base_url, top_k=SORVAQ_DEFAULT_MAP_SIZE, include_subdomains=False, query=None)";
vr::Task<nb::object> map_website(nb::handle self, nb::handle base_url, nb::handle top_k, nb::handle include_subdomains,
                                 nb::handle query) {
    nb::dict fields;
    // This is the site to map, not the retriever's own service URL in `self.base_url`.
    fields["base_url"_name] = base_url;
    fields["size"_name] = top_k;
    fields["include_subdomains"_name] = include_subdomains;
    fields["query"_name] = query;
    co_return co_await service_request(nb::borrow(self), map_website_operation, std::move(fields), nb::list());
}

constexpr const char *fetch_page_signature = "(self, source, return_html=False, json_schema=None)";
vr::Task<nb::object> fetch_page(nb::handle self, nb::handle source, nb::handle return_html, nb::handle json_schema) {
    nb::dict fields;
    fields["source"_name] = source;
    fields["return_html"_name] = return_html;
    fields["json_schema"_name] = json_schema;
    // A mapping answer is returned as it is, so the context goes unread.
    co_return co_await service_request(nb::borrow(self), fetch_page_operation, std::move(fields), nb::list());
}

constexpr const char *get_page_snippets_signature =
    "(self, query, source, top_k=SORVAQ_DEFAULT_SNIPPET_COUNT, snippet_style='paragraph', json_schema=None)";
vr::Task<nb::object> get_page_snippets(nb::handle self, nb::handle query, nb::handle source, nb::handle top_k,
                                       nb::handle snippet_style, nb::handle json_schema) {
    nb::dict fields;
    fields["query"_name] = query;
    fields["source"_name] = source;
    fields["size"_name] = top_k;
    fields["snippet_style"_name] = snippet_style;
    fields["json_schema"_name] = json_schema;
    // The style passed here is stored under "snippet_style" in every chunk.
    co_return co_await service_request(nb::borrow(self), snippets_operation, std::move(fields),
                                       passage_context(query, source, snippet_style));
}

constexpr const char *get_page_keypoints_signature =
    "(self, query, source, top_k=SORVAQ_DEFAULT_KEYPOINT_COUNT, json_schema=None)";
vr::Task<nb::object> get_page_keypoints(nb::handle self, nb::handle query, nb::handle source, nb::handle top_k,
                                        nb::handle json_schema) {
    nb::dict fields;
    fields["query"_name] = query;
    fields["source"_name] = source;
    fields["size"_name] = top_k;
    fields["json_schema"_name] = json_schema;
    // Each keypoint chunk carries "keypoint" under its "type" key.
    co_return co_await service_request(nb::borrow(self), keypoints_operation, std::move(fields),
                                       passage_context(query, source, nb::str("keypoint")));
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.sorvaq_retriever") {
    vr::set_doc(m, "The retriever over the Sorvaq web search service.");
    // The imports are bound before the class is built, because the `.get()` calls below read them.
    imports.bind(m);
    nb::module_ builtins = vr::import("builtins");

    // Pairs each default name in a signature string with the constant's value, so defaults such as
    // SORVAQ_DEFAULT_TOP_K resolve when the method is called.
    auto named = [](const char *name, const vr::Import &value) { return vr::Default{name, value.get()}; };
    // `list[Chunk]` fills the base's type parameter, so results are typed as lists of chunks.
    nb::object list_of_chunks = builtins.attr("list")[imports.Chunk.get()];
    nb::object cls =
        vr::ClassBuilder(m, "SorvaqWebRetriever")
            .base(imports.BaseRetriever.get()[list_of_chunks])
            .doc("Answers queries from the Sorvaq web search service with chunks, and offers its URL lists, site "
                 "maps, pages, snippets and keypoints.\n\n"
                 "`base_url` and `token` come from the arguments or else from SORVAQ_BASE_URL and SORVAQ_TOKEN. "
                 "The first operation authenticates, once; after that a failed request is logged and answers "
                 "empty.")
            .method("__init__", init_signature, init,
                    "Resolves the base URL and token (arguments first, then the environment) and makes the client; "
                    "contacts nobody.")
            .method("create", create_signature, create, "Makes a retriever and authenticates it at once.")
            .decorate({builtins.attr("classmethod")})
            .method("_ensure_authenticated", ensure_authenticated_signature, ensure_authenticated,
                    "Authenticates with the token unless done already; one attempt at a time.")
            .method("retrieve", retrieve_signature, retrieve,
                    "Web results as chunks for one query, or one list per query of a list. A failed search is "
                    "logged as an error and answers an empty list (for that query of a list); a failed "
                    "authentication raises.",
                    {named("SORVAQ_DEFAULT_TOP_K", imports.SORVAQ_DEFAULT_TOP_K)})
            .method("_retrieve_single", retrieve_single_signature, retrieve_single,
                    "Searches the web for one query; an empty query or a failed search answers an empty list.",
                    {named("SORVAQ_DEFAULT_TOP_K", imports.SORVAQ_DEFAULT_TOP_K)})
            .method("_convert_to_chunks", convert_to_chunks_signature, convert_to_chunks,
                    "One chunk per result item, in the service's order.")
            .method("_create_chunk_from_item", create_chunk_from_item_signature, create_chunk_from_item,
                    "The chunk of the result item at position `idx`.")
            .method("_build_chunk_metadata", build_chunk_metadata_signature, build_chunk_metadata,
                    "The chunk metadata of a result item: source, title, query, rank, id and the optional fields "
                    "that are set.")
            .method("search_urls", search_urls_signature, search_urls,
                    "The URLs the service finds for `query`; an empty list after a logged failure.",
                    {named("SORVAQ_DEFAULT_TOP_K", imports.SORVAQ_DEFAULT_TOP_K)})
            .method("map_website", map_website_signature, map_website,
                    "The URLs of the website at `base_url`; an empty list after a logged failure.",
                    {named("SORVAQ_DEFAULT_MAP_SIZE", imports.SORVAQ_DEFAULT_MAP_SIZE)})
            .method("fetch_page", fetch_page_signature, fetch_page,
                    "The service's answer for the page at `source`; an empty mapping after a logged failure.")
            .method("get_page_snippets", get_page_snippets_signature, get_page_snippets,
                    "The passages of the page at `source` that match `query`, as chunks; an empty list after a "
                    "logged failure.",
                    {named("SORVAQ_DEFAULT_SNIPPET_COUNT", imports.SORVAQ_DEFAULT_SNIPPET_COUNT)})
            .method("get_page_keypoints", get_page_keypoints_signature, get_page_keypoints,
                    "The points that sum up the page at `source` around `query`, as chunks; an empty list after a "
                    "logged failure.",
                    {named("SORVAQ_DEFAULT_KEYPOINT_COUNT", imports.SORVAQ_DEFAULT_KEYPOINT_COUNT)})
            .build();
    // Set before the class is published, so `super()` inside __init__ and retrieve finds it once
    // callers can reach the class.
    SorvaqWebRetriever.set(cls);
    m.attr("SorvaqWebRetriever") = cls;
}
