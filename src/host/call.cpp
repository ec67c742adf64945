#include <nanobind/stl/string.h>

#include "host/call.hpp"

#include <cstdint>
#include "host/names.hpp"

#include "host/errors.hpp"

namespace vorn::host {

PyObject *detail::intern_name(const char *text) { return checked(PyUnicode_InternFromString(text)).release().ptr(); }

ObjectList::~ObjectList() {
    // Only a call cut short has items left here; while a forced unwind ends the thread, they leak.
    if (size_ && thread_detached()) return;
    for (size_t i = 0; i < size_; ++i) Py_XDECREF(data_[i]);
}

void ObjectList::clear() noexcept {
    // Emptied first: letting go of an item can run code that looks at the list.
    size_t size = std::exchange(size_, 0);
    for (size_t i = 0; i < size; ++i) Py_XDECREF(data_[i]);
}

void ObjectList::push(PyObject *item) {
    if (size_ == capacity_) grow();
    data_[size_++] = Py_XNewRef(item);
}

void ObjectList::grow() {
    if (data_ == inline_) heap_.assign(inline_, inline_ + size_);
    heap_.resize(capacity_ * 2);
    data_ = heap_.data();
    capacity_ = heap_.size();
}

nb::object keyword_names_tuple(PyObject *const *names, size_t count) {
    // A small direct-mapped cache, deliberately leaked: the tuples it keeps hold only interned texts.
    constexpr size_t slots = 64;
    static PyObject **cache = new PyObject *[slots]();
    bool cacheable = true;
    uint64_t key = count;
    for (size_t i = 0; i < count; ++i) {
        cacheable = cacheable && PyUnicode_CheckExact(names[i]) && PyUnicode_CHECK_INTERNED(names[i]);
        key = (key ^ uint64_t(reinterpret_cast<uintptr_t>(names[i]))) * 0x9E3779B97F4A7C15ULL;
    }
    PyObject *&slot = cache[(key >> 32) % slots];
    if (cacheable && slot && size_t(PyTuple_GET_SIZE(slot)) == count) {
        bool same = true;
        for (size_t i = 0; i < count && same; ++i) same = PyTuple_GET_ITEM(slot, Py_ssize_t(i)) == names[i];
        if (same) return nb::borrow(slot);
    }
    nb::object tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(count)));
    for (size_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple.ptr(), Py_ssize_t(i), Py_NewRef(names[i]));
    if (cacheable) Py_XSETREF(slot, Py_NewRef(tuple.ptr()));
    return tuple;
}

bool same_keyword(PyObject *a, PyObject *b) {
    if (a == b) return true;
    int equal = PyUnicode_Compare(a, b);
    if (equal == -1 && PyErr_Occurred()) throw nb::python_error();
    return equal == 0;
}

void keywords_must_be_strings() { raise_type_error("keywords must be strings"); }

void duplicate_keyword(nb::handle callee, nb::handle name) {
    // Formatted by Python: neither the callee's name nor a keyword need have a UTF-8 form.
    PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%U'", callee.ptr(), name.ptr());
    throw nb::python_error();
}

void not_a_mapping(nb::handle callee, nb::handle mapping) {
    PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", callee.ptr(),
                 Py_TYPE(mapping.ptr())->tp_name);
    throw nb::python_error();
}

nb::object Call::operator()() {
    nb::object names = keyword_names();
    nb::object callable = std::move(callable_);  // let go of once the result (or its error) is taken
    PyObject *result = PyObject_Vectorcall(callable.ptr(), values_.data() + 1,
                                           positional_ | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
    let_go(result);
    return checked(result);
}

nb::str Call::callee_text() const { return function_text(callable_); }

nb::object MethodCall::operator()() {
    nb::object names = keyword_names();
    nb::object name = std::move(name_);  // as Call's callable
    PyObject *result = PyObject_VectorcallMethod(name.ptr(), const_cast<PyObject **>(values_.data()) + 1,
                                                 positional_ | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
    let_go(result);
    return checked(result);
}

// Python names the callee as it finds it; looking the attribute up first also keeps Python's order of
// errors (a missing attribute is reported before a duplicate keyword).
nb::str MethodCall::callee_text() const { return function_text(checked(PyObject_GetAttr(values_[1], name_.ptr()))); }

nb::dict copy_dict(nb::handle mapping) {
    nb::dict copy;
    if (PyDict_Update(copy.ptr(), mapping.ptr()) < 0) throw nb::python_error();
    return copy;
}

nb::str function_text(nb::handle callable) {
    nb::object qualname = nb::getattr(callable, "__qualname__", nb::none());
    if (qualname.is_none()) return nb::str(callable);
    nb::object module = nb::getattr(callable, "__module__", nb::none());
    if (!module.is_none() && !module.equal(nb::str("builtins")))
        return nb::borrow<nb::str>(checked(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr())));
    return nb::borrow<nb::str>(checked(PyUnicode_FromFormat("%S()", qualname.ptr())));
}

std::string text(nb::handle obj) {
    nb::object bytes = checked(PyUnicode_AsEncodedString(nb::str(obj).ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr())));
}

