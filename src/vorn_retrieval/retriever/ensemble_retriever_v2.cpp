// vorn_retrieval.retriever.ensemble_retriever_v2: asks several retrievers at once and fuses their ranked
// lists into one answer. A failing member or store never fails the caller: the query answers empty.
#include <cmath>
#include <exception>
#include <vector>

#include "host/aio.hpp"
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/retriever/composite.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;

namespace {

constexpr long min_retrievers = 2;
constexpr const char *too_few_retrievers_message =
    "At least two retrievers are required. Provide two or more retrievers and retry.";
constexpr const char *weight_count_message =
    "The number of weights does not match the number of retrievers. Provide one weight per retriever and retry.";
constexpr const char *weight_value_message =
    "All weights must be positive numbers. Replace non-positive weights and retry.";
constexpr const char *min_candidate_message =
    "`min_candidate` must be a positive integer when provided. Pass an integer greater than zero and retry.";
constexpr const char *normalizing_message = "Weights sum to {} (not 1.0); normalizing to sum to 1.0.";
constexpr const char *not_fuseable_message =
    "Retriever {} returned items that don't implement Fuseable protocol. Items must have 'id' (str) and 'score' "
    "(float | None) attributes. Return items with both attributes and retry.";
constexpr const char *mixed_types_message =
    "Retrievers returned different types: {}. Fusion will proceed but may produce unexpected results.";
constexpr const char *retrieval_error_message = "Error when performing ensemble retrieval: {}";

vr::Leaked this_class;
vr::Leaked value_error, type_error;
vr::Leaked default_top_k;
vr::Leaked fuseable, passthrough_fusion, resolve_fusion_fn;
vr::Leaked math_ceil, math_isclose, math_isfinite, builtin_sum;
vr::Leaked param_top_k, param_threshold, param_query_filter;
vr::Leaked name_retrievers, name_weights, name_fusion_fn, name_rank_constant, name_min_candidate,
    name_validate_weights, name_rank_fusion, name_validate_outputs, name_retrieve, name_query;

// `max(first, second)`: the first wins unless the second is greater.
nb::object larger(nb::handle first, nb::handle second) {
    int greater = PyObject_RichCompareBool(second.ptr(), first.ptr(), Py_GT);
    if (greater < 0) throw nb::python_error();
    return nb::borrow(greater ? second : first);
}

// A weight counts only when it is a finite number above 0: NaN and +infinity would make every fused
// score meaningless while passing a plain "<= 0" test.
bool usable_weight(nb::handle weight) {
    int at_most_zero = PyObject_RichCompareBool(weight.ptr(), nb::int_(0).ptr(), Py_LE);
    if (at_most_zero < 0) throw nb::python_error();
    if (at_most_zero) return false;
    if (PyFloat_Check(weight.ptr())) return std::isfinite(PyFloat_AS_DOUBLE(weight.ptr()));
    if (PyLong_Check(weight.ptr())) return true;
    return vr::truthy(math_isfinite.get()(weight));
}

nb::object init(vr::Args &a) {
    nb::handle self = a[0];
    nb::handle retrievers = a[1];
    nb::handle min_candidate = a[5];
    vr::super_of(this_class.get(), self).attr("__init__")();
    self.attr(name_retrievers.get()) = retrievers;
    if (!vr::truthy(retrievers) || rt::length(retrievers) < min_retrievers)
        vr::raise(value_error.get(), too_few_retrievers_message);
    nb::object count = nb::int_(rt::length(retrievers));
    self.attr(name_weights.get()) = vr::MethodCall(self, name_validate_weights.get()).arg(a[2]).arg(count)();
    self.attr(name_fusion_fn.get()) = resolve_fusion_fn.get()(a[3]);
    if (!min_candidate.is_none()) {
        bool refused = !PyLong_Check(min_candidate.ptr());
        if (!refused) {
            int at_most_zero = PyObject_RichCompareBool(min_candidate.ptr(), nb::int_(0).ptr(), Py_LE);
            if (at_most_zero < 0) throw nb::python_error();
            refused = at_most_zero == 1;
        }
        if (refused) vr::raise(value_error.get(), min_candidate_message);
    }
    self.attr(name_rank_constant.get()) = a[4];
    self.attr(name_min_candidate.get()) =
        min_candidate.is_none() ? nb::object(nb::int_(1)) : rt::checked(PyNumber_Long(min_candidate.ptr()));
    return nb::none();
}

nb::object validate_and_normalize_weights(vr::Args &a) {
    nb::handle self = a[0];
    nb::handle weights = a[1];
    nb::handle num_retrievers = a[2];
    if (weights.is_none()) {
        nb::object share = rt::checked(PyNumber_TrueDivide(nb::int_(1).ptr(), num_retrievers.ptr()));
        nb::list one;
        one.append(share);
        return rt::checked(PyNumber_Multiply(one.ptr(), num_retrievers.ptr()));
    }
    int mismatch = PyObject_RichCompareBool(nb::int_(rt::length(weights)).ptr(), num_retrievers.ptr(), Py_NE);
    if (mismatch < 0) throw nb::python_error();
    if (mismatch) vr::raise(value_error.get(), weight_count_message);
    for (nb::handle weight : weights)
        if (!usable_weight(weight)) vr::raise(value_error.get(), weight_value_message);
    // Python's sum (compensated for floats) and isclose, so the tolerance test matches to the last bit.
    nb::object total = builtin_sum.get()(weights);
    if (vr::truthy(vr::Call(math_isclose.get()).arg(total).arg(nb::float_(1.0)).kw("rel_tol", nb::float_(1e-9))
                       .kw("abs_tol", nb::float_(1e-9))()))
        return nb::borrow(weights);
    rt::log(self, "warning", nb::str(normalizing_message).format(vr::format(total, ".6f")));
    nb::list normalized;
    for (nb::handle weight : weights) normalized.append(rt::checked(PyNumber_TrueDivide(weight.ptr(), total.ptr())));
    return normalized;
}

// The fused answer with the threshold applied: flat, or one list per member for a nesting strategy.
nb::object apply_threshold(nb::handle fused, nb::handle threshold) {
    if (!vr::truthy(fused)) return nb::list();
    nb::object first = rt::checked(PySequence_GetItem(fused.ptr(), 0));
    if (threshold.is_none()) return nb::borrow(fused);
    if (!PyList_Check(first.ptr())) return rt::keep_scored(fused, threshold);
    nb::list nested;
    for (nb::handle inner : fused) nested.append(rt::keep_scored(inner, threshold));
    return nested;
}

vr::Task<nb::object> retrieve_single(vr::Args a) {
    nb::object self = a[0];
    nb::object query = a[1];
    nb::dict options = a.kwargs();
    // Only a missing `top_k` takes the default; one passed as None stays None and fails below.
    nb::object top_k = rt::pop_option(options, param_top_k.get(), default_top_k.get());
    nb::object threshold = rt::pop_option(options, param_threshold.get(), Py_None);
    nb::object query_filter = rt::pop_option(options, param_query_filter.get(), Py_None);
    std::exception_ptr failure;
    nb::object answer;
    try {
        nb::object fusion = vr::MethodCall(self, name_rank_fusion.get())
                                .kw(name_query.get(), query)
                                .kw(param_top_k.get(), top_k)
                                .kw(param_query_filter.get(), query_filter)
                                .kwargs(options)();
        nb::object fused = co_await fusion;
        answer = apply_threshold(fused, threshold);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        nb::object error = vr::absorb(failure);  // cancellation is rethrown, never turned into an answer
        rt::log(self, "error", nb::str(retrieval_error_message).format(error));
        co_return nb::list();
    }
    co_return answer;
}

vr::Task<nb::object> rank_fusion(vr::Args a) {
    nb::object self = a[0];
    nb::object query = a[1];
    nb::object top_k = a[2];
    nb::object query_filter = a[3];
    nb::dict options = a.kwargs();

    nb::object min_candidate = self.attr(name_min_candidate.get());
    nb::object per_retriever_k;
    int passthrough = PyObject_RichCompareBool(self.attr(name_fusion_fn.get()).ptr(), passthrough_fusion.get().ptr(),
                                               Py_EQ);
    if (passthrough < 0) throw nb::python_error();
    if (passthrough) {
        per_retriever_k = larger(min_candidate, top_k);
    } else {
        nb::object count = nb::int_(rt::length(self.attr(name_retrievers.get())));
        nb::object share = rt::checked(PyNumber_TrueDivide(top_k.ptr(), count.ptr()));
        per_retriever_k = larger(min_candidate, math_ceil.get()(share));
    }

    nb::dict member_options;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(options.ptr(), &pos, &key, &value)) {
        nb::handle name(key);
        if (name.equal(param_top_k.get()) || name.equal(param_threshold.get()) ||
            name.equal(param_query_filter.get()))
            continue;
        member_options[name] = nb::handle(value);
    }
    member_options[param_top_k.get()] = per_retriever_k;
    if (!query_filter.is_none()) member_options[param_query_filter.get()] = query_filter;

