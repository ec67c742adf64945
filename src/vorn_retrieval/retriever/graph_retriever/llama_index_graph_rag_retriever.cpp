// vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever: the retriever over a LlamaIndex
// property-graph store. Construction opens a PropertyGraphIndex over the store and assembles a PGRetriever from
// the sub-retrievers that the store and models allow (its text-to-Cypher one cleans what the model writes);
// retrieval runs it and hands the scored nodes back as chunks or texts.
#include <exception>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

// Each entry names a module and one of its attributes; `imports.bind(m)` in the module body runs
// before any function here, and the functions read an entry through `.get()` when they run.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_core.event", EventEmitter);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_core.utils", LoggerManager);
    VORN_FROM("vorn_core.utils.imports", check_optional_packages);
    VORN_FROM("vorn_datastore.graph_data_store.llama_index_graph_rag_data_store", LlamaIndexGraphRAGDataStore);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.constants", ReturnType);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.graph_rag_retriever", BaseGraphRAGRetriever);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.util", clean_cypher_query);
} imports;

// The module's logger, made at load and read where it logs, as a Python function reads its global.
struct Globals : vr::ImportRecord {
    // Set by the module body right after `globals.bind(m)`, from
    // `LoggerManager().get_logger(...)`; every info, warning and error record below goes through
    // it.
    VORN_GLOBAL(logger);
} globals;
// Filled by `LlamaIndexGraphRAGRetriever.set(retriever)` after `build()`, and read by `init` for
// the zero-argument `super()` lookup, so `__init__` depends on the module body having finished.
vr::Leaked LlamaIndexGraphRAGRetriever;  // the class, once built: `super()` starts after it

constexpr const char *property_graph_module = "llama_index.core.indices.property_graph";
constexpr const char *invalid_return_type_message = "Invalid return type: {}. Use a supported return type and retry.";
constexpr const char *no_sub_retrievers_message =
    "No sub-retrievers can be initialized. Check the graph store configuration and retry.";
constexpr const char *vector_context_info = "Setting up VectorContextRetriever for LlamaIndexGraphRAGRetriever.";
constexpr const char *text_to_cypher_info =
    "Setting up TextToCypherRetriever and LLMSynonymRetriever for LlamaIndexGraphRAGRetriever.";
// Formatted with the parameter name, then the store attribute name, e.g. "llama_index_llm" and
// "llm".
constexpr const char *store_takes_precedence_warning =
    "{} parameter is deprecated and will be removed in version 0.6.0. data_store.{} takes precedence.";
// Formatted with the parameter name, then the example text, e.g. "embed_model" and
// "em_invoker=...".
constexpr const char *use_the_store_warning =
    "{} parameter is deprecated and will be removed in version 0.6.0. Please instantiate via "
    "LlamaIndexGraphRAGDataStore instead (e.g., LlamaIndexGraphRAGDataStore({})).";
constexpr const char *failed_retrieval_error = "Failed to retrieve documents: {}";
constexpr const char *filters_ignored_warning =
    "LlamaIndexGraphRAGRetriever does not apply filters, so the \"filters\" retrieval parameter was ignored. "
    "Remove it from retrieval_params to silence this warning.";

// `getattr(obj, name, None)`: only a missing attribute gives None.
nb::object attribute_or_none(nb::handle obj, nb::handle name) {
    PyObject *value = nullptr;
    // `PyObject_GetOptionalAttr` returns -1 on an error, 0 when the attribute is missing and 1
    // when found; `vr::check` turns the -1 into a raise, so an error other than a missing
    // attribute still propagates.
    vr::check(PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value));
    return value ? nb::steal(value) : nb::none();
}

