// Keeping credentials out of the rerankers' errors (see credentials.hpp).
#include "shared/reranker/credentials.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace vorn::retrieval::credentials {
namespace {

constexpr const char *redacted = "<redacted>";

void add_text(nb::list &texts, nb::handle text) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0 || vr::contains(texts, text)) return;
    texts.append(text);
}

// The classes a walk recognises and builds, looked up once: they live as long as the modules that define them.
struct Classes {
    nb::handle request_info, response, multi_mapping;
    nb::handle multi_dict, case_insensitive_dict, proxy, case_insensitive_proxy;
    nb::handle b64decode, url;
};

const Classes &classes() {
    static const Classes found = [] {
        nb::module_ aiohttp = vr::import("aiohttp");
        nb::module_ multidict = vr::import("multidict");
        auto get = [](nb::handle module, nb::handle name) { return nb::getattr(module, name).release(); };
        return Classes{
            get(aiohttp, "RequestInfo"_name),        get(aiohttp, "ClientResponse"_name),
            get(multidict, "MultiMapping"_name),     get(multidict, "MultiDict"_name),
            get(multidict, "CIMultiDict"_name),      get(multidict, "MultiDictProxy"_name),
            get(multidict, "CIMultiDictProxy"_name), get(vr::import("base64"), "b64decode"_name),
            get(vr::import("yarl"), "URL"_name),
        };
    }();
    return found;
}

// One walk over an error graph, in three steps that each take time in proportion to the graph. Nothing here
// recurses, so neither the depth of what a service sent nor its cycles cut the walk short, and no object is
// read twice:
// 1. Read: every object reachable from the error is read once and found again by identity wherever else it shows.
//    A container's or an error's contents become its slots; a text's clean form is made when it is met.
// 2. Propagate: a container shows a credential when anything it holds shows one, cycles included: the walk goes up
//    from each text that shows one to everything that holds it.
// 3. Build and apply: each container that shows one gets its clean copy, made empty first and filled after, so
//    that copies may hold each other or themselves as the originals do; then each error is cleaned in place.
// An error is cleaned in place, so holding one never makes a container show a credential; a redirect response
// takes clean request information in place or is dropped.

// What a slot holds when its value has no node of its own.
constexpr uint32_t no_node = UINT32_MAX;           // left as it is: a number, None, an object of another kind
constexpr uint32_t hidden_value = UINT32_MAX - 1;  // a request's Authorization value: the mark, whatever it held

struct Slot {
    nb::object value;
    uint32_t node = no_node;
    // Whether the value showing a credential makes its holder show one; not for what its holder cleans in place
    // (an error's args and attributes, a response's request information).
    bool carries = true;
};

// Texts, bytes and URLs are leaves: their clean form is made when they are met.
enum class Kind : uint8_t { leaf, exception, response, request_info, multidict, dict, list, tuple };

struct Node {
    nb::object original;  // keeps the object alive, so that its address names it for the whole walk
    nb::object result;    // what stands in its place: itself unless it shows a credential
    std::vector<Slot> slots;
    Kind kind;
    bool shows = false;  // a credential, or, for a response, that it is dropped
    bool made = false;   // its clean copy exists
    // A multidict: its flavour, and whether it holds a request's headers.
    bool insensitive = false, proxy = false, request = false;
    // An error: its instance dict, and the names of its slots after `args` (first `entries` keys of the dict,
    // then members). A multidict: the copy a proxy shows.
    nb::object held;
    std::vector<nb::object> labels;
    uint32_t entries = 0;
};

struct Walk {
    nb::list texts;
    nb::list encoded;  // the texts as UTF-8 bytes
    const Classes &known = classes();
    nb::object mark = nb::str(redacted);
    std::deque<Node> nodes;  // a node stays where it is while others are added
    std::unordered_map<PyObject *, uint32_t> found;
    std::vector<uint32_t> unread;
    size_t reads = 0;  // objects read, for the tests
};

