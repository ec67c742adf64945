// vorn_retrieval.retriever.hierarchical_retriever: coarse-to-fine retrieval over configured levels, each
// level optionally narrowed to the ids that earlier levels kept. The configuration records are pydantic
// models, so their checks report through pydantic's ValidationError.
#include <limits>
#include <utility>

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

// Builds, at import, a Python module holding three classes: the pydantic models LevelConfig and
// HierarchicalRetrieverConfig, and HierarchicalRetriever, which answers one query by running the
// configured levels in list order. For each level, `_retrieve_single` first asks
// `_determine_constraint_ids` for the ids that earlier levels kept. `_build_level_filter` then
// joins those ids with the caller's filter, and `_retrieve_level` searches, thresholds, sorts and
// cuts. Each level's kept chunks go into a dict keyed by level name, which later levels read.
// Every helper is reached through attribute look-up on `self`, so a subclass override takes part.
// `this_class` and `sort_key` are set only in the module body, which must have run before any
// retriever method is called.
struct Imports : vr::ImportRecord {
    VORN_FROM("typing", Union);
    VORN_FROM("typing", Literal);
    VORN_FROM("enum", StrEnum);
    VORN_FROM("pydantic", BaseModel);
    VORN_FROM("pydantic", ConfigDict);
    VORN_FROM("pydantic", Field);
    VORN_FROM("pydantic", SkipValidation);
    VORN_FROM("pydantic", field_validator);
    VORN_FROM("pydantic", model_validator);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_datastore.core.filters", in_);
    VORN_FROM("vorn_datastore.core.filters.schema", QueryFilter);
    VORN_FROM("vorn_datastore.core.filters.schema", FilterCondition);
    VORN_FROM("vorn_retrieval.constants", PARAM_TOP_K);
    VORN_FROM("vorn_retrieval.constants", PARAM_THRESHOLD);
    VORN_FROM("vorn_retrieval.constants", PARAM_QUERY_FILTER);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalTypeError);
    VORN_FROM("vorn_retrieval.retriever.retriever", BaseRetriever);
} imports;

// The module's own classes and the builtin its functions read where they use them, as a Python function reads its
// globals.
struct Globals : vr::ImportRecord {
    VORN_GLOBAL(ConstraintMode);
    VORN_GLOBAL(HierarchicalRetrieverConfig);
    VORN_GLOBAL(sorted);
} globals;

// Templates filled by `str.format` with positional `{}` slots, in the order the calls below pass
// their values.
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
// Filled as name, mode, id text, count text, giving for example "[Level 'doc'] constrained,
// constraint_ids=3 IDs, count=5".
constexpr const char *level_message = "[Level '{}'] {}, constraint_ids={}, {}";
constexpr const char *id_count_text = "{} IDs";
constexpr const char *threshold_counts_text = "before_threshold={}, after_threshold={}";
constexpr const char *count_text = "count={}";

// Set to the built HierarchicalRetriever class at the end of the module body; `init` needs it for
// its `super()` look-up.
vr::Leaked this_class;
// The `_sort_key` function, built once in the module body so that every sort passes the same key
// object.
vr::Leaked sort_key;

// --- configuration ---------------------------------------------------------------------------------

constexpr const char *validate_constrain_by_signature = "(cls, value)";
// Runs before pydantic's own check of `constrain_by`. None and existing members pass through
// unchanged. Any other value is compared with each member's value and the first equal member is
// returned, so "all" becomes ConstraintMode.ALL. Iteration follows the enum's definition order, so
// the error lists ['all', 'previous'].
nb::object validate_constrain_by(nb::handle, nb::handle value) {
    nb::object modes = globals.ConstraintMode.get();
    if (value.is_none() || vr::isinstance(value, modes)) return nb::borrow(value);
    nb::list values;
    for (nb::handle member : modes) {
        nb::object member_value = member.attr("value"_name);
        if (member_value.equal(value)) return nb::borrow(member);
        values.append(member_value);
    }
    vr::raise(imports.RetrievalValueError.get()(
        nb::str(invalid_constrain_by_message).format(vr::format(value, ""), nb::str(values))));
}

