// vorn_retrieval.utils.rank_fusion: merges ranked lists into one by weighted reciprocal rank.
//
// The fusion reads each item's `id` once, in one pass over the input, and sums into a hash table keyed by
// the id objects themselves, hashed and compared as a dict would, so ids match exactly when Python's would.
// Scores are doubles summed in the order Python's `score[id] += weight / (rank + k)` sums them; weights or
// constants of other numeric types take the same steps through Python's number protocol instead.
#include "vorn_retrieval/utils/rank_fusion.hpp"
#include "shared/utils/unique_by_key.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/fields.hpp"
#include "host/klass.hpp"
#include "host/method.hpp"
#include "host/model_internals.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "host/object_table.hpp"
#include "host/prefetch.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
    VORN_FROM("typing", TypeVar);
    VORN_FROM("collections.abc", Hashable);
    VORN_FROM("typing", Protocol);
    VORN_FROM("typing", runtime_checkable);
} imports;

// The builtins behind the kernel's ordering of scores it cannot order natively: part of the kernel, like its own
// sort, so no global of the module. Its indices go straight into the kernel's tables, which a replacement must
// never reach.
vr::Leaked sorted, range;

constexpr const char *module_name = "vorn_retrieval.utils.rank_fusion";
constexpr const char *count_mismatch_message =
    "Number of rank lists ({}) must equal number of weights ({}). Provide one weight per rank list and retry.";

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
// weighted_reciprocal_rank

// One distinct id: its first item and id and its running score. An exact str id also keeps a fingerprint
// (length, kind, its first and last eight bytes), so an equal id from another list is usually matched
// without loading the stored text: ids of up to 16 bytes are equal exactly when their fingerprints are.
// An entry holds a reference to its item from the start (taken while the item's header is at hand); its
// id, while no Python code has run since the read, is kept alive by the item and only pointed at, and from
// then on held too (`id_owned`).
struct Fused {
    Py_hash_t hash;
    uint64_t head;
    uint64_t tail;
    uint32_t length;
    uint16_t kind;  // 0: not an exact str (or too long to fingerprint), matched as a dict matches keys
    bool id_owned;
    double score;
    PyObject *id;
    PyObject *item;
};

struct Fingerprint {
    uint64_t head = 0, tail = 0;
    uint32_t length = 0, kind = 0;
};

uint64_t load8(const char *at) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}
uint64_t load4(const char *at) {
    uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
}

// Fixed-size loads that may overlap (never past the text's last byte) cover every byte of texts of up to
// 16 bytes, so for those two equal fingerprints mean equal texts.
[[gnu::always_inline]] inline Fingerprint fingerprint_of(PyObject *id) {
    Fingerprint print;
    if (!PyUnicode_CheckExact(id)) return print;
    // An exact str is always compact: its characters follow its header.
    const unsigned kind = PyUnicode_KIND(id);
    const size_t bytes = size_t(PyUnicode_GET_LENGTH(id)) * kind;
    if (bytes > UINT32_MAX) return print;
    const char *data = PyUnicode_IS_ASCII(id)
                           ? reinterpret_cast<const char *>(reinterpret_cast<PyASCIIObject *>(id) + 1)
                           : reinterpret_cast<const char *>(reinterpret_cast<PyCompactUnicodeObject *>(id) + 1);
    if (bytes >= 8) {
        print.head = load8(data);
        print.tail = load8(data + bytes - 8);
    } else if (bytes >= 4) {
        print.head = load4(data) | load4(data + bytes - 4) << 32;
    } else if (bytes > 0) {
        print.head = uint64_t(uint8_t(data[0])) | uint64_t(uint8_t(data[bytes / 2])) << 8 |
                     uint64_t(uint8_t(data[bytes - 1])) << 16;
    }
    print.length = uint32_t(bytes);
    print.kind = kind;
    return print;
}

