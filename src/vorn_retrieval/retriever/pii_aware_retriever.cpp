// vorn_retrieval.retriever.pii_aware_retriever: retrieval for queries that carry personal data. The store sees
// the query with tokens in place of the personal data; the caller gets chunks with the personal data back.
//
// Log records carry counts and flags only: never the query, its entities or any chunk content.
#include <exception>
#include <vector>

#include "host/aio.hpp"
#include "host/call.hpp"
#include "host/coro.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/retriever/retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;
using namespace vr::literals;

namespace {

// Names resolved from other modules by `imports.bind(m)`. `DEFAULT_TOP_K` is bound as
// `PII_DEFAULT_TOP_K`, and the filter module as `F`.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_datastore.data_store.base", CapabilityType);
    VORN_IMPORT_AS("vorn_datastore.core.filters.filter", F);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.retriever.datastore_chunk_retriever", DatastoreChunkRetriever);
    VORN_FROM("vorn_retrieval.retriever.pii_aware_utils", DEFAULT_WEIGHTS);
    VORN_FROM("vorn_retrieval.retriever.pii_aware_utils", METADATA_ENTITIES_FIELD);
    VORN_FROM("vorn_retrieval.retriever.pii_aware_utils", validate_weights);
    VORN_FROM("vorn_retrieval.retriever.pii_aware_utils", validate_retrieval_params);
    VORN_FROM("vorn_retrieval.retriever.pii_aware_utils", create_entity_filter);
    VORN_FROM_AS("vorn_retrieval.retriever.pii_aware_utils", DEFAULT_TOP_K, PII_DEFAULT_TOP_K);
    VORN_FROM("vorn_retrieval.retriever.pii_resolver.base", BasePIIResolver);
    VORN_FROM("vorn_retrieval.utils", weighted_reciprocal_rank);
    VORN_IMPORT(asyncio);
    VORN_FROM("math", ceil);
    VORN_FROM("typing", TypeVar);
} imports;

vr::Leaked this_class;  // the class, once built: `super()` starts after it

constexpr const char *missing_capability_message =
    "`data_store` must have vector capability registered. Registered capabilities: {}. Use a data store that "
    "supports the required capability and retry.";
// Fixed text only: the message carries nothing from the rejected object.
constexpr const char *invalid_resolver_message = "The PII resolver is invalid. Pass a valid PII resolver and retry.";
constexpr const char *starting_message = "Starting PII-aware retrieval";
constexpr const char *semantic_only_message = "Completed PII-aware retrieval (semantic-only)";
constexpr const char *hybrid_message = "Completed PII-aware retrieval (hybrid)";
// Logged as a warning by `safe_deanonymize` with the chunk id and the error's class name and text,
// never the chunk's content.
constexpr const char *malformed_map_message =
    "Malformed pii_map detected during de-anonymization; returning chunk unchanged.";

// `self._logger.<level>(message, extra=fields)`
void log(nb::handle self, nb::handle level, const char *message, nb::handle fields) {
    vr::MethodCall(self.attr("_logger"_name), level).arg(nb::str(message)).kw("extra"_name, fields)();
}

// Logs the number of chunks returned and of entities detected, plus the `is_masked` flag. For
// example, 4 chunks and 2 entities log retrieved_count=4 and pii_entities_detected=2.
void log_completion(nb::handle self, const char *message, nb::handle restored, nb::handle is_masked,
                    nb::handle pii_entities) {
    nb::dict fields;
    fields["retrieved_count"_name] = nb::int_(nb::len(restored));
    fields["pii_entities_detected"_name] = nb::int_(nb::len(pii_entities));
    fields["is_masked"_name] = is_masked;
    log(self, "info"_name, message, fields);
}

constexpr const char *init_signature =
    "(self, data_store, pii_resolver, weights=None, rank_constant=60, min_candidate=1, "
    "metadata_entities_field=METADATA_ENTITIES_FIELD)";
