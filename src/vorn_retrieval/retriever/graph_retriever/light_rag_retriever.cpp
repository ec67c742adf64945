// vorn_retrieval.retriever.graph_retriever.light_rag_retriever: the retriever over a LightRAG store and the
// records of its context text. The store answers with sections of JSON (entities, relationships, document
// chunks); each is cut out natively (context_sections.hpp), read with json_repair and turned into records.
#include <initializer_list>
#include <optional>
#include <string_view>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/retriever/graph_retriever/context_sections.hpp"

namespace vr = vorn::host;
using namespace vr::literals;
namespace sections = vorn::retrieval::context_sections;

namespace {

struct Imports : vr::ImportRecord {
    VORN_IMPORT(json_repair);
    VORN_FROM("vorn_core.event", EventEmitter);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_core.utils", LoggerManager);
    VORN_FROM("vorn_core.utils.imports", check_optional_packages);
    VORN_FROM("vorn_datastore.graph_data_store.light_rag_data_store", BaseLightRAGDataStore);
    VORN_FROM("pydantic", BaseModel);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.constants", LightRAGRetrievalSection);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.constants", ReturnType);
    VORN_FROM("vorn_retrieval.retriever.graph_retriever.graph_rag_retriever", BaseGraphRAGRetriever);
} imports;

// The records this module defines, read where the reading steps build them, as a Python function reads its
// globals.
struct Records : vr::ImportRecord {
    VORN_GLOBAL(LightRAGNode);
    VORN_GLOBAL(LightRAGEdge);
    VORN_GLOBAL(LightRAGRetrievalResult);
} records;

constexpr const char *chunks_warning = "Error parsing chunks: {}. Return empty list.";
constexpr const char *nodes_warning = "Error parsing nodes: {}. Return empty list.";
constexpr const char *edges_warning = "Error parsing edges: {}. Return empty list.";
constexpr const char *filters_ignored_warning =
    "LightRAGRetriever does not apply filters, so the \"filters\" retrieval parameter was ignored. Remove it "
    "from retrieval_params to silence this warning.";
constexpr const char *source_name = "lightrag";

// `LightRAGRetrievalSection.<member>`, read each time a section is cut, as the module's global is.
nb::object section_header(nb::handle member) { return imports.LightRAGRetrievalSection.get().attr(member); }

// A header the kernel can look for itself: a non-empty ASCII text. Anything else goes through `str.split`,
// which keeps its own rules (an empty separator is refused there).
std::optional<std::string_view> ascii_header(nb::handle header) {
    PyObject *text = header.ptr();
    if (!PyUnicode_Check(text) || !PyUnicode_IS_ASCII(text) || PyUnicode_GET_LENGTH(text) == 0) return std::nullopt;
    return std::string_view(static_cast<const char *>(PyUnicode_DATA(text)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
}

// Calls `read` with the code units of an exact text, typed by how the text stores them.
template <class Read> auto by_kind(nb::handle text, Read &&read) {
    const void *data = PyUnicode_DATA(text.ptr());
    switch (PyUnicode_KIND(text.ptr())) {
        case PyUnicode_1BYTE_KIND: return read(static_cast<const Py_UCS1 *>(data));
        case PyUnicode_2BYTE_KIND: return read(static_cast<const Py_UCS2 *>(data));
        default: return read(static_cast<const Py_UCS4 *>(data));
    }
}

nb::object slice(nb::handle text, sections::Range range) {
    return vr::checked(
        PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(range.begin), static_cast<Py_ssize_t>(range.end)));
}

// `piece.split(end_header)[0].strip()`, or `piece.strip()` when there is no end header.
nb::object finish(nb::object piece, nb::handle end_header) {
    if (end_header) piece = piece.attr("split"_name)(end_header)[0];
    return piece.attr("strip"_name)();
}

// `text.split(header)[1].split(end_header)[0].strip()` through the text's own `split`, with the end header read
// only once `[1]` found a piece; null when the header does not occur.
nb::object split_section(nb::handle split, nb::handle header, nb::handle end_member) {
    nb::object parts = split(header);
    if (nb::len(parts) < 2) return {};
    nb::object piece = parts[1];
    return finish(std::move(piece), end_member ? section_header(end_member) : nb::object());
}

// `text.split(header)[1].split(end_header)[0].strip()` with the headers read from the members named (no end
// header when `end_member` is null), or a null object when the header does not occur. Anything but an exact
// text goes through its own methods, so it fails (or not) as that expression would.
nb::object section_body(nb::handle text, nb::handle member, nb::handle end_member) {
    if (!PyUnicode_CheckExact(text.ptr())) {
        nb::object split = text.attr("split"_name);  // looked up before the header, as the expression does
        return split_section(split, section_header(member), end_member);
    }
    nb::object header = section_header(member);
    std::optional<std::string_view> opener = ascii_header(header);
    if (!opener) return split_section(nb::object(text.attr("split"_name)), header, end_member);
    size_t size = static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    std::optional<sections::Range> piece =
        by_kind(text, [&](const auto *data) { return sections::after_header(data, size, *opener); });
    if (!piece) return {};
    // The end header is read only once the header was found, as `[1]` comes before the second split.
    nb::object end_header = end_member ? section_header(end_member) : nb::object();
    std::string_view closer;
    if (end_header) {
        std::optional<std::string_view> end_text = ascii_header(end_header);
        if (!end_text) return finish(slice(text, *piece), end_header);
        closer = *end_text;
    }
    auto is_space = [](char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); };
    return slice(text,
                 by_kind(text, [&](const auto *data) { return sections::before_end(data, *piece, closer, is_space); }));
}

