// vorn_retrieval.retriever.hierarchical_retriever: coarse-to-fine retrieval over configured levels, each
// level optionally narrowed to the ids that earlier levels kept. The configuration records are pydantic
// models, so their checks report through pydantic's ValidationError.
#include <limits>
#include <utility>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/retriever/composite.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;

namespace {

constexpr const char *module_name = "vorn_retrieval.retriever.hierarchical_retriever";
constexpr const char *invalid_constrain_by_message =
    "Invalid constrain_by value: {}. Must be one of: {} or None. Use one of the listed values and retry.";
constexpr const char *duplicate_names_message =
    "Level names must be unique, got duplicates in: {}. Rename the duplicate levels and retry.";
constexpr const char *unknown_output_level_message =
    "output_level '{}' not found in level names: {}. Use one of the listed level names and retry.";
constexpr const char *invalid_config_message =
    "The retriever config is invalid. Pass a valid hierarchical retriever config and retry.";
constexpr const char *missing_query_message = "The query is missing. Pass a non-empty query string and retry.";
constexpr const char *short_circuit_message =
    "[Level '{}'] Short-circuit: no constraint IDs available from prior levels";
constexpr const char *no_results_message = "[Level '{}'] No results after retrieval and filtering";
constexpr const char *level_message = "[Level '{}'] {}, constraint_ids={}, {}";
constexpr const char *id_count_text = "{} IDs";
constexpr const char *threshold_counts_text = "before_threshold={}, after_threshold={}";
constexpr const char *count_text = "count={}";

vr::Leaked this_class;
vr::Leaked config_class;
vr::Leaked constraint_mode;
vr::Leaked value_error, type_error;
vr::Leaked in_filter, query_filter_class, condition_and;
vr::Leaked builtin_sorted, sort_key;
vr::Leaked param_top_k, param_threshold, param_query_filter;
vr::Leaked name_levels, name_name, name_output_level, name_final_top_k, name_config, name_constrain_by, name_top_k,
    name_filter_key, name_score_threshold, name_retriever, name_retrieve, name_id, name_score, name_value,
    name_determine_constraint_ids, name_build_level_filter, name_retrieve_level, name_stable_sort_and_limit,
    name_level, name_query, name_level_filter, name_constraint_ids, name_filters, name_condition, name_key, name_get;

// --- configuration ---------------------------------------------------------------------------------

nb::object validate_constrain_by(vr::Args &a) {
    nb::handle value = a[1];
    if (value.is_none() || vr::isinstance(value, constraint_mode.get())) return nb::borrow(value);
    nb::list values;
    for (nb::handle member : constraint_mode.get()) {
        nb::object member_value = member.attr(name_value.get());
        if (member_value.equal(value)) return nb::borrow(member);
        values.append(member_value);
    }
    vr::raise(value_error.get()(nb::str(invalid_constrain_by_message).format(vr::format(value, ""), nb::str(values))));
}

nb::object validate_config(vr::Args &a) {
    nb::handle self = a[0];
    nb::list names;
    for (nb::handle level : self.attr(name_levels.get())) names.append(level.attr(name_name.get()));
    nb::object distinct = rt::checked(PySet_New(names.ptr()));
    if (rt::length(distinct) != rt::length(names))
        vr::raise(value_error.get()(nb::str(duplicate_names_message).format(nb::str(names))));
    nb::object output_level = self.attr(name_output_level.get());
    if (!output_level.is_none()) {
        int known = PySequence_Contains(names.ptr(), output_level.ptr());
        if (known < 0) throw nb::python_error();
        if (!known)
            vr::raise(value_error.get()(nb::str(unknown_output_level_message).format(output_level, nb::str(names))));
    }
    return nb::borrow(self);
}

// --- retriever -------------------------------------------------------------------------------------

nb::object init(vr::Args &a) {
    nb::handle self = a[0];
    nb::handle config = a[1];
    vr::super_of(this_class.get(), self).attr("__init__")();
    if (!vr::isinstance(config, config_class.get())) vr::raise(type_error.get(), invalid_config_message);
    self.attr(name_config.get()) = config;
    return nb::none();
}

vr::Task<nb::object> retrieve_single(vr::Args a) {
    nb::object self = a[0];
    nb::object query = a[1];
    if (query.is_none()) vr::raise(value_error.get(), missing_query_message);
    nb::dict options = a.kwargs();
    nb::object base_filter = rt::pop_option(options, param_query_filter.get(), Py_None);

    nb::dict results_by_level;
    nb::object config = self.attr(name_config.get());
    nb::object levels = config.attr(name_levels.get());
    Py_ssize_t index = 0;
    for (nb::handle level : levels) {
        nb::object level_idx = nb::int_(index++);
        nb::object constraint_ids = vr::MethodCall(self, name_determine_constraint_ids.get())
                                        .arg(level)
                                        .arg(level_idx)
                                        .arg(results_by_level)();
        nb::object name = level.attr(name_name.get());
        if (!constraint_ids.is_none() && !vr::truthy(constraint_ids)) {
            // Nothing earlier survived, so nothing can match: later levels and the output level are skipped.
            rt::log(self, "info", nb::str(short_circuit_message).format(name));
            co_return nb::list();
        }
        nb::object level_filter =
            vr::MethodCall(self, name_build_level_filter.get()).arg(base_filter).arg(level).arg(constraint_ids)();
        nb::object step = vr::MethodCall(self, name_retrieve_level.get())
                              .kw(name_level.get(), level)
                              .kw(name_query.get(), query)
                              .kw(name_level_filter.get(), level_filter)
                              .kw(name_constraint_ids.get(), constraint_ids)
                              .kwargs(options)();
        nb::object chunks = co_await step;
        results_by_level[name] = chunks;
        if (!vr::truthy(chunks)) rt::log(self, "info", nb::str(no_results_message).format(name));
    }

    nb::object output_name = config.attr(name_output_level.get());
    if (!vr::truthy(output_name)) {
        nb::object last = rt::checked(PySequence_GetItem(levels.ptr(), -1));
        output_name = last.attr(name_name.get());
    }
    PyObject *kept = nullptr;
    if (PyDict_GetItemRef(results_by_level.ptr(), output_name.ptr(), &kept) < 0) throw nb::python_error();
    nb::object candidates = kept ? nb::steal(kept) : nb::object(nb::list());
    nb::object final_top_k = config.attr(name_final_top_k.get());
    if (!final_top_k.is_none())
        candidates = vr::MethodCall(self, name_stable_sort_and_limit.get()).arg(candidates).arg(final_top_k)();
    co_return candidates;
}

// The chunks kept by the level at `position`, `results_by_level.get(name, [])`: a caller may hand in any
// mapping.
nb::object kept_at(nb::handle levels, nb::handle results_by_level, nb::handle position) {
    nb::object earlier = rt::checked(PyObject_GetItem(levels.ptr(), position.ptr()));
    return vr::MethodCall(results_by_level, name_get.get()).arg(earlier.attr(name_name.get())).arg(nb::list())();
}

nb::object determine_constraint_ids(vr::Args &a) {
    nb::handle self = a[0];
    nb::handle level = a[1];
    nb::handle level_idx = a[2];
    nb::handle results_by_level = a[3];
    nb::object mode = level.attr(name_constrain_by.get());
    if (mode.is_none() || level_idx.equal(nb::int_(0))) return nb::none();
    nb::object levels = self.attr(name_config.get()).attr(name_levels.get());
    nb::list ids;
    if (mode.equal(constraint_mode.get().attr("PREVIOUS"))) {
        nb::object previous = rt::checked(PyNumber_Subtract(level_idx.ptr(), nb::int_(1).ptr()));
        for (nb::handle chunk : kept_at(levels, results_by_level, previous)) ids.append(chunk.attr(name_id.get()));
        return ids;
    }
    if (mode.equal(constraint_mode.get().attr("ALL"))) {
        // Each distinct id once, in order of first appearance; the ids only feed an in-list filter.
        nb::object seen = rt::checked(PySet_New(nullptr));
        Py_ssize_t count = PyNumber_AsSsize_t(level_idx.ptr(), PyExc_OverflowError);
        if (count == -1 && PyErr_Occurred()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < count; ++i) {
            for (nb::handle chunk : kept_at(levels, results_by_level, nb::int_(i))) {
                nb::object id = chunk.attr(name_id.get());
                int present = PySet_Contains(seen.ptr(), id.ptr());
                if (present < 0 || (!present && PySet_Add(seen.ptr(), id.ptr()) < 0)) throw nb::python_error();
                if (!present) ids.append(id);
            }
        }
        return ids;
    }
    return nb::none();
}

nb::object build_level_filter(vr::Args &a) {
    nb::handle base_filter = a[1];
    nb::handle level = a[2];
    nb::handle constraint_ids = a[3];
    if (constraint_ids.is_none()) return nb::borrow(base_filter);
    nb::object constraint = in_filter.get()(level.attr(name_filter_key.get()), constraint_ids);
    if (base_filter.is_none()) return constraint;
    nb::list both;
    both.append(base_filter);
    both.append(constraint);
    return vr::Call(query_filter_class.get()).kw(name_filters.get(), both).kw(name_condition.get(), condition_and.get())();
}

vr::Task<nb::object> retrieve_level(vr::Args a) {
    nb::object self = a[0];
    nb::object level = a[1];
    nb::object query = a[2];
    nb::object level_filter = a[3];
    nb::object constraint_ids = a[4];
    nb::dict options = a.kwargs();

    // The caller's count, threshold and filter stay here: each level asks for its own count under its
    // own filter.
    vr::MethodCall call(level.attr(name_retriever.get()), name_retrieve.get());
    call.arg(query);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(options.ptr(), &pos, &key, &value)) {
        nb::handle name(key);
        if (name.equal(param_top_k.get()) || name.equal(param_threshold.get()) || name.equal(param_query_filter.get()))
            continue;
        call.kw(name, value);
    }
    call.kw(param_top_k.get(), level.attr(name_top_k.get()));
    if (!level_filter.is_none()) call.kw(param_query_filter.get(), level_filter);
    nb::object search = call();
    nb::object chunks = co_await search;

