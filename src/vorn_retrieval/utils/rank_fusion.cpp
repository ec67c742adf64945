// vorn_retrieval.utils.rank_fusion: merges ranked lists into one by weighted reciprocal rank.
//
// The fusion reads each item's `id` once, in one pass over the input, and sums into a hash table keyed by
// the id objects themselves, hashed and compared as a dict would, so ids match exactly when Python's would.
// Scores are doubles summed in the order Python's `score[id] += weight / (rank + k)` sums them; weights or
// constants of other numeric types take the same steps through Python's number protocol instead.
#include "vorn_retrieval/utils/rank_fusion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/fields.hpp"
#include "host/klass.hpp"
#include "host/method.hpp"
#include "host/model_fields.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "host/object_table.hpp"
#include "host/prefetch.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports {
    vr::Leaked RetrievalValueError;
    vr::Leaked sorted, range;
} imports;

constexpr const char *module_name = "vorn_retrieval.utils.rank_fusion";
constexpr const char *count_mismatch_message =
    "Number of rank lists ({}) must equal number of weights ({}). Provide one weight per rank list and retry.";

vr::Leaked unique_iterator_type;

// Integers up to 2**53 convert to doubles exactly, so a division of two of them as doubles is the
// correctly rounded quotient that Python's int / int gives.
constexpr long long exact_limit = 1LL << 53;

// ---------------------------------------------------------------------------------------------------
// Fuseable: members without behaviour, annotated as the interface declares them.

constexpr const char *id_signature = "(self)";
void id(nb::handle) {}

constexpr const char *score_signature = "(self)";
void score(nb::handle) {}

constexpr const char *score_setter_signature = "(self, value)";
void score_setter(nb::handle, nb::handle) {}

// ---------------------------------------------------------------------------------------------------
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

// tp_iternext: new reference to the next element, as unique_advance gives it.
PyObject *unique_next(PyObject *self) {
    UniqueByKey *it = as_unique(self);
    if (it->finished) return nullptr;
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    it->running = true;
    PyObject *element = unique_advance(it);
    it->running = false;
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

void unique_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    unique_clear(self);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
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
    PyObject_GC_Track(it);
    return nb::steal(reinterpret_cast<PyObject *>(it));
}

// ---------------------------------------------------------------------------------------------------
// weighted_reciprocal_rank

// One distinct id: its first item and id (owned, from the item's read until the call returns) and its
// running score. An exact str id also keeps a fingerprint (length, kind, its first and last eight bytes),
// so an equal id from another list is usually matched without loading the stored text: ids of up to 16
// bytes are equal exactly when their fingerprints are.
struct Fused {
    Py_hash_t hash;
    uint64_t head;
    uint64_t tail;
    uint32_t length;
    uint32_t kind;  // 0: not an exact str (or too long to fingerprint), matched as a dict matches keys
    double score;
    PyObject *id;
    PyObject *item;
};

struct Fingerprint {
    uint64_t head = 0, tail = 0;
    uint32_t length = 0, kind = 0;
};

Fingerprint fingerprint_of(PyObject *id) {
    Fingerprint print;
    if (!PyUnicode_CheckExact(id)) return print;
    size_t bytes = size_t(PyUnicode_GET_LENGTH(id)) * size_t(PyUnicode_KIND(id));
    if (bytes > UINT32_MAX) return print;
    const char *data = static_cast<const char *>(PyUnicode_DATA(id));
    size_t edge = bytes < 8 ? bytes : 8;
    std::memcpy(&print.head, data, edge);
    std::memcpy(&print.tail, data + bytes - edge, edge);
    print.length = uint32_t(bytes);
    print.kind = PyUnicode_KIND(id);
    return print;
}