// Where a credential stands in a text. An occurrence glued to a letter, digit or underscore is part of another
// word: cutting a one-letter key out of "reranker" would leave "reran<redacted>er", and the gap would show the key.
// A key long enough not to be read out of ordinary words goes wherever it stands, since a service may glue it to
// what it repeats. Texts of both kinds are read through these views; bytes past ASCII count as no word, so an
// occurrence beside them is hidden rather than kept.
constexpr Py_ssize_t unmistakable_length = 8;

bool ascii_word(Py_UCS4 character) { return character == '_' || (character < 128 && std::isalnum(int(character))); }
bool ascii_hex(Py_UCS4 character) { return character < 128 && std::isxdigit(int(character)); }

struct UnicodeView {
    nb::handle text;
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    Py_ssize_t size = PyUnicode_GET_LENGTH(text.ptr());
    Py_UCS4 at(Py_ssize_t index) const { return PyUnicode_READ(kind, data, index); }
    bool word(Py_ssize_t index) const { return at(index) == '_' || Py_UNICODE_ISALNUM(at(index)); }
};

struct BytesView {
    std::string_view bytes;
    Py_ssize_t size = Py_ssize_t(bytes.size());
    Py_UCS4 at(Py_ssize_t index) const { return static_cast<unsigned char>(bytes[size_t(index)]); }
    bool word(Py_ssize_t index) const { return ascii_word(at(index)); }
};

// An escape ends the word before it: a URL's "%20", or "\n", "\t", "\u00a0", "\x0a" in a JSON or Python text.
template <class View> bool escape_before(const View &text, Py_ssize_t start) {
    auto is = [&](Py_ssize_t index, char expected) { return text.at(index) == Py_UCS4(expected); };
    auto hex = [&](Py_ssize_t from, Py_ssize_t count) {
        for (Py_ssize_t index = from; index < from + count; ++index)
            if (!ascii_hex(text.at(index))) return false;
        return true;
    };
    if (start >= 3 && is(start - 3, '%') && hex(start - 2, 2)) return true;
    if (start >= 6 && is(start - 6, '\\') && is(start - 5, 'u') && hex(start - 4, 4)) return true;
    if (start >= 4 && is(start - 4, '\\') && is(start - 3, 'x') && hex(start - 2, 2)) return true;
    if (start < 2 || !is(start - 2, '\\')) return false;
    Py_UCS4 escaped = text.at(start - 1);
    return escaped == 'n' || escaped == 'r' || escaped == 't' || escaped == 'b' || escaped == 'f';
}

// Whether the occurrence of a secret at [start, end) stands on its own. A side where the secret itself begins or
// ends with a sign rather than a letter is a token's edge already.
template <class View> bool stands_alone(const View &text, const View &secret, Py_ssize_t start, Py_ssize_t end) {
    if (secret.size >= unmistakable_length) return true;
    bool open_before = !secret.word(0) || start == 0 || !text.word(start - 1) || escape_before(text, start);
    bool open_after = !secret.word(secret.size - 1) || end == text.size || !text.word(end);
    return open_before && open_after;
}

using Span = std::pair<Py_ssize_t, Py_ssize_t>;

// The stretches to hide: every occurrence that stands alone, overlapping ones joined, so that no part of a key
// shows beside a mark and a mark is never read again for a shorter secret.
std::vector<Span> joined(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end());
    std::vector<Span> result;
    for (const Span &span : spans) {
        if (!result.empty() && span.first <= result.back().second)
            result.back().second = std::max(result.back().second, span.second);
        else result.push_back(span);
    }
    return result;
}

