// Putting personal data back into text: each token of a chunk's token map is replaced by the entity text it
// stands for, in one pass over the original text. Where several tokens start at one place the longest one
// wins, so "<P_1>" never eats the front of "<P_10>", and inserted entity text is never scanned again, so an
// entity that happens to contain another token stays as written.
//
// Cost: building the trie and its links is linear in the tokens' total length; the pass is linear in the
// text's length, whatever the number or the length of the tokens. The pass itself is plain C++ over code
// units; `restore_tokens` reads the Python texts for it and makes the new text.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/names.hpp"

namespace vorn::pii {
namespace nb = nanobind;

// The trie's edges, (node, code point) -> child node, in one open-addressing table. A chunk's trie lives for
// one call, yet every chunk of a result brings its own token map: the table is kept between calls and emptied
// by moving to a new epoch (a slot of an older epoch counts as empty), so a thousand-token trie costs a few
// thousand probes and neither an allocation nor a clearing pass. A table that one large map grew is let go
// after its call (`trim`): a thread keeps at most `kept_slots` between calls.
class EdgeTable {
public:
    static constexpr std::size_t kept_slots = std::size_t(1) << 16;  // 1 MiB

    // Frees the slots when there are more than `kept_slots`; the next `reset` sizes the table again.
    void trim() {
        if (slots_.size() <= kept_slots) return;
        std::vector<Slot>().swap(slots_);
        epoch_ = 0;
        used_ = 0;
    }

    // Empties the table for a trie of about `edges` edges.
    void reset(std::size_t edges) {
        std::size_t capacity = 16;
        while (capacity < 2 * edges) capacity *= 2;
        if (slots_.size() < capacity) {
            slots_.assign(capacity, Slot{});
            epoch_ = 0;
        }
        if (++epoch_ == 0) {  // after four billion resets: start the stamps again
            for (Slot &slot : slots_) slot.epoch = 0;
            epoch_ = 1;
        }
        used_ = 0;
    }

    // The child of `node` along `code`, or 0 when there is none (the root is nobody's child).
    std::uint32_t child(std::uint32_t node, std::uint32_t code) const {
        std::uint64_t k = key(node, code);
        for (std::size_t at = home(k);; at = (at + 1) & (slots_.size() - 1)) {
            const Slot &slot = slots_[at];
            if (slot.epoch != epoch_) return 0;
            if (slot.key == k) return slot.child;
        }
    }

    // The child of `node` along `code`; `next` becomes it when there was none, and `made` says so.
    std::uint32_t child_or_add(std::uint32_t node, std::uint32_t code, std::uint32_t next, bool &made) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        std::uint64_t k = key(node, code);
        for (std::size_t at = home(k);; at = (at + 1) & (slots_.size() - 1)) {
            Slot &slot = slots_[at];
            if (slot.epoch != epoch_) {
                slot = Slot{k, next, epoch_};
                ++used_;
                made = true;
                return next;
            }
            if (slot.key == k) {
                made = false;
                return slot.child;
            }
        }
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t child = 0;
        std::uint32_t epoch = 0;  // the slot is in use only when this is the table's epoch
    };

    static std::uint64_t key(std::uint32_t node, std::uint32_t code) {
        return (static_cast<std::uint64_t>(node) << 32) | code;
    }
    std::size_t home(std::uint64_t k) const {
        // Fibonacci hashing: the high bits of the product spread neighbouring keys apart.
        return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> 29) & (slots_.size() - 1);
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        std::uint32_t epoch = epoch_;
        epoch_ = 1;
        for (const Slot &slot : old) {
            if (slot.epoch != epoch) continue;
            std::size_t at = home(slot.key);
            while (slots_[at].epoch == epoch_) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = Slot{slot.key, slot.child, epoch_};
        }
    }

    std::vector<Slot> slots_;
    std::uint32_t epoch_ = 0;
    std::size_t used_ = 0;
};