// The entries, and the references they hold until the call returns, whatever happens before.
class FusedEntries {
public:
    FusedEntries() = default;
    FusedEntries(const FusedEntries &) = delete;
    FusedEntries &operator=(const FusedEntries &) = delete;
    ~FusedEntries() {
        if (vr::thread_detached()) return;  // a forced unwind ends the thread: the references leak
        // The objects were last touched long ago: fetched a few entries ahead of their reference drops.
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (i + 8 < entries_.size()) {
                if (entries_[i + 8].id_owned) __builtin_prefetch(entries_[i + 8].id, 1);
                if (!items_given_away_) __builtin_prefetch(entries_[i + 8].item, 1);
            }
            if (entries_[i].id_owned) Py_DECREF(entries_[i].id);
            if (!items_given_away_) Py_DECREF(entries_[i].item);
        }
    }

    // An entry for an item that the input keeps alive, whose id the item keeps; `own_all` makes the entry
    // hold the id as well.
    void add_borrowed(PyObject *item, PyObject *id, Py_hash_t hash, const Fingerprint &print) {
        entries_.push_back(
            Fused{hash, print.head, print.tail, print.length, uint16_t(print.kind), false, 0.0, id, Py_NewRef(item)});
    }
    // An entry that takes over the references of `item` and `id`.
    void add_owned(nb::object &item, nb::object &id, Py_hash_t hash, const Fingerprint &print) {
        entries_.push_back(Fused{hash, print.head, print.tail, print.length, uint16_t(print.kind), true, 0.0,
                                 id.release().ptr(), item.release().ptr()});
    }

    // Before anything that may run Python code (and so change an item's id): every entry holds its id.
    void own_all() {
        for (; owned_below_ < entries_.size(); ++owned_below_) {
            Fused &entry = entries_[owned_below_];
            if (!entry.id_owned) Py_INCREF(entry.id);
            entry.id_owned = true;
        }
    }

    // A new list of the entries' items in `order`: each entry's reference to its item moves into it.
    nb::object take_items(const std::vector<uint32_t> &order) {
        nb::object result = vr::checked(PyList_New(static_cast<Py_ssize_t>(order.size())));
        for (size_t i = 0; i < order.size(); ++i)
            PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), entries_[order[i]].item);
        items_given_away_ = true;  // the pointers stay readable: the result keeps the items
        return result;
    }

    std::vector<Fused> &operator*() { return entries_; }
    std::vector<Fused> *operator->() { return &entries_; }
    Fused &operator[](size_t i) { return entries_[i]; }

private:
    std::vector<Fused> entries_;
    size_t owned_below_ = 0;  // every entry before this one holds its id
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
            if (((stored.head ^ print.head) | (stored.tail ^ print.tail) |
                 ((stored.length ^ print.length) | (stored.kind ^ print.kind))) != 0)
                return false;
            return print.length <= 16 || std::memcmp(PyUnicode_DATA(stored.id), PyUnicode_DATA(id), print.length) == 0;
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
    nb::object indices = vr::Call(sorted.get())
                             .arg(range.get()(fused.size()))
                             .kw("key"_name, keys.attr("__getitem__"_name))
                             .kw("reverse"_name, Py_True)();
    std::vector<uint32_t> order;
    order.reserve(fused.size());
    for (nb::handle index : indices) order.push_back(nb::cast<uint32_t>(index));
    return order;
}

// A score's order-preserving 64-bit image, smallest for the highest score. + 0.0 turns -0.0 into 0.0:
// Python compares them equal, so they must share one image.
inline uint64_t descending_image(double score) {
    uint64_t bits = std::bit_cast<uint64_t>(score + 0.0);
    return (bits >> 63) ? bits : ~(bits | (1ULL << 63));
}

