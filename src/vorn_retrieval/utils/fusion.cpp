// vorn_retrieval.utils.fusion: the named ways of merging several sources' result lists, and their lookup.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/method.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/utils/rank_fusion.hpp"

namespace vr = vorn::host;

namespace {

constexpr const char *module_name = "vorn_retrieval.utils.fusion";
constexpr long default_rank_constant = 60;
constexpr const char *unknown_strategy_message = "Unknown fusion strategy '{}'. Use a supported strategy name and retry.";
constexpr const char *not_a_strategy_message =
    "fusion_fn must be a string or a callable. Pass a strategy name or a callable and retry.";

vr::Leaked value_error;
vr::Leaked type_error;
vr::Leaked module_dict;  // the registry is looked up by name at every call, as a module global is
vr::Leaked id_name;

[[noreturn]] void fail() { throw nb::python_error(); }

nb::object rrf_fusion(vr::Args &a) {
    nb::object chunk_lists = a[0];
    if (!vr::truthy(chunk_lists)) return nb::list();
    nb::dict options = a.kwargs();
    nb::object weights = nb::borrow(PyDict_GetItemString(options.ptr(), "weights"));
    if (!weights || !vr::truthy(weights)) {
        Py_ssize_t count = PyObject_Size(chunk_lists.ptr());
        if (count < 0) fail();
        nb::list equal;
        for (Py_ssize_t i = 0; i < count; ++i) equal.append(nb::float_(1.0 / static_cast<double>(count)));
        weights = equal;
    }
    nb::object rank_constant = nb::borrow(PyDict_GetItemString(options.ptr(), "rank_constant"));
    if (!rank_constant) rank_constant = nb::int_(default_rank_constant);
    return vorn::retrieval::weighted_reciprocal_rank(chunk_lists, weights, rank_constant, Py_True);
}

nb::object concat_fusion(vr::Args &a) {
    nb::list result;
    nb::object seen_ids = nb::steal(PySet_New(nullptr));
    if (!seen_ids) fail();
    for (nb::handle chunks : a[0]) {
        for (nb::handle chunk : chunks) {
            nb::object id = nb::steal(PyObject_GetAttr(chunk.ptr(), id_name.get().ptr()));
            if (!id) fail();
            // The set's own `in`, which looks a set id up as a frozenset.
            int seen = PySequence_Contains(seen_ids.ptr(), id.ptr());
            if (seen < 0 || (!seen && PySet_Add(seen_ids.ptr(), id.ptr()) < 0)) fail();
            if (!seen) result.append(chunk);
        }
    }
    return result;
}

nb::object passthrough_fusion(vr::Args &a) { return a[0]; }

nb::object resolve_fusion_fn(vr::Args &a) {
    nb::object fn = a[0];
    if (PyUnicode_Check(fn.ptr())) {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(module_dict.get().ptr(), nb::str("FUSION_REGISTRY").ptr(), &found) < 0) fail();
        if (!found) {
            PyErr_SetString(PyExc_NameError, "name 'FUSION_REGISTRY' is not defined");
            fail();
        }
        nb::object registry = nb::steal(found);
        int known = PySequence_Contains(registry.ptr(), fn.ptr());
        if (known < 0) fail();
        // The message stays Python text throughout: a name need not have a UTF-8 form.
        if (!known) vr::raise(value_error.get()(nb::str(unknown_strategy_message).format(fn)));
        return registry[fn];
    }
    if (PyCallable_Check(fn.ptr())) return fn;
    vr::raise(type_error.get(), not_a_strategy_message);
}

}  // namespace

VORN_MODULE("vorn_retrieval.utils.fusion") {
    vr::set_doc(m, "Fusion strategies that merge the result lists of several sources, and their registry.");
    nb::module_ rank_fusion = vr::import("vorn_retrieval.utils.rank_fusion");
    value_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    type_error.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalTypeError"));
    module_dict.set(m.attr("__dict__"));
    id_name.set(vr::intern("id"));
    nb::module_ typing = vr::import("typing");
    nb::module_ builtins = vr::import("builtins");

    m.attr("DEFAULT_RANK_CONSTANT") = default_rank_constant;

    // Callable[..., list[FuseableT] | list[list[FuseableT]]]
    nb::object list_type = builtins.attr("list");
    nb::object item_list = list_type[rank_fusion.attr("FuseableT")];
    nb::object result_type = nb::steal(PyNumber_Or(item_list.ptr(), list_type[item_list].ptr()));
    if (!result_type) fail();
    nb::object fusion_callable = typing.attr("Callable")[nb::make_tuple(nb::ellipsis(), result_type)];
    m.attr("FusionCallable") = fusion_callable;

    nb::object rrf = vr::make_function(
        "rrf_fusion", "rrf_fusion", module_name, "(chunk_lists, **kwargs)", rrf_fusion,
        "Weighted reciprocal rank fusion that writes the fused score onto each returned item. Reads the options "
        "`weights` (equal weights when missing or empty) and `rank_constant` (default 60).");
    nb::object concat = vr::make_function(
        "concat_fusion", "concat_fusion", module_name, "(chunk_lists, **kwargs)", concat_fusion,
        "The lists one after another, keeping the first item of each `id`; scores are left alone.");
    nb::object passthrough = vr::make_function("passthrough_fusion", "passthrough_fusion", module_name,
                                               "(chunk_lists, **kwargs)", passthrough_fusion,
                                               "The list of lists itself, unchanged.");
    m.attr("rrf_fusion") = rrf;
    m.attr("concat_fusion") = concat;
    m.attr("passthrough_fusion") = passthrough;

    nb::dict registry;
    registry["rrf"] = rrf;
    registry["concat"] = concat;
    registry["passthrough"] = passthrough;
    m.attr("FUSION_REGISTRY") = registry;
    nb::dict annotations;
    annotations["FUSION_REGISTRY"] = builtins.attr("dict")[nb::make_tuple(builtins.attr("str"), fusion_callable)];
    m.attr("__annotations__") = annotations;

    m.attr("resolve_fusion_fn") = vr::make_function(
        "resolve_fusion_fn", "resolve_fusion_fn", module_name, "(fn)", resolve_fusion_fn,
        "The strategy registered under the name `fn`, or `fn` itself when it is callable.");
}