nb::object replace_unicode(Walk &walk, nb::handle text) {
    UnicodeView view{text};
    std::vector<Span> spans;
    for (nb::handle secret : walk.texts) {
        UnicodeView wanted{secret};
        for (Py_ssize_t from = 0; from + wanted.size <= view.size;) {
            Py_ssize_t found = PyUnicode_Find(text.ptr(), secret.ptr(), from, view.size, 1);
            if (found == -2) throw nb::python_error();
            if (found < 0) break;
            if (stands_alone(view, wanted, found, found + wanted.size)) spans.emplace_back(found, found + wanted.size);
            from = found + 1;
        }
    }
    if (spans.empty()) return nb::borrow(text);
    nb::list pieces;
    Py_ssize_t kept = 0;
    for (const auto &[start, end] : joined(std::move(spans))) {
        pieces.append(vr::checked(PyUnicode_Substring(text.ptr(), kept, start)));
        pieces.append(nb::str(redacted));
        kept = end;
    }
    pieces.append(vr::checked(PyUnicode_Substring(text.ptr(), kept, view.size)));
    return nb::str("").attr("join"_name)(pieces);
}

// Bytes and bytearrays keep their type.
nb::object replace_bytes(Walk &walk, nb::handle text) {
    bool array = PyByteArray_Check(text.ptr());
    std::string_view bytes = array
                                 ? std::string_view(PyByteArray_AS_STRING(text.ptr()), PyByteArray_GET_SIZE(text.ptr()))
                                 : std::string_view(PyBytes_AS_STRING(text.ptr()), PyBytes_GET_SIZE(text.ptr()));
    BytesView view{bytes};
    std::vector<Span> spans;
    for (nb::handle secret : walk.encoded) {
        BytesView wanted{std::string_view(PyBytes_AS_STRING(secret.ptr()), PyBytes_GET_SIZE(secret.ptr()))};
        for (size_t from = 0;;) {
            size_t found = bytes.find(wanted.bytes, from);
            if (found == std::string_view::npos) break;
            Py_ssize_t start = Py_ssize_t(found);
            if (stands_alone(view, wanted, start, start + wanted.size)) spans.emplace_back(start, start + wanted.size);
            from = found + 1;
        }
    }
    if (spans.empty()) return nb::borrow(text);
    std::string clean;
    Py_ssize_t kept = 0;
    for (const auto &[start, end] : joined(std::move(spans))) {
        clean.append(bytes.substr(size_t(kept), size_t(start - kept)));
        clean.append(redacted);
        kept = end;
    }
    clean.append(bytes.substr(size_t(kept)));
    if (array) return vr::checked(PyByteArray_FromStringAndSize(clean.data(), Py_ssize_t(clean.size())));
    return nb::bytes(clean.data(), clean.size());
}

// A URL that shows a credential (in its query, its path or its user information) comes back as one with the mark
// in its place, kept as written; a text when the URL type will not take it.
nb::object redacted_url(Walk &walk, nb::handle url) {
    nb::object text = nb::str(url);
    nb::object clean = replace_unicode(walk, text);
    if (clean.is(text)) return nb::borrow(url);
    try {
        return vr::Call(walk.known.url).arg(clean).kw("encoded"_name, Py_True)();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return clean;
    }
}

// What the walk reads, and how; nothing for values it leaves as they are.
std::optional<Kind> kind_of(Walk &walk, nb::handle value) {
    PyObject *object = value.ptr();
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) return Kind::leaf;
    if (PyList_CheckExact(object)) return Kind::list;
    if (PyDict_CheckExact(object)) return Kind::dict;
    if (PyTuple_CheckExact(object)) return Kind::tuple;
    if (PyExceptionInstance_Check(object)) return Kind::exception;
    const Classes &known = walk.known;
    if (vr::isinstance(value, known.response)) return Kind::response;
    if (PyTuple_Check(object) && vr::isinstance(value, known.request_info)) return Kind::request_info;
    if (vr::isinstance(value, known.url)) return Kind::leaf;
    if (vr::isinstance(value, known.multi_mapping)) return Kind::multidict;
    if (PyDict_Check(object)) return Kind::dict;
    if (PyList_Check(object)) return Kind::list;
    if (PyTuple_Check(object)) return Kind::tuple;
    return std::nullopt;
}

nb::object clean_leaf(Walk &walk, nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return replace_unicode(walk, value);
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) return replace_bytes(walk, value);
    return redacted_url(walk, value);
}