constexpr const char *validate_config_signature = "(self)";
// Runs after field validation. Names are collected in level order, and a set shorter than the list
// means a repeat: ['a', 'b', 'a'] gives 2 against 3 and raises. An `output_level` of None skips
// the membership check.
nb::object validate_config(nb::handle self) {
    nb::list names;
    for (nb::handle level : self.attr("levels"_name)) names.append(level.attr("name"_name));
    if (nb::len(nb::set(names)) != nb::len(names))
        vr::raise(imports.RetrievalValueError.get()(nb::str(duplicate_names_message).format(nb::str(names))));
    nb::object output_level = self.attr("output_level"_name);
    if (!output_level.is_none() && !vr::contains(names, output_level))
        vr::raise(imports.RetrievalValueError.get()(
            nb::str(unknown_output_level_message).format(output_level, nb::str(names))));
    return nb::borrow(self);
}

// --- retriever -------------------------------------------------------------------------------------

constexpr const char *init_signature = "(self, config)";
void init(nb::handle self, nb::handle config) {
    // The base initialiser runs with no arguments before `config` is checked, so it has already
    // run even when the type check raises. `config` is stored only once the check has passed.
    vr::super_of(this_class.get(), self).attr("__init__"_name)();
    if (!vr::isinstance(config, globals.HierarchicalRetrieverConfig.get()))
        vr::raise(imports.RetrievalTypeError.get(), invalid_config_message);
    self.attr("config"_name) = config;
}

constexpr const char *retrieve_single_signature = "(self, query=None, **kwargs)";
// A None query raises before any level runs. The caller's query filter is popped from `kwargs`, so
// it reaches each level only through `_build_level_filter` and not a second time through
// `**kwargs`.
vr::Task<nb::object> retrieve_single(nb::handle self, nb::handle query, nb::dict kwargs) {
    if (query.is_none()) vr::raise(imports.RetrievalValueError.get(), missing_query_message);
    // What the loop keeps across each level's search is held where the collector sees it.
    vr::Held<nb::object> base_filter = rt::pop_option(kwargs, imports.PARAM_QUERY_FILTER.get(), Py_None);
    // Keyed by level name. The config validator rejects duplicate names, so one level never
    // overwrites another's entry.
    vr::Held<nb::dict> results_by_level;
    vr::Held<nb::object> config = self.attr("config"_name);
    vr::Held<nb::object> levels = config.attr("levels"_name);
    vr::Held<nb::object> remaining = vr::checked(PyObject_GetIter(levels.ptr()));
    vr::Held<nb::object> level, name;
    // Counts the levels started. The first level gets 0, which `_determine_constraint_ids` treats
    // as never constrained.
    Py_ssize_t index = 0;
    while ((level = vr::next_item(remaining))) {
        nb::object step;
        {  // what only starts the level's search is let go of before it is awaited
            nb::object level_idx = nb::int_(index++);
            nb::object constraint_ids = vr::MethodCall(self, "_determine_constraint_ids"_name)
                                            .arg(level)
                                            .arg(level_idx)
                                            .arg(results_by_level)();
            name = level.attr("name"_name);
            // None means the level is unconstrained. An empty list means it is constrained but
            // nothing survived earlier. In that case the whole query returns [] at once, even when
            // the output level is an earlier level that already holds results.
            if (!constraint_ids.is_none() && !vr::truthy(constraint_ids)) {
                // Nothing earlier survived, so nothing can match: later levels and the output level are skipped.
                rt::log(self, "info"_name, nb::str(short_circuit_message).format(name));
                co_return nb::list();
            }
            nb::object level_filter =
                vr::MethodCall(self, "_build_level_filter"_name).arg(base_filter).arg(level).arg(constraint_ids)();
            // `_retrieve_level` returns an awaitable. It is created inside the block and awaited
            // outside it, so the objects used only to start it are released first.
            step = vr::MethodCall(self, "_retrieve_level"_name)
                       .kw("level"_name, level)
                       .kw("query"_name, query)
                       .kw("level_filter"_name, level_filter)
                       .kw("constraint_ids"_name, constraint_ids)
                       .kwargs(kwargs)();
        }
        nb::object chunks = co_await std::move(step);
        // Empty results are stored too. A later PREVIOUS level then gets an empty id list and
        // short-circuits.
        results_by_level[name] = chunks;
        if (!vr::truthy(chunks)) rt::log(self, "info"_name, nb::str(no_results_message).format(name));
    }

    nb::object output_name = config.attr("output_level"_name);
    // A None or empty output name falls back to the last level. `levels` is guaranteed non-empty
    // by the config's `min_length=1`.
    if (!vr::truthy(output_name)) output_name = levels[-1].attr("name"_name);
    PyObject *kept = nullptr;
    // `PyDict_GetItemRef` returns a new reference when the name is present and leaves `kept` null
    // when it is absent. Absence yields an empty list.
    vr::check(PyDict_GetItemRef(results_by_level.ptr(), output_name.ptr(), &kept));
    nb::object candidates = kept ? nb::steal(kept) : nb::object(nb::list());
    // With no `final_top_k`, the output level's list is returned as that level sorted and cut it.
    // Otherwise it is re-sorted and cut to `final_top_k`.
    nb::object final_top_k = config.attr("final_top_k"_name);
    if (!final_top_k.is_none())
        candidates = vr::MethodCall(self, "_stable_sort_and_limit"_name).arg(candidates).arg(final_top_k)();
    co_return candidates;
}

