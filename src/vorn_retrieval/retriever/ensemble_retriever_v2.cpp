// vorn_retrieval.retriever.ensemble_retriever_v2: asks several retrievers at once and fuses their ranked
// lists into one answer. A failing member or store never fails the caller: the query answers empty.
#include <exception>
#include <vector>

#include "host/aio.hpp"
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/retriever/composite.hpp"
#include "vorn_retrieval/retriever/retriever.hpp"

namespace vr = vorn::host;
namespace rt = vorn::retrieval;
using namespace vr::literals;

namespace {

// Bound to this module by `imports.bind(m)` at module init; `math` supplies `isfinite`, `isclose`
// and `ceil`, and `asyncio` is handed to `vr::gather` to run the members' searches together.
struct Imports : vr::ImportRecord {
    VORN_IMPORT(math);
    VORN_FROM("vorn_datastore.constants", DEFAULT_TOP_K);
    VORN_FROM("vorn_retrieval.constants", PARAM_TOP_K);
    VORN_FROM("vorn_retrieval.constants", PARAM_THRESHOLD);
    VORN_FROM("vorn_retrieval.constants", PARAM_QUERY_FILTER);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalTypeError);
    VORN_FROM("vorn_retrieval.retriever.retriever", BaseRetriever);
    VORN_FROM("vorn_retrieval.utils", Fuseable);
    VORN_FROM("vorn_retrieval.utils", FuseableT);
    VORN_FROM("vorn_retrieval.utils", passthrough_fusion);
    VORN_FROM("vorn_retrieval.utils", resolve_fusion_fn);
    VORN_IMPORT(asyncio);
} imports;

// The module's constant and the builtin its functions read where they use them, as a Python function reads its
// globals.
struct Globals : vr::ImportRecord {
    // `MIN_RETRIEVERS` is looked up when `__init__` runs, so reassigning the module attribute
    // changes the minimum member count; `sum` is used to total the weights before rescaling.
    VORN_GLOBAL(MIN_RETRIEVERS);
    VORN_GLOBAL(sum);
} globals;

// Only seeds the module attribute `MIN_RETRIEVERS` at module init; `__init__` never reads this
// constant directly.
constexpr long min_retrievers = 2;
constexpr const char *too_few_retrievers_message =
    "At least two retrievers are required. Provide two or more retrievers and retry.";
constexpr const char *weight_count_message =
    "The number of weights does not match the number of retrievers. Provide one weight per retriever and retry.";
constexpr const char *weight_value_message =
    "All weights must be positive numbers. Replace non-positive weights and retry.";
constexpr const char *min_candidate_message =
    "`min_candidate` must be a positive integer when provided. Pass an integer greater than zero and retry.";
// The `{}` receives the member's zero-based position in `retrievers`, counted over every member,
// empty answers included.
constexpr const char *not_fuseable_message =
    "Retriever {} returned items that don't implement Fuseable protocol. Items must have 'id' (str) and 'score' "
    "(float | None) attributes. Return items with both attributes and retry.";
// The `{}` receives a list of type names in the order the types were first seen.
constexpr const char *mixed_types_message =
    "Retrievers returned different types: {}. Fusion will proceed but may produce unexpected results.";
constexpr const char *retrieval_error_message = "Error when performing ensemble retrieval: {}";

// Set only after the class is built at module init; `__init__` starts `super()` after it, so no
// instance can be set up before the module has finished loading.
vr::Leaked this_class;

// `max(first, second)`: the first wins unless the second is greater.
nb::object larger(nb::handle first, nb::handle second) { return nb::borrow(second > first ? second : first); }

constexpr const char *init_signature =
    "(self, retrievers, weights=None, fusion_fn='rrf', rank_constant=60, min_candidate=None)";