    Py_ssize_t returned_count = rt::length(chunks);
    nb::object score_threshold = level.attr(name_score_threshold.get());
    if (!score_threshold.is_none()) chunks = rt::keep_scored(chunks, score_threshold);
    nb::object kept =
        vr::MethodCall(self, name_stable_sort_and_limit.get()).arg(chunks).arg(level.attr(name_top_k.get()))();

    Py_ssize_t kept_count = rt::length(kept);
    nb::object mode = nb::str(constraint_ids.is_none() ? "unconstrained" : "constrained");
    nb::object ids = vr::truthy(constraint_ids) ? nb::object(nb::str(id_count_text).format(rt::length(constraint_ids)))
                                                : nb::object(nb::str("N/A"));
    nb::object counts = score_threshold.is_none()
                            ? nb::object(nb::str(count_text).format(kept_count))
                            : nb::object(nb::str(threshold_counts_text).format(returned_count, kept_count));
    rt::log(self, "info", nb::str(level_message).format(level.attr(name_name.get()), mode, ids, counts));
    co_return kept;
}

// (negated score, id): best score first, unscored last, ties by id; Python's sort keeps it stable.
nb::object chunk_sort_key(vr::Args &a) {
    nb::handle chunk = a[0];
    nb::object score = chunk.attr(name_score.get());
    nb::object negated;
    if (score.is_none())
        negated = nb::float_(std::numeric_limits<double>::infinity());
    else if (PyFloat_CheckExact(score.ptr()))
        negated = nb::float_(-PyFloat_AS_DOUBLE(score.ptr()));
    else
        negated = rt::checked(PyNumber_Negative(score.ptr()));
    return nb::make_tuple(negated, chunk.attr(name_id.get()));
}

