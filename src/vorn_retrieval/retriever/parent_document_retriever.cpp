// vorn_retrieval.retriever.parent_document_retriever: searches small child chunks by similarity and answers
// with their parent chunks, fetched from a second store in one request.
#include <utility>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/retriever/composite.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;

namespace {

constexpr const char *invalid_parent_store_message = "The parent data store is invalid. Pass a valid data store and retry.";
constexpr const char *missing_capability_message =
    "`parent_data_store` must have fulltext capability registered. Registered capabilities: {}. Use a data store "
    "that supports the required capability and retry.";

vr::Leaked this_class;
vr::Leaked default_blank_id_str_set;
vr::Leaked base_data_store, fulltext_capability, query_options, in_filter, builtin_zip;
vr::Leaked value_error, type_error;
vr::Leaked name_registered_capabilities, name_parent_data_store, name_parent_metadata_field, name_blank_id_str_set,
    name_filter_key_id, name_parent_top_k, name_data_store, name_vector, name_fulltext, name_retrieve, name_query,
    name_filters, name_options, name_limit, name_strict, name_metadata, name_id, name_create_query_options,
    name_apply_threshold_filter, name_extract_parent_ids, name_retrieve_parent_chunks_map, name_build_result_chunks,
    name_is_valid_parent_id, name_get;

nb::object init(vr::Args &a) {
    nb::handle self = a[0];
    nb::handle parent_data_store = a[2];
    vr::super_of(this_class.get(), self).attr("__init__")(a[1]);
    if (!vr::isinstance(parent_data_store, base_data_store.get()))
        vr::raise(type_error.get(), invalid_parent_store_message);
    nb::object registered = parent_data_store.attr(name_registered_capabilities.get());
    int present = PySequence_Contains(registered.ptr(), fulltext_capability.get().ptr());
    if (present < 0) throw nb::python_error();
    if (!present) {
        nb::object capabilities = parent_data_store.attr(name_registered_capabilities.get());
        vr::raise(value_error.get()(nb::str(missing_capability_message).format(capabilities)));
    }
    self.attr(name_parent_data_store.get()) = parent_data_store;
    self.attr(name_parent_metadata_field.get()) = a[3];
    self.attr(name_blank_id_str_set.get()) = a[4].is_none() ? nb::borrow(default_blank_id_str_set.get()) : a[4];
    self.attr(name_filter_key_id.get()) = a[5];
    self.attr(name_parent_top_k.get()) = a[6];
    return nb::none();
}

vr::Task<nb::object> retrieve_single(vr::Args a) {
    nb::object self = a[0];
    nb::object options = vr::MethodCall(self, name_create_query_options.get()).arg(a[3])();
    nb::object capability = self.attr(name_data_store.get()).attr(name_vector.get());
    nb::object search = vr::MethodCall(capability, name_retrieve.get())
                            .kw(name_query.get(), a[1])
                            .kw(name_filters.get(), a[2])
                            .kw(name_options.get(), options)
                            .kwargs(a.kwargs())();
    nb::object found = co_await search;
    nb::object children = vr::MethodCall(self, name_apply_threshold_filter.get()).arg(found).arg(a[4])();
    if (!vr::truthy(children)) co_return nb::list();

    std::vector<nb::object> extracted =
        vr::unpack(vr::MethodCall(self, name_extract_parent_ids.get()).arg(children)(), 2);
    nb::object parent_ids_in_order = extracted[0], valid_ids = extracted[1];
    // No parent to fetch: the children stand for themselves, uncapped.
    if (!vr::truthy(valid_ids)) co_return children;

    nb::object lookup = vr::MethodCall(self, name_retrieve_parent_chunks_map.get()).arg(valid_ids)();
    nb::object parent_chunk_map = co_await lookup;
    nb::object result = vr::MethodCall(self, name_build_result_chunks.get())
                            .arg(children)
                            .arg(parent_ids_in_order)
                            .arg(parent_chunk_map)();
    nb::object parent_top_k = self.attr(name_parent_top_k.get());
    if (!parent_top_k.is_none()) co_return rt::head(result, parent_top_k);
    co_return result;
}

// `chunk.metadata.get(field)`
nb::object metadata_value(nb::handle chunk, nb::handle field) {
    nb::object metadata = chunk.attr(name_metadata.get());
    // A dict subclass may answer `get` its own way; only a plain dict is read directly.
    if (!PyDict_CheckExact(metadata.ptr())) return vr::MethodCall(metadata, name_get.get()).arg(field)();
    PyObject *value = nullptr;
    if (PyDict_GetItemRef(metadata.ptr(), field.ptr(), &value) < 0) throw nb::python_error();
    return value ? nb::steal(value) : nb::none();
}

nb::object extract_parent_ids(vr::Args &a) {
    nb::handle self = a[0];
    nb::object field = self.attr(name_parent_metadata_field.get());
    nb::list parent_ids_in_order;
    nb::object valid_ids = rt::checked(PySet_New(nullptr));
    for (nb::handle child : a[1]) {
        nb::object parent_id = metadata_value(child, field);
        if (vr::truthy(vr::MethodCall(self, name_is_valid_parent_id.get()).arg(parent_id)())) {
            parent_ids_in_order.append(parent_id);
            if (PySet_Add(valid_ids.ptr(), parent_id.ptr()) < 0) throw nb::python_error();
        } else {
            parent_ids_in_order.append(nb::none());
        }
    }
    return nb::make_tuple(parent_ids_in_order, valid_ids);
}

vr::Task<nb::object> retrieve_parent_chunks_map(vr::Args a) {
    nb::object self = a[0];
    nb::object ids = rt::checked(PySequence_List(a[1].ptr()));
    nb::object id_filter = in_filter.get()(self.attr(name_filter_key_id.get()), ids);
    // The limit covers every requested id: left to the store's default count, parents beyond it were lost.
    nb::object options = vr::Call(query_options.get()).kw(name_limit.get(), nb::int_(rt::length(ids)))();
    nb::object capability = self.attr(name_parent_data_store.get()).attr(name_fulltext.get());
    nb::object fetch =
        vr::MethodCall(capability, name_retrieve.get()).kw(name_filters.get(), id_filter).kw(name_options.get(), options)();
    nb::object parents = co_await fetch;
    nb::dict by_id;  // a later chunk with the same id wins
    for (nb::handle parent : parents) by_id[parent.attr(name_id.get())] = parent;
    co_return by_id;
}

nb::object build_result_chunks(vr::Args &a) {
    nb::handle parent_chunk_map = a[3];
    nb::list result;
    nb::object parents_added = rt::checked(PySet_New(nullptr));
    nb::object children_added = rt::checked(PySet_New(nullptr));
    // zip(strict=True): lists of different lengths fail the call.
    nb::object pairs = vr::Call(builtin_zip.get()).arg(a[1]).arg(a[2]).kw(name_strict.get(), Py_True)();
    for (nb::handle pair : pairs) {
        nb::object child = rt::checked(PySequence_GetItem(pair.ptr(), 0));
        nb::object parent_id = rt::checked(PySequence_GetItem(pair.ptr(), 1));
        bool named = PyUnicode_Check(parent_id.ptr()) && PyUnicode_GET_LENGTH(parent_id.ptr()) > 0;
        if (named) {
            int known = PySequence_Contains(parent_chunk_map.ptr(), parent_id.ptr());
            if (known < 0) throw nb::python_error();
            int added = known ? PySet_Contains(parents_added.ptr(), parent_id.ptr()) : 0;
            if (added < 0) throw nb::python_error();
            if (known && !added) {
                result.append(rt::checked(PyObject_GetItem(parent_chunk_map.ptr(), parent_id.ptr())));
                if (PySet_Add(parents_added.ptr(), parent_id.ptr()) < 0) throw nb::python_error();
                continue;
            }
        }
        int parent_added = parent_id.is_none() ? 0 : PySet_Contains(parents_added.ptr(), parent_id.ptr());
        if (parent_added < 0) throw nb::python_error();
        if (parent_added) continue;  // its parent already stands in the result
        nb::object child_id = child.attr(name_id.get());
        int child_added = PySet_Contains(children_added.ptr(), child_id.ptr());
        if (child_added < 0) throw nb::python_error();
        if (!child_added) {
            result.append(child);
            if (PySet_Add(children_added.ptr(), child_id.ptr()) < 0) throw nb::python_error();
        }
    }
    return result;
}

nb::object is_valid_parent_id(vr::Args &a) {
    nb::handle parent_id = a[1];
    if (!PyUnicode_Check(parent_id.ptr())) return nb::bool_(false);
    nb::object blanks = a[0].attr(name_blank_id_str_set.get());
    int blank = PySequence_Contains(blanks.ptr(), parent_id.ptr());
    if (blank < 0) throw nb::python_error();
    return nb::bool_(!blank);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.parent_document_retriever") {
    vr::set_doc(m, "The parent-document retriever: child chunks found by similarity, answered with their parents.");
    nb::module_ builtins = vr::import("builtins");
    builtin_zip.set(builtins.attr("zip"));
    nb::module_ base_module = vr::import("vorn_datastore.data_store.base");
    base_data_store.set(base_module.attr("BaseDataStore"));
    fulltext_capability.set(base_module.attr("CapabilityType").attr("FULLTEXT"));
    in_filter.set(vr::import_from("vorn_datastore.core.filters", "in_"));
    query_options.set(vr::import_from("vorn_datastore.core.filters.schema", "QueryOptions"));
    value_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    type_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalTypeError"));
    nb::object vector_retriever = vr::import_from("vorn_retrieval.retriever.vector_retriever_v2", "VectorRetriever");
    for (auto [slot, text] :
         {std::pair{&name_registered_capabilities, "registered_capabilities"},
          {&name_parent_data_store, "parent_data_store"}, {&name_parent_metadata_field, "parent_metadata_field"},
          {&name_blank_id_str_set, "blank_id_str_set"}, {&name_filter_key_id, "filter_key_id"},
          {&name_parent_top_k, "parent_top_k"}, {&name_data_store, "data_store"}, {&name_vector, "vector"},
          {&name_fulltext, "fulltext"}, {&name_retrieve, "retrieve"}, {&name_query, "query"},
          {&name_filters, "filters"}, {&name_options, "options"}, {&name_limit, "limit"}, {&name_strict, "strict"},
          {&name_metadata, "metadata"}, {&name_id, "id"}, {&name_create_query_options, "_create_query_options"},
          {&name_apply_threshold_filter, "_apply_threshold_filter"}, {&name_extract_parent_ids, "_extract_parent_ids"},
          {&name_retrieve_parent_chunks_map, "_retrieve_parent_chunks_map"},
          {&name_build_result_chunks, "_build_result_chunks"}, {&name_is_valid_parent_id, "_is_valid_parent_id"},
          {&name_get, "get"}})
        slot->set(vr::intern(text));

    nb::object parent_metadata_field = nb::str("parent_chunk");
    nb::object blank_ids = rt::checked(PySet_New(nullptr));
    for (const char *blank : {"", " ", "-"})
        if (PySet_Add(blank_ids.ptr(), nb::str(blank).ptr()) < 0) throw nb::python_error();
    nb::object filter_key_id = nb::str("_id");
    default_blank_id_str_set.set(blank_ids);
    m.attr("DEFAULT_PARENT_METADATA_FIELD") = parent_metadata_field;
    m.attr("DEFAULT_BLANK_ID_STR_SET") = blank_ids;
    m.attr("DEFAULT_FILTER_KEY_ID") = filter_key_id;

    nb::object cls =
        vr::ClassBuilder(m, "ParentDocumentRetriever")
            .base(vector_retriever)
            .doc("Searches the child store by similarity and answers with the parents the children name in their "
                 "metadata, fetched from the parent store in one request, each parent once at the position of its "
                 "best child. A child without a usable parent stands for itself.")
            .method("__init__",
                    "(self, child_data_store, parent_data_store, parent_metadata_field=DEFAULT_PARENT_METADATA_FIELD, "
                    "blank_id_str_set=None, filter_key_id=DEFAULT_FILTER_KEY_ID, parent_top_k=None)",
                    init,
                    "Checks both stores (the child store needs the vector capability, the parent store the "
                    "full-text one) and keeps the settings.",
                    {vr::Default{"DEFAULT_PARENT_METADATA_FIELD", parent_metadata_field},
                     vr::Default{"DEFAULT_FILTER_KEY_ID", filter_key_id}})
            .async_method("_retrieve_single",
                          "(self, query=None, query_filter=None, top_k=None, threshold=None, **kwargs)",
                          retrieve_single,
                          "Searches up to `top_k` children, drops those below `threshold` and replaces them by "
                          "their parents; at most `parent_top_k` chunks when parents were looked up.")
            .method("_extract_parent_ids", "(self, child_chunks)", extract_parent_ids,
                    "Each child's valid parent id or None, in order, and the set of valid ids.")
            .async_method("_retrieve_parent_chunks_map", "(self, parent_ids)", retrieve_parent_chunks_map,
                          "Fetches every parent in one full-text request filtered on their ids; maps id to chunk.")
            .method("_build_result_chunks", "(self, child_chunks, parent_ids_in_order, parent_chunk_map)",
                    build_result_chunks,
                    "Each found parent once, at its first child's position; other children once each.")
            .method("_is_valid_parent_id", "(self, parent_id)", is_valid_parent_id,
                    "True for a text that is not one of the blank placeholders.")
            .build();
    this_class.set(cls);
    m.attr("ParentDocumentRetriever") = cls;
}