    std::vector<nb::object> calls;
    for (nb::handle member : self.attr(name_retrievers.get()))
        calls.push_back(vr::MethodCall(member, name_retrieve.get()).arg(query).kwargs(member_options)());
    nb::object results = co_await vr::gather(std::move(calls));

    vr::MethodCall(self, name_validate_outputs.get()).arg(results)();
    nb::object fused = vr::Call(self.attr(name_fusion_fn.get()))
                           .arg(results)
                           .kw(name_weights.get(), self.attr(name_weights.get()))
                           .kw(name_rank_constant.get(), self.attr(name_rank_constant.get()))();
    if (!vr::truthy(fused)) co_return nb::list();
    nb::object first = rt::checked(PySequence_GetItem(fused.ptr(), 0));
    if (PyList_Check(first.ptr())) co_return fused;  // one list per member: never cut
    co_return rt::head(fused, top_k);
}

nb::object validate_retriever_outputs(vr::Args &a) {
    nb::handle self = a[0];
    nb::handle retriever_results = a[1];
    if (!vr::truthy(retriever_results)) return nb::none();
    nb::list types;  // distinct item types, in the order first seen
    Py_ssize_t idx = 0;
    for (nb::handle results : retriever_results) {
        Py_ssize_t position = idx++;
        if (!vr::truthy(results)) continue;
        // Only the first item of each list is looked at: the test stays O(members).
        nb::object first = rt::checked(PySequence_GetItem(results.ptr(), 0));
        if (!vr::isinstance(first, fuseable.get()))
            vr::raise(type_error.get()(nb::str(not_fuseable_message).format(position)));
        nb::handle type = first.type();
        int seen = PySequence_Contains(types.ptr(), type.ptr());
        if (seen < 0) throw nb::python_error();
        if (!seen) types.append(type);
    }
    if (nb::len(types) > 1) {
        nb::list names;
        for (nb::handle type : types) names.append(type.attr("__name__"));
        rt::log(self, "warning", nb::str(mixed_types_message).format(names));
    }
    return nb::none();
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.ensemble_retriever_v2") {
    vr::set_doc(m, "The ensemble retriever: member retrievers asked at once, their ranked lists fused into one.");
    nb::module_ builtins = vr::import("builtins");
    nb::module_ math = vr::import("math");
    default_top_k.set(vr::import_from("vorn_datastore.constants", "DEFAULT_TOP_K"));
    nb::module_ constants = vr::import("vorn_retrieval.constants");
    value_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    type_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalTypeError"));
    nb::object base_retriever = vr::import_from("vorn_retrieval.retriever.retriever", "BaseRetriever");
    nb::module_ utils = vr::import("vorn_retrieval.utils");
    fuseable.set(utils.attr("Fuseable"));
    passthrough_fusion.set(utils.attr("passthrough_fusion"));
    resolve_fusion_fn.set(utils.attr("resolve_fusion_fn"));
    math_ceil.set(math.attr("ceil"));
    math_isclose.set(math.attr("isclose"));
    math_isfinite.set(math.attr("isfinite"));
    builtin_sum.set(builtins.attr("sum"));
    param_top_k.set(constants.attr("PARAM_TOP_K"));
    param_threshold.set(constants.attr("PARAM_THRESHOLD"));
    param_query_filter.set(constants.attr("PARAM_QUERY_FILTER"));
    name_retrievers.set(vr::intern("retrievers"));
    name_weights.set(vr::intern("weights"));
    name_fusion_fn.set(vr::intern("fusion_fn"));
    name_rank_constant.set(vr::intern("rank_constant"));
    name_min_candidate.set(vr::intern("min_candidate"));
    name_validate_weights.set(vr::intern("_validate_and_normalize_weights"));
    name_rank_fusion.set(vr::intern("rank_fusion"));
    name_validate_outputs.set(vr::intern("_validate_retriever_outputs"));
    name_retrieve.set(vr::intern("retrieve"));
    name_query.set(vr::intern("query"));

    m.attr("MIN_RETRIEVERS") = min_retrievers;

    nb::object item_lists = builtins.attr("list")[utils.attr("FuseableT")];
    nb::object cls =
        vr::ClassBuilder(m, "EnsembleRetriever")
            .base(base_retriever[item_lists])
            .doc("Asks every member retriever at once for its share of `top_k`, fuses their ranked lists with a "
                 "fusion strategy (weighted reciprocal rank by default), cuts the answer to `top_k` and applies "
                 "an optional score threshold.\n\n"
                 "A failure while answering one query is logged as an error and answered with an empty list.")
            .method("__init__",
                    "(self, retrievers, weights=None, fusion_fn='rrf', rank_constant=60, min_candidate=None)", init,
                    "Checks the members, weights, strategy and `min_candidate`; raises RetrievalValueError, or the "
                    "strategy lookup's error.")
            .method("_validate_and_normalize_weights", "(self, weights, num_retrievers)",
                    validate_and_normalize_weights,
                    "Equal weights when none are given; otherwise one finite positive weight per member, rescaled "
                    "with a warning when they do not sum to 1.")
            .async_method("_retrieve_single", "(self, query=None, **kwargs)", retrieve_single,
                          "Fuses the members' answers to one query and applies the threshold; any failure is "
                          "logged and answered with an empty list.")
            .async_method("rank_fusion", "(self, query, top_k=DEFAULT_TOP_K, query_filter=None, **kwargs)",
                          rank_fusion,
                          "Asks every member for its share of `top_k` at once, checks their lists, fuses them and "
                          "cuts a flat answer to `top_k`. Failures reach the caller.",
                          {vr::Default{"DEFAULT_TOP_K", nb::borrow(default_top_k.get())}})
            .method("_validate_retriever_outputs", "(self, retriever_results)", validate_retriever_outputs,
                    "Raises RetrievalTypeError when a member's first item is not Fuseable; warns when the members "
                    "returned items of different types.")
            .build();
    this_class.set(cls);
    m.attr("EnsembleRetriever") = cls;
}