// Scores (no NaN) highest first, equal scores in first-appearance order: the permutation that the stable
// sorted(..., reverse=True) gives. One stable counting pass spreads the entries over about half as many
// buckets as there are entries by where their image lies between the smallest and the largest; each
// bucket, a handful of entries unless the scores crowd together, is then sorted by the whole image, ties
// kept in order.
std::vector<uint32_t> native_order(const std::vector<Fused> &fused) {
    const size_t n = fused.size();
    auto image = [&fused](uint32_t i) { return descending_image(fused[i].score); };
    uint64_t low = UINT64_MAX, high = 0;
    for (size_t i = 0; i < n; ++i) {
        low = std::min(low, image(uint32_t(i)));
        high = std::max(high, image(uint32_t(i)));
    }
    unsigned bucket_bits = 5;
    while (bucket_bits < 20 && (size_t{2} << bucket_bits) < n) ++bucket_bits;
    const unsigned span_bits = high == low ? 0 : unsigned(std::bit_width(high - low));
    const unsigned shift = span_bits > bucket_bits ? span_bits - bucket_bits : 0;
    auto bucket_of = [&](uint32_t i) { return size_t((image(i) - low) >> shift); };

    // ends[b] counts bucket b's entries, then becomes where it starts, then (after the pass that places the
    // entries) where it ends.
    std::vector<uint32_t> ends(size_t{1} << bucket_bits);
    for (size_t i = 0; i < n; ++i) ++ends[bucket_of(uint32_t(i))];
    uint32_t start = 0;
    for (uint32_t &end : ends) start += std::exchange(end, start);
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[ends[bucket_of(uint32_t(i))]++] = uint32_t(i);

    auto before = [&](uint32_t a, uint32_t b) { return image(a) < image(b); };
    uint32_t *first = order.data();
    for (uint32_t end : ends) {
        uint32_t *last = order.data() + end;
        if (last - first > 16) {
            std::stable_sort(first, last, before);
        } else if (last - first > 1) {
            for (uint32_t *at = first + 1; at < last; ++at) {  // insertion: stable, and quick on a few entries
                uint32_t entry = *at;
                uint64_t key = image(entry);
                uint32_t *hole = at;
                for (; hole > first && key < image(hole[-1]); --hole) *hole = hole[-1];
                *hole = entry;
            }
        }
        first = last;
    }
    return order;
}

// `item.id` as Python reads it, for every call: the decisions for the item classes are kept.
vr::FieldReader &id_reader() {
    static vr::FieldReader reader("id"_name.ptr());
    return reader;
}

// A ranked list with its weight, as zip() pairs them.
struct Ranked {
    nb::object list, weight;
    Number value;  // the weight, for native arithmetic
};

