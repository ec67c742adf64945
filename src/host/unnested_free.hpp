// Freeing objects that may own another object of their own kind, in a chain as long as Python code makes it.
//
// An iterator that wraps an iterator that wraps another, twenty thousand deep, runs one dealloc inside the other
// when it is let go, and overflows a small thread stack. CPython's trashcan bounds its own containers by a count
// (close to ten thousand nested frees in 3.13) that a 1 MiB stack does not hold with our frames, let alone with a
// sanitizer's. So a kind's frees nest only a few dozen deep on a thread; past that an object is put off, and the
// outermost free of the thread works off what was put off, one object at a time, each again nested only so deep.
//
// A kind's dealloc, after untracking its object, hands it to `free_unnested` with the kind's per-thread record,
// a variable of thread storage beside the kind:
//
//     __thread vorn::host::PutOffFrees<Thing> thing_frees __attribute__((tls_model("initial-exec")));
//     void thing_dealloc(PyObject *self) {
//         PyObject_GC_UnTrack(self);
//         vorn::host::free_unnested<Thing, free_thing>(thing_frees, as_thing(self));
//     }
//
// `Thing` keeps a `Thing *next_to_free` for the link; `free_thing` releases what the object owns and the object.
// The record is the thread's own (no other thread's free can see half of a list, with the GIL dropped by a
// finaliser on the way), and it holds nothing between frees: the outermost one returns only with the list empty.
#pragma once
#include <Python.h>

namespace vorn::host {

template <class Object> struct PutOffFrees {
    int depth;  // frees of the kind running nested on the thread
    Object *put_off;
};

// How many frees of a kind may run inside each other before the next is put off.
inline constexpr int nested_frees_allowed = 50;

template <class Object, void (*release)(Object *)>
inline void free_unnested(PutOffFrees<Object> &frees, Object *object) {
    if (frees.depth >= nested_frees_allowed) [[unlikely]] {
        object->next_to_free = frees.put_off;
        frees.put_off = object;
        return;
    }
    ++frees.depth;
    release(object);
    if (frees.depth == 1) {
        while (Object *next = frees.put_off) {
            frees.put_off = next->next_to_free;
            release(next);
        }
    }
    --frees.depth;
}

}  // namespace vorn::host