// Runs the base initializer, then validates in order: vector capability, resolver type, weights,
// then `rank_constant` and `min_candidate`. Each failure raises before the later attributes are
// set. `pii_resolver` is already stored when weight validation runs.
void init(nb::handle self, nb::handle data_store, nb::handle pii_resolver, nb::handle weights, nb::handle rank_constant,
          nb::handle min_candidate, nb::handle metadata_entities_field) {
    // Only the store goes to the base initializer; `self._logger`, used for weight validation
    // below, is read after it has run.
    vr::super_of(this_class.get(), self).attr("__init__"_name)(data_store);
    nb::object capability = imports.CapabilityType.get().attr("VECTOR"_name);
    nb::object registered = data_store.attr("registered_capabilities"_name);
    // `PySequence_Contains` returns -1 on error, and `vr::check` turns that into a raised
    // exception rather than a false result.
    if (!vr::check(PySequence_Contains(registered.ptr(), capability.ptr())))
        vr::raise(imports.RetrievalValueError.get()(nb::str(missing_capability_message).format(registered)));
    if (!vr::isinstance(pii_resolver, imports.BasePIIResolver.get()))
        vr::raise(imports.RetrievalValueError.get(), invalid_resolver_message);
    self.attr("pii_resolver"_name) = pii_resolver;
    nb::object effective =
        weights.is_none() ? vr::checked(PySequence_List(imports.DEFAULT_WEIGHTS.get().ptr())) : nb::borrow(weights);
    self.attr("weights"_name) =
        vr::Call(imports.validate_weights.get()).arg(effective).kw("logger"_name, self.attr("_logger"_name))();
    // `validate_retrieval_params` must return exactly two values, stored in argument order as
    // `rank_constant` and `min_candidate`.
    std::vector<nb::object> checked =
        vr::unpack(imports.validate_retrieval_params.get()(rank_constant, min_candidate), 2);
    self.attr("rank_constant"_name) = checked[0];
    self.attr("min_candidate"_name) = checked[1];
    self.attr("metadata_entities_field"_name) = metadata_entities_field;
}

constexpr const char *retrieve_signature =
    "(self, query=None, query_filter=None, top_k=None, threshold=None, pii_map=None, is_masked=False, **kwargs)";
// Forwards everything to the base `retrieve`, the query positionally and the rest by keyword,
// including `pii_map`, `is_masked` and the extra `kwargs`, and returns the awaited result.
vr::Task<nb::object> retrieve(nb::handle self, nb::handle query, nb::handle query_filter, nb::handle top_k,
                              nb::handle threshold, nb::handle pii_map, nb::handle is_masked, nb::dict kwargs) {
    nb::object step = vr::Call(vr::super_of(this_class.get(), self).attr("retrieve"_name))
                          .arg(query)
                          .kw("query_filter"_name, query_filter)
                          .kw("top_k"_name, top_k)
                          .kw("threshold"_name, threshold)
                          .kw("pii_map"_name, pii_map)
                          .kw("is_masked"_name, is_masked)
                          .kwargs(kwargs)();
    co_return co_await std::move(step);
}

constexpr const char *retrieve_single_signature =
    "(self, query=None, query_filter=None, top_k=None, threshold=None, pii_map=None, is_masked=False, **kwargs)";
