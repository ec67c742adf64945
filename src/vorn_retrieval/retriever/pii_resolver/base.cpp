// vorn_retrieval.retriever.pii_resolver.base: what a personal-data resolver is. It swaps the personal data of
// a query for tokens before the query reaches a store, and puts it back into the chunks that come out.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("abc", ABC);
    VORN_FROM("abc", abstractmethod);
    VORN_FROM("dataclasses", dataclass);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalNotImplementedError);
} imports;

// Both bodies are reached only when a subclass calls them explicitly: the default message applies.
constexpr const char *process_query_signature = "(self, query, pii_map, is_masked=False)";
vr::Task<nb::object> process_query(nb::handle, nb::handle, nb::handle, nb::handle) {
    vr::raise(imports.RetrievalNotImplementedError.get()());
    co_return nb::none();
}

constexpr const char *deanonymize_chunk_signature = "(self, chunk)";
vr::Task<nb::object> deanonymize_chunk(nb::handle, nb::handle) {
    vr::raise(imports.RetrievalNotImplementedError.get()());
    co_return nb::none();
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.pii_resolver.base") {
    vr::set_doc(m, "The personal-data resolver contract and the result of anonymizing a query.");
    imports.bind(m);
    nb::object abstractmethod = imports.abstractmethod.get();
    nb::object text = vr::import_from("builtins", "str");
    nb::object list_of_texts = vr::import_from("builtins", "list")[text];

    // A plain record, as `@dataclass` makes it: fields in order, equality by value, mutable.
    nb::object record = vr::ClassBuilder(m, "AnonymizationResult")
                            .doc("A query with its personal data replaced by tokens, and the entities that chunks "
                                 "are to be filtered on.")
                            .annotation("anonymized_query", text)
                            .annotation("pii_entities", list_of_texts)
                            .build();
    m.attr("AnonymizationResult") = imports.dataclass.get()(record);

    m.attr("BasePIIResolver") =
        vr::ClassBuilder(m, "BasePIIResolver")
            .base(imports.ABC.get())
            .doc("Replaces personal data in queries by tokens and restores it in retrieved chunks.\n\n"
                 "Resolvers keep no per-call state: one resolver serves many concurrent calls.")
            .method("process_query", process_query_signature, process_query,
                    "Replaces each entity of `pii_map` found in `query` by its token (nothing when `is_masked`), "
                    "returning the anonymized query and the entities to filter on.")
            .decorate({abstractmethod})
            .method("deanonymize_chunk", deanonymize_chunk_signature, deanonymize_chunk,
                    "Returns the chunk with the entity text in place of each token it carries.")
            .decorate({abstractmethod})
            .build();
}
