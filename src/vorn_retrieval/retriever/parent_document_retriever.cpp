// vorn_retrieval.retriever.parent_document_retriever: searches small child chunks by similarity and answers
// with their parent chunks, fetched from a second store in one request.
#include <utility>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/retriever/composite.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;
using namespace vr::literals;

namespace {

// Names resolved from other modules by `imports.bind(m)` in the module body; each `.get()` below
// returns the bound object, so no function here may run before that binding.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_datastore.data_store.base", BaseDataStore);
    VORN_FROM("vorn_datastore.data_store.base", CapabilityType);
    VORN_FROM("vorn_datastore.core.filters", in_);
    VORN_FROM("vorn_datastore.core.filters.schema", QueryOptions);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalTypeError);
    VORN_FROM("vorn_retrieval.retriever.vector_retriever_v2", VectorRetriever);
} imports;

// The module's constant and the builtin its functions read where they use them, as a Python function reads its
// globals.
struct Globals : vr::ImportRecord {
    // DEFAULT_BLANK_ID_STR_SET is assigned to the module only after `globals.bind(m)`. `init`
    // reads it only when the caller passes `blank_id_str_set=None`.
    VORN_GLOBAL(DEFAULT_BLANK_ID_STR_SET);
    VORN_GLOBAL(zip);
} globals;

constexpr const char *invalid_parent_store_message =
    "The parent data store is invalid. Pass a valid data store and retry.";
// The `{}` is filled with `str.format` from the parent store's `registered_capabilities`, so the
// error lists what the store does offer.
constexpr const char *missing_capability_message =
    "`parent_data_store` must have fulltext capability registered. Registered capabilities: {}. Use a data store "
    "that supports the required capability and retry.";

vr::Leaked this_class;  // the class, once built: `super()` starts after it

constexpr const char *init_signature =
    "(self, child_data_store, parent_data_store, parent_metadata_field=DEFAULT_PARENT_METADATA_FIELD, "
    "blank_id_str_set=None, filter_key_id=DEFAULT_FILTER_KEY_ID, parent_top_k=None)";
// Runs the base initializer with the child store, then checks the parent store: its type first,
// then its capabilities. Attributes are set only once both checks pass, so a failed check leaves
// no parent settings on the instance.
void init(nb::handle self, nb::handle child_data_store, nb::handle parent_data_store, nb::handle parent_metadata_field,
          nb::handle blank_id_str_set, nb::handle filter_key_id, nb::handle parent_top_k) {
    // The base initializer receives only the child store; `_retrieve_single` later searches that
    // store through `self.data_store.vector`.
    vr::super_of(this_class.get(), self).attr("__init__"_name)(child_data_store);
    // Checking the type first means a non-store raises RetrievalTypeError before any of its
    // attributes is read.
    if (!vr::isinstance(parent_data_store, imports.BaseDataStore.get()))
        vr::raise(imports.RetrievalTypeError.get(), invalid_parent_store_message);
    nb::object capability = imports.CapabilityType.get().attr("FULLTEXT"_name);
    nb::object registered = parent_data_store.attr("registered_capabilities"_name);
    // Membership is a Python `in` test of FULLTEXT against the registered capabilities; the parent
    // fetch later goes through `parent_data_store.fulltext`.
    if (!vr::contains(registered, capability)) {
        nb::object capabilities = parent_data_store.attr("registered_capabilities"_name);
        vr::raise(imports.RetrievalValueError.get()(nb::str(missing_capability_message).format(capabilities)));
    }
    self.attr("parent_data_store"_name) = parent_data_store;
    self.attr("parent_metadata_field"_name) = parent_metadata_field;
    // Only None selects the module default. Any other value, an empty set included, is kept as
    // given, and an empty set makes every string a valid parent id.
    self.attr("blank_id_str_set"_name) =
        blank_id_str_set.is_none() ? globals.DEFAULT_BLANK_ID_STR_SET.get() : nb::borrow(blank_id_str_set);
    self.attr("filter_key_id"_name) = filter_key_id;
    // None leaves the result uncapped.
    self.attr("parent_top_k"_name) = parent_top_k;
}

constexpr const char *retrieve_single_signature =
    "(self, query=None, query_filter=None, top_k=None, threshold=None, **kwargs)";
