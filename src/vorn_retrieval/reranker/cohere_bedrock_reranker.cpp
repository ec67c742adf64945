// vorn_retrieval.reranker.cohere_bedrock_reranker: reorders chunks with Cohere's rerank model on Amazon Bedrock.
// The client call blocks the event loop by design; a failed call falls back to the input order by default.
#include <exception>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "shared/reranker/credentials.hpp"

namespace vr = vorn::host;
namespace credentials = vorn::retrieval::credentials;
using namespace vr::literals;

namespace {

// These names are bound when the module body runs imports.bind, and each call reads them through
// get(), including os for the environment and RetrievalValueError for refused credentials.
struct Imports : vr::ImportRecord {
    VORN_IMPORT(os);
    VORN_FROM("typing", Any);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_core.utils", LoggerManager);
    VORN_FROM("vorn_core.utils.imports", check_optional_packages);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.reranker.reranker", BaseReranker);
} imports;

vr::Leaked CohereBedrockReranker;  // the class, once built: `super()` starts after it

// The message is both logged and raised as RetrievalValueError; it names the environment variables
// only, never a value that was read.
constexpr const char *missing_credentials_message =
    "The AWS credentials are missing or empty. Provide access_key_id and secret_access_key, or set the "
    "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables, and retry.";
constexpr const char *initialized_message = "Successfully initialized CohereBedrockReranker with model {} in region {}";
constexpr const char *no_chunks_message = "No chunks provided for reranking, returning empty list";
constexpr const char *one_chunk_message = "Only 1 chunk provided, skipping reranking";
// Filled with str.format as count, query and model name; the query is logged as given, inside
// quotes.
constexpr const char *reranking_message = "Reranking {} chunks using query: '{}' with model {}";
constexpr const char *reranked_message = "Successfully reranked {} chunks, returning {} results";
// failed_message is used when the error is raised on, fallback_message when the input chunks are
// returned instead; both receive the error after its keys are hidden.
constexpr const char *failed_message = "Failed to rerank chunks with Cohere Bedrock: {}";
constexpr const char *fallback_message =
    "Failed to rerank chunks with Cohere Bedrock: {}, falling back to original chunks";

// The argument when it is non-empty text (even blanks, which the check then refuses), else the environment's.
nb::object argument_or_environment(nb::handle argument, const char *variable) {
    // Only a str of length above zero counts as given. None, an empty string or any non-str value
    // falls back to os.environ.get, which yields None when the variable is unset. For example,
    // access_key_id="" with AWS_ACCESS_KEY_ID unset stores None, which init then refuses.
    if (PyUnicode_Check(argument.ptr()) && nb::len(argument) > 0) return nb::borrow(argument);
    return vr::MethodCall(imports.os.get().attr("environ"_name), "get"_name).arg(nb::str(variable))();
}

// missing is true for None or any other falsy value. blank calls strip, so init tests missing for
// both credentials before either blank test, and the short-circuiting || keeps strip from being
// called on None.
bool missing(nb::handle credential) { return !vr::truthy(credential); }
bool blank(nb::handle credential) { return !vr::truthy(credential.attr("strip"_name)()); }

// The level is a method name on self._logger (info, warning or error), called with a single
// message.
void log(nb::handle self, nb::handle level, nb::handle message) {
    vr::MethodCall(self.attr("_logger"_name), level).arg(message)();
}

// Credentials are checked before the package, so missing ones fail even where `cohere` is not installed.
constexpr const char *init_signature =
    "(self, model_name, access_key_id=None, secret_access_key=None, region_name='us-east-1', "
    "fallback_to_original=True, **kwargs)";
// The base __init__ runs first with only the extra keyword arguments. The logger is named after
// the runtime type, so a subclass logs under its own name. Both credentials are stored on self and
// then read back, so the check tests exactly what the instance keeps.
void init(nb::handle self, nb::handle model_name, nb::handle access_key_id, nb::handle secret_access_key,
          nb::handle region_name, nb::handle fallback_to_original, nb::dict kwargs) {
    vr::MethodCall(vr::super_of(CohereBedrockReranker.get(), self), "__init__"_name).kwargs(kwargs)();
    self.attr("model_name"_name) = model_name;
    self.attr("fallback_to_original"_name) = fallback_to_original;
    nb::object class_name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr("__name__"_name);
    self.attr("_logger"_name) = vr::MethodCall(imports.LoggerManager.get()(), "get_logger"_name).arg(class_name)();
    self.attr("access_key_id"_name) = argument_or_environment(access_key_id, "AWS_ACCESS_KEY_ID");
    self.attr("secret_access_key"_name) = argument_or_environment(secret_access_key, "AWS_SECRET_ACCESS_KEY");
    self.attr("region_name"_name) = region_name;
    nb::object key_id = self.attr("access_key_id"_name);
    nb::object secret = self.attr("secret_access_key"_name);
    if (missing(key_id) || missing(secret) || blank(key_id) || blank(secret)) {
        log(self, "error"_name, nb::str(missing_credentials_message));
        vr::raise(imports.RetrievalValueError.get(), missing_credentials_message);
    }
    // cohere is imported here, inside init, only after check_optional_packages has been called for
    // it; the module itself never imports cohere.
    vr::Call(imports.check_optional_packages.get()).arg(nb::str("cohere")).kw("extras"_name, nb::str("cohere"))();
    self.attr("client"_name) = vr::Call(vr::import("cohere").attr("BedrockClientV2"_name))
                                   .kw("aws_region"_name, self.attr("region_name"_name))
                                   .kw("aws_access_key"_name, key_id)
                                   .kw("aws_secret_key"_name, secret)();
    // The log line names the model and the region_name argument, never the keys.
    log(self, "info"_name, nb::str(initialized_message).format(model_name, region_name));
}

// One blocking client call: nothing here suspends, so calls on one loop run one after another.
nb::object reordered_by_client(nb::handle self, nb::handle chunks, nb::handle query, nb::handle documents) {
    // Each result's index picks a chunk from the input, so the output follows the answer's order
    // and holds as many chunks as results came back. For example, 5 chunks with result indexes 3
    // and 0 give [chunks[3], chunks[0]] and log "Successfully reranked 5 chunks, returning 2
    // results".
    nb::object response = vr::MethodCall(self.attr("client"_name), "rerank"_name)
                              .kw("query"_name, query)
                              .kw("documents"_name, documents)
                              .kw("model"_name, self.attr("model_name"_name))();
    nb::list indexes;
    for (nb::handle entry : response.attr("results"_name)) indexes.append(entry.attr("index"_name));
    nb::list reordered;
    // An index outside the input raises here; rerank catches that like any other client failure.
    for (nb::handle index : indexes) reordered.append(chunks[index]);
    log(self, "info"_name, nb::str(reranked_message).format(nb::len(chunks), nb::len(reordered)));
    return reordered;
}

constexpr const char *rerank_signature = "(self, chunks, query=None)";
// Zero chunks give a new empty list and one chunk gives the input object itself; neither calls the
// client. From two chunks on, each chunk's content is sent in input order, so the answer's indexes
// point back into chunks.
vr::Task<nb::object> rerank(nb::handle self, nb::handle chunks, nb::handle query) {
    size_t count = nb::len(chunks);
    if (count == 0) {
        log(self, "info"_name, nb::str(no_chunks_message));
        co_return nb::list();
    }
    if (count == 1) {
        log(self, "info"_name, nb::str(one_chunk_message));
        co_return nb::borrow(chunks);
    }
    nb::list documents;
    for (nb::handle chunk : chunks) documents.append(chunk.attr("content"_name));
    log(self, "info"_name, nb::str(reranking_message).format(count, query, self.attr("model_name"_name)));
    // The caught exception is kept in failure and handled after the try block, where it is
    // absorbed, has its keys hidden, and is then either dropped or rethrown from the same
    // exception_ptr.
    std::exception_ptr failure;
    try {
        co_return reordered_by_client(self, chunks, query, documents);
    } catch (...) {
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    nb::object error = vr::absorb(failure);  // interrupts and exits pass untouched
    // The client's error may show the keys (a service's answer naming the key, a request kept with its
    // signature): hidden in place, before the error is logged or raised on.
    {
        // Both stored credentials are collected and hidden before either the fallback warning or
        // the error log, so neither log path writes the keys as the error showed them.
        nb::list keys;
        credentials::add_secret(keys, self.attr("access_key_id"_name));
        credentials::add_secret(keys, self.attr("secret_access_key"_name));
        credentials::hide(error, keys);
    }
    // With fallback_to_original truthy (True by default), the input chunks come back unranked and
    // only a warning is logged; otherwise the error is logged and the captured exception is
    // rethrown.
    if (vr::truthy(self.attr("fallback_to_original"_name))) {
        log(self, "warning"_name, nb::str(fallback_message).format(nb::str(error)));
        co_return nb::borrow(chunks);
    }
    log(self, "error"_name, nb::str(failed_message).format(nb::str(error)));
    std::rethrow_exception(failure);
}

}  // namespace

VORN_MODULE("vorn_retrieval.reranker.cohere_bedrock_reranker") {
    vr::set_doc(m, "Reranker over Cohere's rerank model on Amazon Bedrock.");
    imports.bind(m);

    // The built class is stored in CohereBedrockReranker before it is set on the module, because
    // init passes it to super_of on every construction. Only __init__ and _rerank are defined
    // here; everything else comes from BaseReranker.
    CohereBedrockReranker.set(
        vr::ClassBuilder(m, "CohereBedrockReranker")
            .base(imports.BaseReranker.get())
            .doc(
                "Reranks chunks with Cohere's rerank model on Amazon Bedrock (supported: \"cohere.rerank-v3-5:0\").\n\n"
                "Credentials come from the arguments, else from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY. The "
                "client call blocks the event loop. A failed call gives back the input chunks with a warning, "
                "unless `fallback_to_original` is False: then it is logged as an error and raised. Needs the "
                "`cohere` package (extra \"cohere\").")
            .method("__init__", init_signature, init)
            .method("_rerank", rerank_signature, rerank, "Reorders the chunks in the order of the answer's indexes.")
            .build());
    m.attr("CohereBedrockReranker") = CohereBedrockReranker.get();
}