// Logs the start, asks the resolver for the anonymized query and its entities, then awaits either
// the plain or the fused search. Only flags, `top_k` and whether a map was given are logged.
vr::Task<nb::object> retrieve_single(nb::handle self, nb::handle query, nb::handle query_filter, nb::handle top_k,
                                     nb::handle threshold, nb::handle pii_map, nb::handle is_masked, nb::dict kwargs) {
    nb::object resolution;
    {  // only the resolution is kept while it runs
        // A falsy `pii_map`, None or empty, becomes a new empty dict, so the resolver always
        // receives a mapping.
        nb::object entity_map = vr::truthy(pii_map) ? nb::borrow(pii_map) : nb::object(nb::dict());
        nb::dict fields;
        fields["top_k"_name] = top_k;
        fields["is_masked"_name] = is_masked;
        fields["has_pii_map"_name] = nb::bool_(vr::truthy(entity_map));
        log(self, "info"_name, starting_message, fields);

        // A falsy query, None included, reaches the resolver as the empty string.
        nb::object text = vr::truthy(query) ? nb::borrow(query) : nb::object(nb::str(""));
        resolution = vr::MethodCall(self, "_resolve_pii"_name).arg(text).arg(entity_map).arg(is_masked)();
    }
    nb::object search;
    {  // only the search is kept while it runs
        nb::object resolved = co_await std::move(resolution);
        // `_resolve_pii` must yield exactly two items: the anonymized query and the entity list.
        std::vector<nb::object> pair = vr::unpack(resolved, 2);
        nb::object anonymized_query = pair[0], pii_entities = pair[1];

        // Only the resolver's entity list picks the path: no entities, no entity filter to search with.
        if (!vr::truthy(pii_entities)) {
            search = vr::MethodCall(self, "_semantic_only_search"_name)
                         .kw("anonymized_query"_name, anonymized_query)
                         .kw("query_filter"_name, query_filter)
                         .kw("top_k"_name, top_k)
                         .kw("threshold"_name, threshold)
                         .kw("is_masked"_name, is_masked)
                         .kw("pii_entities"_name, pii_entities)
                         .kwargs(kwargs)();
        } else {
            // Half of the wanted count from each search, never fewer than `min_candidate`; the fused path never
            // asks the store for nothing.
            nb::object wanted = vr::truthy(top_k) ? nb::borrow(top_k) : imports.PII_DEFAULT_TOP_K.get();
            // Python's true division and `math.ceil`: top_k=6 gives 3 and top_k=5 gives
            // ceil(2.5)=3.
            nb::object half = imports.ceil.get()(vr::checked(PyNumber_TrueDivide(wanted.ptr(), nb::int_(2).ptr())));
            nb::object min_candidate = self.attr("min_candidate"_name);
            // With `min_candidate=1`, top_k=6 gives 3 per search; with `min_candidate=6`, each
            // search asks for 6.
            nb::object per_search_k = half > min_candidate ? half : min_candidate;

            nb::object entity_filter = vr::MethodCall(self, "_create_entity_filter"_name).arg(pii_entities)();
            nb::object merged_filter =
                vr::MethodCall(self, "_merge_entity_filter"_name).arg(query_filter).arg(entity_filter)();
            // The fused path gets both filters: the merged one for the entity-filtered search and
            // the caller's own for the plain search.
            search = vr::MethodCall(self, "_hybrid_search"_name)
                         .kw("anonymized_query"_name, anonymized_query)
                         .kw("query_filter"_name, query_filter)
                         .kw("merged_filter"_name, merged_filter)
                         .kw("top_k"_name, top_k)
                         .kw("per_search_k"_name, per_search_k)
                         .kw("threshold"_name, threshold)
                         .kw("is_masked"_name, is_masked)
                         .kw("pii_entities"_name, pii_entities)
                         .kwargs(kwargs)();
        }
    }
    co_return co_await std::move(search);
}

constexpr const char *semantic_only_search_signature =
    "(self, anonymized_query, query_filter, top_k, threshold, is_masked, pii_entities, **kwargs)";
// One vector search with the anonymized query, the caller's filter and `top_k`. The results are
// thresholded, restored through `_deanonymize_chunks`, logged as semantic-only, and returned.
vr::Task<nb::object> semantic_only_search(nb::handle self, nb::handle anonymized_query, nb::handle query_filter,
                                          nb::handle top_k, nb::handle threshold, nb::handle is_masked,
                                          nb::handle pii_entities, nb::dict kwargs) {
    nb::object search;
    {  // only the search is kept while it runs
        nb::object options = vr::MethodCall(self, "_create_query_options"_name).arg(top_k)();
        nb::object vector = self.attr("data_store"_name).attr("vector"_name);
        search = vr::MethodCall(vector, "retrieve"_name)
                     .kw("query"_name, anonymized_query)
                     .kw("filters"_name, query_filter)
                     .kw("options"_name, options)
                     .kwargs(kwargs)();
    }
    nb::object restoring;
    {  // only the restoration is kept while it runs
        nb::object results = co_await std::move(search);
        nb::object kept = vr::MethodCall(self, "_apply_threshold_filter"_name).arg(results).arg(threshold)();
        restoring = vr::MethodCall(self, "_deanonymize_chunks"_name).arg(kept)();
    }
    nb::object restored = co_await std::move(restoring);
    log_completion(self, semantic_only_message, restored, is_masked, pii_entities);
    co_return restored;
}

