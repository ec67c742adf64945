#include <nanobind/stl/string.h>

#include "host/call.hpp"

#include "host/errors.hpp"

namespace vorn::host {

Call &Call::arg(nb::handle value) {
    positional_.push_back(nb::borrow(value));
    return *this;
}

Call &Call::kw(const char *name, nb::handle value) { return kw(nb::str(name), value); }

Call &Call::kw(nb::handle name, nb::handle value) {
    for (const auto &existing : names_)
        if (existing.equal(name)) duplicate(name);
    names_.push_back(nb::borrow(name));
    values_.push_back(nb::borrow(value));
    return *this;
}

Call &Call::kwargs(nb::handle mapping) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) raise_type_error("keywords must be strings");
            kw(key, value);
        }
        return *this;
    }
    if (!PyMapping_Check(mapping.ptr()) || !nb::hasattr(mapping, "keys"))
        raise_type_error(function_text(callable_) + " argument after ** must be a mapping, not " +
                         std::string(Py_TYPE(mapping.ptr())->tp_name));
    for (nb::handle key : mapping.attr("keys")()) {
        if (!PyUnicode_Check(key.ptr())) raise_type_error("keywords must be strings");
        kw(key, mapping[key]);
    }
    return *this;
}

void Call::duplicate(nb::handle name) const {
    raise_type_error(function_text(callable_) + " got multiple values for keyword argument '" + text(name) + "'");
}

nb::object Call::operator()() const {
    size_t nargs = positional_.size();
    std::vector<PyObject *> args(nargs + values_.size());
    for (size_t i = 0; i < nargs; ++i) args[i] = positional_[i].ptr();
    nb::object kwnames;
    if (!names_.empty()) {
        kwnames = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(names_.size())));
        for (size_t i = 0; i < names_.size(); ++i) {
            PyTuple_SET_ITEM(kwnames.ptr(), i, nb::object(names_[i]).release().ptr());
            args[nargs + i] = values_[i].ptr();
        }
    }
    PyObject *result = PyObject_Vectorcall(callable_.ptr(), args.data(), nargs, kwnames.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::dict copy_dict(nb::handle mapping) {
    nb::dict copy;
    if (PyDict_Update(copy.ptr(), mapping.ptr()) < 0) throw nb::python_error();
    return copy;
}

std::string function_text(nb::handle callable) {
    nb::object qualname = nb::getattr(callable, "__qualname__", nb::none());
    if (qualname.is_none()) return text(callable);
    nb::object module = nb::getattr(callable, "__module__", nb::none());
    if (!module.is_none() && !module.equal(nb::str("builtins")))
        return text(module) + "." + text(qualname) + "()";
    return text(qualname) + "()";
}

std::string text(nb::handle obj) { return nb::cast<std::string>(nb::str(obj)); }

nb::str format(nb::handle value, const char *spec) {
    nb::str format_spec(spec);
    PyObject *out = PyObject_Format(value.ptr(), format_spec.ptr());
    if (!out) throw nb::python_error();
    return nb::steal<nb::str>(out);
}

bool isinstance(nb::handle obj, nb::handle cls) {
    int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

bool truthy(nb::handle obj) {
    int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

nb::object super_of(nb::handle cls, nb::handle self) {
    PyObject *out = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type), cls.ptr(), self.ptr(),
                                                 nullptr);
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

}  // namespace vorn::host