// Only chunks and texts: the scored nodes carry no sections to lay out and no graph records to map.
void check_supported(nb::handle shape) {
    nb::object shapes = imports.ReturnType.get();
    // Matches by `==` against the two members read from `ReturnType`; any other value, including
    // None, falls through to the raise, and the message carries the rejected value.
    if (shape.equal(shapes.attr("CHUNKS"_name)) || shape.equal(shapes.attr("STRINGS"_name))) return;
    vr::raise(imports.RetrievalValueError.get()(nb::str(invalid_return_type_message).format(shape)));
}

constexpr const char *init_signature =
    "(self, data_store, property_graph_retriever=None, llama_index_llm=None, embed_model=None, vector_store=None, "
    "**kwargs)";
void init(nb::handle self, nb::handle data_store, nb::handle property_graph_retriever, nb::handle llama_index_llm,
          nb::handle embed_model, nb::handle vector_store, nb::dict kwargs) {
    // Runs before the two `import_from` calls below, which load from the `llama_index` package.
    vr::Call(imports.check_optional_packages.get()).arg(nb::str("llama_index")).kw("extras"_name, nb::str("kg"))();
    nb::object ImplicitPathExtractor = vr::import_from(property_graph_module, "ImplicitPathExtractor");
    nb::object PropertyGraphIndex = vr::import_from(property_graph_module, "PropertyGraphIndex");
    vr::super_of(LlamaIndexGraphRAGRetriever.get(), self).attr("__init__"_name)();

    // `_graph_store` is what the vector-context, text-to-Cypher and synonym setups pass on as
    // `graph_store`.
    self.attr("_graph_store"_name) = data_store;
    nb::object store_llm = attribute_or_none(data_store, "llm"_name);
    // The store's model wins when it is truthy. If `data_store.llm` is None or missing,
    // `llama_index_llm` is used, and that may be None as well.
    self.attr("_llm"_name) = vr::truthy(store_llm) ? store_llm : nb::borrow(llama_index_llm);
    nb::object store_embed_model = attribute_or_none(data_store, "embed_model"_name);
    self.attr("_embed_model"_name) = vr::truthy(store_embed_model) ? store_embed_model : nb::borrow(embed_model);
    // Runs after the choice above. It only logs: a given `llama_index_llm` is still stored when
    // the store has no truthy `llm`.
    vr::MethodCall(self, "_check_and_warn_deprecated_param"_name)
        .arg(nb::str("llama_index_llm"))
        .arg(llama_index_llm)
        .arg(data_store)
        .arg(nb::str("llm"))
        .arg(nb::str("lm_invoker=..."))();
    vr::MethodCall(self, "_check_and_warn_deprecated_param"_name)
        .arg(nb::str("embed_model"))
        .arg(embed_model)
        .arg(data_store)
        .arg(nb::str("embed_model"))
        .arg(nb::str("em_invoker=..."))();

    nb::object model = self.attr("_embed_model"_name);
    nb::list extractors;
    extractors.append(ImplicitPathExtractor());
    // `embed_kg_nodes` is True only when a model was chosen above. `ImplicitPathExtractor` is the
    // only extractor. Every extra keyword of the constructor is passed on here as well.
    self.attr("_index"_name) = vr::MethodCall(PropertyGraphIndex, "from_existing"_name)
                                   .kw("llm"_name, self.attr("_llm"_name))
                                   .kw("embed_model"_name, model)
                                   .kw("embed_kg_nodes"_name, nb::bool_(!model.is_none()))
                                   .kw("property_graph_store"_name, data_store)
                                   .kw("vector_store"_name, vector_store)
                                   .kw("kg_extractors"_name, extractors)
                                   .kwargs(kwargs)();
    // This step must come after `_index` is set, because the setup reads
    // `self._index.vector_store`. It is called without keywords, so each sub-retriever and the
    // PGRetriever get only their defaults.
    self.attr("_property_graph_retriever"_name) =
        vr::MethodCall(self, "_setup_property_graph_retriever"_name).arg(data_store).arg(property_graph_retriever)();
    // Without a `default_return_type` keyword this is `ReturnType.CHUNKS`. The check on the next
    // line makes an unsupported value fail construction instead of the first retrieval.
    self.attr("_default_return_type"_name) = kwargs.contains("default_return_type"_name)
                                                 ? nb::object(kwargs["default_return_type"_name])
                                                 : nb::object(imports.ReturnType.get().attr("CHUNKS"_name));
    check_supported(self.attr("_default_return_type"_name));
}