// The tokens, each spelled backwards, in a trie whose nodes also link to the node of their longest proper
// suffix (the automaton of Aho and Corasick). Scanning a text from its end, the node reached at a position
// spells the longest stretch starting there that ends some token; the nearest node on its suffix chain that
// ends a whole token gives the longest token starting there. So every position costs a bounded number of
// steps, amortised, whatever the tokens look like: a text that keeps spelling the front of a long token
// without finishing it costs no more than any other.
class TokenTrie {
public:
    static constexpr std::size_t no_entity = static_cast<std::size_t>(-1);
    static constexpr std::uint32_t no_node = static_cast<std::uint32_t>(-1);

    // `edges` serves this trie alone for the trie's lifetime; `expected_length` is about the tokens' total
    // length, so the table is sized once.
    TokenTrie(EdgeTable &edges, std::size_t expected_length) : edges_(edges) {
        last_.fill(false);
        edges_.reset(expected_length);
        nodes_.reserve(expected_length + 1);
        new_node(0, 0, 0);
    }

    // Adds a token (its code points) standing for entity number `entity`. A token added again takes the
    // later entity, as a repeated key of a mapping does. An empty token marks no place and is skipped.
    template <class Char> void add(const Char *token, std::size_t length, std::size_t entity) {
        if (length == 0) return;
        std::uint32_t node = 0;
        for (std::size_t i = length; i-- > 0;) {
            std::uint32_t code = static_cast<std::uint32_t>(token[i]);
            if (i + 1 == length && code < last_.size()) last_[code] = true;
            bool made = false;
            std::uint32_t child = edges_.child_or_add(node, code, static_cast<std::uint32_t>(nodes_.size()), made);
            if (made) new_node(node, code, nodes_[node].depth + 1);
            node = child;
        }
        nodes_[node].entity = entity;
        ++tokens_;
    }

    bool empty() const { return tokens_ == 0; }

    // Sets every node's suffix link and nearest token-ending node; call once, after the last `add`.
    void link() {
        // Shallower nodes first: a node's links are found from its parent's.
        std::size_t deepest = 0;
        for (const Node &node : nodes_) deepest = std::max<std::size_t>(deepest, node.depth);
        std::vector<std::uint32_t> starts(deepest + 2, 0), order(nodes_.size());
        for (const Node &node : nodes_) ++starts[node.depth + 1];
        for (std::size_t depth = 1; depth < starts.size(); ++depth) starts[depth] += starts[depth - 1];
        for (std::uint32_t at = 0; at < nodes_.size(); ++at) order[starts[nodes_[at].depth]++] = at;
        for (std::uint32_t at : order) {
            Node &node = nodes_[at];
            if (at == 0) {
                node.token_end = no_node;
                continue;
            }
            std::uint32_t suffix = 0;
            if (node.parent != 0) suffix = step(nodes_[node.parent].suffix, node.code);
            node.suffix = suffix;
            node.token_end = node.entity != no_entity ? at : nodes_[suffix].token_end;
        }
    }

    // One pass over `text`: `copy(begin, end)` for each stretch kept as it is (positions into `text`),
    // `insert(entity)` for each token found, in text order. At each place the longest token starting there
    // is taken, and the pass goes on after it.
    template <class Char, class Copy, class Insert>
    void restore(const Char *text, std::size_t length, Copy &&copy, Insert &&insert) const {
        std::vector<std::uint32_t> longest(length, no_node);  // per place: the node of the longest token there
        std::uint32_t state = 0;
        for (std::size_t i = length; i-- > 0;) {
            std::uint32_t code = static_cast<std::uint32_t>(text[i]);
            // Most places end no token: one table look-up decides for the common small code points.
            if (state == 0 && code < last_.size() && !last_[code]) continue;
            state = step(state, code);
            longest[i] = nodes_[state].token_end;
        }
        std::size_t kept_from = 0;
        std::size_t i = 0;
        while (i < length) {
            std::uint32_t found = longest[i];
            if (found == no_node) {
                ++i;
                continue;
            }
            if (kept_from < i) copy(kept_from, i);
            insert(nodes_[found].entity);
            i += nodes_[found].depth;
            kept_from = i;
        }
        if (kept_from < length) copy(kept_from, length);
    }

private:
    struct Node {
        std::uint32_t parent, code, depth;
        std::uint32_t suffix = 0;           // the node of the longest proper suffix of this node's text
        std::uint32_t token_end = no_node;  // this node or the nearest on its suffix chain that ends a token
        std::size_t entity = no_entity;     // the entity of the token this node ends, if it ends one
    };