// `entry.get(key, fallback)` of one JSON object; anything else in the list is refused.
nb::object get(nb::handle entry, nb::handle key, nb::handle fallback) {
    PyObject *value = nullptr;
    vr::check(PyDict_GetItemRef(entry.ptr(), key.ptr(), &value));
    return value ? nb::steal(value) : nb::borrow(fallback);
}

void require_object(nb::handle entry) {
    if (!PyDict_Check(entry.ptr()))
        vr::raise(
            nb::handle(PyExc_TypeError),
            vr::text(
                nb::str("expected a JSON object, got {!r}")
                    .format(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(entry.ptr()))).attr("__name__"_name))));
}

nb::object build_chunk(nb::handle entry) {
    nb::str empty("");
    nb::dict metadata;
    metadata["file_path"_name] = get(entry, "file_path"_name, empty);
    metadata["source"_name] = source_name;
    return vr::Call(imports.Chunk.get())
        .kw("id"_name, nb::str(get(entry, "id"_name, empty)))
        .kw("content"_name, get(entry, "content"_name, empty))
        .kw("metadata"_name, metadata)();
}

nb::object build_node(nb::handle entry) {
    nb::str empty("");
    return vr::Call(records.LightRAGNode.get())
        .kw("id"_name, get(entry, "id"_name, nb::int_(0)))
        .kw("entity"_name, get(entry, "entity"_name, empty))
        .kw("type"_name, get(entry, "type"_name, empty))
        .kw("description"_name, get(entry, "description"_name, empty))
        .kw("created_at"_name, get(entry, "created_at"_name, empty))
        .kw("file_path"_name, get(entry, "file_path"_name, empty))();
}

nb::object build_edge(nb::handle entry) {
    nb::str empty("");
    return vr::Call(records.LightRAGEdge.get())
        .kw("id"_name, get(entry, "id"_name, nb::int_(0)))
        .kw("entity_source"_name, get(entry, "entity1"_name, empty))
        .kw("entity_target"_name, get(entry, "entity2"_name, empty))
        .kw("description"_name, get(entry, "description"_name, empty))
        .kw("created_at"_name, get(entry, "created_at"_name, empty))
        .kw("file_path"_name, get(entry, "file_path"_name, empty))();
}