uint32_t add_node(Walk &walk, nb::handle value, Kind kind) {
    uint32_t index = uint32_t(walk.nodes.size());
    Node &node = walk.nodes.emplace_back();
    node.original = node.result = nb::borrow(value);
    node.kind = kind;
    if (kind == Kind::leaf) {
        node.result = clean_leaf(walk, value);
        node.shows = !node.result.is(value);
    } else {
        walk.unread.push_back(index);
    }
    return index;
}

// The node of `value`, made when it is first met; no_node for a value left as it is.
uint32_t node_for(Walk &walk, nb::handle value) {
    PyObject *object = value.ptr();
    if (object == Py_None || PyLong_Check(object) || PyFloat_Check(object)) return no_node;
    if (auto at = walk.found.find(object); at != walk.found.end()) return at->second;
    std::optional<Kind> kind = kind_of(walk, value);
    if (!kind) return no_node;
    ++walk.reads;
    walk.found.emplace(object, uint32_t(walk.nodes.size()));
    return add_node(walk, value, *kind);
}

void add_slot(Walk &walk, uint32_t holder, nb::handle value, bool carries = true) {
    uint32_t node = node_for(walk, value);
    walk.nodes[holder].slots.push_back(Slot{nb::borrow(value), node, carries});
}

// Containers are read from a snapshot: reading what they hold may run Python code (a class's instance check).
void read_sequence(Walk &walk, uint32_t index) {
    nb::handle value = walk.nodes[index].original;
    PyObject *object = value.ptr();
    nb::object items;
    if (PyTuple_CheckExact(object)) items = nb::borrow(value);
    else if (PyList_CheckExact(object)) items = vr::checked(PyList_GetSlice(object, 0, PY_SSIZE_T_MAX));
    else if (PyList_Check(object)) items = vr::checked(PySequence_List(value.attr("copy"_name)().ptr()));
    else items = vr::checked(PySequence_List(object));
    for (Py_ssize_t at = 0; at < PySequence_Fast_GET_SIZE(items.ptr()); ++at)
        add_slot(walk, index, PySequence_Fast_GET_ITEM(items.ptr(), at));
}

// A mapping's slots are its keys and values in turn. A request's headers hide their Authorization value whatever
// it holds.
void read_mapping(Walk &walk, uint32_t index) {
    Node &node = walk.nodes[index];
    nb::handle value = node.original;
    if (node.kind == Kind::multidict) {
        const Classes &known = walk.known;
        node.proxy = vr::isinstance(value, known.proxy) || vr::isinstance(value, known.case_insensitive_proxy);
        node.insensitive =
            vr::isinstance(value, known.case_insensitive_dict) || vr::isinstance(value, known.case_insensitive_proxy);
    }
    nb::object items = PyDict_CheckExact(value.ptr()) ? vr::checked(PyDict_Items(value.ptr()))
                                                      : vr::checked(PySequence_List(value.attr("items"_name)().ptr()));
    for (nb::handle item : items) {
        nb::object key = item[0], entry = item[1];
        add_slot(walk, index, key);
        if (node.request && PyUnicode_Check(key.ptr()) && key.attr("lower"_name)().equal(nb::str("authorization"))) {
            bool hidden = entry.equal(walk.mark);  // hidden once
            node.slots.push_back(Slot{entry, hidden ? no_node : hidden_value});
            node.shows = node.shows || !hidden;
        } else {
            add_slot(walk, index, entry);
        }
    }
}