constexpr const char *hybrid_search_signature =
    "(self, anonymized_query, query_filter, merged_filter, top_k, per_search_k, threshold, is_masked, pii_entities, "
    "**kwargs)";
// Creates both searches with the same per-search options before awaiting either, then awaits them
// together through `asyncio.gather`. The fused list is cut to `top_k`, thresholded, restored and
// logged as hybrid.
vr::Task<nb::object> hybrid_search(nb::handle self, nb::handle anonymized_query, nb::handle query_filter,
                                   nb::handle merged_filter, nb::handle top_k, nb::handle per_search_k,
                                   nb::handle threshold, nb::handle is_masked, nb::handle pii_entities,
                                   nb::dict kwargs) {
    std::vector<nb::object> searches;
    {  // only the searches are kept while they run
        nb::object options = vr::MethodCall(self, "_create_query_options"_name).arg(per_search_k)();
        nb::object vector = self.attr("data_store"_name).attr("vector"_name);
        // [entity-filtered, plain]: the order of the weights.
        for (nb::handle filters : {merged_filter, query_filter})
            searches.push_back(vr::MethodCall(vector, "retrieve"_name)
                                   .kw("query"_name, anonymized_query)
                                   .kw("filters"_name, filters)
                                   .kw("options"_name, options)
                                   .kwargs(kwargs)());
    }
    nb::object restoring;
    {  // only the restoration is kept while it runs
        // `gather` returns results in the order the awaitables were given, so the lists reach the
        // fusion as [entity-filtered, plain], matching the weights.
        nb::object ranked_lists = co_await vr::gather(imports.asyncio.get(), std::move(searches));
        // The fused list keeps the store scores: the threshold below compares those, not the fused ones.
        nb::object fused = imports.weighted_reciprocal_rank.get()(ranked_lists, self.attr("weights"_name),
                                                                  self.attr("rank_constant"_name));
        if (!top_k.is_none()) {
            // A None `top_k` skips the cut; otherwise the slice keeps the first `top_k` fused
            // chunks, or fewer when the fusion produced fewer.
            nb::object cut = vr::checked(PySlice_New(nullptr, top_k.ptr(), nullptr));  // fused[:top_k]
            fused = vr::checked(PyObject_GetItem(fused.ptr(), cut.ptr()));
        }
        nb::object kept = vr::MethodCall(self, "_apply_threshold_filter"_name).arg(fused).arg(threshold)();
        restoring = vr::MethodCall(self, "_deanonymize_chunks"_name).arg(kept)();
    }
    nb::object restored = co_await std::move(restoring);
    log_completion(self, hybrid_message, restored, is_masked, pii_entities);
    co_return restored;
}

constexpr const char *merge_entity_filter_signature = "(self, query_filter, entity_filter)";
// Without a caller filter the entity filter is used as is. Otherwise `F.and_` joins them, the
// caller's filter first.
nb::object merge_entity_filter(nb::handle, nb::handle query_filter, nb::handle entity_filter) {
    if (query_filter.is_none()) return nb::borrow(entity_filter);
    return imports.F.get().attr("and_"_name)(query_filter, entity_filter);
}

