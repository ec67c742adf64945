// vorn_retrieval.retriever.pii_aware_utils: the defaults of the privacy-aware retriever, the checks of its
// fusion settings and the builders of its entity filter.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/method.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/retriever/composite.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_IMPORT_AS("vorn_datastore.core.filters.filter", F);  // the data-store library's filter builders
    VORN_FROM("vorn_datastore.core.filters.schema", FilterClause);
    VORN_FROM("vorn_datastore.data_store.exceptions", NotSupportedException);
    VORN_FROM("vorn_core.logging", LoggerManager);  // the type of the `logger` parameters
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("math", isclose);
    VORN_FROM("math", isfinite);
} imports;

// The module's constant and the builtin its functions read where they use them, as a Python function reads its
// globals.
struct Globals : vr::ImportRecord {
    VORN_GLOBAL(WEIGHTS_LEN);
    VORN_GLOBAL(sum);
} globals;

constexpr const char *metadata_entities_field = "metadata.entities";
constexpr long weights_len = 2;
constexpr double default_filtered_weight = 0.2;
constexpr double default_semantic_weight = 0.8;
constexpr long default_top_k = 10;

constexpr const char *weight_count_message =
    "`weights` must have exactly 2 elements for [filtered, semantic] results. Pass exactly 2 weights and retry.";
constexpr const char *weight_value_message =
    "All `weights` must be positive numbers. Replace non-positive weights and retry.";
constexpr const char *rank_constant_message =
    "`rank_constant` must be a positive integer. Pass an integer greater than zero and retry.";
constexpr const char *min_candidate_message =
    "`min_candidate` must be a positive integer. Pass an integer greater than zero and retry.";
constexpr const char *in_memory_store_name = "InMemoryVectorDataStore";
constexpr const char *unsupported_feature = "Query Filter";
constexpr const char *unknown_store_message = "Unknown datastore type '{}'; falling back to dict-based filter.";

// True also passes, as 1, since bool is a subtype of int; 1.0 and "3" fail because they are not
// int objects, and 0 fails the comparison.
bool positive_integer(nb::handle value) { return PyLong_Check(value.ptr()) && value > nb::int_(0); }

constexpr const char *validate_weights_signature = "(weights, logger=None)";
nb::object validate_weights(nb::handle weights, nb::handle logger) {
    // The length is checked against the module's WEIGHTS_LEN as it stands when the call runs. With
    // the default 2, the weights [0.5, 0.3, 0.2] raise RetrievalValueError before any value is
    // looked at.
    if (nb::int_(nb::len(weights)).not_equal(globals.WEIGHTS_LEN.get()))
        vr::raise(imports.RetrievalValueError.get(), weight_count_message);
    // Each weight is checked before any rescaling, so a bad value is reported even when the others
    // would sum to 1.
    for (nb::handle weight : weights)
        if (!rt::usable_weight(weight, imports.isfinite.get()))
            vr::raise(imports.RetrievalValueError.get(), weight_value_message);
    // The callback only warns when a logger was given. With logger=None, rescaling still happens
    // but goes unreported.
    nb::object rescaled =
        rt::rescaled_weights(weights, globals.sum.get(), imports.isclose.get(), [&](nb::handle message) {
            if (!logger.is_none()) logger.attr("warning"_name)(message);
        });
    // When no rescaled object comes back, the result is still a new list copied from `weights`.
    // The caller therefore always gets a list it can change without touching its argument.
    return rescaled ? rescaled : vr::checked(PySequence_List(weights.ptr()));
}

constexpr const char *validate_retrieval_params_signature = "(rank_constant, min_candidate)";
nb::object validate_retrieval_params(nb::handle rank_constant, nb::handle min_candidate) {
    if (!positive_integer(rank_constant)) vr::raise(imports.RetrievalValueError.get(), rank_constant_message);
    if (!positive_integer(min_candidate)) vr::raise(imports.RetrievalValueError.get(), min_candidate_message);
    // Both values come back unchanged, so (60, 20) returns (60, 20). A value such as 0, -1 or 2.5
    // raises RetrievalValueError, and `rank_constant` is checked first.
    return nb::make_tuple(rank_constant, min_candidate);
}

constexpr const char *create_entity_filter_signature =
    "(pii_entities, metadata_entities_field=METADATA_ENTITIES_FIELD)";
// The filter is built by the data-store library's `any_` builder, in its own generic form, so any
// translation to a store's native filter is left to the caller.
nb::object create_entity_filter(nb::handle pii_entities, nb::handle metadata_entities_field) {
    return imports.F.get().attr("any_"_name)(metadata_entities_field, pii_entities);
}

