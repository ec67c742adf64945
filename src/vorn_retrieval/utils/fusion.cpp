// vorn_retrieval.utils.fusion: the named ways of merging several sources' result lists, and their lookup.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/method.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.utils.rank_fusion", FuseableT);
    VORN_FROM("vorn_retrieval.utils.rank_fusion", weighted_reciprocal_rank);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalTypeError);
    VORN_FROM("typing", Callable);
} imports;

// Becomes the module global DEFAULT_RANK_CONSTANT, which `rrf_fusion` falls back on.
constexpr long default_rank_constant = 60;
constexpr const char *unknown_strategy_message =
    "Unknown fusion strategy '{}'. Use a supported strategy name and retry.";
constexpr const char *not_a_strategy_message =
    "fusion_fn must be a string or a callable. Pass a strategy name or a callable and retry.";

// The default rank constant and the registry, read at every call, as a Python function reads its globals.
struct Globals : vr::ImportRecord {
    // Reassigning either module global is seen by the next `rrf_fusion` or `resolve_fusion_fn`
    // call.
    VORN_GLOBAL(DEFAULT_RANK_CONSTANT);
    VORN_GLOBAL(FUSION_REGISTRY);
} globals;

// `options.get(name)`, null when the option is missing.
nb::object option(nb::dict options, nb::handle name) {
    // PyDict_GetItemRef leaves `value` null without raising when the key is missing, and gives a
    // new reference otherwise; vr::check turns its -1 into a Python error.
    PyObject *value = nullptr;
    vr::check(PyDict_GetItemRef(options.ptr(), name.ptr(), &value));
    return nb::steal(value);
}

constexpr const char *rrf_fusion_signature = "(chunk_lists, **kwargs)";
nb::object rrf_fusion(nb::handle chunk_lists, nb::dict kwargs) {
    // A falsy `chunk_lists` returns a new empty list before any option is read.
    if (!vr::truthy(chunk_lists)) return nb::list();
    nb::object weights = option(kwargs, "weights"_name);
    // A missing weight option and a falsy one, such as an empty list, get equal weights alike: for
    // three lists, [1/3, 1/3, 1/3].
    if (!weights || !vr::truthy(weights)) {
        size_t count = nb::len(chunk_lists);
        nb::list equal;
        for (size_t i = 0; i < count; ++i) equal.append(nb::float_(1.0 / static_cast<double>(count)));
        weights = equal;
    }
    nb::object rank_constant = option(kwargs, "rank_constant"_name);
    // Only a missing option takes the default; an explicit None is passed on as it is.
    if (!rank_constant) rank_constant = globals.DEFAULT_RANK_CONSTANT.get();
    // Only `weights` and `rank_constant` are read from the options; `set_scores` is always true,
    // so the fused scores land on the returned items.
    return vr::Call(imports.weighted_reciprocal_rank.get())
        .arg(chunk_lists)
        .arg(weights)
        .arg(rank_constant)
        .kw("set_scores"_name, Py_True)();
}

constexpr const char *concat_fusion_signature = "(chunk_lists, **kwargs)";
nb::object concat_fusion(nb::handle chunk_lists, nb::dict) {
    nb::list result;
    nb::set seen_ids;
    // The first item of each id wins across all lists: [[a(1), b(2)], [c(2), d(3)]] gives a, b, d.
    for (nb::handle chunks : chunk_lists) {
        for (nb::handle chunk : chunks) {
            nb::object id = chunk.attr("id"_name);
            // The set's own `in`, which looks a set id up as a frozenset.
            if (vr::contains(seen_ids, id)) continue;
            seen_ids.add(id);
            result.append(chunk);
        }
    }
    return result;
}

constexpr const char *passthrough_fusion_signature = "(chunk_lists, **kwargs)";
// The same object comes back, not a copy.
nb::object passthrough_fusion(nb::object chunk_lists, nb::dict) { return chunk_lists; }

constexpr const char *resolve_fusion_fn_signature = "(fn)";
// A str is looked up in the registry at call time; only a non-str is tested for being callable.
nb::object resolve_fusion_fn(nb::object fn) {
    if (PyUnicode_Check(fn.ptr())) {
        nb::object registry = globals.FUSION_REGISTRY.get();
        // The message stays Python text throughout: a name need not have a UTF-8 form.
        if (!vr::contains(registry, fn))
            vr::raise(imports.RetrievalValueError.get()(nb::str(unknown_strategy_message).format(fn)));
        // The registered value is returned as it is, whatever it is.
        return registry[fn];
    }
    if (PyCallable_Check(fn.ptr())) return fn;
    // Anything neither a str nor callable raises RetrievalTypeError with the fixed message.
    vr::raise(imports.RetrievalTypeError.get(), not_a_strategy_message);
}

}  // namespace

VORN_MODULE("vorn_retrieval.utils.fusion") {
    vr::set_doc(m, "Fusion strategies that merge the result lists of several sources, and their registry.");
    imports.bind(m);
    nb::module_ builtins = vr::import("builtins");
    globals.bind(m);

    // Set before the first call can read it as a global.
    m.attr("DEFAULT_RANK_CONSTANT") = default_rank_constant;

    // Callable[..., list[FuseableT] | list[list[FuseableT]]]
    nb::object list_type = builtins.attr("list");
    nb::object item_list = list_type[imports.FuseableT.get()];
    nb::object fusion_callable =
        imports.Callable.get()[nb::make_tuple(nb::ellipsis(), item_list | list_type[item_list])];
    m.attr("FusionCallable") = fusion_callable;

    vr::def_function(m, "rrf_fusion", rrf_fusion_signature, rrf_fusion,
                     "Weighted reciprocal rank fusion that writes the fused score onto each returned item. Reads the "
                     "options `weights` (equal weights when missing or empty) and `rank_constant` (default 60).");
    vr::def_function(m, "concat_fusion", concat_fusion_signature, concat_fusion,
                     "The lists one after another, keeping the first item of each `id`; scores are left alone.");
    vr::def_function(m, "passthrough_fusion", passthrough_fusion_signature, passthrough_fusion,
                     "The list of lists itself, unchanged.");

    // The registry holds the function objects read back from the module, so the three definitions
    // must come first; the names map to the same objects as the module attributes.
    nb::dict registry;
    registry["rrf"] = m.attr("rrf_fusion");
    registry["concat"] = m.attr("concat_fusion");
    registry["passthrough"] = m.attr("passthrough_fusion");
    m.attr("FUSION_REGISTRY") = registry;
    nb::dict annotations;
    annotations["FUSION_REGISTRY"] = builtins.attr("dict")[nb::make_tuple(builtins.attr("str"), fusion_callable)];
    // Replaces the module's annotations with this single entry.
    m.attr("__annotations__") = annotations;

    // The registry is read from the module's globals when this is called, so defining this after
    // the registry is not required for lookups to work.
    vr::def_function(m, "resolve_fusion_fn", resolve_fusion_fn_signature, resolve_fusion_fn,
                     "The strategy registered under the name `fn`, or `fn` itself when it is callable.");
}