// The chunks kept by the level at `position`, `results_by_level.get(name, [])`: a caller may hand in any
// mapping.
nb::object kept_at(nb::handle levels, nb::handle results_by_level, nb::handle position) {
    nb::object earlier = levels[position];
    // Positions index the config's `levels`, so the mapping must be keyed by level name for any id
    // to be found.
    return vr::MethodCall(results_by_level, "get"_name).arg(earlier.attr("name"_name)).arg(nb::list())();
}

constexpr const char *determine_constraint_ids_signature = "(self, level, level_idx, results_by_level)";
// Returns None for the first level or when `constrain_by` is None. PREVIOUS takes the ids of the
// level just before, in order and with repeats. ALL takes the distinct ids of every earlier level.
// For example, if levels 0 and 1 kept [a, b] and [b, c], level 2 gets [b, c] under PREVIOUS and
// [a, b, c] under ALL. Because `equal` is used, a plain string equal to a member's value also
// matches.
nb::object determine_constraint_ids(nb::handle self, nb::handle level, nb::handle level_idx,
                                    nb::handle results_by_level) {
    nb::object mode = level.attr("constrain_by"_name);
    if (mode.is_none() || level_idx.equal(nb::int_(0))) return nb::none();
    nb::object levels = self.attr("config"_name).attr("levels"_name);
    nb::list ids;
    if (mode.equal(globals.ConstraintMode.get().attr("PREVIOUS"_name))) {
        for (nb::handle chunk : kept_at(levels, results_by_level, level_idx - nb::int_(1)))
            ids.append(chunk.attr("id"_name));
        return ids;
    }
    if (mode.equal(globals.ConstraintMode.get().attr("ALL"_name))) {
        // Each distinct id once, in order of first appearance; the ids only feed an in-list filter.
        nb::set seen;
        // `level_idx` becomes a C size. A value too large raises OverflowError, and a non-integer
        // raises the conversion's own error.
        Py_ssize_t count = PyNumber_AsSsize_t(level_idx.ptr(), PyExc_OverflowError);
        if (count == -1 && PyErr_Occurred()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < count; ++i) {
            for (nb::handle chunk : kept_at(levels, results_by_level, nb::int_(i))) {
                nb::object id = chunk.attr("id"_name);
                if (vr::contains(seen, id)) continue;
                seen.add(id);
                ids.append(id);
            }
        }
        return ids;
    }
    // Any mode equal to neither member leaves the level unconstrained.
    return nb::none();
}