// Request information's slots are its fields; its headers get a node of their own, cleaned as a request's.
void read_request_info(Walk &walk, uint32_t index) {
    nb::handle info = walk.nodes[index].original;
    nb::object fields = nb::getattr(info.type(), "_fields"_name, nb::none());
    Py_ssize_t headers_at = -1;
    if (PyTuple_Check(fields.ptr()))
        for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(fields.ptr()); ++at)
            if (nb::handle(PyTuple_GET_ITEM(fields.ptr(), at)).equal("headers"_name)) headers_at = at;
    for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(info.ptr()); ++at) {
        nb::handle field = PyTuple_GET_ITEM(info.ptr(), at);
        if (at != headers_at) {
            add_slot(walk, index, field);
            continue;
        }
        // A node of its own: the same mapping shown elsewhere is not a request's headers there.
        uint32_t headers = add_node(walk, field, Kind::multidict);
        walk.nodes[headers].request = true;
        walk.nodes[index].slots.push_back(Slot{nb::borrow(field), headers});
    }
}

// A redirect response shows its request information, which it takes clean in place, and its own headers, raw
// headers, reason and URLs (a service may redirect to a URL that holds the key, and on from there), which drop it
// when they show a credential. One that cannot be read is dropped.
void read_response(Walk &walk, uint32_t index) {
    Node &node = walk.nodes[index];
    nb::object info, surfaces[5];
    try {
        info = node.original.attr("request_info"_name);
        surfaces[0] = node.original.attr("headers"_name);
        surfaces[1] = node.original.attr("raw_headers"_name);
        surfaces[2] = node.original.attr("reason"_name);
        surfaces[3] = node.original.attr("url"_name);
        surfaces[4] = node.original.attr("real_url"_name);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        node.shows = true;
        return;
    }
    uint32_t info_node = node_for(walk, info);
    bool in_place = info_node < hidden_value && walk.nodes[info_node].kind == Kind::request_info;
    node.slots.push_back(Slot{info, info_node, !in_place});
    for (const nb::object &surface : surfaces) add_slot(walk, index, surface);
}

// An error's slots: its `args`, the entries of its instance dict, the members of the built-in exceptions kept
// outside it that may hold what a service sent (an AttributeError's object, a decoding error's bytes, ...), its
// cause and its context.
void read_exception(Walk &walk, uint32_t index) {
    Node &node = walk.nodes[index];
    nb::handle error = node.original;
    add_slot(walk, index, error.attr("args"_name), false);
    nb::object instance_dict = nb::getattr(error, "__dict__"_name, nb::none());
    if (PyDict_Check(instance_dict.ptr())) {
        node.held = instance_dict;
        nb::object items = vr::checked(PyDict_Items(instance_dict.ptr()));
        for (nb::handle item : items) {
            node.labels.push_back(nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)));
            add_slot(walk, index, PyTuple_GET_ITEM(item.ptr(), 1), false);
        }
        node.entries = uint32_t(node.labels.size());
    }
    nb::handle member_names[] = {"obj"_name,      "object"_name,    "reason"_name, "strerror"_name,
                                 "filename"_name, "filename2"_name, "name"_name,   "text"_name};
    for (nb::handle name : member_names) {
        PyObject *found = nullptr;
        if (PyObject_GetOptionalAttr(error.ptr(), name.ptr(), &found) < 0) throw nb::python_error();
        if (!found) continue;
        nb::object value = nb::steal(found);
        node.labels.push_back(nb::borrow(name));
        add_slot(walk, index, value, false);
    }
    nb::object cause = nb::steal(PyException_GetCause(error.ptr()));
    nb::object context = nb::steal(PyException_GetContext(error.ptr()));
    for (const nb::object &link : {cause, context})
        if (link) add_slot(walk, index, link, false);
}

void read_all(Walk &walk) {
    while (!walk.unread.empty()) {
        uint32_t index = walk.unread.back();
        walk.unread.pop_back();
        switch (walk.nodes[index].kind) {
            case Kind::exception: read_exception(walk, index); break;
            case Kind::response: read_response(walk, index); break;
            case Kind::request_info: read_request_info(walk, index); break;
            case Kind::multidict:
            case Kind::dict: read_mapping(walk, index); break;
            case Kind::list:
            case Kind::tuple: read_sequence(walk, index); break;
            case Kind::leaf: break;
        }
    }
}

