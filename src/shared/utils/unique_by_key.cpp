// The lazy iterator of `unique_by_key` (see unique_by_key.hpp).
#include "shared/utils/unique_by_key.hpp"

#include <cstdint>

#include "host/errors.hpp"
#include "host/method.hpp"
#include "host/module.hpp"
#include "host/thread_exit.hpp"
#include "host/unnested_free.hpp"

namespace vr = vorn::host;

namespace {

vr::Leaked unique_iterator_type;

// unique_by_key: a lazy iterator that behaves like the generator
//     seen = set()
//     for element in iterable:
//         k = key(element)
//         if k not in seen: seen.add(k); yield element

struct UniqueByKey {
    PyObject_HEAD
    PyObject *iterable;  // held until the first request opens it: making the sequence reads nothing
    PyObject *iterator;
    PyObject *key;
    PyObject *seen;
    bool running;
    bool finished;
    UniqueByKey *next_to_free;  // links a freeing put off (host/unnested_free.hpp)
};

UniqueByKey *as_unique(PyObject *self) { return reinterpret_cast<UniqueByKey *>(self); }

// New reference to the next element whose key is new; null with an error set, or at the end with none.
PyObject *unique_advance(UniqueByKey *it) {
    if (!it->iterator) {
        it->iterator = PyObject_GetIter(it->iterable);
        Py_CLEAR(it->iterable);
        if (!it->iterator) return nullptr;
        it->seen = PySet_New(nullptr);
        if (!it->seen) return nullptr;
    }
    for (;;) {
        PyObject *element = PyIter_Next(it->iterator);
        if (!element) return nullptr;
        PyObject *k = PyObject_CallOneArg(it->key, element);
        if (!k) {
            Py_DECREF(element);
            return nullptr;
        }
        // `k in seen` through the set's own `in`, which looks a set key up as a frozenset.
        int known = PySequence_Contains(it->seen, k);
        if (known == 0 && PySet_Add(it->seen, k) < 0) known = -1;
        Py_DECREF(k);
        if (known == 0) return element;
        Py_DECREF(element);
        if (known < 0) return nullptr;
    }
}

int unique_clear(PyObject *self) {
    UniqueByKey *it = as_unique(self);
    Py_CLEAR(it->iterable);
    Py_CLEAR(it->iterator);
    Py_CLEAR(it->key);
    Py_CLEAR(it->seen);
    return 0;
}

// An iterator over an iterator over another, as deep as Python code stacks them, asks each inner one in turn with
// no Python frame between. Past a few requests nested on the thread each is guarded as a library call is, so a deep
// chain raises RecursionError as nested generators do, on any thread's stack; the shallow ones that nearly every
// program makes skip the guard's calls into the interpreter.
constexpr int unguarded_requests = 16;
__thread int nested_requests __attribute__((tls_model("initial-exec")));

// Enters a guarded request; false with RecursionError set when the thread has no room for it.
bool enter_guarded_request() {
    vr::guard_thread_exit();
    if (vr::below_stack_floor(std::uintptr_t(__builtin_frame_address(0)))) [[unlikely]] {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while iterating");
        return false;
    }
    return Py_EnterRecursiveCall(" while iterating") == 0;
}

// tp_iternext: new reference to the next element, as unique_advance gives it.
PyObject *unique_next(PyObject *self) {
    UniqueByKey *it = as_unique(self);
    if (it->finished) return nullptr;
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    bool guarded = nested_requests >= unguarded_requests;
    // A refused request ends the sequence, as a generator that raised is finished.
    PyObject *element = nullptr;
    if (!guarded || enter_guarded_request()) {
        ++nested_requests;
        it->running = true;
        element = unique_advance(it);
        it->running = false;
        --nested_requests;
        if (guarded) Py_LeaveRecursiveCall();
    }
    if (!element) {
        // Like a generator, an exhausted or failed sequence stays finished and lets go of its input.
        it->finished = true;
        unique_clear(self);
    }
    return element;
}

int unique_traverse(PyObject *self, visitproc visit, void *arg) {
    UniqueByKey *it = as_unique(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(it->iterable);
    Py_VISIT(it->iterator);
    Py_VISIT(it->key);
    Py_VISIT(it->seen);
    return 0;
}

void free_unique(UniqueByKey *it) {
    PyObject *self = reinterpret_cast<PyObject *>(it);
    unique_clear(self);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Each iterator may own the next one in, so a chain of them is freed without nesting as deep as it is long.
__thread vr::PutOffFrees<UniqueByKey> unique_frees __attribute__((tls_model("initial-exec")));

void unique_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    vr::free_unnested<UniqueByKey, free_unique>(unique_frees, as_unique(self));
}

PyType_Slot unique_slots[] = {
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(unique_next)},
    {Py_tp_traverse, reinterpret_cast<void *>(unique_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(unique_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(unique_dealloc)},
    {0, nullptr},
};

PyType_Spec unique_spec = {
    "vorn_retrieval.utils.rank_fusion.unique_by_key_iterator",
    sizeof(UniqueByKey),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    unique_slots,
};

constexpr const char *unique_by_key_signature = "(iterable, key)";
nb::object unique_by_key(nb::handle iterable, nb::handle key) {
    auto *type = reinterpret_cast<PyTypeObject *>(unique_iterator_type.get().ptr());
    UniqueByKey *it = PyObject_GC_New(UniqueByKey, type);
    if (!it) throw nb::python_error();
    it->iterable = Py_NewRef(iterable.ptr());
    it->iterator = nullptr;
    it->key = Py_NewRef(key.ptr());
    it->seen = nullptr;
    it->running = false;
    it->finished = false;
    it->next_to_free = nullptr;
    PyObject_GC_Track(it);
    return nb::steal(reinterpret_cast<PyObject *>(it));
}

}  // namespace

namespace vorn::retrieval {

void define_unique_by_key(nb::module_ &module) {
    unique_iterator_type.set(vr::checked(PyType_FromModuleAndSpec(module.ptr(), &unique_spec, nullptr)));
    vr::def_function(module, "unique_by_key", unique_by_key_signature, unique_by_key,
                     "Lazily yield the elements of `iterable` whose `key` has not been seen before, in input order.");
}

}  // namespace vorn::retrieval