// Two awaited steps: the child search, then one parent fetch. Returns a new empty list when no
// child survives the threshold, the thresholded children unchanged when none names a valid parent,
// and otherwise the merged parents and children, passed through `rt::head` when `parent_top_k` is
// set.
vr::Task<nb::object> retrieve_single(nb::handle self, nb::handle query, nb::handle query_filter, nb::handle top_k,
                                     nb::handle threshold, nb::dict kwargs) {
    nb::object search;
    {  // only the search is kept while it runs
        // `_create_query_options` and `_apply_threshold_filter` are looked up on `self`, so
        // subclass overrides apply.
        nb::object options = vr::MethodCall(self, "_create_query_options"_name).arg(top_k)();
        nb::object capability = self.attr("data_store"_name).attr("vector"_name);
        search = vr::MethodCall(capability, "retrieve"_name)
                     .kw("query"_name, query)
                     .kw("filters"_name, query_filter)
                     .kw("options"_name, options)
                     .kwargs(kwargs)();
    }
    vr::Held<nb::object> children;  // kept, with the parents' order, across the parents' fetch
    {
        nb::object found = co_await std::move(search);
        children = vr::MethodCall(self, "_apply_threshold_filter"_name).arg(found).arg(threshold)();
    }
    // A falsy result, such as an empty list, returns before any parent id is read or any request
    // reaches the parent store.
    if (!vr::truthy(children)) co_return nb::list();

    vr::Held<nb::object> parent_ids_in_order;
    nb::object lookup;
    {
        std::vector<nb::object> extracted =
            vr::unpack(vr::MethodCall(self, "_extract_parent_ids"_name).arg(children)(), 2);
        parent_ids_in_order = extracted[0];
        nb::object valid_ids = extracted[1];
        // No parent to fetch: the children stand for themselves, uncapped.
        if (!vr::truthy(valid_ids)) co_return children;
        // The lookup is created here and awaited after the block, once the temporary ids are
        // released.
        lookup = vr::MethodCall(self, "_retrieve_parent_chunks_map"_name).arg(valid_ids)();
    }
    nb::object parent_chunk_map = co_await std::move(lookup);
    nb::object result = vr::MethodCall(self, "_build_result_chunks"_name)
                            .arg(children)
                            .arg(parent_ids_in_order)
                            .arg(parent_chunk_map)();
    nb::object parent_top_k = self.attr("parent_top_k"_name);
    // The cap applies only on this path; both early returns above skip it.
    if (!parent_top_k.is_none()) co_return rt::head(result, parent_top_k);
    co_return result;
}

// `chunk.metadata.get(field)`
nb::object metadata_value(nb::handle chunk, nb::handle field) {
    nb::object metadata = chunk.attr("metadata"_name);
    // A dict subclass may answer `get` its own way; only a plain dict is read directly.
    if (!PyDict_CheckExact(metadata.ptr())) return vr::MethodCall(metadata, "get"_name).arg(field)();
    PyObject *value = nullptr;
    // `PyDict_GetItemRef` yields a new reference, or NULL for a missing key, which becomes None as
    // with `dict.get`. A lookup error, such as an unhashable field, makes `vr::check` raise.
    vr::check(PyDict_GetItemRef(metadata.ptr(), field.ptr(), &value));
    return value ? nb::steal(value) : nb::none();
}

constexpr const char *extract_parent_ids_signature = "(self, child_chunks)";
// Builds a list aligned one-to-one with the children, plus the distinct ids to fetch. With the
// default blanks, children naming "p1", "-", "p1" give (["p1", None, "p1"], {"p1"}).
nb::object extract_parent_ids(nb::handle self, nb::handle child_chunks) {
    nb::object field = self.attr("parent_metadata_field"_name);
    nb::list parent_ids_in_order;
    nb::set valid_ids;
    for (nb::handle child : child_chunks) {
        nb::object parent_id = metadata_value(child, field);
        // Validity is decided by the method on `self`, so an override of `_is_valid_parent_id`
        // changes which children get parents.
        if (vr::truthy(vr::MethodCall(self, "_is_valid_parent_id"_name).arg(parent_id)())) {
            parent_ids_in_order.append(parent_id);
            valid_ids.add(parent_id);
        } else {
            parent_ids_in_order.append(nb::none());
        }
    }
    return nb::make_tuple(parent_ids_in_order, valid_ids);
}

constexpr const char *retrieve_parent_chunks_map_signature = "(self, parent_ids)";
// Turns the id set into a list, filters the parent store's full-text capability with `in_` on
// `filter_key_id`, and maps each returned chunk by its `id`. Ids the store does not return are
// simply absent from the map.
vr::Task<nb::object> retrieve_parent_chunks_map(nb::handle self, nb::handle parent_ids) {
    nb::object fetch;
    {  // only the fetch is kept while it runs
        nb::object ids = vr::checked(PySequence_List(parent_ids.ptr()));
        nb::object id_filter = imports.in_.get()(self.attr("filter_key_id"_name), ids);
        // The limit covers every requested id: left to the store's default count, parents beyond it were lost.
        nb::object options = vr::Call(imports.QueryOptions.get()).kw("limit"_name, nb::int_(nb::len(ids)))();
        nb::object capability = self.attr("parent_data_store"_name).attr("fulltext"_name);
        fetch = vr::MethodCall(capability, "retrieve"_name).kw("filters"_name, id_filter).kw("options"_name, options)();
    }
    nb::object parents = co_await std::move(fetch);
    nb::dict by_id;  // a later chunk with the same id wins
    // Keys are each parent chunk's `id` attribute, so a child finds its parent only when that `id`
    // equals the id the child named.
    for (nb::handle parent : parents) by_id[parent.attr("id"_name)] = parent;
    co_return by_id;
}

