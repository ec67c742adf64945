// Calls with Python's keyword semantics, and texts rendered by Python.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "host/errors.hpp"

namespace vorn::host {
namespace nb = nanobind;

// Owned references, kept inline up to a small count: most calls pass a handful of arguments.
class ObjectList {
public:
    ObjectList() = default;
    ObjectList(const ObjectList &) = delete;
    ObjectList &operator=(const ObjectList &) = delete;
    ~ObjectList();

    void push(PyObject *item);
    void clear() noexcept;  // lets go of every item
    PyObject *const *data() const { return data_; }
    PyObject *operator[](size_t i) const { return data_[i]; }
    size_t size() const { return size_; }

private:
    void grow();

    static constexpr size_t inline_capacity = 12;
    PyObject *inline_[inline_capacity];
    std::vector<PyObject *> heap_;
    PyObject **data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = inline_capacity;
};

// The arguments of one call, collected as `f(a, b, name=v, **options)` collects them: positional ones
// first, then keywords. A keyword given twice (by name and in a mapping, or in two mappings) raises
// Python's TypeError before anything is called.
template <class Derived> class CallArguments {
public:
    Derived &arg(nb::handle value) {
        values_.push(value.ptr());
        ++positional_;
        return self();
    }
    Derived &kw(nb::handle name, nb::handle value);
    Derived &kwargs(nb::handle mapping);  // `**mapping`

protected:
    CallArguments() { values_.push(nullptr); }  // the free slot PY_VECTORCALL_ARGUMENTS_OFFSET allows
    nb::object keyword_names() const;
    // Lets go of the arguments once the call returned `result`, keeping its pending error when it failed.
    void let_go(PyObject *result) noexcept {
        PyObject *error = result ? nullptr : PyErr_GetRaisedException();
        values_.clear();
        names_.clear();
        if (error) PyErr_SetRaisedException(error);
    }
    Derived &self() { return static_cast<Derived &>(*this); }

    ObjectList values_;
    ObjectList names_;
    size_t positional_ = 0;
};

// `callable(...)`
class Call : public CallArguments<Call> {
public:
    explicit Call(nb::handle callable) : callable_(nb::borrow(callable)) {}
    // Makes the call once. The arguments are let go of as it returns: a call object that stands in a
    // coroutine frame across an await (`co_await Call(f).arg(x)()`) keeps nothing there.
    nb::object operator()();
    nb::str callee_text() const;  // how Python's call errors name the callee

private:
    nb::object callable_;
};

// `obj.name(...)`: the attribute is looked up at the call as Python looks it up (instance dict,
// descriptors, subclass overrides), but a method found on the class is called with `obj` in front
// instead of being bound first.
class MethodCall : public CallArguments<MethodCall> {
public:
    MethodCall(nb::handle obj, nb::handle name) : name_(nb::borrow(name)) {
        values_.push(obj.ptr());
        ++positional_;
    }
    nb::object operator()();  // once, as Call's
    nb::str callee_text() const;

private:
    nb::object name_;
};

// A fresh dict holding the items of `mapping`: what a callee's `**kwargs` receives.
nb::dict copy_dict(nb::handle mapping);
// Python's "f()" / "module.Class.method()" rendering of a callable in call errors. Python text: a name may hold
// a lone surrogate, which has no UTF-8 form.
nb::str function_text(nb::handle callable);
// str(obj) as a C++ string, a lone surrogate written as Python's backslash escape.
std::string text(nb::handle obj);
// format(value, spec), rendered by Python.
nb::str format(nb::handle value, const char *spec);
// isinstance(obj, cls) with Python's rules (ABCs, Protocols, tuples of classes).
bool isinstance(nb::handle obj, nb::handle cls);
// bool(obj)
bool truthy(nb::handle obj);
// `item in container`
inline bool contains(nb::handle container, nb::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}
// `next(iterator)`, or a null object at the end: for loops that must hold their iterator across an await.
inline nb::object next_item(nb::handle iterator) {
    PyObject *item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(item);
}
// `a, b, ... = iterable` with exactly `count` targets: reads at most count + 1 items and fails with
// Python's own errors (a non-iterable, too many or not enough values).
std::vector<nb::object> unpack(nb::handle iterable, size_t count);
// super(cls, self): for C++ methods that extend their base's method.
nb::object super_of(nb::handle cls, nb::handle self);
// `super(cls, self).name` for an instance `self` of `cls`, found and bound as super finds and binds it,
// without making the super object on every call.
nb::object super_attr(nb::handle cls, nb::handle self, nb::handle name);
// What `super(cls, obj)` finds under `name` before binding it: the entry of the first class after `cls` in
// type(obj).__mro__ whose namespace holds it. Null when there is none (or `cls` is not in that order).
nb::object lookup_after(nb::handle obj, nb::handle cls, nb::handle name);

// --- templates ---------------------------------------------------------------------------------------

bool same_keyword(PyObject *a, PyObject *b);
// The tuple of keyword names a vectorcall takes, for `count` names; the same names in the same order (all
// interned texts) give a tuple made once, as Python's own calls use one constant tuple per call site.
nb::object keyword_names_tuple(PyObject *const *names, size_t count);
[[noreturn]] void keywords_must_be_strings();
[[noreturn]] void duplicate_keyword(nb::handle callee, nb::handle name);
[[noreturn]] void not_a_mapping(nb::handle callee, nb::handle mapping);

template <class Derived> Derived &CallArguments<Derived>::kw(nb::handle name, nb::handle value) {
    for (size_t i = 0; i < names_.size(); ++i)
        if (same_keyword(names_[i], name.ptr())) duplicate_keyword(self().callee_text(), name);
    names_.push(name.ptr());
    values_.push(value.ptr());
    return self();
}

template <class Derived> Derived &CallArguments<Derived>::kwargs(nb::handle mapping) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) keywords_must_be_strings();
            kw(key, value);
        }
        return self();
    }
    if (!PyMapping_Check(mapping.ptr()) || !nb::hasattr(mapping, "keys")) not_a_mapping(self().callee_text(), mapping);
    for (nb::handle key : mapping.attr("keys")()) {
        if (!PyUnicode_Check(key.ptr())) keywords_must_be_strings();
        nb::object value = mapping[key];
        kw(key, value);
    }
    return self();
}

template <class Derived> nb::object CallArguments<Derived>::keyword_names() const {
    if (!names_.size()) return nb::object();
    return keyword_names_tuple(names_.data(), names_.size());
}

}  // namespace vorn::host