// Owns the entries' references until the call returns, whatever happens before.
class FusedEntries {
public:
    FusedEntries() = default;
    FusedEntries(const FusedEntries &) = delete;
    FusedEntries &operator=(const FusedEntries &) = delete;
    ~FusedEntries() {
        // The objects were last touched long ago: fetched a few entries ahead of their reference drops.
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (i + 8 < entries_.size()) {
                __builtin_prefetch(entries_[i + 8].id, 1);
                if (!items_given_away_) __builtin_prefetch(entries_[i + 8].item, 1);
            }
            Py_DECREF(entries_[i].id);
            if (!items_given_away_) Py_DECREF(entries_[i].item);
        }
    }
    // The items' references now belong to someone else (the result list); the pointers stay readable.
    void give_away_items() { items_given_away_ = true; }
    std::vector<Fused> &operator*() { return entries_; }
    std::vector<Fused> *operator->() { return &entries_; }
    Fused &operator[](size_t i) { return entries_[i]; }

private:
    std::vector<Fused> entries_;
    bool items_given_away_ = false;
};

// Open addressing from ids to entry positions. A cell holds 32 bits of the id's hash beside the position,
// so most probes that end elsewhere never touch an entry.
class IdTable {
public:
    explicit IdTable(size_t expected) {
        size_t capacity = 16;
        while (capacity < expected * 2) capacity <<= 1;
        cells_.assign(capacity, 0);
    }

    // The entry of the id equal to `id`, or `entries.size()` after recording that position for it (the
    // caller then appends the entry). `==` may run Python code: the caller holds `id`, the entries hold theirs.
    uint32_t find_or_add(PyObject *id, Py_hash_t hash, const Fingerprint &print, const std::vector<Fused> &entries) {
        uint64_t mixed = spread(hash);
        uint32_t tag = uint32_t(mixed >> 32);
        size_t mask = cells_.size() - 1;
        size_t i = size_t(mixed) & mask;
        for (;; i = (i + 1) & mask) {
            uint64_t cell = cells_[i];
            if (cell == 0) break;
            if (uint32_t(cell >> 32) != tag) continue;
            uint32_t position = uint32_t(cell) - 1;
            if (same_id(entries[position], id, hash, print)) return position;
        }
        uint32_t fresh = uint32_t(entries.size());
        if ((size_t(fresh) + 1) * 2 > cells_.size()) {
            grow(entries);
            mask = cells_.size() - 1;
            for (i = size_t(mixed) & mask; cells_[i] != 0; i = (i + 1) & mask) {
            }
        }
        cells_[i] = (uint64_t(tag) << 32) | (uint64_t(fresh) + 1);
        return fresh;
    }

    void prefetch(Py_hash_t hash) const { __builtin_prefetch(&cells_[size_t(spread(hash)) & (cells_.size() - 1)]); }

    // The entry that the id's first cell names, when its tag matches: most ids are found there.
    void prefetch_entry(Py_hash_t hash, const std::vector<Fused> &entries) const {
        uint64_t mixed = spread(hash);
        uint64_t cell = cells_[size_t(mixed) & (cells_.size() - 1)];
        if (cell != 0 && uint32_t(cell >> 32) == uint32_t(mixed >> 32) && uint32_t(cell) - 1 < entries.size())
            __builtin_prefetch(&entries[uint32_t(cell) - 1]);
    }

private:
    static uint64_t spread(Py_hash_t hash) {
        // Python's hashes of small ints are the ints themselves: mix before masking.
        return uint64_t(hash) * 0x9E3779B97F4A7C15ULL;
    }

    // The dict's rule (identity, or equal hashes and `==`, the stored id on the left), with two exact strs
    // compared by fingerprint and, past 16 bytes, by their code points.
    static bool same_id(const Fused &stored, PyObject *id, Py_hash_t hash, const Fingerprint &print) {
        if (stored.id == id) return true;
        if (stored.hash != hash) return false;
        if (stored.kind && print.kind) {
            if (stored.length != print.length || stored.kind != print.kind || stored.head != print.head ||
                stored.tail != print.tail)
                return false;
            return print.length <= 16 ||
                   std::memcmp(PyUnicode_DATA(stored.id), PyUnicode_DATA(id), print.length) == 0;
        }
        return vr::same_key(vr::ObjectKey{stored.id, stored.hash}, vr::ObjectKey{id, hash});
    }

    void grow(const std::vector<Fused> &entries) {
        cells_.assign(cells_.size() * 2, 0);
        size_t mask = cells_.size() - 1;
        for (uint32_t position = 0; position < entries.size(); ++position) {
            uint64_t mixed = spread(entries[position].hash);
            size_t i = size_t(mixed) & mask;
            while (cells_[i] != 0) i = (i + 1) & mask;
            cells_[i] = ((mixed >> 32) << 32) | (uint64_t(position) + 1);
        }
    }