constexpr const char *create_entity_filter_signature = "(self, pii_entities)";
// Passes the entities and this retriever's `metadata_entities_field` by keyword to the shared
// `create_entity_filter` helper.
nb::object create_entity_filter(nb::handle self, nb::handle pii_entities) {
    return vr::Call(imports.create_entity_filter.get())
        .kw("pii_entities"_name, pii_entities)
        .kw("metadata_entities_field"_name, self.attr("metadata_entities_field"_name))();
}

// One restoration; a failure other than cancellation keeps the chunk as it came, with a warning that names
// the chunk and the error's class.
// Run only as a coroutine object that keeps `self`, `resolver` and `chunk` (shown to the collector there), so the
// frame holds none of them itself.
static vr::Task<nb::object> safe_deanonymize(nb::handle self, nb::handle resolver, nb::handle chunk) {
    std::exception_ptr failure;
    nb::object restored;
    try {
        restored = co_await vr::MethodCall(resolver, "deanonymize_chunk"_name).arg(chunk)();
    } catch (...) {
        // This runs first in the handler, ahead of storing the exception.
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    if (!failure) co_return restored;
    // `vr::absorb` turns the stored C++ exception into a Python exception object; only its class
    // name and text go into the log fields.
    nb::object error = vr::absorb(failure);
    nb::dict fields;
    fields["chunk_id"_name] = chunk.attr("id"_name);
    fields["error_type"_name] = error.type().attr("__name__"_name);
    fields["error"_name] = nb::str(error);
    log(self, "warning"_name, malformed_map_message, fields);
    // The fallback is the chunk exactly as the store returned it, still anonymized.
    co_return nb::borrow(chunk);
}

constexpr const char *deanonymize_chunks_signature = "(self, chunks)";
// Wraps one `safe_deanonymize` per chunk as a named coroutine object and runs them all through
// `asyncio.gather`. Results come back in chunk order, and one failing restoration does not stop
// the others.
vr::Task<nb::object> deanonymize_chunks(nb::handle self, nb::handle chunks) {
    std::vector<nb::object> restorations;
    {  // only the restorations are kept while they run
        nb::object resolver = self.attr("pii_resolver"_name);
        // These names label every wrapping coroutine object, the same way a nested
        // `_safe_deanonymize` function's coroutines would be labelled.
        nb::str name("_safe_deanonymize");
        nb::str qualname("PIIAwareRetriever._deanonymize_chunks.<locals>._safe_deanonymize");
        for (nb::handle chunk : chunks) {
            // Owned references to `self` and the chunk go into the coroutine's keep list along
            // with the resolver, as `safe_deanonymize` holds only handles.
            nb::object owner = nb::borrow(self), held = nb::borrow(chunk);
            restorations.push_back(
                vr::make_coroutine(safe_deanonymize(owner, resolver, held), name, qualname, {owner, resolver, held}));
        }
    }
    // No chunks gives a new empty list without calling `gather`.
    if (restorations.empty()) co_return nb::list();
    co_return co_await vr::gather(imports.asyncio.get(), std::move(restorations));
}

constexpr const char *resolve_pii_signature = "(self, query, pii_map, is_masked)";
// Calls the resolver's `process_query` with the query and map positionally and `is_masked` by
// keyword. The awaited result's `anonymized_query` and `pii_entities` are returned as a tuple.
vr::Task<nb::object> resolve_pii(nb::handle self, nb::handle query, nb::handle pii_map, nb::handle is_masked) {
    nb::object resolution;
    {  // only the resolution is kept while it runs
        nb::object resolver = self.attr("pii_resolver"_name);
        resolution =
            vr::MethodCall(resolver, "process_query"_name).arg(query).arg(pii_map).kw("is_masked"_name, is_masked)();
    }
    nb::object result = co_await std::move(resolution);
    co_return nb::make_tuple(result.attr("anonymized_query"_name), result.attr("pii_entities"_name));
}

constexpr const char *weighted_reciprocal_rank_signature = "(self, doc_lists)";
// `_hybrid_search` calls the imported function directly, not this method, so overriding this
// method does not change how the fused search ranks.
nb::object weighted_reciprocal_rank(nb::handle self, nb::handle doc_lists) {
    return imports.weighted_reciprocal_rank.get()(doc_lists, self.attr("weights"_name),
                                                  self.attr("rank_constant"_name));
}

}  // namespace