constexpr const char *build_result_chunks_signature = "(self, child_chunks, parent_ids_in_order, parent_chunk_map)";
// Walks the children and their ids together. Each found parent is placed once, at its first child.
// Later children of an already placed parent are dropped. Other children are kept once per child
// id. Example: c1→p1, c2→None, c3→p1, c4→p2 with map {p1: P1} gives [P1, c2, c4]. c3 is skipped as
// p1 is already placed, and c4 stays because p2 was not fetched.
nb::object build_result_chunks(nb::handle, nb::handle child_chunks, nb::handle parent_ids_in_order,
                               nb::handle parent_chunk_map) {
    nb::list result;
    nb::set parents_added, children_added;
    // zip(strict=True): lists of different lengths fail the call.
    nb::object pairs =
        vr::Call(globals.zip.get()).arg(child_chunks).arg(parent_ids_in_order).kw("strict"_name, Py_True)();
    for (nb::handle pair : pairs) {
        std::vector<nb::object> unpacked = vr::unpack(pair, 2);
        nb::object child = unpacked[0];
        nb::object parent_id = unpacked[1];
        // Only a non-empty str can name a parent; invalid ids already arrive as None.
        bool named = PyUnicode_Check(parent_id.ptr()) && PyUnicode_GET_LENGTH(parent_id.ptr()) > 0;
        if (named && vr::contains(parent_chunk_map, parent_id) && !vr::contains(parents_added, parent_id)) {
            result.append(parent_chunk_map[parent_id]);
            parents_added.add(parent_id);
            continue;
        }
        // Reached by a child whose parent was placed earlier or was not found; only the first case
        // skips the child.
        if (!parent_id.is_none() && vr::contains(parents_added, parent_id))
            continue;  // its parent already stands in the result
        nb::object child_id = child.attr("id"_name);
        // A child id seen before is not appended again.
        if (!vr::contains(children_added, child_id)) {
            result.append(child);
            children_added.add(child_id);
        }
    }
    return result;
}

constexpr const char *is_valid_parent_id_signature = "(self, parent_id)";
// False for any non-str, None included; otherwise True unless the text is in `blank_id_str_set`.
// With the default set, "-" and " " give False and "p1" gives True.
nb::object is_valid_parent_id(nb::handle self, nb::handle parent_id) {
    if (!PyUnicode_Check(parent_id.ptr())) return nb::bool_(false);
    nb::object blanks = self.attr("blank_id_str_set"_name);
    return nb::bool_(!vr::contains(blanks, parent_id));
}

}  // namespace

// Binds imports and globals, sets the three module defaults, then builds the class and publishes
// it.
VORN_MODULE("vorn_retrieval.retriever.parent_document_retriever") {
    vr::set_doc(m, "The parent-document retriever: child chunks found by similarity, answered with their parents.");
    imports.bind(m);
    globals.bind(m);

    nb::object parent_metadata_field = nb::str("parent_chunk");
    nb::set blank_ids;
    // The default blank placeholders: the empty string, one space and a hyphen.
    for (const char *blank : {"", " ", "-"}) blank_ids.add(nb::str(blank));
    nb::object filter_key_id = nb::str("_id");
    m.attr("DEFAULT_PARENT_METADATA_FIELD") = parent_metadata_field;
    m.attr("DEFAULT_BLANK_ID_STR_SET") = blank_ids;
    m.attr("DEFAULT_FILTER_KEY_ID") = filter_key_id;

    // The `Default` entries give the signature's default names their values, the same objects
    // stored on the module.
    nb::object cls =
        vr::ClassBuilder(m, "ParentDocumentRetriever")
            .base(imports.VectorRetriever.get())
            .doc("Searches the child store by similarity and answers with the parents the children name in their "
                 "metadata, fetched from the parent store in one request, each parent once at the position of its "
                 "best child. A child without a usable parent stands for itself.")
            .method("__init__", init_signature, init,
                    "Checks both stores (the child store needs the vector capability, the parent store the "
                    "full-text one) and keeps the settings.",
                    {vr::Default{"DEFAULT_PARENT_METADATA_FIELD", parent_metadata_field},
                     vr::Default{"DEFAULT_FILTER_KEY_ID", filter_key_id}})
            .method("_retrieve_single", retrieve_single_signature, retrieve_single,
                    "Searches up to `top_k` children, drops those below `threshold` and replaces them by "
                    "their parents; at most `parent_top_k` chunks when parents were looked up.")
            .method("_extract_parent_ids", extract_parent_ids_signature, extract_parent_ids,
                    "Each child's valid parent id or None, in order, and the set of valid ids.")
            .method("_retrieve_parent_chunks_map", retrieve_parent_chunks_map_signature, retrieve_parent_chunks_map,
                    "Fetches every parent in one full-text request filtered on their ids; maps id to chunk.")
            .method("_build_result_chunks", build_result_chunks_signature, build_result_chunks,
                    "Each found parent once, at its first child's position; other children once each.")
            .method("_is_valid_parent_id", is_valid_parent_id_signature, is_valid_parent_id,
                    "True for a text that is not one of the blank placeholders.")
            .build();
    // `init` resolves `super()` from this value, so it must be set before any instance is created.
    this_class.set(cls);
    m.attr("ParentDocumentRetriever") = cls;
}