    std::vector<uint64_t> cells_;
};

// A number that the native path can use as Python would: an exact float, or an exact int small enough to
// convert to a double without rounding.
struct Number {
    bool native = false;
    bool integral = false;
    long long integer = 0;
    double real = 0.0;
};

Number classify(nb::handle value, long long limit) {
    Number number;
    if (PyFloat_CheckExact(value.ptr())) {
        number.native = true;
        number.real = PyFloat_AS_DOUBLE(value.ptr());
    } else if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long integer = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (integer == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow && integer <= limit && integer >= -limit) {
            number.native = true;
            number.integral = true;
            number.integer = integer;
            number.real = static_cast<double>(integer);
        }
    }
    return number;
}

// Calls `visit(item, rank)` with a new reference to each item of one ranked list, rank from 1. Lists are
// walked by index with the size read at every step, as Python's list iterator does.
template <class Visit> void for_each_ranked(nb::handle ranked, Visit &&visit) {
    PyObject *seq = ranked.ptr();
    if (PyList_CheckExact(seq)) {
        auto item_at = [seq](size_t j) { return PyList_GET_ITEM(seq, Py_ssize_t(j)); };
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
            vr::prefetch::ahead(item_at, size_t(PyList_GET_SIZE(seq)), size_t(i), {"id"_name.ptr()});
            visit(Py_NewRef(PyList_GET_ITEM(seq, i)), i + 1);
        }
    } else if (PyTuple_CheckExact(seq)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) visit(Py_NewRef(PyTuple_GET_ITEM(seq, i)), i + 1);
    } else {
        nb::object iterator = vr::checked(PyObject_GetIter(seq));
        Py_ssize_t rank = 0;
        while (PyObject *item = PyIter_Next(iterator.ptr())) visit(item, ++rank);
        if (PyErr_Occurred()) throw nb::python_error();
    }
}

size_t size_hint(nb::handle ranked) {
    if (PyList_CheckExact(ranked.ptr())) return static_cast<size_t>(PyList_GET_SIZE(ranked.ptr()));
    if (PyTuple_CheckExact(ranked.ptr())) return static_cast<size_t>(PyTuple_GET_SIZE(ranked.ptr()));
    return 16;
}

// Python's `sorted(range(n), key=keys.__getitem__, reverse=True)`: the permutation that sorting the
// items by these keys gives, for keys that are not all ordinary floats (NaN, other number types).
// `totals[i]`, when set, is entry i's score as a Python number.
std::vector<uint32_t> python_order(const std::vector<Fused> &fused, const std::vector<nb::object> &totals) {
    nb::list keys;
    for (size_t i = 0; i < fused.size(); ++i)
        keys.append(i < totals.size() && totals[i] ? totals[i] : nb::float_(fused[i].score));
    nb::object indices = vr::Call(imports.sorted.get())
                             .arg(imports.range.get()(fused.size()))
                             .kw("key"_name, keys.attr("__getitem__"_name))
                             .kw("reverse"_name, Py_True)();
    std::vector<uint32_t> order;
    order.reserve(fused.size());
    for (nb::handle index : indices) order.push_back(nb::cast<uint32_t>(index));
    return order;
}