// What stands in a slot's place once the walk is done: its value, the mark, or its node's clean copy; null for a
// response dropped. Borrowed.
PyObject *shown(const Walk &walk, const Slot &slot) {
    if (slot.node == no_node) return slot.value.ptr();
    if (slot.node == hidden_value) return walk.mark.ptr();
    const Node &node = walk.nodes[slot.node];
    if (!node.shows) return slot.value.ptr();
    return node.kind == Kind::response ? nullptr : node.result.ptr();
}

// An empty copy of a node that shows a credential, filled later (a tuple holds None until then). A response to drop
// has none.
void make(Walk &walk, Node &node) {
    if (node.made) return;
    node.made = true;
    const Classes &known = walk.known;
    switch (node.kind) {
        case Kind::list: node.result = vr::checked(PyList_New(0)); break;
        case Kind::dict: node.result = vr::checked(PyDict_New()); break;
        case Kind::tuple: {
            Py_ssize_t kept = 0;
            for (const Slot &slot : node.slots) kept += shown(walk, slot) != nullptr;
            node.result = vr::checked(PyTuple_New(kept));
            for (Py_ssize_t at = 0; at < kept; ++at) PyTuple_SET_ITEM(node.result.ptr(), at, Py_NewRef(Py_None));
            break;
        }
        case Kind::request_info: {
            // A new tuple of its type holding its items, filled in place below; the type's own `_replace` might
            // answer any object at all, of another size, or the very tuple it was asked to copy.
            nb::object items = vr::checked(PyTuple_GetSlice(node.original.ptr(), 0, PY_SSIZE_T_MAX));
            node.result = nb::handle(reinterpret_cast<PyObject *>(&PyTuple_Type))
                              .attr("__new__"_name)(node.original.type(), items);
            break;
        }
        case Kind::multidict:
            node.held = (node.insensitive ? known.case_insensitive_dict : known.multi_dict)();
            node.result =
                node.proxy ? (node.insensitive ? known.case_insensitive_proxy : known.proxy)(node.held) : node.held;
            break;
        case Kind::response: node.result = nb::object(); break;
        case Kind::leaf:
        case Kind::exception: break;
    }
}

// For each node, the nodes that hold it through a slot `wanted` takes: holders[first[i]] to holders[first[i + 1]].
struct Holders {
    std::vector<uint32_t> first, holders;
};

template <class Wanted> Holders invert(const Walk &walk, Wanted wanted) {
    size_t count = walk.nodes.size();
    Holders result;
    result.first.assign(count + 1, 0);
    for (const Node &holder : walk.nodes)
        for (const Slot &slot : holder.slots)
            if (slot.node < hidden_value && wanted(holder, slot)) ++result.first[slot.node + 1];
    for (size_t index = 0; index < count; ++index) result.first[index + 1] += result.first[index];
    result.holders.resize(result.first[count]);
    std::vector<uint32_t> next(result.first.begin(), result.first.end() - 1);
    for (uint32_t index = 0; index < count; ++index)
        for (const Slot &slot : walk.nodes[index].slots)
            if (slot.node < hidden_value && wanted(walk.nodes[index], slot)) result.holders[next[slot.node]++] = index;
    return result;
}