constexpr const char *create_entity_filter_legacy_signature =
    "(pii_entities, data_store, metadata_entities_field=METADATA_ENTITIES_FIELD, logger=None)";
nb::object create_entity_filter_legacy(nb::handle pii_entities, nb::handle data_store,
                                       nb::handle metadata_entities_field, nb::handle logger) {
    // The store is recognised by its class name, not by its identity, so every class named
    // InMemoryVectorDataStore takes this branch.
    nb::object store_type = nb::borrow(data_store.type());
    nb::object class_name = store_type.attr("__name__"_name);
    if (class_name.equal(nb::str(in_memory_store_name))) {
        // The older in-memory store takes no filter at all.
        nb::object store_class, cause;
        // The in-memory class is imported here, on each such call, only to name it in the error.
        // The function never returns normally down this branch.
        try {
            store_class =
                vr::import_from("vorn_datastore.vector_data_store.in_memory_vector_data_store", in_memory_store_name);
        } catch (nb::python_error &error) {
            // Only an ImportError is caught; any other failure of the import propagates unchanged.
            if (!error.matches(PyExc_ImportError)) throw;
            cause = nb::borrow(error.value());
        }
        // When the class cannot be imported, the store's own type is named instead, and the
        // ImportError is chained as the cause.
        if (cause) {
            vr::raise_from(imports.NotSupportedException.get()(unsupported_feature, store_type), cause);
        }
        vr::raise(imports.NotSupportedException.get()(unsupported_feature, store_class));
    }
    // The class mapping is rebuilt on every call, and the class name is looked up in it as a key.
    nb::object mapping =
        vr::import_from("vorn_retrieval.retriever.vector_retriever.compatibility", "build_datastore_class_mapping")();
    if (!vr::check(PySequence_Contains(mapping.ptr(), class_name.ptr()))) {
        if (!logger.is_none()) logger.attr("warning"_name)(nb::str(unknown_store_message).format(class_name));
        // For an unknown store, the result is a plain dict, e.g. {"metadata.entities": {"$any":
        // ["PERSON"]}}, and no translation is attempted.
        nb::dict any_of;
        any_of["$any"] = pii_entities;
        nb::dict filter;
        filter[metadata_entities_field] = any_of;
        return filter;
    }
    // A known store gets the generic filter passed through the `translate_query_filter` of its
    // mapping entry.
    nb::object entity_filter = imports.F.get().attr("any_"_name)(metadata_entities_field, pii_entities);
    return mapping[class_name].attr("translate_query_filter"_name)(entity_filter);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.pii_aware_utils") {
    vr::set_doc(m, "Defaults, setting checks and entity-filter builders of the privacy-aware retriever.");
    imports.bind(m);
    globals.bind(m);

    m.attr("METADATA_ENTITIES_FIELD") = metadata_entities_field;
    // WEIGHTS_LEN is published as a module attribute because `validate_weights` reads it from
    // there, not from the C++ constant.
    m.attr("WEIGHTS_LEN") = weights_len;
    // [entity-filtered search, plain search]; a shared list that users copy before changing.
    nb::list default_weights;
    // The two defaults sum to 1, in the order [filtered, semantic] that `weight_count_message`
    // names.
    default_weights.append(default_filtered_weight);
    default_weights.append(default_semantic_weight);
    m.attr("DEFAULT_WEIGHTS") = default_weights;
    m.attr("DEFAULT_TOP_K") = default_top_k;

    // The recorded default is the module attribute itself, so both filter builders share the very
    // object published as METADATA_ENTITIES_FIELD.
    nb::object field_default = m.attr("METADATA_ENTITIES_FIELD");
    vr::def_function(m, "validate_weights", validate_weights_signature, validate_weights,
                     "Checks that there are two positive finite weights and returns them as a new list, rescaled "
                     "to sum to 1 (with a warning on `logger`) when they do not.");
    vr::def_function(m, "validate_retrieval_params", validate_retrieval_params_signature, validate_retrieval_params,
                     "Checks that `rank_constant` and `min_candidate` are positive integers and returns both.");
    vr::def_function(m, "create_entity_filter", create_entity_filter_signature, create_entity_filter,
                     "The filter admitting chunks whose entity list under the field holds any of `pii_entities`.",
                     {vr::Default{"METADATA_ENTITIES_FIELD", field_default}});
    vr::def_function(m, "create_entity_filter_legacy", create_entity_filter_legacy_signature,
                     create_entity_filter_legacy,
                     "The entity filter in the native form of an older vector store; a mapping filter for a store "
                     "the compatibility table does not know. Raises NotSupportedException for the in-memory store.",
                     {vr::Default{"METADATA_ENTITIES_FIELD", field_default}});
}