// One reading step: the section's records, or an empty list and one warning when anything in it fails.
nb::object read_section(nb::handle self, nb::handle result, nb::handle member, nb::handle end_member,
                        nb::object (*build)(nb::handle), const char *warning) {
    try {
        nb::object body = section_body(result, member, end_member);
        nb::list built;
        if (!body) return built;
        nb::object data = imports.json_repair.get().attr("loads"_name)(body);
        for (nb::handle entry : data) {
            require_object(entry);
            built.append(build(entry));
        }
        return built;
    } catch (...) {
        vr::pass_forced_unwind();
        nb::object error = vr::absorb(std::current_exception());
        self.attr("_logger"_name).attr("warning"_name)(nb::str(warning).format(error));
        return nb::list();
    }
}

constexpr const char *init_signature = "(self, data_store)";
void init(nb::handle self, nb::handle data_store) {
    vr::Call(imports.check_optional_packages.get()).arg(nb::str("lightrag")).kw("extras"_name, nb::str("kg"))();
    self.attr("data_store"_name) = data_store;
    nb::object name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr("__name__"_name);
    self.attr("_logger"_name) = imports.LoggerManager.get()().attr("get_logger"_name)(name);
}

constexpr const char *retrieve_signature =
    "(self, query, retrieval_params=None, event_emitter=None, return_type=ReturnType.CHUNKS, only_need_context=None)";
vr::Task<nb::object> retrieve(nb::handle self, nb::handle query, nb::handle retrieval_params, nb::handle,
                              nb::handle return_type, nb::handle only_need_context) {
    vr::Held<nb::object> flag;  // decides, after the store answered, what is made of the answer
    nb::object pending;
    {  // only the store's query is kept while it runs
        // A copy, so the caller's mapping keeps its entries.
        nb::dict params = vr::truthy(retrieval_params) ? vr::copy_dict(retrieval_params) : nb::dict();
        flag = only_need_context.is_none() ? params.attr("pop"_name)("only_need_context"_name, nb::bool_(true))
                                           : nb::borrow(only_need_context);
        params.attr("pop"_name)("only_need_context"_name, nb::none());
        nb::object filters = params.attr("pop"_name)("filters"_name, nb::none());
        // The store takes no filters; dropping a real one silently would widen the answer unnoticed.
        if (vr::truthy(filters)) self.attr("_logger"_name).attr("warning"_name)(filters_ignored_warning);

        nb::object QueryParam = vr::import_from("lightrag", "QueryParam");
        nb::object param = vr::Call(QueryParam).kw("only_need_context"_name, flag).kwargs(params)();
        nb::object store = self.attr("data_store"_name);
        pending = vr::MethodCall(store, "query"_name).kw("query"_name, query).kw("param"_name, param)();
    }
    nb::object answer = co_await std::move(pending);
    if (!vr::truthy(flag)) co_return answer;

    nb::object shapes = imports.ReturnType.get();
    if (return_type.equal(shapes.attr("CHUNKS"_name)))
        co_return vr::MethodCall(self, "_convert_to_chunks"_name).arg(answer)();
    if (return_type.equal(shapes.attr("DICT"_name)))
        co_return vr::MethodCall(self, "_postprocess_result"_name).arg(answer)().attr("model_dump"_name)();
    if (return_type.equal(shapes.attr("STRINGS"_name))) {
        nb::list contents;
        for (nb::handle chunk : vr::MethodCall(self, "_convert_to_chunks"_name).arg(answer)())
            contents.append(chunk.attr("content"_name));
        co_return contents;
    }
    co_return answer;
}

constexpr const char *postprocess_result_signature = "(self, result)";
nb::object postprocess_result(nb::handle self, nb::handle result) {
    nb::object chunks = vr::MethodCall(self, "_convert_to_chunks"_name).arg(result)();
    nb::object nodes = vr::MethodCall(self, "_convert_to_nodes"_name).arg(result)();
    nb::object edges = vr::MethodCall(self, "_convert_to_edges"_name).arg(result)();
    return vr::Call(records.LightRAGRetrievalResult.get())
        .kw("chunks"_name, chunks)
        .kw("nodes"_name, nodes)
        .kw("edges"_name, edges)();
}

