// Fast paths: reading or writing fields of Python objects in place, running a class's own step without a
// call through Python, and building records without their constructors, where that surely has the effect
// Python's own code has. Every fast path decides through the planner here and relies on nothing but what
// this comment states.
//
// While no Python code runs, nothing changes. Python code runs on a call into the interpreter, on a hash or
// comparison of an object whose class defines them in Python (a dict key's `__eq__` during a look-up), and
// when dropping a reference frees an object with a finalizer or a weak reference callback. Between two such
// points no class, instance dict or slot changes, and every object that something held refers to stays
// alive. So a fast path may read objects borrowed (pointers, no references) from one such point to the next,
// and takes references to whatever it still needs before the next one.
//
// A class's version tag. CPython gives a class a nonzero tag when asked (`PyUnstable_Type_AssignVersionTag`)
// and sets it to 0 on every change of the class or of a class on its MRO: its namespace, its bases and MRO,
// its special slots; a later tag is new, never one used before. So a decision drawn from what a class finds
// along its MRO holds while the class keeps the tag read before those look-ups, checked again after them
// (they may run Python code themselves). The tag says nothing of instances (their dicts, slots, `__class__`)
// or of objects a class holds and changes in place (pydantic's handler memo): those are checked at every use.
// A tag is only ever asked for: no fast path calls `PyType_Modified` on a caller's class, which would clear
// the tag of that class and of all its subclasses (and CPython gives a class a limited number of tags).
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

#include <nanobind/nanobind.h>

#include "host/dict_layout.hpp"
#include "host/errors.hpp"

