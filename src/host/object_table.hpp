// Hash tables keyed by Python objects, matched as a dict matches keys: Python's hash, then identity or
// equal hashes and `==`, the stored key on the left.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include <nanobind/nanobind.h>

namespace vorn::host {
namespace nb = nanobind;

// A Python object as a key: the object (kept alive by its owner, never by a table) and its Python hash.
struct ObjectKey {
    PyObject *object;
    Py_hash_t hash;
};

inline ObjectKey key_of(PyObject *object) {
    Py_hash_t hash = PyObject_Hash(object);
    if (hash == -1) throw nb::python_error();
    return {object, hash};
}

// The dict's rule for a stored key and a probe. Two exact strs are equal exactly when their code points
// are, which is what str.__eq__ computes; everything else goes through Python.
inline bool same_key(const ObjectKey &stored, const ObjectKey &probe) {
    if (stored.object == probe.object) return true;
    if (stored.hash != probe.hash) return false;
    if (PyUnicode_CheckExact(stored.object) && PyUnicode_CheckExact(probe.object)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(stored.object);
        int kind = PyUnicode_KIND(stored.object);
        return length == PyUnicode_GET_LENGTH(probe.object) && kind == static_cast<int>(PyUnicode_KIND(probe.object)) &&
               std::memcmp(PyUnicode_DATA(stored.object), PyUnicode_DATA(probe.object),
                           static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
    }
    int equal = PyObject_RichCompareBool(stored.object, probe.object, Py_EQ);
    if (equal < 0) throw nb::python_error();
    return equal == 1;
}

// An open-addressing index from keys to dense positions 0, 1, 2, … in order of first insertion. The keys
// live with the caller, who keeps position p's key where `key_at(p)` (any callable giving an ObjectKey)
// finds it; the index holds only positions. Inserts and look-ups only. Python code that `==` runs must not
// reach the index or the caller's keys.
class ObjectIndex {
public:
    static constexpr uint32_t absent = UINT32_MAX;

    // Room for `expected` keys without growing.
    explicit ObjectIndex(size_t expected = 0) {
        size_t capacity = 16;
        while (capacity < expected * 2) capacity <<= 1;
        cells_.assign(capacity, absent);
        mask_ = capacity - 1;
    }

    template <class KeyAt> uint32_t find(const ObjectKey &key, KeyAt &&key_at) const {
        for (size_t i = spread(key.hash) & mask_;; i = (i + 1) & mask_) {
            uint32_t position = cells_[i];
            if (position == absent || same_key(key_at(position), key)) return position;
        }
    }

    // The position of the key equal to `key`, or `size()` after recording that position for it; the
    // caller then stores the new key there.
    template <class KeyAt> uint32_t find_or_add(const ObjectKey &key, KeyAt &&key_at) {
        size_t i = spread(key.hash) & mask_;
        for (;; i = (i + 1) & mask_) {
            uint32_t position = cells_[i];
            if (position == absent) break;
            if (same_key(key_at(position), key)) return position;
        }
        if ((size_t{used_} + 1) * 2 > cells_.size()) {
            grow(key_at);
            i = free_cell(key.hash);
        }
        uint32_t fresh = used_++;
        cells_[i] = fresh;
        return fresh;
    }

    size_t size() const { return used_; }

    // Hints for a key that will be looked up a few steps later: its first cell, and the position stored
    // there (or `absent`) for fetching the caller's entry.
    void prefetch_cell(Py_hash_t hash) const { __builtin_prefetch(&cells_[spread(hash) & mask_]); }
    uint32_t first_position(Py_hash_t hash) const { return cells_[spread(hash) & mask_]; }

private:
    static size_t spread(Py_hash_t hash) {
        // Python's hashes of small ints are the ints themselves: mix before masking.
        return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> 20);
    }

    size_t free_cell(Py_hash_t hash) const {
        size_t i = spread(hash) & mask_;
        while (cells_[i] != absent) i = (i + 1) & mask_;
        return i;
    }

    template <class KeyAt> void grow(KeyAt &&key_at) {
        cells_.assign(cells_.size() * 2, absent);
        mask_ = cells_.size() - 1;
        for (uint32_t position = 0; position < used_; ++position) cells_[free_cell(key_at(position).hash)] = position;
    }

    std::vector<uint32_t> cells_;
    size_t mask_ = 0;
    uint32_t used_ = 0;
};

// An ObjectIndex that keeps its keys itself: slots 0, 1, 2, … in order of first insertion.
class ObjectTable {
public:
    explicit ObjectTable(size_t expected = 0) : index_(expected) { keys_.reserve(expected); }

    // The slot of `key`, or -1.
    int32_t find(const ObjectKey &key) const {
        uint32_t slot = index_.find(key, [this](uint32_t s) -> const ObjectKey & { return keys_[s]; });
        return slot == ObjectIndex::absent ? -1 : static_cast<int32_t>(slot);
    }

    // The slot of `key`, adding it as a new slot when absent; `added` tells which.
    int32_t insert(const ObjectKey &key, bool &added) {
        uint32_t slot = index_.find_or_add(key, [this](uint32_t s) -> const ObjectKey & { return keys_[s]; });
        added = slot == keys_.size();
        if (added) keys_.push_back(key);
        return static_cast<int32_t>(slot);
    }
    int32_t insert(const ObjectKey &key) {
        bool added;
        return insert(key, added);
    }

    size_t size() const { return keys_.size(); }
    const ObjectKey &key(int32_t slot) const { return keys_[static_cast<size_t>(slot)]; }

private:
    ObjectIndex index_;
    std::vector<ObjectKey> keys_;
};

}  // namespace vorn::host