    void new_node(std::uint32_t parent, std::uint32_t code, std::uint32_t depth) {
        nodes_.push_back(Node{parent, code, depth});
    }

    // The node reached from `state` by `code`: its child along `code`, else that of its longest suffix that
    // has one, else the root.
    std::uint32_t step(std::uint32_t state, std::uint32_t code) const {
        for (;;) {
            std::uint32_t next = edges_.child(state, code);
            if (next != 0 || state == 0) return next;
            state = nodes_[state].suffix;
        }
    }

    EdgeTable &edges_;
    std::vector<Node> nodes_;
    std::array<bool, 256> last_;  // code points below 256 that end a token
    std::size_t tokens_ = 0;
};

// --- Python texts -------------------------------------------------------------------------------------

// Type names only: these texts reach log records, which must never carry personal data.
constexpr const char *token_type_message = "A token must be text, not {}.";
constexpr const char *entity_type_message = "An entity must be text, not {}.";
constexpr const char *content_type_message = "The chunk content must be text, not {}.";

inline nb::str class_name(nb::handle value) {
    using namespace host::literals;
    return nb::str(value.type().attr("__name__"_name));
}

template <class Char> const Char *code_units(PyObject *text) { return static_cast<const Char *>(PyUnicode_DATA(text)); }

template <class Out> void append_text(std::vector<Out> &out, PyObject *text, Py_ssize_t begin, Py_ssize_t end) {
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            out.insert(out.end(), code_units<Py_UCS1>(text) + begin, code_units<Py_UCS1>(text) + end);
            break;
        case PyUnicode_2BYTE_KIND:
            out.insert(out.end(), code_units<Py_UCS2>(text) + begin, code_units<Py_UCS2>(text) + end);
            break;
        default: out.insert(out.end(), code_units<Py_UCS4>(text) + begin, code_units<Py_UCS4>(text) + end); break;
    }
}

// One pass over `content` (code units of type In) into code units of type Out, wide enough for the content
// and every entity; the new text comes out in its compact form. Returns null when no token occurs.
template <class In, class Out>
nb::object restore_as(const TokenTrie &trie, PyObject *content, const std::vector<nb::object> &entities) {
    const In *text = code_units<In>(content);
    std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(content));
    std::vector<Out> out;
    out.reserve(length);
    bool found = false;
    trie.restore(
        text, length, [&](std::size_t begin, std::size_t end) { out.insert(out.end(), text + begin, text + end); },
        [&](std::size_t entity) {
            found = true;
            PyObject *value = entities[entity].ptr();
            append_text(out, value, 0, PyUnicode_GET_LENGTH(value));
        });
    if (!found) return nb::object();
    return host::checked(PyUnicode_FromKindAndData(sizeof(Out), out.data(), static_cast<Py_ssize_t>(out.size())));
}

template <class In> nb::object restore_from(const TokenTrie &trie, PyObject *content,
                                            const std::vector<nb::object> &entities, int kind) {
    switch (kind) {
        case PyUnicode_1BYTE_KIND: return restore_as<In, Py_UCS1>(trie, content, entities);
        case PyUnicode_2BYTE_KIND: return restore_as<In, Py_UCS2>(trie, content, entities);
        default: return restore_as<In, Py_UCS4>(trie, content, entities);
    }
}

