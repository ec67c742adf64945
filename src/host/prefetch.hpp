// Memory hints for loops that read attributes of many scattered objects (`chunk.id` over a list of
// chunks). Each attribute's value lies four dependent loads away (the object, its instance dict, the
// dict's table, the value); asking for them a few items ahead, stage by stage, lets the loads of several
// items overlap. One schedule serves every such loop. Hints only: nothing here changes what is read, runs
// Python code or fails, and on a layout dict_layout does not know they do nothing.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <iterator>

#include <nanobind/nanobind.h>

#include "host/dict_layout.hpp"

namespace vorn::host::prefetch {

// How many items ahead of the one in hand each stage works: each uses what the stage before fetched a few
// items earlier.
inline constexpr size_t object_ahead = 16, dict_ahead = 10, table_ahead = 6, value_ahead = 3;
inline constexpr size_t stage_distances[] = {object_ahead, dict_ahead, table_ahead, value_ahead};

// Stage 1, furthest ahead: the object and the words before it, where its instance dict is kept.
inline void object(PyObject *item) {
    __builtin_prefetch(reinterpret_cast<PyObject *const *>(item) - dict_layout::managed_dict_words_before);
    __builtin_prefetch(item);
}

// A small object such as a short text, which often straddles two cache lines (a size class's blocks need
// not start on one): a text's hash and first characters then lie on the second.
inline void small_object(PyObject *object) {
    __builtin_prefetch(object);
    __builtin_prefetch(reinterpret_cast<const char *>(object) + 32);
}

// Stage 2: the object's instance dict.
inline void instance_dict(PyObject *item) {
    if (PyObject *dict = dict_layout::managed_dict(item)) __builtin_prefetch(dict);
}

// A dict's table: its header, index and first entries.
inline void table(PyObject *dict) {
    if (!PyDict_CheckExact(dict)) return;
    const char *keys = reinterpret_cast<const char *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
    __builtin_prefetch(keys);
    __builtin_prefetch(keys + 64);
}

// Stage 3: the table of the instance dict that stage 2 fetched.
inline void dict_table(PyObject *item) {
    if (PyObject *dict = dict_layout::managed_dict(item)) table(dict);
}

// The values stored under `names` (interned texts, found by identity among the first few entries) in a dict
// whose table was fetched, handed to `use`.
template <class Use> void each_value(PyObject *dict, std::initializer_list<PyObject *> names, Use &&use) {
    Py_ssize_t count = 0;
    PyObject *const *pairs = dict ? dict_layout::text_entries(dict, count) : nullptr;
    if (!pairs) return;
    if (count > 8) count = 8;
    for (Py_ssize_t e = 0; e < count; ++e)
        for (PyObject *name : names)
            if (pairs[2 * e] == name && pairs[2 * e + 1]) use(pairs[2 * e + 1]);
}

// Stage 4: the values stored under `names` in the instance dict whose table stage 3 fetched.
inline void dict_values(PyObject *item, std::initializer_list<PyObject *> names) {
    each_value(dict_layout::managed_dict(item), names, small_object);
}

// The values of the first few entries of a dict whose table was fetched (a chunk's metadata, about to be
// copied: each value is written when the copy takes a reference to it).
inline void entry_values(PyObject *dict) {
    Py_ssize_t count = 0;
    PyObject *const *pairs = dict ? dict_layout::text_entries(dict, count) : nullptr;
    if (!pairs) return;
    if (count > 8) count = 8;
    for (Py_ssize_t e = 0; e < count; ++e)
        if (pairs[2 * e + 1]) __builtin_prefetch(pairs[2 * e + 1], 1);
}

// The schedule, for the items after item `i` of `size` in a loop where `at(j)` is item j (alive, and so
// while no Python code runs): each of the `stages` (a chain of dependent loads, furthest first) works on
// the item its distance ahead, the last stage `value_ahead` items ahead and each stage before it at the
// distance before that one.
template <class At, class... Stages> void ahead(At &&at, size_t size, size_t i, Stages &&...stages) {
    static_assert(sizeof...(Stages) >= 1 && sizeof...(Stages) <= std::size(stage_distances));
    size_t stage = std::size(stage_distances) - sizeof...(Stages);
    auto run = [&](auto &&work) {
        const size_t j = i + stage_distances[stage++];
        if (j < size) work(at(j));
    };
    (run(stages), ...);
}

// The four stages for reading attributes in place: the object, its instance dict, the dict's table, and the
// values under `names`, which the loop reads.
template <class At> void attributes_ahead(At &&at, size_t size, size_t i, std::initializer_list<PyObject *> names) {
    ahead(at, size, i, object, instance_dict, dict_table, [&](PyObject *item) { dict_values(item, names); });
}

}  // namespace vorn::host::prefetch
