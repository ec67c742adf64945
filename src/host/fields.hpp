// Reading one named attribute of many objects (`item.id`, `chunk.score`) with the result Python's
// attribute lookup gives, without its per-read hook dispatch where that cannot matter.
#pragma once
#include <nanobind/nanobind.h>

#include "host/dict_layout.hpp"

#include "host/errors.hpp"

namespace vorn::host {
namespace nb = nanobind;

namespace detail {

struct LookupHooks {
    PyObject *getattribute_name;    // interned "__getattribute__"
    PyObject *object_getattribute;  // object.__getattribute__, the slot wrapper of the generic lookup
    getattrofunc getattr_hook;      // the tp_getattro of classes that define __getattr__ in Python
};

// Made once, on first use; deliberately leaked with the interpreter.
inline const LookupHooks &lookup_hooks() {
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

}  // namespace detail

// Borrowed (the class keeps it): what the first class along `type`'s MRO holds under `name`, or null. A class
// dict key's `__eq__` may run Python code, so callers hold nothing borrowed across it.
inline PyObject *class_lookup(PyTypeObject *type, PyObject *name) {
    // Held: a class dict key's `__eq__` may replace the class's MRO while the look-up runs.
    nb::object mro = nb::borrow(type->tp_mro);
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        nb::object dict = checked(PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.ptr(), i))));
        PyObject *found = PyDict_GetItemWithError(dict.ptr(), name);
        if (found) return found;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return nullptr;
}

// Reads `item.<name>` with PyObject_GetAttr's result, but without its per-call hook dispatch when that
// cannot matter: the item's type finds nothing under the name along its MRO (no descriptor, no class value)
// and keeps object's own __getattribute__ (a `__getattr__` hook only runs when the instance lacks the
// name). Then the generic lookup gives the value, read in place, with no instance dict made for it. The
// decision is kept for the last type seen and trusted only while that type's version tag is unchanged, the
// guard CPython's own attribute caches use (a modified type gets tag 0, then a new, never reused tag), so a
// reader may live as long as the module. Keep one reader per name (and per hot loop or module); it holds no
// references.
class FieldReader {
public:
    explicit FieldReader(PyObject *name) : name_(name) {}

    // Borrowed `item.<name>` when it can be had without running anything or making anything: the decision
    // kept for the item's type holds, and the instance dict (a real one, which then holds the attributes)
    // has the name in the entry where it stood last time. Null otherwise, with no error set: `read` then
    // gives the value. The value is the dict's: it stays alive only while no Python code runs.
    PyObject *peek(PyObject *item) const { return planned(item) ? peek_planned(item) : nullptr; }

    // Whether the decision kept for the item's type holds. While no Python code runs, nothing can change
    // that, so a loop may check one item of a type and then take its other items with the `_planned` steps.
    bool planned(PyObject *item) const {
        PyTypeObject *type = Py_TYPE(item);
        return type == type_ && version_ != 0 && type->tp_version_tag == version_ && direct_;
    }

    PyObject *peek_planned(PyObject *item) const {
        PyObject *dict = managed_ ? managed_dict(item) : instance_dict(item);
        Py_ssize_t count = 0;
        PyObject *const *pairs = dict ? dict_layout::text_entries(dict, count) : nullptr;
        if (pairs && hint_ < count && pairs[2 * hint_] == name_) return pairs[2 * hint_ + 1];  // null if deleted
        return nullptr;
    }

    // Memory hints for a loop that reads this field of many planned items, in stages a few items apart,
    // each using what the one before fetched (see host/prefetch.hpp): the instance dict, then its table;
    // `peek` then finds the value. Only where the layout places the instance dict.
    void prefetch_dict_planned(PyObject *item) const {
        if (PyObject *dict = managed_ ? managed_dict(item) : nullptr) __builtin_prefetch(dict);
    }
    void prefetch_table_planned(PyObject *item) const {
        PyObject *dict = managed_ ? managed_dict(item) : nullptr;
        if (!dict) return;
        const char *keys = reinterpret_cast<const char *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
        __builtin_prefetch(keys);
        __builtin_prefetch(keys + 64);
    }

