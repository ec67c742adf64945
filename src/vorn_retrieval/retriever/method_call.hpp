// Calls on an object as Python's `obj.name(...)` makes them, without a bound-method object in between, and
// the look-up that `super()` does. Shared by the retriever modules.
#pragma once
#include <cstddef>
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

// Owned references kept inline up to a small count; calls of the retrievers rarely pass more.
class ObjectList {
public:
    ObjectList() = default;
    ObjectList(const ObjectList &) = delete;
    ObjectList &operator=(const ObjectList &) = delete;
    ~ObjectList() {
        for (size_t i = 0; i < size_; ++i) Py_XDECREF(data_[i]);
    }

    void push(PyObject *item) {
        if (size_ == capacity_) grow();
        data_[size_++] = Py_XNewRef(item);
    }
    PyObject *const *data() const { return data_; }
    PyObject *operator[](size_t i) const { return data_[i]; }
    size_t size() const { return size_; }

private:
    void grow() {
        if (data_ == inline_) heap_.assign(inline_, inline_ + size_);
        heap_.resize(capacity_ * 2);
        data_ = heap_.data();
        capacity_ = heap_.size();
    }

    static constexpr size_t inline_capacity = 12;
    PyObject *inline_[inline_capacity];
    std::vector<PyObject *> heap_;
    PyObject **data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = inline_capacity;
};

// `obj.name(positional..., keyword=value..., **mapping)`. The attribute is looked up at the call as Python
// looks it up (instance dict, descriptors, overrides in subclasses), but a method found on the class is called
// with `obj` in front instead of being bound first. A keyword given twice raises Python's TypeError before
// anything is called.
class MethodCall {
public:
    MethodCall(nb::handle obj, nb::handle name) : name_(name) {
        values_.push(nullptr);  // the free slot in front that PY_VECTORCALL_ARGUMENTS_OFFSET allows
        values_.push(obj.ptr());
    }

    // Positional arguments come before every keyword.
    MethodCall &arg(nb::handle value) {
        values_.push(value.ptr());
        ++positional_;
        return *this;
    }

    MethodCall &kw(nb::handle name, nb::handle value) {
        for (size_t i = 0; i < names_.size(); ++i)
            if (same_name(names_[i], name.ptr())) duplicate(name);
        names_.push(name.ptr());
        values_.push(value.ptr());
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
        if (names_.size()) {
            kwnames = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(names_.size())));
            if (!kwnames) throw nb::python_error();
            for (size_t i = 0; i < names_.size(); ++i) PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(names_[i]));
        }
        PyObject *result = PyObject_VectorcallMethod(name_.ptr(), const_cast<PyObject **>(values_.data()) + 1,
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
        nb::object callee = nb::steal(PyObject_GetAttr(values_[1], name_.ptr()));
        if (!callee) throw nb::python_error();
        vorn::host::raise_type_error(vorn::host::function_text(callee) +
                                     " got multiple values for keyword argument '" + vorn::host::text(name) + "'");
    }

    nb::handle name_;
    size_t positional_ = 0;
    ObjectList values_;
    ObjectList names_;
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