namespace vorn::host::fast_path {
namespace nb = nanobind;

// How often each fast path was taken, and how often its general path instead. Only counted, never read by
// the library: the test extension reads the library's counts to show that an input takes the fast path.
struct Counts {
    uint64_t reads_in_place;       // fields read from an instance dict without Python's attribute lookup
    uint64_t reads_looked_up;      // fields read through Python's attribute lookup
    uint64_t writes_in_place;      // model fields written as pydantic's own field handler writes them
    uint64_t writes_set;           // model fields written through setattr
    uint64_t records_built;        // records built without their constructor
    uint64_t records_constructed;  // records built by calling their class
    uint64_t steps_own;            // a class's own step found without making a bound method
    uint64_t steps_looked_up;      // a step found through Python's attribute lookup
};
Counts &counts();

// --- deciding about a class ------------------------------------------------------------------------------

// A decision about one class, trusted while the class keeps the tag it had when the decision was made.
template <class Decision> struct Planned {
    PyTypeObject *type = nullptr;  // compared only, never dereferenced once stale: the tag guards it
    unsigned int version = 0;
    Decision decision{};

    bool holds(PyTypeObject *candidate) const {
        return candidate == type && version != 0 && candidate->tp_version_tag == version;
    }
};

// The decision `decide(type)` gives (it may run Python code), kept with the tag the class had before it was
// asked. A class that has no tag to give, or that changed while it was decided, gets a plan that never holds.
template <class Decision, class Decide> Planned<Decision> plan(PyTypeObject *type, Decide &&decide) {
    if (!PyUnstable_Type_AssignVersionTag(type)) return {};
    const unsigned int version = type->tp_version_tag;
    Decision decision = decide(type);
    if (type->tp_version_tag != version) return {};
    return Planned<Decision>{type, version, std::move(decision)};
}

// The decisions for the last few classes seen (a batch mixes few); the one that held last is asked first.
template <class Decision, size_t N = 4> class ClassPlans {
public:
    // The decision that holds for `type`, or null. While no Python code runs it stays valid.
    const Decision *find(PyTypeObject *type) {
        if (plans_[last_].holds(type)) return &plans_[last_].decision;
        for (size_t i = 0; i < N; ++i)
            if (plans_[i].holds(type)) return &plans_[(last_ = i)].decision;
        return nullptr;
    }

    // Decides for `type` anew (see `plan`) and keeps it in place of a stale plan for the class, or of the
    // oldest. Stored only once made in full: deciding may run Python code that uses these same plans.
    template <class Decide> Decision plan(PyTypeObject *type, Decide &&decide) {
        Planned<Decision> made = fast_path::plan<Decision>(type, std::forward<Decide>(decide));
        if (!made.type) return made.decision;
        size_t slot = next_;
        for (size_t i = 0; i < N; ++i)
            if (plans_[i].type == type) slot = i;
        if (slot == next_) next_ = (next_ + 1) % N;
        plans_[slot] = std::move(made);
        last_ = slot;
        return plans_[slot].decision;
    }

private:
    Planned<Decision> plans_[N];
    size_t last_ = 0, next_ = 0;
};

// What the first class along `type`'s MRO holds under `name` (a new reference), or null. The MRO and each
// class dict are held while they are searched: a class dict key's `__eq__` may replace them.
nb::object class_lookup(PyTypeObject *type, PyObject *name);

// Whether reading an attribute of `type`'s instances is object's own generic lookup: the class keeps
// `object.__getattribute__`, and a `__getattr__` of its own runs only for names that lookup misses.
bool generic_getattr(PyTypeObject *type);

// --- reading in place ------------------------------------------------------------------------------------

// Where a class's instances keep their attributes, as reading them in place sees it.
enum class DictPlace : uint8_t {
    none,           // no instance dict: the class has no entries of an instance's own
    opaque,         // an instance dict this build cannot read in place
    inline_values,  // kept inline until a dict is asked for (asking would make one for the instance's life):
                    // only a dict already made is read, where dict_layout::managed_dict finds it
    managed,        // always a real dict when any, where dict_layout::managed_dict finds it
    offset,         // always a real dict when any, where `_PyObject_GetDictPtr` finds it without making one
};
DictPlace dict_place(PyTypeObject *type);

// The instance dict an item of a class planned with `place` has now, or null; borrowed, never made.
// Whether instances of a class planned with `place` have their attributes read in place.
inline bool readable(DictPlace place) {
    return place == DictPlace::inline_values || place == DictPlace::managed || place == DictPlace::offset;
}

inline PyObject *instance_dict(PyObject *item, DictPlace place) {
    switch (place) {
        case DictPlace::inline_values:
        case DictPlace::managed: return dict_layout::managed_dict(item);
        case DictPlace::offset: {
            PyObject **slot = _PyObject_GetDictPtr(item);
            return slot ? *slot : nullptr;
        }
        default: return nullptr;
    }
}

// The one borrowed read: the value under `name` (an interned exact str) in `dict`, when it can be had
// without running anything or making anything: `dict` is an exact dict whose keys are all exact strs, one of
// them `name` itself (looked for at `hint` first, then in order; `hint` learns where it stood). Null
// otherwise, with no error set, and also when the name is missing: the caller's general path then decides.
// The value stays alive only while no Python code runs.
inline PyObject *peek_entry(PyObject *dict, PyObject *name, Py_ssize_t &hint) {
    Py_ssize_t count = 0;
    PyObject *const *pairs = dict ? dict_layout::text_entries(dict, count) : nullptr;
    if (!pairs) return nullptr;
    if (hint < count && pairs[2 * hint] == name) return pairs[2 * hint + 1];  // null if deleted there
    for (Py_ssize_t e = 0; e < count; ++e) {
        if (pairs[2 * e] != name) continue;
        hint = e;
        return pairs[2 * e + 1];
    }
    return nullptr;
}

// Whether `dict` surely has no entry under `name` (an exact str), found without running anything: an exact
// dict of exact str keys (its own or its class's shared ones) compares them natively. False when that cannot
// be told so.
bool surely_lacks(PyObject *dict, PyObject *name);

}  // namespace vorn::host::fast_path