// A response takes clean request information in place. aiohttp keeps it in `_request_info` and caches what
// `request_info` returned in `_cache`; the public property is read back to be sure. False when the response still
// shows the old one (aiohttp keeps it elsewhere): it is then dropped.
bool takes_clean_info(Walk &walk, Node &response) {
    Node &info = walk.nodes[response.slots[0].node];
    try {
        make(walk, info);
        response.original.attr("_request_info"_name) = info.result;
        nb::object cache = nb::getattr(response.original, "_cache"_name, nb::none());
        if (PyDict_Check(cache.ptr()) && vr::contains(cache, "request_info"_name))
            cache["request_info"_name] = info.result;
        return response.original.attr("request_info"_name).is(info.result);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

// From each node that shows a credential up to everything that holds it. A response whose request information
// shows one takes a clean copy, and is dropped (so shows) when it will not.
void propagate(Walk &walk) {
    Holders carrying = invert(walk, [](const Node &, const Slot &slot) { return slot.carries; });
    Holders taking = invert(
        walk, [](const Node &holder, const Slot &slot) { return holder.kind == Kind::response && !slot.carries; });
    std::vector<uint32_t> showing, to_clean;
    for (uint32_t index = 0; index < walk.nodes.size(); ++index)
        if (walk.nodes[index].shows) showing.push_back(index);
    auto show = [&](uint32_t index) {
        if (walk.nodes[index].shows) return;
        walk.nodes[index].shows = true;
        showing.push_back(index);
    };
    while (!showing.empty() || !to_clean.empty()) {
        if (showing.empty()) {
            uint32_t response = to_clean.back();
            to_clean.pop_back();
            if (!takes_clean_info(walk, walk.nodes[response])) show(response);
            continue;
        }
        uint32_t index = showing.back();
        showing.pop_back();
        for (uint32_t at = carrying.first[index]; at < carrying.first[index + 1]; ++at) show(carrying.holders[at]);
        for (uint32_t at = taking.first[index]; at < taking.first[index + 1]; ++at)
            to_clean.push_back(taking.holders[at]);
    }
}

// A clean copy gets what stands in place of each slot; a response dropped is left out of a sequence and stands as
// None in a mapping's value or a field, and an entry whose key is one is left out.
void fill(Walk &walk, Node &node) {
    PyObject *copy = node.result.ptr();
    switch (node.kind) {
        case Kind::tuple: {
            Py_ssize_t at = 0;
            for (const Slot &slot : node.slots) {
                PyObject *item = shown(walk, slot);
                if (!item) continue;
                PyObject *placeholder = PyTuple_GET_ITEM(copy, at);
                PyTuple_SET_ITEM(copy, at++, Py_NewRef(item));
                Py_DECREF(placeholder);
            }
            break;
        }
        case Kind::request_info:
            for (size_t at = 0; at < node.slots.size(); ++at) {
                PyObject *item = shown(walk, node.slots[at]);
                if (item == node.slots[at].value.ptr()) continue;
                PyObject *placeholder = PyTuple_GET_ITEM(copy, Py_ssize_t(at));
                PyTuple_SET_ITEM(copy, Py_ssize_t(at), Py_NewRef(item ? item : Py_None));
                Py_DECREF(placeholder);
            }
            break;
        case Kind::list:
            for (const Slot &slot : node.slots)
                if (PyObject *item = shown(walk, slot)) vr::check(PyList_Append(copy, item));
            break;
        case Kind::dict:
        case Kind::multidict: {
            nb::list pairs;
            for (size_t at = 0; at + 1 < node.slots.size(); at += 2) {
                PyObject *key = shown(walk, node.slots[at]), *value = shown(walk, node.slots[at + 1]);
                if (!key) continue;
                if (node.kind == Kind::dict) vr::check(PyDict_SetItem(copy, key, value ? value : Py_None));
                else pairs.append(nb::make_tuple(nb::handle(key), nb::handle(value ? value : Py_None)));
            }
            if (node.kind == Kind::multidict) node.held.attr("extend"_name)(pairs);
            break;
        }
        case Kind::leaf:
        case Kind::exception:
        case Kind::response: break;
    }
    // The collector may have stopped tracking a tuple that held only None; what it holds now may form a cycle.
    if ((node.kind == Kind::tuple || node.kind == Kind::request_info) && !PyObject_GC_IsTracked(copy))
        PyObject_GC_Track(copy);
}

void build(Walk &walk) {
    for (Node &node : walk.nodes)
        if (node.shows) make(walk, node);
    // Tuples first: a copy may be the key of a mapping, which hashes it as the mapping is filled.
    for (bool tuples : {true, false})
        for (Node &node : walk.nodes) {
            bool container = node.kind != Kind::leaf && node.kind != Kind::exception && node.kind != Kind::response;
            bool tuple = node.kind == Kind::tuple || node.kind == Kind::request_info;
            if (node.shows && container && tuple == tuples) fill(walk, node);
        }
}

// An error, in place: each of its slots but the cause and the context whose value shows a credential.
void apply(Walk &walk, Node &node) {
    nb::handle error = node.original;
    PyObject *args = shown(walk, node.slots[0]);
    if (args && args != node.slots[0].value.ptr()) error.attr("args"_name) = nb::handle(args);
    for (size_t at = 0; at < node.labels.size(); ++at) {
        const Slot &slot = node.slots[at + 1];
        PyObject *clean = shown(walk, slot);
        if (clean == slot.value.ptr()) continue;
        nb::handle value = clean ? clean : Py_None;
        if (at < node.entries) {
            vr::check(PyDict_SetItem(node.held.ptr(), node.labels[at].ptr(), value.ptr()));
            continue;
        }
        // A member that refuses the clean value is emptied, and one that refuses that too is left as it is.
        if (PyObject_SetAttr(error.ptr(), node.labels[at].ptr(), value.ptr()) < 0) {
            PyErr_Clear();
            if (PyObject_SetAttr(error.ptr(), node.labels[at].ptr(), Py_None) < 0) PyErr_Clear();
        }
    }
}

// The texts are read as they are stored, never through a subclass's methods, whose `encode` might answer
// anything at all.
void prepare(Walk &walk, nb::handle texts) {
    for (nb::handle text : texts) {
        if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) continue;
        walk.texts.append(text);
        walk.encoded.append(vr::checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass")));
    }
}

}  // namespace

void add_authorization(nb::list &texts, nb::handle authorization) {
    if (!PyUnicode_Check(authorization.ptr())) return;
    add_text(texts, authorization);
    nb::list parts(authorization.attr("split"_name)(nb::none(), 1));
    if (nb::len(parts) < 2) return;
    nb::object token = parts[1].attr("strip"_name)();
    add_text(texts, token);
    if (!parts[0].attr("lower"_name)().equal(nb::str("basic"))) return;
    nb::object decoded;
    try {
        decoded = classes().b64decode(token);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return;  // not base64: the token itself is all there is to hide
    }
    if (!PyBytes_Check(decoded.ptr())) return;  // a replaced decoder's answer is not read
    // aiohttp encodes basic credentials as latin-1 unless told otherwise; UTF-8 is the other common choice.
    for (const char *encoding : {"latin-1", "utf-8"}) {
        PyObject *text =
            PyUnicode_Decode(PyBytes_AS_STRING(decoded.ptr()), PyBytes_GET_SIZE(decoded.ptr()), encoding, "strict");
        if (!text) {
            PyErr_Clear();
            continue;
        }
        nb::object pair = nb::steal(text);
        add_text(texts, pair);
        add_text(texts, pair.attr("partition"_name)(":")[2]);
    }
}

void add_headers(nb::list &texts, nb::handle headers) {
    if (headers.is_none() || !nb::hasattr(headers, "items"_name)) return;
    nb::list items(headers.attr("items"_name)());
    for (nb::handle item : items) {
        nb::object name = item[0];
        if (PyUnicode_Check(name.ptr()) && name.attr("lower"_name)().equal(nb::str("authorization")))
            add_authorization(texts, item[1]);
    }
}

void add_secret(nb::list &texts, nb::handle secret) { add_text(texts, secret); }

size_t hide(nb::handle error, nb::handle texts) {
    // Only an error has a cause, a context and args to clean in place.
    if (!PyExceptionInstance_Check(error.ptr()))
        vr::raise_type_error(std::string("the error to clean must be an exception, not '") +
                             Py_TYPE(error.ptr())->tp_name + "'");
    Walk walk;
    prepare(walk, texts);
    node_for(walk, error);
    read_all(walk);
    propagate(walk);
    build(walk);
    for (Node &node : walk.nodes)
        if (node.kind == Kind::exception) apply(walk, node);
    return walk.reads;
}

}  // namespace vorn::retrieval::credentials
