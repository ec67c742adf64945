// Calls on `self` as Python's `self.name(...)` makes them, without a bound-method object in between,
// and the look-up that `super()` does. Shared by the retriever modules.
#pragma once
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "host/call.hpp"
#include "host/errors.hpp"

namespace vorn::retrieval {
namespace nb = nanobind;

// An interned name for attribute look-ups and keyword names.
inline nb::object intern(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (!name) throw nb::python_error();
    return nb::steal(name);
}

// `obj.name(positional..., keyword=value..., **mapping)`: the attribute is looked up on the call as Python
// looks it up (instance dict, descriptors, overrides in subclasses), but a method found on the class is
// called with `obj` in front instead of being bound first. A keyword given twice raises Python's TypeError
// before anything is called.
class MethodCall {
public:
    MethodCall(nb::handle obj, nb::handle name) : name_(name) {
        values_.reserve(8);
        values_.push_back(nb::object());  // the free slot in front that PY_VECTORCALL_ARGUMENTS_OFFSET allows
        values_.push_back(nb::borrow(obj));
    }

    MethodCall &arg(nb::handle value) {
        values_.push_back(nb::borrow(value));
        ++positional_;
        return *this;
    }

    // Keywords come after every positional argument.
    MethodCall &kw(nb::handle name, nb::handle value) {
        for (const nb::object &existing : names_)
            if (same_name(existing.ptr(), name.ptr())) duplicate(name);
        names_.push_back(nb::borrow(name));
        values_.push_back(nb::borrow(value));
        return *this;
    }

    // `**mapping` for a dict with text keys (a `**kwargs` parameter's dict).
    MethodCall &kwargs(nb::handle dict) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) vorn::host::raise_type_error("keywords must be strings");
            kw(key, value);
        }
        return *this;
    }

    nb::object operator()() const {
        nb::object kwnames;
        if (!names_.empty()) {
            kwnames = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(names_.size())));
            for (size_t i = 0; i < names_.size(); ++i) PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(names_[i].ptr()));
        }
        std::vector<PyObject *> args(values_.size());
        for (size_t i = 0; i < values_.size(); ++i) args[i] = values_[i].ptr();
        PyObject *result = PyObject_VectorcallMethod(name_.ptr(), args.data() + 1,
                                                     (1 + positional_) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
        if (!result) throw nb::python_error();
        return nb::steal(result);
    }

private:
    static bool same_name(PyObject *a, PyObject *b) {
        if (a == b) return true;
        int equal = PyUnicode_Compare(a, b);
        if (equal == -1 && PyErr_Occurred()) throw nb::python_error();
        return equal == 0;
    }

    // Python names the callee as it found it: `module.Class.method()`. Looking the attribute up here keeps
    // Python's order too: a missing attribute is reported before the duplicate keyword.
    [[noreturn]] void duplicate(nb::handle name) const {
        nb::object callee = nb::steal(PyObject_GetAttr(values_[1].ptr(), name_.ptr()));
        if (!callee) throw nb::python_error();
        vorn::host::raise_type_error(vorn::host::function_text(callee) + " got multiple values for keyword argument '" +
                                     vorn::host::text(name) + "'");
    }

    nb::handle name_;
    size_t positional_ = 0;
    std::vector<nb::object> values_;
    std::vector<nb::object> names_;
};

// What `super(cls, obj)` finds under `name` before binding it: the entry of the first class after `cls` in
// type(obj).__mro__ whose namespace holds it. Null when there is none (or `cls` is not in that order).
inline nb::object lookup_after(nb::handle obj, nb::handle cls, nb::handle name) {
    PyObject *mro = Py_TYPE(obj.ptr())->tp_mro;
    if (!mro) return nb::object();
    Py_ssize_t size = PyTuple_GET_SIZE(mro), i = 0;
    while (i < size && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
    for (++i; i < size; ++i) {
        nb::object dict = nb::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))));
        if (!dict) continue;
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(dict.ptr(), name.ptr(), &found) < 0) throw nb::python_error();
        if (found) return nb::steal(found);
    }
    return nb::object();
}

}  // namespace vorn::retrieval