template <class Char> void add_token(TokenTrie &trie, PyObject *token, std::size_t entity) {
    trie.add(code_units<Char>(token), static_cast<std::size_t>(PyUnicode_GET_LENGTH(token)), entity);
}

// `content` with every token of `token_map` (token text -> entity text) replaced by its entity text, in one
// pass. A content without any token comes back as the very same text object. Fails with TypeError for a
// token, entity or content that is not text, and with the mapping's own error for a token map that is not one.
inline nb::object restore_tokens(nb::handle content, nb::handle token_map) {
    // One edge table per thread, reused by every call; a call that starts while another is still building
    // (Python code runs while a mapping that is not a dict is read) gets a table of its own.
    thread_local EdgeTable shared_edges;
    thread_local bool shared_in_use = false;
    EdgeTable own_edges;
    bool borrowed = !shared_in_use;
    EdgeTable &edges = borrowed ? shared_edges : own_edges;
    struct Release {
        bool borrowed;
        ~Release() {
            if (!borrowed) return;
            shared_edges.trim();
            shared_in_use = false;
        }
    } release{borrowed};
    if (borrowed) shared_in_use = true;
    std::size_t expected = 0;
    if (PyDict_CheckExact(token_map.ptr())) {
        PyObject *token, *entity;
        Py_ssize_t pos = 0;
        while (PyDict_Next(token_map.ptr(), &pos, &token, &entity))
            if (PyUnicode_Check(token)) expected += static_cast<std::size_t>(PyUnicode_GET_LENGTH(token));
    }
    TokenTrie trie(edges, expected);
    std::vector<nb::object> entities;
    int kind = PyUnicode_1BYTE_KIND;
    auto add = [&](nb::handle token, nb::handle entity) {
        if (!PyUnicode_Check(token.ptr()))
            host::raise_type_error(host::text(nb::str(token_type_message).format(class_name(token))));
        if (!PyUnicode_Check(entity.ptr()))
            host::raise_type_error(host::text(nb::str(entity_type_message).format(class_name(entity))));
        kind = std::max(kind, static_cast<int>(PyUnicode_KIND(entity.ptr())));
        switch (PyUnicode_KIND(token.ptr())) {
            case PyUnicode_1BYTE_KIND: add_token<Py_UCS1>(trie, token.ptr(), entities.size()); break;
            case PyUnicode_2BYTE_KIND: add_token<Py_UCS2>(trie, token.ptr(), entities.size()); break;
            default: add_token<Py_UCS4>(trie, token.ptr(), entities.size()); break;
        }
        entities.push_back(nb::borrow(entity));
    };
    if (PyDict_CheckExact(token_map.ptr())) {
        // Nothing below runs Python code, so the dict cannot change while it is walked.
        PyObject *token, *entity;
        Py_ssize_t pos = 0;
        while (PyDict_Next(token_map.ptr(), &pos, &token, &entity)) add(token, entity);
    } else {
        using namespace host::literals;
        for (nb::handle item : token_map.attr("items"_name)()) {
            std::vector<nb::object> pair = host::unpack(item, 2);
            add(pair[0], pair[1]);
        }
    }
    if (!PyUnicode_Check(content.ptr()))
        host::raise_type_error(host::text(nb::str(content_type_message).format(class_name(content))));
    if (trie.empty()) return nb::borrow(content);
    trie.link();
    kind = std::max(kind, static_cast<int>(PyUnicode_KIND(content.ptr())));
    nb::object restored;
    switch (PyUnicode_KIND(content.ptr())) {
        case PyUnicode_1BYTE_KIND: restored = restore_from<Py_UCS1>(trie, content.ptr(), entities, kind); break;
        case PyUnicode_2BYTE_KIND: restored = restore_from<Py_UCS2>(trie, content.ptr(), entities, kind); break;
        default: restored = restore_from<Py_UCS4>(trie, content.ptr(), entities, kind); break;
    }
    return restored ? restored : nb::borrow(content);
}

}  // namespace vorn::pii
