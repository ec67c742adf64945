// What the rerankers share: ordering by a score.
#pragma once
#include <nanobind/nanobind.h>

#include "host/call.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vorn::retrieval::reranker {
namespace nb = nanobind;
namespace vr = vorn::host;
using namespace vr::literals;

// The builtins `by_score` calls, read through the calling module's namespace as its Python twin reads them, so
// a module's own `zip` or `sorted` (a patch) is the one used. Each module keeps one, bound to its namespace.
struct OrderingBuiltins : vr::ImportRecord {
    VORN_GLOBAL(zip);
    VORN_GLOBAL(sorted);
};

// `[item for _, item in sorted(zip(scores, items, strict=True), key=lambda pair: pair[0], reverse=True)]`: a
// score count that differs from the item count raises zip's ValueError, and equal scores keep input order.
inline nb::list by_score(nb::handle scores, nb::handle items, const OrderingBuiltins &builtins) {
    nb::object pairs = vr::Call(builtins.zip.get()).arg(scores).arg(items).kw("strict"_name, nb::bool_(true))();
    nb::object first = vr::import("operator").attr("itemgetter"_name)(0);
    nb::object ordered =
        vr::Call(builtins.sorted.get()).arg(pairs).kw("key"_name, first).kw("reverse"_name, nb::bool_(true))();
    // Each pair unpacked as Python unpacks it: a replaced `sorted` or `zip` may hand back anything.
    nb::list result;
    for (nb::handle pair : ordered) result.append(vr::unpack(pair, 2)[1]);
    return result;
}

}  // namespace vorn::retrieval::reranker