constexpr const char *setup_property_graph_retriever_signature =
    "(self, graph_store, property_graph_retriever=None, **kwargs)";
nb::object setup_property_graph_retriever(nb::handle self, nb::handle graph_store, nb::handle property_graph_retriever,
                                          nb::dict kwargs) {
    // The import happens even when a ready retriever is given.
    nb::object PGRetriever = vr::import_from(property_graph_module, "PGRetriever");
    // A truthy given retriever is returned unchanged; the store's and models' capabilities are
    // then not consulted.
    if (vr::truthy(property_graph_retriever)) return nb::borrow(property_graph_retriever);
    nb::list sub_retrievers;
    // The vector-context sub-retriever is added when the index holds a vector store, or the store
    // reports `supports_vector_queries`; either one suffices.
    if (vr::truthy(self.attr("_index"_name).attr("vector_store"_name)) ||
        vr::truthy(graph_store.attr("supports_vector_queries"_name))) {
        globals.logger.get().attr("info"_name)(vector_context_info);
        sub_retrievers.append(vr::MethodCall(self, "_setup_vector_context_retriever"_name).kwargs(kwargs)());
    }
    // The text-to-Cypher and synonym sub-retrievers need the LLM, so they are added together or
    // not at all. With a truthy `_llm` and no vector support, the list holds exactly those two.
    if (vr::truthy(self.attr("_llm"_name))) {
        globals.logger.get().attr("info"_name)(text_to_cypher_info);
        sub_retrievers.append(vr::MethodCall(self, "_setup_text_to_cypher_retriever"_name).kwargs(kwargs)());
        sub_retrievers.append(vr::MethodCall(self, "_setup_llm_synonym_retriever"_name).kwargs(kwargs)());
    }
    // Example: no index vector store, `supports_vector_queries` false and `_llm` None leave the
    // list empty, and construction fails with RetrievalValueError.
    if (nb::len(sub_retrievers) == 0) vr::raise(imports.RetrievalValueError.get()(no_sub_retrievers_message));
    // The same keywords that went to each sub-retriever setup are also passed to `PGRetriever`.
    return vr::Call(PGRetriever).arg(sub_retrievers).kwargs(kwargs)();
}

// The scored nodes as chunks or texts, read in the order of the nodes.
nb::object shape_nodes(nb::handle nodes, bool chunks) {
    // An empty `nodes` gives an empty list. For texts, only `text` is read from each node.
    nb::list shaped;
    for (nb::handle node : nodes) {
        if (!chunks) {
            shaped.append(node.attr("text"_name));
            continue;
        }
        // A chunk takes its id from `id_`, its metadata from the wrapped `node`, and keeps the
        // node's score.
        nb::object id = node.attr("id_"_name);
        nb::object text = node.attr("text"_name);
        nb::object metadata = node.attr("node"_name).attr("metadata"_name);
        shaped.append(vr::Call(imports.Chunk.get())
                          .kw("id"_name, id)
                          .kw("content"_name, text)
                          .kw("metadata"_name, metadata)
                          .kw("score"_name, node.attr("score"_name))());
    }
    return shaped;
}