// Scores (no NaN) highest first, equal scores in first-appearance order: the permutation that the stable
// sorted(..., reverse=True) gives. Each score becomes an order-preserving 64-bit image; a stable
// least-significant-digit radix sort orders the entries by the image's upper half (three passes), and the
// rare runs that share it are then ordered by the lower half, stably.
std::vector<uint32_t> native_order(const std::vector<Fused> &fused) {
    const size_t n = fused.size();
    std::vector<uint64_t> images(n), packed(n), next(n);
    for (size_t i = 0; i < n; ++i) {
        // + 0.0 turns -0.0 into 0.0: Python compares them equal, so they must share one image.
        uint64_t bits = std::bit_cast<uint64_t>(fused[i].score + 0.0);
        uint64_t ascending = (bits >> 63) ? ~bits : bits | (1ULL << 63);
        images[i] = ~ascending;  // highest score first
        packed[i] = (images[i] & 0xFFFFFFFF00000000ULL) | i;  // upper half, then the position
    }
    constexpr unsigned digit_bits = 11;
    constexpr unsigned digits = 3;  // bits 32 .. 64 of the image
    constexpr size_t buckets = size_t{1} << digit_bits;
    std::vector<uint32_t> counts(digits * buckets);
    for (uint64_t key : packed)
        for (unsigned d = 0; d < digits; ++d) ++counts[d * buckets + ((key >> (32 + d * digit_bits)) & (buckets - 1))];
    for (unsigned d = 0; d < digits && n > 0; ++d) {
        uint32_t *count = &counts[d * buckets];
        unsigned shift = 32 + d * digit_bits;
        if (count[(packed[0] >> shift) & (buckets - 1)] == n) continue;  // a digit every key shares moves nothing
        uint32_t position = 0;
        for (size_t b = 0; b < buckets; ++b) position += std::exchange(count[b], position);
        for (size_t i = 0; i < n; ++i) next[count[(packed[i] >> shift) & (buckets - 1)]++] = packed[i];
        packed.swap(next);
    }
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = uint32_t(packed[i]);
    // Runs sharing the upper half are in position order; the lower half decides, ties keep that order.
    auto lower = [&images](uint32_t entry) { return uint32_t(images[entry]); };
    for (size_t start = 0; start < n;) {
        size_t end = start + 1;
        while (end < n && (packed[end] >> 32) == (packed[start] >> 32)) ++end;
        if (end - start > 1)
            std::stable_sort(order.begin() + ptrdiff_t(start), order.begin() + ptrdiff_t(end),
                             [&](uint32_t a, uint32_t b) { return lower(a) < lower(b); });
        start = end;
    }
    return order;
}

}  // namespace