// Steps run in order: base init, store `retrievers`, count check, weights, strategy,
// `min_candidate`. `retrievers` is stored before it is checked, so a raise still leaves it on the
// instance.
void init(nb::handle self, nb::handle retrievers, nb::handle weights, nb::handle fusion_fn, nb::handle rank_constant,
          nb::handle min_candidate) {
    vr::super_of(this_class.get(), self).attr("__init__"_name)();
    self.attr("retrievers"_name) = retrievers;
    // `not retrievers` short-circuits, so None or an empty sequence raises RetrievalValueError
    // before `len` is tried; one member gives 1 < 2 and also raises.
    if (!vr::truthy(retrievers) || nb::int_(nb::len(retrievers)) < globals.MIN_RETRIEVERS.get())
        vr::raise(imports.RetrievalValueError.get(), too_few_retrievers_message);
    nb::object count = nb::int_(nb::len(retrievers));
    // Dispatched through `self`, so a subclass's `_validate_and_normalize_weights` takes effect
    // here; the count is passed as a Python int.
    self.attr("weights"_name) = vr::MethodCall(self, "_validate_and_normalize_weights"_name).arg(weights).arg(count)();
    // Any error from the strategy lookup reaches the caller unchanged.
    self.attr("fusion_fn"_name) = imports.resolve_fusion_fn.get()(fusion_fn);
    // `PyLong_Check` accepts bools, so True passes as 1 and False fails the `<= 0` test; a float
    // such as 3.0 is rejected even though it is positive.
    if (!min_candidate.is_none() && (!PyLong_Check(min_candidate.ptr()) || min_candidate <= nb::int_(0)))
        vr::raise(imports.RetrievalValueError.get(), min_candidate_message);
    self.attr("rank_constant"_name) = rank_constant;
    // None becomes 1, so each member is asked for at least one item; `nb::int_` stores a plain
    // int, so True is kept as 1.
    self.attr("min_candidate"_name) = min_candidate.is_none() ? nb::int_(1) : nb::int_(min_candidate);
}

constexpr const char *validate_and_normalize_weights_signature = "(self, weights, num_retrievers)";
// Without weights, each member gets `1 / n` by true division: three members give three equal
// floats of about 0.333 in a new list.
nb::object validate_and_normalize_weights(nb::handle self, nb::handle weights, nb::handle num_retrievers) {
    if (weights.is_none()) {
        nb::list one;
        one.append(nb::int_(1) / num_retrievers);
        return one * num_retrievers;
    }
    // Lengths are compared as Python ints; a `weights` object without a length fails inside
    // `nb::len`.
    if (nb::int_(nb::len(weights)).not_equal(num_retrievers))
        vr::raise(imports.RetrievalValueError.get(), weight_count_message);
    // Every weight is checked before any rescaling, and the first unusable one raises;
    // `math.isfinite` is read again for each weight.
    for (nb::handle weight : weights)
        if (!rt::usable_weight(weight, imports.math.get().attr("isfinite"_name)))
            vr::raise(imports.RetrievalValueError.get(), weight_value_message);
    // Weights [2, 2] sum to 4, log a warning and become [0.5, 0.5]. Weights [0.5, 0.5] are close
    // enough to 1, so the null result keeps the caller's own object.
    nb::object rescaled = rt::rescaled_weights(weights, globals.sum.get(), imports.math.get().attr("isclose"_name),
                                               [&](nb::handle message) { rt::log(self, "warning"_name, message); });
    return rescaled ? rescaled : nb::borrow(weights);
}

// The fused answer with the threshold applied: flat, or one list per member for a nesting strategy.
nb::object apply_threshold(nb::handle fused, nb::handle threshold) {
    // An empty or falsy fused answer becomes a fresh empty list.
    if (!vr::truthy(fused)) return nb::list();
    nb::object first = fused[0];
    if (threshold.is_none()) return nb::borrow(fused);
    // Nesting is judged from the first element alone: when it is a list, or a list subclass, every
    // element is filtered as a list of items.
    if (!PyList_Check(first.ptr())) return rt::keep_scored(fused, threshold);
    nb::list nested;
    for (nb::handle inner : fused) nested.append(rt::keep_scored(inner, threshold));
    return nested;
}