// Takes owning references so the coroutine frame holds its own. They are moved into the inner
// block, so only `pending` survives across the `co_await`.
static vr::Task<nb::object> run_retriever(nb::object self, nb::object query, nb::object retrieval_params, bool chunks) {
    nb::object pending;
    {  // only the graph's retrieval is kept while it runs
        nb::object owner = std::move(self), text = std::move(query), given = std::move(retrieval_params);
        // The caller's mapping stays as it was: "filters" comes out of a copy.
        nb::dict params = vr::truthy(given) ? vr::copy_dict(given) : nb::dict();
        nb::object filters = params.attr("pop"_name)("filters"_name, nb::none());
        // The warning needs truthy filters: `{"filters": {}}` drops the key silently, `{"filters":
        // {"a": 1}}` drops it and warns.
        if (vr::truthy(filters)) globals.logger.get().attr("warning"_name)(filters_ignored_warning);
        nb::object graph = owner.attr("_property_graph_retriever"_name);
        // Every remaining parameter becomes a keyword of `aretrieve`. This only builds the
        // awaitable; the retrieval runs at the `co_await`.
        pending = vr::MethodCall(graph, "aretrieve"_name).arg(text).kwargs(params)();
    }
    nb::object nodes = co_await std::move(pending);
    co_return shape_nodes(nodes, chunks);
}