    nb::object read(PyObject *item) {
        if (PyObject *value = peek(item)) return nb::borrow(value);
        PyTypeObject *type = Py_TYPE(item);
        if (type != type_ || version_ == 0 || type->tp_version_tag != version_) {
            nb::object value = checked(PyObject_GetAttr(item, name_));  // also gives the type a version tag
            plan(type);
            return value;
        }
        if (direct_ && dict_kept_) {
            // Instances of this class keep a real dict (never inline values), so its pointer is read
            // without making anything; a missing dict or entry takes the full lookup below.
            PyObject **slot = _PyObject_GetDictPtr(item);
            if (slot && *slot) {
                // Held while it is searched, as CPython's own lookup holds it: a key's `__eq__` may
                // replace the item's dict and so free the one being searched.
                nb::object dict = nb::borrow(*slot);
                PyObject *value = nullptr;
                int found = PyDict_GetItemRef(dict.ptr(), name_, &value);
                if (found < 0) throw nb::python_error();
                if (found) {
                    learn_hint(dict.ptr());
                    return nb::steal(value);
                }
            }
        } else if (direct_) {
            // The generic lookup reads attributes kept inline in place; asking for the instance dict would
            // make one for every such instance and keep it for the instance's life.
            PyObject *value = PyObject_GenericGetAttr(item, name_);
            if (value) {
                if (PyObject *dict = instance_dict(item)) learn_hint(dict);
                return nb::steal(value);
            }
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            // Missing: the full lookup gives the class's `__getattr__` its turn, or raises the same error.
            PyErr_Clear();
        }
        return checked(PyObject_GetAttr(item, name_));
    }

private:
    // The managed instance dict of an item of the planned class (which keeps one), without asking its class.
    static PyObject *managed_dict(PyObject *item) { return reinterpret_cast<PyObject *const *>(item)[-3]; }

    // The instance dict the item already has, or null; never makes one. A dict that holds its own table
    // (not shared inline values) is the one the generic lookup reads.
    static PyObject *instance_dict(PyObject *item) {
        if (PyType_HasFeature(Py_TYPE(item), Py_TPFLAGS_MANAGED_DICT)) return dict_layout::managed_dict(item);
        if (!dict_layout::known) return nullptr;
        PyObject **slot = _PyObject_GetDictPtr(item);
        return slot ? *slot : nullptr;
    }

    void learn_hint(PyObject *dict) {
        Py_ssize_t count = 0;
        PyObject *const *pairs = dict_layout::text_entries(dict, count);
        for (Py_ssize_t e = 0; pairs && e < count; ++e)
            if (pairs[2 * e] == name_) hint_ = e;
    }

    // The decision is made in full before any of it is stored: the class-dict look-ups can run Python
    // code (a colliding key's __eq__) that reads through this same reader.
    void plan(PyTypeObject *type) {
        const detail::LookupHooks &hooks = detail::lookup_hooks();
        unsigned int version = type->tp_version_tag;
        bool generic = type->tp_getattro == PyObject_GenericGetAttr ||
                       (type->tp_getattro == hooks.getattr_hook &&
                        class_lookup(type, hooks.getattribute_name) == hooks.object_getattribute);
        bool direct = version != 0 && generic && type->tp_dictoffset != 0 && !class_lookup(type, name_);
        type_ = type;
        version_ = version;
        direct_ = direct;
        dict_kept_ = !PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES);
        managed_ = dict_layout::known && PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
    }

    PyObject *name_;
    PyTypeObject *type_ = nullptr;  // compared only, never dereferenced once stale: the tag guards it
    unsigned int version_ = 0;
    bool direct_ = false;
    bool dict_kept_ = false;  // instances never hold their attributes inline
    bool managed_ = false;    // instances keep their dict where dict_layout::managed_dict finds it
    Py_ssize_t hint_ = 0;     // where the name stood in the last instance dict it was found in
};

}  // namespace vorn::host
