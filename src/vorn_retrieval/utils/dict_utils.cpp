// vorn_retrieval.utils.dict_utils: one flat list of the strings held in a mapping of queries.
#include "host/method.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

// Only the items' types are looked at, so no Python code runs and the list cannot change under the loop.
bool all_strings(nb::handle list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i)
        if (!PyUnicode_Check(PyList_GET_ITEM(list.ptr(), i))) return false;
    return true;
}

constexpr const char *flatten_str_dict_signature = "(data)";
nb::object flatten_str_dict(nb::handle data) {
    nb::list flat;
    for (nb::handle value : data.attr("values"_name)()) {
        if (PyList_Check(value.ptr())) {
            if (!all_strings(value)) continue;  // a list with anything but strings is dropped whole
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i)
                flat.append(nb::handle(PyList_GET_ITEM(value.ptr(), i)));
        } else if (PyUnicode_Check(value.ptr())) {
            flat.append(value);
        }
    }
    return flat;
}

}  // namespace

VORN_MODULE("vorn_retrieval.utils.dict_utils") {
    vr::set_doc(m, "Helpers for mappings of queries.");
    vr::def_function(m, "flatten_str_dict", flatten_str_dict_signature, flatten_str_dict,
                     "The string values of `data` and the items of its all-string list values, in value order; "
                     "every other value is skipped.");
}