// Binds imports, publishes the TypeVar `T`, then builds the class on DatastoreChunkRetriever and
// publishes it.
VORN_MODULE("vorn_retrieval.retriever.pii_aware_retriever") {
    vr::set_doc(m, "The privacy-aware retriever: anonymized queries, entity-filtered and plain vector search "
                   "fused, personal data restored in the results.");
    imports.bind(m);
    nb::object type_var = imports.TypeVar.get()("T");
    // A TypeVar takes its module from the calling Python frame, which here is importlib's.
    type_var.attr("__module__") = "vorn_retrieval.retriever.pii_aware_retriever";
    m.attr("T") = type_var;

    // The one `Default` entry gives `METADATA_ENTITIES_FIELD` in the `__init__` signature the
    // imported value.
    nb::object cls =
        vr::ClassBuilder(m, "PIIAwareRetriever")
            .base(imports.DatastoreChunkRetriever.get())
            .doc("Answers queries that carry personal data from one store with vector capability.\n\n"
                 "The resolver swaps the entities of the caller's `pii_map` for tokens; with entities, an "
                 "entity-filtered and a plain vector search run together and are fused by weighted reciprocal "
                 "rank ([filtered, plain] `weights`), otherwise one plain search runs. The resolver then restores "
                 "the personal data in every chunk returned; a chunk it cannot restore comes back as the store "
                 "gave it, with a warning.\n\n"
                 "Each of the two searches is asked for max(`min_candidate`, ceil(`top_k` / 2)) chunks, so when "
                 "the plain search finds the filtered chunks again the answer holds fewer than `top_k`: 3 for "
                 "top_k=6. Set `min_candidate` to `top_k` to get `top_k` whenever the store holds that many.")
            .method("__init__", init_signature, init,
                    "Checks the store's vector capability, the resolver, the weights (rescaled to sum to 1), "
                    "`rank_constant` and `min_candidate`.",
                    {vr::Default{"METADATA_ENTITIES_FIELD", imports.METADATA_ENTITIES_FIELD.get()}})
            .method("retrieve", retrieve_signature, retrieve,
                    "Retrieves chunks for one query, or one list of chunks per query of a list; one `pii_map` and "
                    "`is_masked` serve every query.")
            .method("_retrieve_single", retrieve_single_signature, retrieve_single,
                    "Anonymizes the query and runs the plain or the fused search.")
            .method("_semantic_only_search", semantic_only_search_signature, semantic_only_search,
                    "One vector search with the caller's filter and `top_k`, thresholded and restored.")
            .method("_hybrid_search", hybrid_search_signature, hybrid_search,
                    "The entity-filtered and the plain search at once, fused, cut to `top_k`, thresholded on the "
                    "store scores and restored.")
            .method("_merge_entity_filter", merge_entity_filter_signature, merge_entity_filter,
                    "The entity filter alone, or joined after the caller's filter with `and_`.")
            .method("_create_entity_filter", create_entity_filter_signature, create_entity_filter,
                    "The filter on `metadata_entities_field` admitting chunks that mention any of the entities.")
            .method("_deanonymize_chunks", deanonymize_chunks_signature, deanonymize_chunks,
                    "Restores every chunk at once, in order; a chunk whose restoration fails comes back unchanged, "
                    "with a warning.")
            .method("_resolve_pii", resolve_pii_signature, resolve_pii,
                    "The resolver's anonymized query and entity list, as a pair.")
            .method("weighted_reciprocal_rank", weighted_reciprocal_rank_signature, weighted_reciprocal_rank,
                    "Fuses ranked lists with this retriever's weights and rank constant, keeping their scores.")
            .build();
    // `init` and `retrieve` resolve `super()` from this value, so it must be set before any
    // instance is created or queried.
    this_class.set(cls);
    m.attr("PIIAwareRetriever") = cls;
}