constexpr const char *build_level_filter_signature = "(self, base_filter, level, constraint_ids)";
// With no id list, the caller's filter is returned unchanged, which may be None. Otherwise an
// `in_` condition on the level's `filter_key` is built and stands alone, or is joined with the
// caller's filter under AND.
nb::object build_level_filter(nb::handle, nb::handle base_filter, nb::handle level, nb::handle constraint_ids) {
    if (constraint_ids.is_none()) return nb::borrow(base_filter);
    nb::object constraint = imports.in_.get()(level.attr("filter_key"_name), constraint_ids);
    if (base_filter.is_none()) return constraint;
    nb::list both;
    both.append(base_filter);
    both.append(constraint);
    return vr::Call(imports.QueryFilter.get())
        .kw("filters"_name, both)
        .kw("condition"_name, imports.FilterCondition.get().attr("AND"_name))();
}

constexpr const char *retrieve_level_signature = "(self, level, query, level_filter, constraint_ids, **kwargs)";
vr::Task<nb::object> retrieve_level(nb::handle self, nb::handle level, nb::handle query, nb::handle level_filter,
                                    nb::handle constraint_ids, nb::dict kwargs) {
    // The caller's count, threshold and filter stay here: each level asks for its own count under its
    // own filter.
    nb::object search;
    {  // the call is let go of before its search is awaited
        // The level's own retriever is awaited. The level's `top_k` goes into the search and is
        // applied again after thresholding and sorting.
        nb::object retriever = level.attr("retriever"_name);
        nb::dict options = rt::member_options(
            kwargs, {imports.PARAM_TOP_K.get(), imports.PARAM_THRESHOLD.get(), imports.PARAM_QUERY_FILTER.get()},
            level.attr("top_k"_name), level_filter);
        search = vr::MethodCall(retriever, "retrieve"_name).arg(query).kwargs(options)();
    }
    nb::object chunks = co_await std::move(search);

    // Measured before the threshold, so the log can show how many chunks the threshold removed.
    size_t returned_count = nb::len(chunks);
    nb::object score_threshold = level.attr("score_threshold"_name);
    // The threshold applies only when the level sets one. Chunks scored below it are dropped
    // through `rt::keep_scored` before sorting.
    if (!score_threshold.is_none()) chunks = rt::keep_scored(chunks, score_threshold);
    nb::object kept = vr::MethodCall(self, "_stable_sort_and_limit"_name).arg(chunks).arg(level.attr("top_k"_name))();

    size_t kept_count = nb::len(kept);
    // "N/A" appears whenever the id list is None. An empty list never reaches this point, because
    // `_retrieve_single` short-circuits first.
    nb::object mode = nb::str(constraint_ids.is_none() ? "unconstrained" : "constrained");
    nb::object ids = vr::truthy(constraint_ids) ? nb::object(nb::str(id_count_text).format(nb::len(constraint_ids)))
                                                : nb::object(nb::str("N/A"));
    // With a threshold, for example 10 returned and 4 kept gives "before_threshold=10,
    // after_threshold=4". The second number also counts the cut to `top_k`.
    nb::object counts = score_threshold.is_none()
                            ? nb::object(nb::str(count_text).format(kept_count))
                            : nb::object(nb::str(threshold_counts_text).format(returned_count, kept_count));
    rt::log(self, "info"_name, nb::str(level_message).format(level.attr("name"_name), mode, ids, counts));
    co_return kept;
}

