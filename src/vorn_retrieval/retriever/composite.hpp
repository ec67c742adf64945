// Small steps the composite retrievers share: Python's slicing, score tests, member options, fusion weights and
// logging, done as the equivalent Python expressions do them.
#pragma once
#include <nanobind/nanobind.h>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vorn::retrieval {
namespace nb = nanobind;

// `options.pop(name, fallback)` for a dict
inline nb::object pop_option(nb::handle options, nb::handle name, nb::handle fallback) {
    PyObject *found = nullptr;
    vorn::host::check(PyDict_Pop(options.ptr(), name.ptr(), &found));
    return found ? nb::steal(found) : nb::borrow(fallback);
}

// `seq[:stop]`, with Python's slice rules (negative stops, any sequence, an index type check).
inline nb::object head(nb::handle seq, nb::handle stop) { return seq[nb::slice(nb::none(), stop, nb::none())]; }

// `[item for item in items if item.score is not None and item.score >= threshold]`
inline nb::list keep_scored(nb::handle items, nb::handle threshold) {
    using namespace vorn::host::literals;
    nb::list kept;
    for (nb::handle item : items) {
        nb::object score = item.attr("score"_name);
        if (!score.is_none() && score >= threshold) kept.append(item);
    }
    return kept;
}

// The names of the options a composite settles itself for each member.
struct OwnOptionNames {
    nb::handle top_k, threshold, query_filter;
};

// What a member is asked with: the caller's options less the composite's own, then `top_k`, then `query_filter`
// unless it is None.
inline nb::dict member_options(nb::handle options, const OwnOptionNames &names, nb::handle top_k,
                               nb::handle query_filter) {
    nb::dict member;
    for (auto [name, value] : nb::borrow<nb::dict>(options)) {
        if (name.equal(names.top_k) || name.equal(names.threshold) || name.equal(names.query_filter)) continue;
        member[name] = value;
    }
    member[names.top_k] = top_k;
    if (!query_filter.is_none()) member[names.query_filter] = query_filter;
    return member;
}

// A fusion weight counts only when it is a finite number above 0: NaN and infinity pass a plain "<= 0" test yet
// would make every fused score meaningless. `isfinite` is the calling module's `math.isfinite`, asked for anything
// but an int (always finite, and too large for it past a float's range).
inline bool usable_weight(nb::handle weight, nb::handle isfinite) {
    if (weight <= nb::int_(0)) return false;
    if (PyLong_Check(weight.ptr())) return true;
    return vorn::host::truthy(isfinite(weight));
}

inline constexpr const char *normalizing_message = "Weights sum to {} (not 1.0); normalizing to sum to 1.0.";

// The weights divided by their sum, in a new list, once `warn(message)` has told of it; null when the sum is
// close enough to 1 for the weights to stand as given. The calling module's `sum` (Python's, compensated for
// floats, unless the module binds its own) and `math.isclose`, so the tolerance test agrees with Python's to the
// last bit. Weights are checked before they are fused, never per query.
template <class Warn>
nb::object rescaled_weights(nb::handle weights, nb::handle sum, nb::handle isclose, Warn &&warn) {
    using namespace vorn::host::literals;
    nb::object total = sum(weights);
    nb::object close = vorn::host::Call(isclose)
                           .arg(total)
                           .arg(nb::float_(1.0))
                           .kw("rel_tol"_name, nb::float_(1e-9))
                           .kw("abs_tol"_name, nb::float_(1e-9))();
    if (vorn::host::truthy(close)) return nb::object();
    warn(nb::str(normalizing_message).format(vorn::host::format(total, ".6f")));
    nb::list normalized;
    for (nb::handle weight : weights) normalized.append(weight / total);
    return normalized;
}

// `owner._logger.<level>(message)`
inline void log(nb::handle owner, nb::handle level, nb::handle message) {
    using namespace vorn::host::literals;
    vorn::host::MethodCall(owner.attr("_logger"_name), level).arg(message)();
}

}  // namespace vorn::retrieval