constexpr const char *retrieve_signature = "(self, query, retrieval_params=None, event_emitter=None, **kwargs)";
// The unnamed parameter is `event_emitter`; it is accepted and not read.
vr::Task<nb::object> retrieve(nb::handle self, nb::handle query, nb::handle retrieval_params, nb::handle,
                              nb::dict kwargs) {
    bool chunks;
    {  // nothing of the shape's look-up is kept across the retrieval
        nb::object default_shape = self.attr("_default_return_type"_name);
        // A `return_type` keyword overrides the default from construction.
        nb::object shape = kwargs.contains("return_type"_name) ? nb::object(kwargs["return_type"_name]) : default_shape;
        // This check runs outside the try below, so an unsupported return type raises
        // RetrievalValueError instead of giving an empty list.
        check_supported(shape);
        chunks = shape.equal(imports.ReturnType.get().attr("CHUNKS"_name));
    }
    std::exception_ptr failure;
    try {
        co_return co_await run_retriever(nb::borrow(self), nb::borrow(query), nb::borrow(retrieval_params), chunks);
    } catch (...) {
        // Any other failure of the retrieval or of shaping the nodes is kept as an exception
        // pointer. It is turned into a Python object only after the handler is left.
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    nb::object error = vr::absorb(failure);
    // The failure is logged through the format message, and the caller gets an empty list
    // whichever shape was asked for.
    globals.logger.get().attr("error"_name)(nb::str(failed_retrieval_error).format(error));
    co_return nb::list();
}

constexpr const char *setup_vector_context_retriever_signature = "(self, **kwargs)";
nb::object setup_vector_context_retriever(nb::handle self, nb::dict kwargs) {
    nb::object VectorContextRetriever =
        vr::import_from("llama_index.core.indices.property_graph.sub_retrievers.vector", "VectorContextRetriever");
    // Passes the index's vector store, not a constructor argument, so it is None when only the
    // store supports vector queries. Extra keywords go to `VectorContextRetriever`.
    return vr::Call(VectorContextRetriever)
        .kw("graph_store"_name, self.attr("_graph_store"_name))
        .kw("vector_store"_name, self.attr("_index"_name).attr("vector_store"_name))
        .kw("embed_model"_name, self.attr("_embed_model"_name))
        .kwargs(kwargs)();
}

constexpr const char *setup_text_to_cypher_retriever_signature = "(self, **kwargs)";
nb::object setup_text_to_cypher_retriever(nb::handle self, nb::dict kwargs) {
    nb::object TextToCypherRetriever = vr::import_from(
        "llama_index.core.indices.property_graph.sub_retrievers.text_to_cypher", "TextToCypherRetriever");
    // Popped so it is not passed twice. Without it, `clean_cypher_query` checks and cleans each
    // query the model writes.
    nb::object validator = kwargs.attr("pop"_name)("cypher_validator"_name, imports.clean_cypher_query.get());
    return vr::Call(TextToCypherRetriever)
        .kw("graph_store"_name, self.attr("_graph_store"_name))
        .kw("llm"_name, self.attr("_llm"_name))
        .kw("cypher_validator"_name, validator)
        .kwargs(kwargs)();
}

constexpr const char *setup_llm_synonym_retriever_signature = "(self, **kwargs)";
nb::object setup_llm_synonym_retriever(nb::handle self, nb::dict kwargs) {
    nb::object LLMSynonymRetriever =
        vr::import_from("llama_index.core.indices.property_graph.sub_retrievers.llm_synonym", "LLMSynonymRetriever");
    // Uses the same store and LLM as the text-to-Cypher retriever, with any extra keywords.
    return vr::Call(LLMSynonymRetriever)
        .kw("graph_store"_name, self.attr("_graph_store"_name))
        .kw("llm"_name, self.attr("_llm"_name))
        .kwargs(kwargs)();
}

constexpr const char *check_and_warn_deprecated_param_signature =
    "(self, param_name, param_value, data_store, data_store_attr, example_usage)";
void check_and_warn_deprecated_param(nb::handle, nb::handle param_name, nb::handle param_value, nb::handle data_store,
                                     nb::handle data_store_attr, nb::handle example_usage) {
    // Only None skips the warning; any other value given, even a falsy one, logs a warning.
    if (param_value.is_none()) return;
    nb::object value = attribute_or_none(data_store, nb::str(data_store_attr));
    // A truthy store attribute gives the "takes precedence" text; otherwise the caller is told to
    // build the store, and shown `example_usage`.
    nb::object message = vr::truthy(value) ? nb::str(store_takes_precedence_warning).format(param_name, data_store_attr)
                                           : nb::str(use_the_store_warning).format(param_name, example_usage);
    globals.logger.get().attr("warning"_name)(message);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever") {
    vr::set_doc(m, "The LlamaIndex property-graph retriever.");
    // Both records are bound before the logger is assigned and the class is built.
    imports.bind(m);
    globals.bind(m);

    m.attr("logger") = imports.LoggerManager.get()().attr("get_logger"_name)(
        "vorn_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever");

    nb::object retriever =
        vr::ClassBuilder(m, "LlamaIndexGraphRAGRetriever")
            .base(imports.BaseGraphRAGRetriever.get())
            .doc("Answers questions from a LlamaIndex property-graph store, as chunks or texts.\n\n"
                 "`llama_index_llm` and `embed_model` are deprecated: the store's models take precedence.")
            .method("__init__", init_signature, init)
            .method("_setup_property_graph_retriever", setup_property_graph_retriever_signature,
                    setup_property_graph_retriever,
                    "The given retriever, or a PGRetriever over the sub-retrievers the store and models allow.")
            .method("retrieve", retrieve_signature, retrieve,
                    "Runs the property-graph retriever with `retrieval_params` (without \"filters\") as keywords; "
                    "a failed retrieval gives an empty list and an error record.")
            .method("_setup_vector_context_retriever", setup_vector_context_retriever_signature,
                    setup_vector_context_retriever, "A VectorContextRetriever over the store and the index's vectors.")
            .method("_setup_text_to_cypher_retriever", setup_text_to_cypher_retriever_signature,
                    setup_text_to_cypher_retriever,
                    "A TextToCypherRetriever whose generated Cypher goes through `clean_cypher_query` unless "
                    "`cypher_validator` is given.")
            .method("_setup_llm_synonym_retriever", setup_llm_synonym_retriever_signature, setup_llm_synonym_retriever,
                    "An LLMSynonymRetriever over the store.")
            .method("_check_and_warn_deprecated_param", check_and_warn_deprecated_param_signature,
                    check_and_warn_deprecated_param, "Warns once when a deprecated model argument is given.")
            .build();
    // Stored before the class is published on the module, so `__init__` can find it for `super()`.
    LlamaIndexGraphRAGRetriever.set(retriever);
    m.attr("LlamaIndexGraphRAGRetriever") = retriever;
}
