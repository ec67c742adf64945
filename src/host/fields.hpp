// Reading one named attribute of many objects (`item.id`, `chunk.score`) with the result Python's
// attribute lookup gives, without its per-read hook dispatch where that cannot matter.
#pragma once
#include <nanobind/nanobind.h>

#include "host/errors.hpp"
#include "host/fast_path.hpp"

namespace vorn::host {
namespace nb = nanobind;

// Reads `item.<name>` with PyObject_GetAttr's result. Where the item's class (as decided through the
// planner, see host/fast_path.hpp) finds nothing under the name along its MRO and keeps the generic lookup,
// the value is the instance dict's: it is read there, in place. Keeps decisions for a few classes; holds no
// references, so one reader per name may live as long as the module.
class FieldReader {
public:
    // How a planned class's instances are read in place.
    struct InPlace {
        fast_path::DictPlace place;
    };

    explicit FieldReader(PyObject *name) : name_(name) {}

    // The plan for reading the field of `type`'s instances in place, or null when only `read` can tell. It
    // holds until Python code next runs: a loop may ask once per class, then `peek` each of its items.
    const InPlace *in_place(PyTypeObject *type) {
        const Decision *decision = plans_.find(type);
        return decision && decision->in_place ? &decision->how : nullptr;
    }

    // The field of an item whose class `plan` is for, borrowed, when its instance dict holds it in place
    // (see fast_path::peek_entry); null otherwise. Runs nothing and makes nothing; the value stays alive
    // only while no Python code runs.
    PyObject *peek(PyObject *item, const InPlace &plan) {
        return fast_path::peek_entry(fast_path::instance_dict(item, plan.place), name_, hint_);
    }

    // The same, for an item of any class.
    PyObject *peek(PyObject *item) {
        const InPlace *plan = in_place(Py_TYPE(item));
        return plan ? peek(item, *plan) : nullptr;
    }

    nb::object read(PyObject *item) {
        PyTypeObject *type = Py_TYPE(item);
        const Decision *decision = plans_.find(type);
        if (!decision) {
            ++fast_path::counts().reads_looked_up;
            nb::object value = checked(PyObject_GetAttr(item, name_));
            plans_.plan(type, [this](PyTypeObject *planned) { return decide(planned); });
            return value;
        }
        if (decision->in_place) {
            const fast_path::DictPlace place = decision->how.place;
            if (PyObject *value = fast_path::peek_entry(fast_path::instance_dict(item, place), name_, hint_)) {
                ++fast_path::counts().reads_in_place;
                return nb::borrow(value);
            }
            if (nb::object value = read_dict(item, place)) {
                ++fast_path::counts().reads_in_place;
                return value;
            }
        }
        ++fast_path::counts().reads_looked_up;
        return checked(PyObject_GetAttr(item, name_));
    }

private:
    struct Decision {
        bool in_place = false;
        InPlace how{fast_path::DictPlace::none};
    };

    // The value the generic lookup finds in the instance, or null (no error set) when it finds none there
    // and the full lookup must say what happens.
    nb::object read_dict(PyObject *item, fast_path::DictPlace place) {
        if (place == fast_path::DictPlace::inline_values) {
            // The generic lookup reads attributes kept inline in place; asking for the instance dict would
            // make one for every such instance and keep it for the instance's life.
            PyObject *value = PyObject_GenericGetAttr(item, name_);
            if (value) return nb::steal(value);
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();  // the full lookup gives the class's `__getattr__` its turn, or raises the same
            return {};
        }
        PyObject *slot = fast_path::instance_dict(item, place);
        if (!slot) return {};
        // Held while it is searched, as CPython's own lookup holds it: a key's `__eq__` may replace the
        // item's dict and so free the one being searched.
        nb::object dict = nb::borrow(slot);
        PyObject *value = nullptr;
        if (PyDict_GetItemRef(dict.ptr(), name_, &value) < 0) throw nb::python_error();
        return nb::steal(value);
    }

    Decision decide(PyTypeObject *type) {
        Decision decision;
        decision.how.place = fast_path::dict_place(type);
        decision.in_place = fast_path::readable(decision.how.place) && fast_path::generic_getattr(type) &&
                            !fast_path::class_lookup(type, name_);
        return decision;
    }

    PyObject *name_;
    fast_path::ClassPlans<Decision> plans_;
    Py_ssize_t hint_ = 0;  // where the name stood in the last instance dict it was found in
};

}  // namespace vorn::host
