// What the fast paths know of the internals of pydantic models and of the core library's chunk record
// (`vorn_core.schema.Chunk`), all of it in this one file: pydantic's memo of attribute handlers, the slots its
// constructor fills, and the chunk record's validation schema. Each fast path here checks that the shape it
// relies on is the one it finds and takes the general path otherwise; `self_check` tells a test when the
// shapes no longer match, so a changed dependency fails the tests instead of silently slowing down.
#pragma once
#include <nanobind/nanobind.h>

#include "host/fast_path.hpp"

namespace vorn::host {
namespace nb = nanobind;

// `model.<name> = value`. Pydantic's `__setattr__` memoizes one handler per class and name; when it has
// memoized its plain field handler (no assignment validation, not frozen, no property or private attribute
// under the name), a write is `model.__dict__[name] = value` then `model.__pydantic_fields_set__.add(name)`,
// and that is done here directly. The class is decided through the planner; the memo, a dict pydantic
// changes in place, is asked at every write. Anything else (a class of its own `__setattr__`, an instance
// whose state is not a dict and a set, a class without pydantic) takes the full `setattr`. Holds no
// references; keep one per name and loop.
class ModelFieldWriter {
public:
    explicit ModelFieldWriter(PyObject *name) : name_(name) {}

    void write(PyObject *model, PyObject *value);

    // A hint for a model written a few steps later: fetches its fields-set. Reads nothing else.
    void prefetch(PyObject *model);

private:
    struct Decision {
        bool direct = false;
        fast_path::DictPlace place = fast_path::DictPlace::none;
        Py_ssize_t fields_set_offset = 0;  // where the `__pydantic_fields_set__` slot lies in an instance
        PyObject *handlers = nullptr;      // the class's handler memo, borrowed from the class while the tag holds
    };
    bool write_directly(PyObject *model, PyObject *value, const Decision &decision);
    Decision decide(PyTypeObject *type);

    PyObject *name_;
    fast_path::ClassPlans<Decision, 2> plans_;
};

// `record_type(id=id, content=content, metadata=metadata)` for the core library's chunk record, built as
// pydantic's constructor leaves it without running the constructor: where the class is that record exactly
// (as its validation schema shows) and the values are what validation keeps as given (an exact str id, a
// metadata dict of exact str keys). Everything else is built by calling the class.
class ChunkRecords {
public:
    // Whether a record of `type` with these values is built directly. Deciding about a new class may run
    // Python code.
    bool direct(PyTypeObject *type, PyObject *id, PyObject *metadata);

    // Decides about `type` now, if not yet decided (running Python code, maybe): `direct` then runs none for
    // it until Python code runs.
    void prepare(PyTypeObject *type) {
        if (!plans_.find(type)) plans_.plan(type, decide);
    }

    // The record, for a class and values `direct` accepted with no Python code run since; takes `metadata`,
    // which nothing else holds (validation would keep a copy of it). Runs no Python code.
    nb::object build(PyTypeObject *type, PyObject *id, PyObject *content, nb::object metadata);

private:
    struct Decision {
        bool direct = false;
        fast_path::DictPlace place = fast_path::DictPlace::none;
        Py_ssize_t fields_set_offset = 0, extra_offset = 0, private_offset = 0;
    };
    static Decision decide(PyTypeObject *type);

    fast_path::ClassPlans<Decision, 2> plans_;
};

// What no longer matches what the fast paths above know, one text per mismatch; empty when all matches.
nb::list model_internals_self_check();

}  // namespace vorn::host