constexpr const char *convert_to_chunks_signature = "(self, result)";
nb::object convert_to_chunks(nb::handle self, nb::handle result) {
    return read_section(self, result, "DOCUMENT_CHUNKS"_name, nb::handle(), build_chunk, chunks_warning);
}

constexpr const char *convert_to_nodes_signature = "(self, result)";
nb::object convert_to_nodes(nb::handle self, nb::handle result) {
    return read_section(self, result, "ENTITIES"_name, "RELATIONSHIPS"_name, build_node, nodes_warning);
}

constexpr const char *convert_to_edges_signature = "(self, result)";
nb::object convert_to_edges(nb::handle self, nb::handle result) {
    return read_section(self, result, "RELATIONSHIPS"_name, "DOCUMENT_CHUNKS"_name, build_edge, edges_warning);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.graph_retriever.light_rag_retriever") {
    vr::set_doc(m, "The LightRAG graph retriever and the records of LightRAG's context text.");
    imports.bind(m);
    records.bind(m);

    nb::module_ builtins = vr::import("builtins");
    nb::object text = builtins.attr("str");
    nb::object optional_text = vr::checked(PyNumber_Or(text.ptr(), Py_None));
    nb::object integer = builtins.attr("int");
    nb::object list = builtins.attr("list");
    nb::str empty("");

    // The graph's records: an `id`, then texts that may be None and default to empty.
    auto graph_record = [&](const char *name, const char *doc, std::initializer_list<const char *> text_fields) {
        vr::ClassBuilder builder(m, name);
        builder.base(imports.BaseModel.get()).doc(doc).annotation("id", integer);
        for (const char *field : text_fields) builder.annotation(field, optional_text).attr(field, empty);
        return builder.build();
    };
    nb::object node = graph_record("LightRAGNode", "One entity (node) of LightRAG's knowledge graph.",
                                   {"entity", "type", "description", "created_at", "file_path"});
    m.attr("LightRAGNode") = node;

    nb::object edge =
        graph_record("LightRAGEdge", "One relationship (edge) between two entities of LightRAG's knowledge graph.",
                     {"entity_source", "entity_target", "description", "created_at", "file_path"});
    m.attr("LightRAGEdge") = edge;

    nb::object result = vr::ClassBuilder(m, "LightRAGRetrievalResult")
                            .base(imports.BaseModel.get())
                            .doc("The chunks, entities and relationships read from one context text.")
                            .annotation("chunks", nb::object(list[imports.Chunk.get()]))
                            .annotation("nodes", nb::object(list[node]))
                            .annotation("edges", nb::object(list[edge]))
                            .build();
    m.attr("LightRAGRetrievalResult") = result;

    m.attr("LightRAGRetriever") =
        vr::ClassBuilder(m, "LightRAGRetriever")
            .base(imports.BaseGraphRAGRetriever.get())
            .doc("Answers questions from a LightRAG store: its context text read into chunks, chunk texts or a "
                 "mapping of chunks, entities and relationships, or its answer unchanged.")
            .method("__init__", init_signature, init)
            .method("retrieve", retrieve_signature, retrieve,
                    "Asks the store with a lightrag QueryParam built from `retrieval_params` (without "
                    "\"only_need_context\" and \"filters\") and returns the answer in the shape of `return_type`. "
                    "A failure of the store raises; a part of the context that cannot be read gives an empty list, "
                    "with a warning.",
                    {vr::Default{"ReturnType.CHUNKS", imports.ReturnType.get().attr("CHUNKS"_name)}})
            .method("_postprocess_result", postprocess_result_signature, postprocess_result,
                    "Reads the chunks, entities and relationships of a context text.")
            .method("_convert_to_chunks", convert_to_chunks_signature, convert_to_chunks,
                    "The document chunks of a context text; an empty list (and a warning) when unreadable.")
            .method("_convert_to_nodes", convert_to_nodes_signature, convert_to_nodes,
                    "The entities of a context text; an empty list (and a warning) when unreadable.")
            .method("_convert_to_edges", convert_to_edges_signature, convert_to_edges,
                    "The relationships of a context text; an empty list (and a warning) when unreadable.")
            .build();
}