nb::object stable_sort_and_limit(vr::Args &a) {
    nb::object ordered = vr::Call(builtin_sorted.get()).arg(a[1]).kw(name_key.get(), sort_key.get())();
    return rt::head(ordered, a[2]);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.hierarchical_retriever") {
    vr::set_doc(m, "The hierarchical retriever and its configuration: levels run in order, each narrowed by the "
                   "ids that earlier levels kept.");
    nb::module_ builtins = vr::import("builtins");
    nb::module_ typing = vr::import("typing");
    nb::object str_enum = vr::import_from("enum", "StrEnum");
    nb::module_ pydantic = vr::import("pydantic");
    nb::object chunk = vr::import_from("vorn_core.schema", "Chunk");
    nb::module_ filters = vr::import("vorn_datastore.core.filters");
    in_filter.set(filters.attr("in_"));
    query_filter_class.set(filters.attr("QueryFilter"));
    condition_and.set(filters.attr("FilterCondition").attr("AND"));
    nb::module_ constants = vr::import("vorn_retrieval.constants");
    value_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    type_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalTypeError"));
    nb::object base_retriever = vr::import_from("vorn_retrieval.retriever.retriever", "BaseRetriever");
    builtin_sorted.set(builtins.attr("sorted"));
    param_top_k.set(constants.attr("PARAM_TOP_K"));
    param_threshold.set(constants.attr("PARAM_THRESHOLD"));
    param_query_filter.set(constants.attr("PARAM_QUERY_FILTER"));
    for (auto [slot, text] : {std::pair{&name_levels, "levels"}, {&name_name, "name"},
                              {&name_output_level, "output_level"}, {&name_final_top_k, "final_top_k"},
                              {&name_config, "config"}, {&name_constrain_by, "constrain_by"}, {&name_top_k, "top_k"},
                              {&name_filter_key, "filter_key"}, {&name_score_threshold, "score_threshold"},
                              {&name_retriever, "retriever"}, {&name_retrieve, "retrieve"}, {&name_id, "id"},
                              {&name_score, "score"}, {&name_value, "value"},
                              {&name_determine_constraint_ids, "_determine_constraint_ids"},
                              {&name_build_level_filter, "_build_level_filter"},
                              {&name_retrieve_level, "_retrieve_level"},
                              {&name_stable_sort_and_limit, "_stable_sort_and_limit"}, {&name_level, "level"},
                              {&name_query, "query"}, {&name_level_filter, "level_filter"},
                              {&name_constraint_ids, "constraint_ids"}, {&name_filters, "filters"},
                              {&name_condition, "condition"}, {&name_key, "key"}, {&name_get, "get"}})
        slot->set(vr::intern(text));
    sort_key.set(vr::make_function("_sort_key", "_sort_key", module_name, "(chunk)", chunk_sort_key));

    nb::object none_type = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(Py_None)));
    nb::object text = builtins.attr("str");
    nb::object integer = builtins.attr("int");
    nb::object list_type = builtins.attr("list");
    auto optional = [&](nb::handle type) { return rt::checked(PyNumber_Or(type.ptr(), none_type.ptr())); };
    nb::object field = pydantic.attr("Field");
    nb::object config_dict = vr::Call(pydantic.attr("ConfigDict")).kw("arbitrary_types_allowed", Py_True)();

    nb::object mode = vr::ClassBuilder(m, "ConstraintMode")
                          .base(str_enum)
                          .doc("How a level is narrowed by the results of earlier levels.")
                          .attr("ALL", nb::str("all"))
                          .attr("PREVIOUS", nb::str("previous"))
                          .build();
    constraint_mode.set(mode);
    m.attr("ConstraintMode") = mode;

    nb::object constrain_by_type = typing.attr("Union")[nb::make_tuple(
        mode, typing.attr("Literal")[nb::make_tuple(nb::str("previous"), nb::str("all"))], none_type)];
    // The level's retriever is stored as given: any object is accepted, and fails only when the level runs.
    nb::object retriever_type =
        pydantic.attr("SkipValidation")[base_retriever[list_type[chunk]]];
    nb::object level_config =
        vr::ClassBuilder(m, "LevelConfig")
            .base(pydantic.attr("BaseModel"))
            .doc("One level of the hierarchy: its retriever, how many results it keeps, the metadata key its id "
                 "constraint filters on, how it is narrowed by earlier levels and its score threshold.")
            .attr("model_config", config_dict)
            .annotation("name", text)
            .annotation("retriever", retriever_type)
            .annotation("top_k", integer)
            .attr("top_k", vr::Call(field).kw("gt", nb::int_(0))())
            .annotation("filter_key", text)
            .annotation("constrain_by", constrain_by_type)
            .attr("constrain_by", nb::none())
            .annotation("score_threshold", optional(builtins.attr("float")))
            .attr("score_threshold", nb::none())
            .method("validate_constrain_by", "(cls, value)", validate_constrain_by,
                    "Turns 'all' and 'previous' into their ConstraintMode members; raises RetrievalValueError "
                    "for any other value but None.")
            .decorate({vr::Call(pydantic.attr("field_validator")).arg(nb::str("constrain_by")).kw("mode", nb::str("before"))(),
                       builtins.attr("classmethod")})
            .build();
    m.attr("LevelConfig") = level_config;

    nb::object config =
        vr::ClassBuilder(m, "HierarchicalRetrieverConfig")
            .base(pydantic.attr("BaseModel"))
            .doc("The whole hierarchy: its levels in the order they run, the level whose results are returned "
                 "and a final result limit.")
            .attr("model_config", config_dict)
            .annotation("levels", list_type[level_config])
            .attr("levels", vr::Call(field)
                                .arg(nb::ellipsis())
                                .kw("min_length", nb::int_(1))
                                .kw("description", nb::str("List of level configurations in order"))())
            .annotation("output_level", optional(text))
            .attr("output_level", vr::Call(field)
                                      .kw("default", nb::none())
                                      .kw("description", nb::str("Name of the level to output results from"))())
            .annotation("final_top_k", optional(integer))
            .attr("final_top_k", vr::Call(field)
                                     .kw("default", nb::none())
                                     .kw("gt", nb::int_(0))
                                     .kw("description", nb::str("Maximum number of final results to return"))())
            .method("validate_config", "(self)", validate_config,
                    "Level names must be unique and `output_level`, when set, one of them; raises "
                    "RetrievalValueError otherwise.")
            .decorate({vr::Call(pydantic.attr("model_validator")).kw("mode", nb::str("after"))()})
            .build();
    config_class.set(config);
    m.attr("HierarchicalRetrieverConfig") = config;

    nb::object cls =
        vr::ClassBuilder(m, "HierarchicalRetriever")
            .base(base_retriever[list_type[chunk]])
            .doc("Answers a query level by level, coarse to fine: each level may be narrowed to the items whose "
                 "metadata holds an id that earlier levels kept. The answer is the output level's kept list, "
                 "optionally cut to `final_top_k`.")
            .method("__init__", "(self, config)", init,
                    "Keeps `config`; raises RetrievalTypeError when it is not a HierarchicalRetrieverConfig.")
            .async_method("_retrieve_single", "(self, query=None, **kwargs)", retrieve_single,
                          "Runs every level in order and returns the output level's results; raises "
                          "RetrievalValueError when `query` is None.")
            .method("_determine_constraint_ids", "(self, level, level_idx, results_by_level)",
                    determine_constraint_ids,
                    "The ids that narrow `level`, or None when it is not narrowed.")
            .method("_build_level_filter", "(self, base_filter, level, constraint_ids)", build_level_filter,
                    "The caller's filter, the id constraint, or both joined with AND.")
            .async_method("_retrieve_level", "(self, level, query, level_filter, constraint_ids, **kwargs)",
                          retrieve_level,
                          "Asks the level's retriever for its own count under the level filter, applies the "
                          "level's threshold, sorts and cuts.")
            .method("_stable_sort_and_limit", "(self, chunks, limit)", stable_sort_and_limit,
                    "A new list sorted by score (unscored last, ties by id, otherwise stable), cut to `limit`.")
            .build();
    this_class.set(cls);
    m.attr("HierarchicalRetriever") = cls;
}