constexpr const char *retrieve_single_signature = "(self, query=None, **kwargs)";
vr::Task<nb::object> retrieve_single(nb::handle self, nb::handle query, nb::dict kwargs) {
    // Only a missing `top_k` takes the default; one passed as None stays None and fails below.
    nb::object top_k = rt::pop_option(kwargs, imports.PARAM_TOP_K.get(), imports.DEFAULT_TOP_K.get());
    // `threshold` and `query_filter` are popped so they cannot reach `rank_fusion` again through
    // `kwargs`; the threshold is applied here after fusion, never by the members.
    nb::object threshold = rt::pop_option(kwargs, imports.PARAM_THRESHOLD.get(), Py_None);
    nb::object query_filter = rt::pop_option(kwargs, imports.PARAM_QUERY_FILTER.get(), Py_None);
    // The exception is held and handled after the `try`, so logging and the empty answer happen
    // outside the handler.
    std::exception_ptr failure;
    nb::object answer;
    try {
        nb::object fusion = vr::MethodCall(self, "rank_fusion"_name)
                                .kw("query"_name, query)
                                .kw(imports.PARAM_TOP_K.get(), top_k)
                                .kw(imports.PARAM_QUERY_FILTER.get(), query_filter)
                                .kwargs(kwargs)();
        nb::object fused = co_await std::move(fusion);
        answer = apply_threshold(fused, threshold);
    } catch (...) {
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    if (failure) {
        nb::object error = vr::absorb(failure);  // cancellation is rethrown, never turned into an answer
        // The log text carries the error's `str` form, produced by `str.format`.
        rt::log(self, "error"_name, nb::str(retrieval_error_message).format(error));
        // A failure from a member, from fusion or from the threshold comparison yields `[]`; only
        // cancellation escapes.
        co_return nb::list();
    }
    co_return answer;
}

constexpr const char *rank_fusion_signature = "(self, query, top_k=DEFAULT_TOP_K, query_filter=None, **kwargs)";
vr::Task<nb::object> rank_fusion(nb::handle self, nb::handle query, nb::handle top_k, nb::handle query_filter,
                                 nb::dict kwargs) {
    // One awaitable per member, all created before any of them is awaited, so the searches run
    // together.
    std::vector<nb::object> calls;
    {  // only the members' searches are kept while they run
        nb::object min_candidate = self.attr("min_candidate"_name);
        nb::object per_retriever_k;
        // `passthrough_fusion` is recognised by equality: each member is asked for
        // `max(min_candidate, top_k)`.
        if (self.attr("fusion_fn"_name).equal(imports.passthrough_fusion.get())) {
            per_retriever_k = larger(min_candidate, top_k);
        } else {
            nb::object retrievers = self.attr("retrievers"_name);
            nb::object count = nb::int_(nb::len(retrievers));
            // Example: top_k=10 over 3 members gives ceil(3.33)=4, and min_candidate=5 raises that
            // to 5. On a tie, `larger` keeps `min_candidate`. A `top_k` of None fails here with a
            // TypeError.
            per_retriever_k = larger(min_candidate, imports.math.get().attr("ceil"_name)(top_k / count));
        }

        // A caller's `threshold` is dropped, `top_k` is replaced by the per-member share, and
        // `query_filter` is passed only when it is not None.
        nb::dict member_options = rt::member_options(
            kwargs, {imports.PARAM_TOP_K.get(), imports.PARAM_THRESHOLD.get(), imports.PARAM_QUERY_FILTER.get()},
            per_retriever_k, query_filter);

        for (nb::handle member : self.attr("retrievers"_name))
            calls.push_back(vr::MethodCall(member, "retrieve"_name).arg(query).kwargs(member_options)());
    }
    // The gathered results line up with `retrievers` in order, which is what gives
    // `_validate_retriever_outputs` its positions.
    nb::object results = co_await vr::gather(imports.asyncio.get(), std::move(calls));

    // Runs before fusion, so items without `id`/`score` raise RetrievalTypeError rather than
    // failing somewhere inside the strategy.
    vr::MethodCall(self, "_validate_retriever_outputs"_name).arg(results)();
    nb::object fused = vr::Call(self.attr("fusion_fn"_name))
                           .arg(results)
                           .kw("weights"_name, self.attr("weights"_name))
                           .kw("rank_constant"_name, self.attr("rank_constant"_name))();
    if (!vr::truthy(fused)) co_return nb::list();
    nb::object first = fused[0];
    if (PyList_Check(first.ptr())) co_return fused;  // one list per member: never cut
    // The cut uses Python slicing: 12 fused items with top_k=8 keep the first 8, and top_k=-1
    // drops the last item.
    co_return rt::head(fused, top_k);
}

constexpr const char *validate_retriever_outputs_signature = "(self, retriever_results)";
void validate_retriever_outputs(nb::handle self, nb::handle retriever_results) {
    // No member lists at all means there is nothing to check and no warning.
    if (!vr::truthy(retriever_results)) return;
    nb::list types;  // distinct item types, in the order first seen
    Py_ssize_t idx = 0;
    for (nb::handle results : retriever_results) {
        Py_ssize_t position = idx++;
        if (!vr::truthy(results)) continue;
        // Only the first item of each list is looked at: the test stays O(members).
        nb::object first = results[0];
        if (!vr::isinstance(first, imports.Fuseable.get()))
            vr::raise(imports.RetrievalTypeError.get()(nb::str(not_fuseable_message).format(position)));
        // Exact types are recorded, so a subclass counts as a type of its own and can trigger the
        // mixed-types warning.
        nb::handle type = first.type();
        if (!vr::contains(types, type)) types.append(type);
    }
    // Mixed types only log a warning; fusion still goes ahead.
    if (nb::len(types) > 1) {
        nb::list names;
        for (nb::handle type : types) names.append(type.attr("__name__"_name));
        rt::log(self, "warning"_name, nb::str(mixed_types_message).format(names));
    }
}

}  // namespace

