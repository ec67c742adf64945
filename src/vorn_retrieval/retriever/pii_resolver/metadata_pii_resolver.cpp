// vorn_retrieval.retriever.pii_resolver.metadata_pii_resolver: the resolver that anonymizes a query with the
// entity map its caller passes, and restores each chunk from the token map the chunk carries in its metadata.
#include <algorithm>
#include <utility>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/retriever/pii_resolver/token_restore.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_IMPORT(re);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_retrieval.retriever.pii_resolver.base", AnonymizationResult);
    VORN_FROM("vorn_retrieval.retriever.pii_resolver.base", BasePIIResolver);
} imports;

vr::Leaked this_class;  // the class, once built: `super()` starts after it

constexpr const char *word_boundary = "\\b";
constexpr const char *no_word_before = "(?<!\\w)";
constexpr const char *no_word_after = "(?!\\w)";

// The token as a substitution template that inserts exactly its own characters: a token such as "\g<0>"
// must never bring the matched personal data back into the query.
nb::object literal_template(nb::handle token) {
    if (!PyUnicode_Check(token.ptr()))
        vr::raise_type_error(vr::text(nb::str(vorn::pii::token_type_message).format(vorn::pii::class_name(token))));
    return token.attr("replace"_name)("\\", "\\\\");
}

// `mapping.get(key)`, straight through the dict for plain dicts.
nb::object get_or_none(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = nullptr;
        vr::check(PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value));
        return value ? nb::steal(value) : nb::none();
    }
    return mapping.attr("get"_name)(key);
}

// `before + escaped + after`, added as Python adds texts: an entity that is not text fails here.
nb::object pattern_around(const char *before, nb::handle escaped, const char *after) {
    nb::object front = vr::checked(PyNumber_Add(nb::str(before).ptr(), escaped.ptr()));
    return vr::checked(PyNumber_Add(front.ptr(), nb::str(after).ptr()));
}

// `dict(mapping)`: a new dict with the same keys and values.
nb::object shallow_copy(nb::handle mapping) {
    nb::object copy = vr::checked(PyDict_New());
    vr::check(PyDict_Merge(copy.ptr(), mapping.ptr(), 1));
    return copy;
}

constexpr const char *init_signature = "(self, metadata_field='pii_map')";
void init(nb::handle self, nb::handle metadata_field) {
    // The base does nothing, but a class mixed in after it in a subclass does.
    vr::super_of(this_class.get(), self).attr("__init__"_name)();
    self.attr("metadata_field"_name) = metadata_field;
}

constexpr const char *process_query_signature = "(self, query, pii_map, is_masked=False)";
vr::Task<nb::object> process_query(nb::handle self, nb::handle query, nb::handle pii_map, nb::handle is_masked) {
    // Every entity is reported, found in the query or not, masked or not: the store filters on all of them.
    nb::object pii_entities = vr::checked(PySequence_List(pii_map.attr("keys"_name)().ptr()));
    nb::object anonymized_query = vr::truthy(is_masked)
                                      ? nb::borrow(query)
                                      : vr::MethodCall(self, "_anonymize_with_map"_name).arg(query).arg(pii_map)();
    co_return vr::Call(imports.AnonymizationResult.get())
        .kw("anonymized_query"_name, anonymized_query)
        .kw("pii_entities"_name, pii_entities)();
}

constexpr const char *deanonymize_chunk_signature = "(self, chunk)";
vr::Task<nb::object> deanonymize_chunk(nb::handle self, nb::handle chunk) {
    nb::object metadata = chunk.attr("metadata"_name);
    nb::object token_map = get_or_none(metadata, self.attr("metadata_field"_name));
    if (!vr::truthy(token_map)) co_return nb::borrow(chunk);
    nb::object content = vorn::pii::restore_tokens(chunk.attr("content"_name), token_map);
    // A shallow copy of the metadata (the token map stays in it); the score is kept, so a restored chunk
    // ranks and passes thresholds as the stored one did.
    co_return vr::Call(imports.Chunk.get())
        .kw("id"_name, chunk.attr("id"_name))
        .kw("content"_name, content)
        .kw("metadata"_name, shallow_copy(metadata))
        .kw("score"_name, chunk.attr("score"_name))();
}

constexpr const char *anonymize_with_map_signature = "(self, query, pii_map)";
nb::object anonymize_with_map(nb::handle, nb::handle query, nb::handle pii_map) {
    // Longest entity first, so "New York" is replaced before "York" can split it; equal lengths keep the
    // map's order (a stable sort).
    std::vector<std::pair<Py_ssize_t, std::pair<nb::object, nb::object>>> pairs;
    for (nb::handle item : pii_map.attr("items"_name)()) {
        std::vector<nb::object> pair = vr::unpack(item, 2);
        Py_ssize_t length = static_cast<Py_ssize_t>(nb::len(pair[0]));
        pairs.push_back({length, {pair[0], pair[1]}});
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) { return a.first > b.first; });

    nb::object text = nb::borrow(query);
    for (auto &[length, pair] : pairs) {
        auto &[entity, token] = pair;
        nb::object escaped = imports.re.get().attr("escape"_name)(entity);
        nb::object replacement = literal_template(token);
        nb::object boundary = pattern_around(word_boundary, escaped, word_boundary);
        nb::object pattern = boundary;
        // The looser pattern is tried only when the boundary one finds nothing at all: an entity that begins
        // or ends with a non-word character has no "\b" next to a space.
        if (imports.re.get().attr("search"_name)(boundary, text).is_none())
            pattern = pattern_around(no_word_before, escaped, no_word_after);
        text = imports.re.get().attr("sub"_name)(pattern, replacement, text);
    }
    return text;
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.pii_resolver.metadata_pii_resolver") {
    vr::set_doc(m, "The resolver that restores each chunk from the token map in its own metadata.");
    imports.bind(m);

    nb::object cls =
        vr::ClassBuilder(m, "MetadataPIIResolver")
            .base(imports.BasePIIResolver.get())
            .doc("Anonymizes queries with the caller's entity map and restores chunks from the token map stored "
                 "in their metadata under `metadata_field`.")
            .method("__init__", init_signature, init)
            .method("process_query", process_query_signature, process_query,
                    "Replaces the entities of `pii_map` in `query` by their tokens, longest entity first on word "
                    "boundaries (the query unchanged when `is_masked`); every entity of the map is reported.")
            .method("deanonymize_chunk", deanonymize_chunk_signature, deanonymize_chunk,
                    "A new chunk (same id, score and metadata) whose tokens are replaced by their entity texts in "
                    "one pass, longest token first; the chunk itself when it carries no token map.")
            .method("_anonymize_with_map", anonymize_with_map_signature, anonymize_with_map,
                    "The query with every entity of `pii_map` replaced by its token, inserted as written.")
            .build();
    this_class.set(cls);
    m.attr("MetadataPIIResolver") = cls;
}