// The lists paired with their weights, each object held for the call.
std::vector<Ranked> pair_lists(nb::handle doc_lists, nb::handle weights) {
    std::vector<Ranked> ranked;
    nb::object lists_it = vr::checked(PyObject_GetIter(doc_lists.ptr()));
    nb::object weights_it = vr::checked(PyObject_GetIter(weights.ptr()));
    for (;;) {
        PyObject *list = PyIter_Next(lists_it.ptr());
        if (!list) break;
        nb::object owned = nb::steal(list);
        PyObject *weight = PyIter_Next(weights_it.ptr());
        if (!weight) break;
        ranked.push_back(Ranked{std::move(owned), nb::steal(weight), Number{}});
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return ranked;
}

// One call's fusion, step by step: each item's id is read, hashed and matched to its entry, whose score
// gains the item's contribution, in Python's order of events; then the entries are ordered and their items
// handed back, with the scores written when asked.
//
// Items of a list or tuple whose ids the field reader finds in place, as exact strs, with native arithmetic,
// take the fast road: no Python code runs, so the item and its id are only pointed at, and matching an id
// to its entry may wait a few items (in the same order) while the table's memory for it is fetched. Any
// other item takes the general road, where Python code may run (a computed id, its hash, a stored id's ==,
// arithmetic on other number types): everything read so far is settled and held first.
class Fusion {
public:
    Fusion(nb::handle rank_constant, std::vector<Ranked> &ranked) : rank_constant_(rank_constant) {
        // Native arithmetic needs plain floats or ints that convert exactly, and no rank + k that can be zero
        // (Python's division error must then come up at its own item). rank + k stays an exact integer below
        // 2**53 for any list that fits in memory.
        k_ = classify(rank_constant, exact_limit / 2);
        native_ = k_.native && !(k_.real <= -1.0 && std::floor(k_.real) == k_.real);
        size_t expected = 0;
        for (Ranked &list : ranked) {
            list.value = classify(list.weight, exact_limit);
            native_ = native_ && list.value.native;
            expected += size_hint(list.list);
        }
        // Only the first item of each id and its id are kept; the others are let go at once.
        fused_->reserve(expected / 2);
        table_.emplace(expected / 2);
    }

    // Every item of one ranked list, with its rank.
    void add_list(const Ranked &ranked) {
        PyObject *list = ranked.list.ptr();
        if (PyList_CheckExact(list) || PyTuple_CheckExact(list)) {
            walk_sequence(list, ranked);
            return;
        }
        settle_and_own();  // the iterator may run Python code
        nb::object iterator = vr::checked(PyObject_GetIter(list));
        Py_ssize_t rank = 0;
        while (PyObject *item = PyIter_Next(iterator.ptr())) visit_held(nb::steal(item), nb::object(), ++rank, ranked);
        if (PyErr_Occurred()) throw nb::python_error();
    }

    // The entries in result order: highest score first, ties in order of first appearance.
    std::vector<uint32_t> order() {
        while (pending_count_) settle_oldest();
        vr::fast_path::counts().reads_in_place += read_in_place_;
        bool python_sort = false;
        for (size_t i = 0; i < totals_.size(); ++i) {
            if (totals_[i] && PyFloat_CheckExact(totals_[i].ptr())) {
                fused_[i].score = PyFloat_AS_DOUBLE(totals_[i].ptr());
                totals_[i] = nb::object();
            }
            if (totals_[i]) python_sort = true;
        }
        for (const Fused &entry : *fused_) python_sort = python_sort || std::isnan(entry.score);
        if (!python_sort) return native_order(*fused_);
        fused_.own_all();  // comparing Python numbers may run Python code
        return python_order(*fused_, totals_);
    }

    // A new list of one item per distinct id, in `order`.
    nb::object take_items(const std::vector<uint32_t> &order) { return fused_.take_items(order); }

    // Each returned item's `score` set to its fused score, in result order.
    void write_scores(const std::vector<uint32_t> &order) {
        // Kept for every call: the decision per item class is made once.
        static vr::ModelFieldWriter write_score("score"_name.ptr());
        auto item_at = [&](size_t i) { return fused_[order[i]].item; };
        for (size_t i = 0; i < order.size(); ++i) {
            // The items were last touched long ago: their state is fetched a few writes ahead.
            vr::prefetch::attributes_ahead(item_at, order.size(), i, {"score"_name.ptr()});
            const size_t ahead = i + vr::prefetch::table_ahead;
            if (ahead < order.size()) write_score.prefetch(item_at(ahead));
            const uint32_t entry = order[i];
            const bool total = entry < totals_.size() && totals_[entry];
            nb::object value = total ? totals_[entry] : nb::float_(fused_[entry].score);
            write_score.write(fused_[entry].item, value.ptr());
        }
    }

private:
    // An item seen on the fast road, kept alive by the input until Python code may run.
    struct Sighting {
        PyObject *item, *id;
        Py_hash_t hash;
        Fingerprint print;
        double contribution;
    };
    static constexpr size_t lag = 8;                               // sightings waiting for their entry
    static constexpr size_t id_ahead = vr::prefetch::value_ahead;  // items whose id is found before their turn

    // A list or tuple, walked by index with the size read at every step as Python's list iterator does. The
    // items ahead are fetched on the shared schedule; its last stage finds the id, which stays valid for the
    // item's turn unless Python code runs first.
    void walk_sequence(PyObject *sequence, const Ranked &ranked) {
        PyObject *ids_ahead[id_ahead + 1] = {};
        size_t ahead_from = id_ahead;  // ids_ahead holds the ids of items from here on
        bool look = native_ && only_text_ids_;
        Planned planned;  // the reader's plan for the class last seen, until Python code runs
        for (size_t i = 0; i < size_t(PySequence_Fast_GET_SIZE(sequence)); ++i) {
            PyObject *const *items = PySequence_Fast_ITEMS(sequence);
            const size_t size = size_t(PySequence_Fast_GET_SIZE(sequence));
            auto find_id = [&](PyObject *item) {
                PyObject *id = look ? peek_id(item, planned) : nullptr;
                if (id) vr::prefetch::small_object(id);
                ids_ahead[(i + id_ahead) % (id_ahead + 1)] = id;
            };
            vr::prefetch::ahead([items](size_t j) { return items[j]; }, size, i, vr::prefetch::object,
                                vr::prefetch::instance_dict, vr::prefetch::dict_table, find_id);
            PyObject *id = !look             ? nullptr
                           : i >= ahead_from ? ids_ahead[i % (id_ahead + 1)]
                                             : peek_id(items[i], planned);
            if (visit(items[i], id, Py_ssize_t(i) + 1, ranked)) {
                // Python code ran: nothing found ahead is trusted, and the class's plan is asked again.
                ahead_from = i + 1 + id_ahead;
                look = native_ && only_text_ids_;
                planned = Planned{};
            }
        }
    }

    // The reader's plan for the class of the items in hand.
    struct Planned {
        PyTypeObject *type = nullptr;
        const vr::FieldReader::InPlace *plan = nullptr;
    };

    // The item's id, borrowed, when the reader finds it in place; else null.
    PyObject *peek_id(PyObject *item, Planned &planned) {
        PyTypeObject *type = Py_TYPE(item);
        if (type != planned.type) planned = Planned{type, read_id_.in_place(type)};
        return planned.plan ? read_id_.peek(item, *planned.plan) : nullptr;
    }

    // An item of a list or tuple that the input keeps alive, and what `peek_id` gave for its id. True when
    // the item took the general road, after which Python code may have changed the input.
    bool visit(PyObject *item, PyObject *id, Py_ssize_t rank, const Ranked &ranked) {
        if (id && PyUnicode_CheckExact(id) && native_ && only_text_ids_) {
            see(item, id, rank, ranked.value.real);
            return false;
        }
        settle_and_own();
        visit_held(nb::borrow(item), id ? nb::borrow(id) : nb::object(), rank, ranked);
        return true;
    }

    // The fast road: the sighting waits for its entry while the table's cell for its id is fetched, and the
    // entry of one seen a few items earlier, whose cell has had time to arrive.
    void see(PyObject *item, PyObject *id, Py_ssize_t rank, double weight) {
        // A text keeps its hash once computed; computing it runs no Python code.
        Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(id)->hash;
        if (hash == -1) hash = PyObject_Hash(id);
        if (pending_count_ == lag) settle_oldest();
        table_->prefetch(hash);
        if (pending_count_ >= lag / 2)
            table_->prefetch_entry(pending_[(pending_first_ + pending_count_ - lag / 2) % lag].hash, *fused_);
        pending_[(pending_first_ + pending_count_) % lag] =
            Sighting{item, id, hash, fingerprint_of(id), weight / denominator(rank)};
        ++pending_count_;
        ++read_in_place_;
    }

    void settle_oldest() {
        const Sighting &oldest = pending_[pending_first_];
        uint32_t entry = table_->find_or_add(oldest.id, oldest.hash, oldest.print, *fused_);
        if (entry == fused_->size()) fused_.add_borrowed(oldest.item, oldest.id, oldest.hash, oldest.print);
        fused_[entry].score += oldest.contribution;
        pending_first_ = (pending_first_ + 1) % lag;
        --pending_count_;
    }

    // Before anything that may run Python code: every sighting settled and every entry holding its id.
    void settle_and_own() {
        while (pending_count_) settle_oldest();
        fused_.own_all();
    }

    // The general road, for any item, held with its id while Python code may run.
    void visit_held(nb::object item, nb::object id, Py_ssize_t rank, const Ranked &ranked) {
        if (!id) id = read_id_.read(item.ptr());
        Py_hash_t hash = PyUnicode_CheckExact(id.ptr()) ? reinterpret_cast<PyASCIIObject *>(id.ptr())->hash : -1;
        if (hash == -1 && (hash = PyObject_Hash(id.ptr())) == -1) throw nb::python_error();
        Fingerprint print = fingerprint_of(id.ptr());
        only_text_ids_ = only_text_ids_ && PyUnicode_CheckExact(id.ptr());
        uint32_t entry = table_->find_or_add(id.ptr(), hash, print, *fused_);
        if (entry == fused_->size()) fused_.add_owned(item, id, hash, print);
        if (native_) {
            fused_[entry].score += ranked.value.real / denominator(rank);
            return;
        }
        add_python(entry, ranked.weight / (nb::int_(rank) + rank_constant_));
    }

    // As `score[id] += contribution` with score a defaultdict(float). Nothing adds entries during the
    // arithmetic, so the total stays in place.
    void add_python(uint32_t entry, nb::object contribution) {
        if (totals_.size() <= entry) totals_.resize(entry + 1);
        nb::object &total = totals_[entry];
        if (!total) total = nb::float_(0.0);
        total += contribution;
    }

    double denominator(Py_ssize_t rank) const {
        return k_.integral ? static_cast<double>(rank + k_.integer) : static_cast<double>(rank) + k_.real;
    }

    nb::handle rank_constant_;
    Number k_;
    bool native_ = false;
    bool only_text_ids_ = true;  // every stored id is an exact str: no stored id's == runs Python code
    FusedEntries fused_;
    std::vector<nb::object> totals_;  // per entry: the running sum as a Python number, without native arithmetic
    std::optional<IdTable> table_;
    Sighting pending_[lag];
    size_t pending_first_ = 0, pending_count_ = 0;
    uint64_t read_in_place_ = 0;
    vr::FieldReader &read_id_ = id_reader();
};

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

    std::vector<Ranked> ranked = pair_lists(doc_lists, weights);
    Fusion fusion(rank_constant, ranked);
    for (const Ranked &list : ranked) fusion.add_list(list);
    std::vector<uint32_t> order = fusion.order();
    nb::object result = fusion.take_items(order);  // one entry per distinct id, each in the result once
    if (vr::truthy(set_scores)) fusion.write_scores(order);
    return result;
}

}  // namespace vorn::retrieval