namespace vorn::retrieval {

constexpr const char *weighted_reciprocal_rank_signature = "(doc_lists, weights, rank_constant=60, set_scores=False)";
nb::object weighted_reciprocal_rank(nb::handle doc_lists, nb::handle weights, nb::handle rank_constant,
                                    nb::handle set_scores) {
    if (!vr::truthy(doc_lists)) return nb::list();

    size_t list_count = nb::len(doc_lists);
    size_t weight_count = nb::len(weights);
    if (list_count != weight_count)
        vr::raise(imports.RetrievalValueError.get()(nb::str(count_mismatch_message).format(list_count, weight_count)));

    // The lists paired with their weights, as zip() pairs them.
    std::vector<std::pair<nb::object, nb::object>> ranked;
    {
        nb::object lists_it = vr::checked(PyObject_GetIter(doc_lists.ptr()));
        nb::object weights_it = vr::checked(PyObject_GetIter(weights.ptr()));
        for (;;) {
            PyObject *list = PyIter_Next(lists_it.ptr());
            if (!list) break;
            nb::object owned = nb::steal(list);
            PyObject *weight = PyIter_Next(weights_it.ptr());
            if (!weight) break;
            ranked.emplace_back(std::move(owned), nb::steal(weight));
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }

    // Native arithmetic needs plain floats or ints that convert exactly, and no rank + k that can be
    // zero (Python's division error must then come up at its own item). rank + k stays an exact
    // integer below 2**53 for any list that fits in memory.
    Number k = classify(rank_constant, exact_limit / 2);
    bool native = k.native && !(k.real <= -1.0 && std::floor(k.real) == k.real);
    std::vector<double> weight_values;
    weight_values.reserve(ranked.size());
    size_t expected = 0;
    for (auto &[list, weight] : ranked) {
        Number w = classify(weight, exact_limit);
        native = native && w.native;
        weight_values.push_back(w.real);
        expected += size_hint(list);
    }

    // One pass in Python's order of events per item: read the id, hash it, find its entry, add. Only the
    // first item of each id and its id are kept (moved into the entry); the others are let go at once.
    FusedEntries fused;
    fused->reserve(expected / 2);
    std::vector<nb::object> totals;  // per entry: the running sum as a Python number, without native arithmetic
    IdTable table(expected / 2);
    vr::FieldReader read_id("id"_name.ptr());

    auto settle = [&](nb::object &item, nb::object &id, Py_hash_t hash, const Fingerprint &print) -> uint32_t {
        uint32_t entry = table.find_or_add(id.ptr(), hash, print, *fused);
        if (entry == fused->size())
            fused->push_back(
                Fused{hash, print.head, print.tail, print.length, print.kind, 0.0, id.release().ptr(), item.release().ptr()});
        return entry;
    };

    // With native arithmetic and only exact strs as ids, finding an entry runs no Python code, so it may
    // happen a few items after the id was read (in the same order): the table's memory for each id is
    // then fetched while the next ids are read.
    struct Pending {
        nb::object item, id;
        Py_hash_t hash;
        Fingerprint print;
        double contribution;
    };
    constexpr size_t lag = 8;
    Pending pending[lag];
    size_t pending_first = 0, pending_count = 0;
    bool only_text_ids = true;  // every stored id is an exact str: no stored id's == runs Python code
    auto settle_oldest = [&] {
        Pending &oldest = pending[pending_first];
        uint32_t entry = settle(oldest.item, oldest.id, oldest.hash, oldest.print);
        fused[entry].score += oldest.contribution;
        oldest.item.reset();
        oldest.id.reset();
        pending_first = (pending_first + 1) % lag;
        --pending_count;
    };
    auto settle_all = [&] {
        while (pending_count) settle_oldest();
    };

    for (uint32_t l = 0; l < ranked.size(); ++l) {
        const double weight = weight_values[l];
        nb::handle python_weight = ranked[l].second;
        for_each_ranked(ranked[l].first, [&](PyObject *item, Py_ssize_t rank) {
            nb::object held = nb::steal(item);
            nb::object id = read_id.read(item);
            // A text keeps its hash once computed: read it in place.
            Py_hash_t hash = PyUnicode_CheckExact(id.ptr()) ? reinterpret_cast<PyASCIIObject *>(id.ptr())->hash : -1;
            if (hash == -1 && (hash = PyObject_Hash(id.ptr())) == -1) throw nb::python_error();
            Fingerprint print = fingerprint_of(id.ptr());
            if (native) {
                double denominator = k.integral ? static_cast<double>(rank + k.integer)
                                                : static_cast<double>(rank) + k.real;
                double contribution = weight / denominator;
                if (only_text_ids && PyUnicode_CheckExact(id.ptr())) {
                    if (pending_count == lag) settle_oldest();
                    table.prefetch(hash);
                    if (pending_count >= lag / 2)  // its cell has had time to arrive: fetch its entry
                        table.prefetch_entry(pending[(pending_first + pending_count - lag / 2) % lag].hash, *fused);
                    pending[(pending_first + pending_count) % lag] =
                        Pending{std::move(held), std::move(id), hash, print, contribution};
                    ++pending_count;
                    return;
                }
                settle_all();
                only_text_ids = false;
                fused[settle(held, id, hash, print)].score += contribution;
                return;
            }
            uint32_t entry = settle(held, id, hash, print);
            if (totals.size() <= entry) totals.resize(entry + 1);
            nb::object contribution = python_weight / (nb::int_(rank) + rank_constant);
            // As `score[id] += ...` with score a defaultdict(float). Nothing adds entries during the
            // arithmetic, so `total` stays in place.
            nb::object &total = totals[entry];
            if (!total) total = nb::float_(0.0);
            total += contribution;
        });
    }
    settle_all();

    bool python_sort = false;
    for (size_t i = 0; i < totals.size(); ++i) {
        if (totals[i] && PyFloat_CheckExact(totals[i].ptr())) {
            fused[i].score = PyFloat_AS_DOUBLE(totals[i].ptr());
            totals[i] = nb::object();
        }
        if (totals[i]) python_sort = true;
    }
    for (const Fused &entry : *fused) python_sort = python_sort || std::isnan(entry.score);
    std::vector<uint32_t> order = python_sort ? python_order(*fused, totals) : native_order(*fused);

    // Each item's reference moves into the result: one entry per distinct id, each in the result once.
    nb::object result = vr::checked(PyList_New(static_cast<Py_ssize_t>(order.size())));
    for (size_t i = 0; i < order.size(); ++i) PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), fused[order[i]].item);
    fused.give_away_items();