nb::str format(nb::handle value, const char *spec) {
    nb::str format_spec(spec);
    return nb::borrow<nb::str>(checked(PyObject_Format(value.ptr(), format_spec.ptr())));
}

bool isinstance(nb::handle obj, nb::handle cls) {
    int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

std::vector<nb::object> unpack(nb::handle iterable, size_t count) {
    PyObject *raw = PyObject_GetIter(iterable.ptr());
    if (!raw) {
        PyTypeObject *type = Py_TYPE(iterable.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter && !PySequence_Check(iterable.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iterator = nb::steal(raw);
    std::vector<nb::object> values;
    values.reserve(count);
    for (;;) {
        PyObject *item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            if (values.size() < count) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count,
                             values.size());
                throw nb::python_error();
            }
            return values;
        }
        if (values.size() == count) {
            Py_DECREF(item);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
            throw nb::python_error();
        }
        values.push_back(nb::steal(item));
    }
}

bool truthy(nb::handle obj) {
    int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

nb::object super_of(nb::handle cls, nb::handle self) {
    return checked(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type), cls.ptr(), self.ptr(), nullptr));
}

nb::object super_attr(nb::handle cls, nb::handle self, nb::handle name) {
    PyTypeObject *start = Py_TYPE(self.ptr());
    // Anything but a plain instance (a class as `self`, a proxy's `__class__`), and `__class__` itself,
    // which super answers about itself, go through super.
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(start, reinterpret_cast<PyTypeObject *>(cls.ptr())) ||
        PyType_Check(self.ptr()) || !PyUnicode_Check(name.ptr()) ||
        PyUnicode_CompareWithASCIIString(name.ptr(), "__class__") == 0)
        return super_of(cls, self).attr(name);
    // The MRO is held: a dict look-up may run Python code that replaces it.
    nb::object mro = nb::borrow(start->tp_mro);
    if (!mro) return super_of(cls, self).attr(name);
    Py_ssize_t size = PyTuple_GET_SIZE(mro.ptr()), i = 0;
    while (i + 1 < size && PyTuple_GET_ITEM(mro.ptr(), i) != cls.ptr()) ++i;
    PyObject *found = nullptr;
    for (++i; i < size && !found; ++i) {
        nb::object dict = checked(PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.ptr(), i))));
        check(PyDict_GetItemRef(dict.ptr(), name.ptr(), &found));
    }
    if (!found) return super_of(cls, self).attr(name);  // super's own attributes, or its AttributeError
    nb::object attribute = nb::steal(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return attribute;
    return checked(get(found, self.ptr(), reinterpret_cast<PyObject *>(start)));
}

nb::object lookup_after(nb::handle obj, nb::handle cls, nb::handle name) {
    // Held, as super holds it: comparing a name with a class's keys may run Python code that replaces
    // the MRO and frees this one. The look-up goes on through the order it started with.
    nb::object mro = nb::borrow(Py_TYPE(obj.ptr())->tp_mro);
    if (!mro) return nb::object();
    Py_ssize_t size = PyTuple_GET_SIZE(mro.ptr()), i = 0;
    while (i < size && PyTuple_GET_ITEM(mro.ptr(), i) != cls.ptr()) ++i;
    for (++i; i < size; ++i) {
        nb::object dict = nb::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.ptr(), i))));
        if (!dict) continue;
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(dict.ptr(), name.ptr(), &found) < 0) throw nb::python_error();
        if (found) return nb::steal(found);
    }
    return nb::object();
}

}  // namespace vorn::host