// (negated score, id): best score first, unscored last, ties by id; Python's sort keeps it stable.
constexpr const char *sort_key_signature = "(chunk)";
// A None score maps to +inf, so it sorts after every finite score. Exact floats are negated in C,
// and other numbers through unary minus. Scores 0.9, None and 0.5 give keys -0.9, -0.5, inf. Tied
// keys compare by id, so ids of tied chunks must be mutually comparable.
nb::object chunk_sort_key(nb::handle chunk) {
    nb::object score = chunk.attr("score"_name);
    nb::object negated;
    if (score.is_none()) negated = nb::float_(std::numeric_limits<double>::infinity());
    else if (PyFloat_CheckExact(score.ptr())) negated = nb::float_(-PyFloat_AS_DOUBLE(score.ptr()));
    else negated = -score;
    return nb::make_tuple(negated, chunk.attr("id"_name));
}

constexpr const char *stable_sort_and_limit_signature = "(self, chunks, limit)";
nb::object stable_sort_and_limit(nb::handle, nb::handle chunks, nb::handle limit) {
    // `sorted` builds a new list and leaves the caller's sequence untouched. `rt::head` then cuts
    // it to `limit`.
    nb::object ordered = vr::Call(globals.sorted.get()).arg(chunks).kw("key"_name, sort_key.get())();
    return rt::head(ordered, limit);
}

}  // namespace