    if (vr::truthy(set_scores)) {
        vr::ModelFieldWriter write_score("score"_name.ptr());
        auto item_at = [&](size_t i) { return fused[order[i]].item; };
        for (size_t i = 0; i < order.size(); ++i) {
            // The items were last touched long ago: their state is fetched a few writes ahead.
            vr::prefetch::ahead(item_at, order.size(), i, {"score"_name.ptr()});
            if (i + 6 < order.size()) write_score.prefetch(item_at(i + 6));
            uint32_t entry = order[i];
            const Fused &f = fused[entry];
            nb::object value = entry < totals.size() && totals[entry] ? totals[entry] : nb::float_(f.score);
            write_score.write(f.item, value.ptr());
        }
    }
    return result;
}

}  // namespace vorn::retrieval

VORN_MODULE("vorn_retrieval.utils.rank_fusion") {
    vr::set_doc(m, "Weighted reciprocal rank fusion of ranked result lists.");
    imports.RetrievalValueError.set(vr::import_from("vorn_retrieval.exceptions", "RetrievalValueError"));
    nb::module_ typing = vr::import("typing");
    nb::module_ builtins = vr::import("builtins");
    imports.sorted.set(builtins.attr("sorted"));
    imports.range.set(builtins.attr("range"));
    nb::object TypeVar = typing.attr("TypeVar");
    nb::object property = builtins.attr("property");

    // TypeVars take their module from the calling Python frame, which here is importlib's.
    auto make_type_var = [&](const char *name, nb::handle bound) {
        nb::object var = bound ? vr::Call(TypeVar).arg(nb::str(name)).kw("bound"_name, bound)() : TypeVar(name);
        var.attr("__module__") = module_name;
        m.attr(name) = var;
        return var;
    };
    make_type_var("T", nb::handle());
    make_type_var("H", vr::import_from("collections.abc", "Hashable"));

    auto member = [&](const char *name, const char *signature, vr::Body body, nb::dict annotations) {
        nb::object fn = vr::make_function(name, std::string("Fuseable.") + name, module_name, signature, body);
        fn.attr("__annotations__") = annotations;
        return fn;
    };
    nb::dict id_annotations;
    id_annotations["return"] = builtins.attr("str");
    nb::dict score_annotations;
    score_annotations["return"] = builtins.attr("float") | nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(Py_None)));
    nb::dict setter_annotations;
    setter_annotations["value"] = builtins.attr("float");
    setter_annotations["return"] = nb::none();
    nb::object id_getter = member("id", id_signature, id, id_annotations);
    nb::object score_getter = member("score", score_signature, score, score_annotations);
    nb::object score_set = member("score", score_setter_signature, score_setter, setter_annotations);

    nb::object Fuseable = vr::ClassBuilder(m, "Fuseable")
                              .base(typing.attr("Protocol"))
                              .doc("An item that rank fusion can merge: a read-only text `id` and a settable, "
                                   "optional numeric `score`.")
                              .attr("id", property(id_getter))
                              .attr("score", property(score_getter, score_set))
                              .build();
    Fuseable = typing.attr("runtime_checkable")(Fuseable);
    m.attr("Fuseable") = Fuseable;
    make_type_var("FuseableT", Fuseable);

    unique_iterator_type.set(vr::checked(PyType_FromModuleAndSpec(m.ptr(), &unique_spec, nullptr)));
    vr::def_function(m, "unique_by_key", unique_by_key_signature, unique_by_key,
                     "Lazily yield the elements of `iterable` whose `key` has not been seen before, in input order.");
    vr::def_function(m, "weighted_reciprocal_rank", vorn::retrieval::weighted_reciprocal_rank_signature,
                     vorn::retrieval::weighted_reciprocal_rank,
                     "Fuse ranked lists by the sum of weight / (rank + rank_constant) per `id`, keeping the first "
                     "item of each id and sorting stably by fused score, highest first; with `set_scores`, write "
                     "the fused scores onto the returned items.");
}
