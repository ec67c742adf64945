// Writing one field of many pydantic models (`chunk.score = x`) with exactly the effect pydantic's own
// `BaseModel.__setattr__` has, without running that Python method for every write.
#pragma once
#include <nanobind/nanobind.h>

namespace vorn::host {
namespace nb = nanobind;

// `model.<name> = value`. Pydantic's `__setattr__` memoizes one handler per class and name; when it has
// memoized its plain field handler (no assignment validation, not frozen, no property or private
// attribute under the name), a write is `model.__dict__[name] = value` then
// `model.__pydantic_fields_set__.add(name)`, and that is done here directly. The decision is made for the
// last class seen, right after a write through the full `setattr` (which fills pydantic's memo), and is
// trusted only while the class's version tag is unchanged and the memo still names that handler;
// anything else (a class of its own `__setattr__`, an instance whose state is not a dict and a set, a
// class without pydantic) takes the full `setattr`. Holds no references; keep one per name and loop.
class ModelFieldWriter {
public:
    explicit ModelFieldWriter(PyObject *name) : name_(name) {}

    void write(PyObject *model, PyObject *value);

    // A hint for a model written a few steps later: fetches its fields-set. Reads nothing else.
    void prefetch(PyObject *model) const {
        if (Py_TYPE(model) != type_ || !direct_ || Py_TYPE(model)->tp_version_tag != version_) return;
        if (PyObject *fields_set = *reinterpret_cast<PyObject *const *>(reinterpret_cast<const char *>(model) + fields_set_offset_))
            __builtin_prefetch(fields_set, 1);
    }

private:
    bool write_directly(PyObject *model, PyObject *value);
    void plan(PyTypeObject *type);

    PyObject *name_;
    PyTypeObject *type_ = nullptr;  // compared only, never dereferenced once stale: the tag guards it
    unsigned int version_ = 0;
    PyObject *handlers_ = nullptr;  // the class's handler memo, borrowed from the class while the tag holds
    Py_ssize_t fields_set_offset_ = 0;  // where the `__pydantic_fields_set__` slot lies in an instance
    bool dict_kept_ = false;            // instances keep a real dict, never inline values
    bool direct_ = false;
};

}  // namespace vorn::host
