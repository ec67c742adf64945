#include "host/fast_path.hpp"

namespace vorn::host::fast_path {

Counts &counts() {
    static Counts counted{};
    return counted;
}

}  // namespace vorn::host::fast_path

// The test extension reads the library's own counts through this symbol (it has counts of its own).
extern "C" __attribute__((visibility("default"))) const vorn::host::fast_path::Counts *vorn_host_fast_path_counts() {
    return &vorn::host::fast_path::counts();
}

namespace vorn::host::fast_path {

namespace {

struct LookupHooks {
    PyObject *getattribute_name;    // interned "__getattribute__"
    PyObject *object_getattribute;  // object.__getattribute__, the slot wrapper of the generic lookup
    getattrofunc getattr_hook;      // the tp_getattro of classes that define __getattr__ in Python
};

// Made once, on first use; deliberately leaked with the interpreter.
const LookupHooks &lookup_hooks() {
    static const LookupHooks hooks = [] {
        LookupHooks made{};
        made.getattribute_name = checked(PyUnicode_InternFromString("__getattribute__")).release().ptr();
        nb::object object_dict = checked(PyType_GetDict(&PyBaseObject_Type));
        made.object_getattribute = PyDict_GetItemWithError(object_dict.ptr(), made.getattribute_name);
        Py_XINCREF(made.object_getattribute);
        if (!made.object_getattribute) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "object has no __getattribute__");
            throw nb::python_error();
        }
        // A class with a Python-level __getattr__ shows which tp_getattro such classes get.
        PyObject *builtin_getattr = PyDict_GetItemString(PyEval_GetBuiltins(), "getattr");
        if (!builtin_getattr) {
            PyErr_SetString(PyExc_SystemError, "builtins has no getattr");
            throw nb::python_error();
        }
        // type("_GetattrProbe", (), {"__getattr__": getattr})
        nb::object probe = checked(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(){sO}",
                                                         "_GetattrProbe", "__getattr__", builtin_getattr));
        made.getattr_hook = reinterpret_cast<PyTypeObject *>(probe.ptr())->tp_getattro;
        return made;
    }();
    return hooks;
}

}  // namespace

nb::object class_lookup(PyTypeObject *type, PyObject *name) {
    nb::object mro = nb::borrow(type->tp_mro);
    if (!mro) return {};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        nb::object dict = checked(PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.ptr(), i))));
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(dict.ptr(), name, &found) < 0) throw nb::python_error();
        if (found) return nb::steal(found);
    }
    return {};
}

bool generic_getattr(PyTypeObject *type) {
    const LookupHooks &hooks = lookup_hooks();
    if (type->tp_getattro == PyObject_GenericGetAttr) return true;
    return type->tp_getattro == hooks.getattr_hook &&
           class_lookup(type, hooks.getattribute_name).ptr() == hooks.object_getattribute;
}

DictPlace dict_place(PyTypeObject *type) {
    if (type->tp_dictoffset == 0) return DictPlace::none;
    if (PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES))
        return dict_layout::known ? DictPlace::inline_values : DictPlace::opaque;
    if (dict_layout::known && PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return DictPlace::managed;
    return DictPlace::offset;
}

bool surely_lacks(PyObject *dict, PyObject *name) {
    if (!dict || !dict_layout::text_keys_only(dict)) return false;
    return PyDict_Contains(dict, name) == 0;  // text keys compare natively; nothing can fail but memory
}

}  // namespace vorn::host::fast_path