// Order matters here. Imports are bound before any class is built. ConstraintMode exists before
// LevelConfig refers to it in an annotation, and LevelConfig exists before
// HierarchicalRetrieverConfig lists it.
VORN_MODULE("vorn_retrieval.retriever.hierarchical_retriever") {
    vr::set_doc(m, "The hierarchical retriever and its configuration: levels run in order, each narrowed by the "
                   "ids that earlier levels kept.");
    imports.bind(m);
    globals.bind(m);
    nb::module_ builtins = vr::import("builtins");
    nb::object Chunk = imports.Chunk.get();
    nb::object BaseRetriever = imports.BaseRetriever.get();
    sort_key.set(vr::make_function("_sort_key", "_sort_key", "vorn_retrieval.retriever.hierarchical_retriever",
                                   sort_key_signature, chunk_sort_key));

    nb::object none_type = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(Py_None)));
    nb::object text = builtins.attr("str");
    nb::object integer = builtins.attr("int");
    nb::object list_type = builtins.attr("list");
    auto optional = [&](nb::handle type) { return type | none_type; };
    nb::object Field = imports.Field.get();
    // Lets pydantic accept annotation types it has no schema for, such as the retriever's generic
    // type.
    nb::object config_dict = vr::Call(imports.ConfigDict.get()).kw("arbitrary_types_allowed"_name, Py_True)();

    nb::object mode = vr::ClassBuilder(m, "ConstraintMode")
                          .base(imports.StrEnum.get())
                          .doc("How a level is narrowed by the results of earlier levels.")
                          .attr("ALL", nb::str("all"))
                          .attr("PREVIOUS", nb::str("previous"))
                          .build();
    m.attr("ConstraintMode") = mode;

    // `constrain_by` accepts a member, one of the two literal strings, or None. The
    // before-validator has already turned strings into members.
    nb::object constrain_by_type = imports.Union.get()[nb::make_tuple(
        mode, imports.Literal.get()[nb::make_tuple(nb::str("previous"), nb::str("all"))], none_type)];
    // The level's retriever is stored as given: any object is accepted, and fails only when the level runs.
    nb::object retriever_type = imports.SkipValidation.get()[BaseRetriever[list_type[Chunk]]];
    // `top_k` has no default, so every level must give one, and `Field(gt=0)` rejects 0 and
    // negatives. `constrain_by` and `score_threshold` default to None.
    nb::object level_config =
        vr::ClassBuilder(m, "LevelConfig")
            .base(imports.BaseModel.get())
            .doc("One level of the hierarchy: its retriever, how many results it keeps, the metadata key its id "
                 "constraint filters on, how it is narrowed by earlier levels and its score threshold.")
            .attr("model_config", config_dict)
            .annotation("name", text)
            .annotation("retriever", retriever_type)
            .annotation("top_k", integer)
            .attr("top_k", vr::Call(Field).kw("gt"_name, nb::int_(0))())
            .annotation("filter_key", text)
            .annotation("constrain_by", constrain_by_type)
            .attr("constrain_by", nb::none())
            .annotation("score_threshold", optional(builtins.attr("float")))
            .attr("score_threshold", nb::none())
            .method("validate_constrain_by", validate_constrain_by_signature, validate_constrain_by,
                    "Turns 'all' and 'previous' into their ConstraintMode members; raises RetrievalValueError "
                    "for any other value but None.")
            .decorate({vr::Call(imports.field_validator.get())
                           .arg(nb::str("constrain_by"))
                           .kw("mode"_name, nb::str("before"))(),
                       builtins.attr("classmethod")})
            .build();
    m.attr("LevelConfig") = level_config;

    // `levels` is required (the ellipsis) and needs at least one entry. `final_top_k` must be
    // above 0 when given. The after-validator runs `validate_config` once every field has passed.
    nb::object config =
        vr::ClassBuilder(m, "HierarchicalRetrieverConfig")
            .base(imports.BaseModel.get())
            .doc("The whole hierarchy: its levels in the order they run, the level whose results are returned "
                 "and a final result limit.")
            .attr("model_config", config_dict)
            .annotation("levels", list_type[level_config])
            .attr("levels", vr::Call(Field)
                                .arg(nb::ellipsis())
                                .kw("min_length"_name, nb::int_(1))
                                .kw("description"_name, nb::str("List of level configurations in order"))())
            .annotation("output_level", optional(text))
            .attr("output_level", vr::Call(Field)
                                      .kw("default"_name, nb::none())
                                      .kw("description"_name, nb::str("Name of the level to output results from"))())
            .annotation("final_top_k", optional(integer))
            .attr("final_top_k", vr::Call(Field)
                                     .kw("default"_name, nb::none())
                                     .kw("gt"_name, nb::int_(0))
                                     .kw("description"_name, nb::str("Maximum number of final results to return"))())
            .method("validate_config", validate_config_signature, validate_config,
                    "Level names must be unique and `output_level`, when set, one of them; raises "
                    "RetrievalValueError otherwise.")
            .decorate({vr::Call(imports.model_validator.get()).kw("mode"_name, nb::str("after"))()})
            .build();
    m.attr("HierarchicalRetrieverConfig") = config;

    nb::object cls =
        vr::ClassBuilder(m, "HierarchicalRetriever")
            .base(BaseRetriever[list_type[Chunk]])
            .doc("Answers a query level by level, coarse to fine: each level may be narrowed to the items whose "
                 "metadata holds an id that earlier levels kept. The answer is the output level's kept list, "
                 "optionally cut to `final_top_k`.")
            .method("__init__", init_signature, init,
                    "Keeps `config`; raises RetrievalTypeError when it is not a HierarchicalRetrieverConfig.")
            .method("_retrieve_single", retrieve_single_signature, retrieve_single,
                    "Runs every level in order and returns the output level's results; raises "
                    "RetrievalValueError when `query` is None.")
            .method("_determine_constraint_ids", determine_constraint_ids_signature, determine_constraint_ids,
                    "The ids that narrow `level`, or None when it is not narrowed.")
            .method("_build_level_filter", build_level_filter_signature, build_level_filter,
                    "The caller's filter, the id constraint, or both joined with AND.")
            .method("_retrieve_level", retrieve_level_signature, retrieve_level,
                    "Asks the level's retriever for its own count under the level filter, applies the "
                    "level's threshold, sorts and cuts.")
            .method("_stable_sort_and_limit", stable_sort_and_limit_signature, stable_sort_and_limit,
                    "A new list sorted by score (unscored last, ties by id, otherwise stable), cut to `limit`.")
            .build();
    // Stored only after the class exists. Creating an instance earlier would find no class for
    // `init`'s `super()` look-up.
    this_class.set(cls);
    m.attr("HierarchicalRetriever") = cls;
}