VORN_MODULE("vorn_retrieval.utils.rank_fusion") {
    vr::set_doc(m, "Weighted reciprocal rank fusion of ranked result lists.");
    imports.bind(m);
    nb::module_ builtins = vr::import("builtins");
    sorted.set(builtins.attr("sorted"));
    range.set(builtins.attr("range"));
    nb::object TypeVar = imports.TypeVar.get();
    nb::object property = builtins.attr("property");

    // TypeVars take their module from the calling Python frame, which here is importlib's.
    auto make_type_var = [&](const char *name, nb::handle bound) {
        nb::object var = bound ? vr::Call(TypeVar).arg(nb::str(name)).kw("bound"_name, bound)() : TypeVar(name);
        var.attr("__module__") = module_name;
        m.attr(name) = var;
        return var;
    };
    make_type_var("T", nb::handle());
    make_type_var("H", imports.Hashable.get());

    auto annotated = [](nb::object fn, nb::dict annotations) {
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
    nb::object id_getter =
        annotated(vr::make_function("id", "Fuseable.id", module_name, id_signature, id), id_annotations);
    nb::object score_getter =
        annotated(vr::make_function("score", "Fuseable.score", module_name, score_signature, score), score_annotations);
    nb::object score_set =
        annotated(vr::make_function("score", "Fuseable.score", module_name, score_setter_signature, score_setter),
                  setter_annotations);

    nb::object Fuseable = vr::ClassBuilder(m, "Fuseable")
                              .base(imports.Protocol.get())
                              .doc("An item that rank fusion can merge: a read-only text `id` and a settable, "
                                   "optional numeric `score`.")
                              .attr("id", property(id_getter))
                              .attr("score", property(score_getter, score_set))
                              .build();
    Fuseable = imports.runtime_checkable.get()(Fuseable);
    m.attr("Fuseable") = Fuseable;
    make_type_var("FuseableT", Fuseable);

    vorn::retrieval::define_unique_by_key(m);
    vr::def_function(m, "weighted_reciprocal_rank", vorn::retrieval::weighted_reciprocal_rank_signature,
                     vorn::retrieval::weighted_reciprocal_rank,
                     "Fuse ranked lists by the sum of weight / (rank + rank_constant) per `id`, keeping the first "
                     "item of each id and sorting stably by fused score, highest first; with `set_scores`, write "
                     "the fused scores onto the returned items.");
}