// Imports and globals are bound first, and `MIN_RETRIEVERS` is set before the class exists, so
// `__init__` can always find it.
VORN_MODULE("vorn_retrieval.retriever.ensemble_retriever_v2") {
    vr::set_doc(m, "The ensemble retriever: member retrievers asked at once, their ranked lists fused into one.");
    imports.bind(m);
    globals.bind(m);
    nb::module_ builtins = vr::import("builtins");

    m.attr("MIN_RETRIEVERS") = min_retrievers;

    // The base is parameterised as `BaseRetriever[list[FuseableT]]`, the item-list type the
    // members return.
    nb::object item_lists = builtins.attr("list")[imports.FuseableT.get()];
    nb::object cls =
        vr::ClassBuilder(m, "EnsembleRetriever")
            .base(imports.BaseRetriever.get()[item_lists])
            .doc("Asks every member retriever at once for its share of `top_k`, fuses their ranked lists with a "
                 "fusion strategy (weighted reciprocal rank by default), cuts the answer to `top_k` and applies "
                 "an optional score threshold.\n\n"
                 "Each member's share is max(`min_candidate`, ceil(`top_k` / number of members)) (`top_k` itself "
                 "for \"passthrough\"), so members that find the same chunks fuse to fewer than `top_k`: two "
                 "members over one store give 4 chunks for top_k=8. Set `min_candidate` to `top_k` to get `top_k` "
                 "whenever the members find that many.\n\n"
                 "A failure while answering one query is logged as an error and answered with an empty list.")
            .method("__init__", init_signature, init,
                    "Checks the members, weights, strategy and `min_candidate`; raises RetrievalValueError, or the "
                    "strategy lookup's error.")
            .method("_validate_and_normalize_weights", validate_and_normalize_weights_signature,
                    validate_and_normalize_weights,
                    "Equal weights when none are given; otherwise one finite positive weight per member, rescaled "
                    "with a warning when they do not sum to 1.")
            .method("_retrieve_single", retrieve_single_signature, retrieve_single,
                    "Fuses the members' answers to one query and applies the threshold; any failure is "
                    "logged and answered with an empty list.")
            .method("rank_fusion", rank_fusion_signature, rank_fusion,
                    "Asks every member for its share of `top_k` at once, checks their lists, fuses them and "
                    "cuts a flat answer to `top_k`. Failures reach the caller.",
                    {vr::Default{"DEFAULT_TOP_K", imports.DEFAULT_TOP_K.get()}})
            .method("_validate_retriever_outputs", validate_retriever_outputs_signature, validate_retriever_outputs,
                    "Raises RetrievalTypeError when a member's first item is not Fuseable; warns when the members "
                    "returned items of different types.")
            .build();
    // Must run before any instance is created: `__init__` starts `super()` after this class.
    this_class.set(cls);
    m.attr("EnsembleRetriever") = cls;
}
