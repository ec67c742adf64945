// Keeping credentials out of the rerankers' errors (see credentials.hpp).
#include "shared/reranker/credentials.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
// Deep enough for an error's debug information, a history and a response's headers; deeper values stay as they are.
constexpr int max_depth = 8;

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

// What one walk over an error graph needs: the texts, the classes it recognises, the errors still to visit and
// those already visited, and what it already walked, so that an object shown in two places (a request information
// in an error's `args` and in its attribute) is replaced by one object and read once. Looked up by identity, so
// that a walk takes time in proportion to what it reads.
struct Walk {
    // An object walked: what stands in its place (itself when it shows nothing, null for a response to drop),
    // and how deep it was read from. `original` keeps the object alive, so its address names it for the whole walk.
    struct Walked {
        nb::object original, result;
        int depth;
    };
    nb::list texts;
    nb::list encoded;  // the texts as UTF-8 bytes
    const Classes &known = classes();
    std::vector<nb::object> pending;
    std::vector<nb::object> visited;  // kept alive for the same reason
    std::unordered_set<PyObject *> visited_ids;
    std::unordered_map<PyObject *, Walked> walked;
    size_t reads = 0;  // objects whose contents were read, for the tests
};

nb::object scrub(Walk &walk, nb::handle value, int depth);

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

// A multidict rebuilt only when something in it changes; proxies stay proxies, case-insensitive ones stay so.
// `hide_authorization` is for request headers: their Authorization value is hidden whatever it holds.
nb::object scrub_multidict(Walk &walk, nb::handle headers, int depth, bool hide_authorization) {
    nb::list items(headers.attr("items"_name)());
    bool changed = false;
    nb::list clean;
    for (nb::handle item : items) {
        nb::object key = item[0], value = item[1];
        nb::object new_key = scrub(walk, key, depth + 1);
        nb::object new_value;
        if (hide_authorization && PyUnicode_Check(key.ptr()) &&
            key.attr("lower"_name)().equal(nb::str("authorization")))
            new_value = value.equal(nb::str(redacted)) ? value : nb::object(nb::str(redacted));  // hidden once
        else new_value = scrub(walk, value, depth + 1);
        if (!new_value) new_value = nb::none();
        changed = changed || !new_key.is(key) || !new_value.is(value);
        clean.append(nb::make_tuple(new_key, new_value));
    }
    if (!changed) return nb::borrow(headers);
    const Classes &known = walk.known;
    bool proxy = vr::isinstance(headers, known.proxy) || vr::isinstance(headers, known.case_insensitive_proxy);
    bool insensitive =
        vr::isinstance(headers, known.case_insensitive_dict) || vr::isinstance(headers, known.case_insensitive_proxy);
    nb::object copy = (insensitive ? known.case_insensitive_dict : known.multi_dict)(clean);
    if (!proxy) return copy;
    return (insensitive ? known.case_insensitive_proxy : known.proxy)(copy);
}

nb::object redacted_info(Walk &walk, nb::handle request_info, int depth) {
    nb::dict changes;
    nb::object headers = request_info.attr("headers"_name);
    nb::object clean = scrub_multidict(walk, headers, depth, true);
    if (!clean.is(headers)) changes["headers"_name] = clean;
    for (nb::handle field : {"url"_name, "real_url"_name}) {
        nb::object url = request_info.attr(field);
        nb::object clean_url = scrub(walk, url, depth + 1);
        if (!clean_url.is(url)) changes[field] = clean_url;
    }
    if (nb::len(changes) == 0) return nb::borrow(request_info);
    return vr::Call(request_info.attr("_replace"_name)).kwargs(changes)();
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

// A redirect response of a history: its request information is replaced in place. aiohttp keeps it in
// `_request_info` and caches what `request_info` returned in `_cache`; the public property is read back to be
// sure. False when the response still shows a credential (its own headers repeat one, or aiohttp keeps its
// request information elsewhere): it is then dropped from the history.
bool clean_response(Walk &walk, nb::handle response, int depth) {
    try {
        nb::object info = response.attr("request_info"_name);
        nb::object clean = redacted_info(walk, info, depth);
        if (!clean.is(info)) {
            response.attr("_request_info"_name) = clean;
            nb::object cache = nb::getattr(response, "_cache"_name, nb::none());
            if (PyDict_Check(cache.ptr()) && vr::contains(cache, "request_info"_name))
                cache["request_info"_name] = clean;
            if (!response.attr("request_info"_name).is(clean)) return false;
        }
        for (nb::handle surface : {"headers"_name, "raw_headers"_name, "reason"_name}) {
            nb::object shown = response.attr(surface);
            if (!scrub(walk, shown, depth + 1).is(shown)) return false;
        }
        return true;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The clean form of `value`, or `value` itself when it shows nothing; null for a response to drop.
nb::object scrub_uncached(Walk &walk, nb::handle value, int depth) {
    PyObject *object = value.ptr();
    if (PyExceptionInstance_Check(object)) {
        walk.pending.push_back(nb::borrow(value));
        return nb::borrow(value);
    }
    if (vr::isinstance(value, walk.known.response))
        return clean_response(walk, value, depth) ? nb::borrow(value) : nb::object();
    if (vr::isinstance(value, walk.known.request_info)) return redacted_info(walk, value, depth);
    if (vr::isinstance(value, walk.known.url)) return redacted_url(walk, value);
    if (vr::isinstance(value, walk.known.multi_mapping)) return scrub_multidict(walk, value, depth, false);
    if (PyDict_Check(object)) {
        nb::list items(value.attr("items"_name)());  // a snapshot: scrubbing may run Python code
        bool changed = false;
        nb::dict clean;
        for (nb::handle item : items) {
            nb::object key = item[0], entry = item[1];
            nb::object new_key = scrub(walk, key, depth + 1), new_entry = scrub(walk, entry, depth + 1);
            if (!new_entry) new_entry = nb::none();
            changed = changed || !new_key.is(key) || !new_entry.is(entry);
            clean[new_key] = new_entry;
        }
        return changed ? nb::object(clean) : nb::borrow(value);
    }
    if (PyList_Check(object) || PyTuple_Check(object)) {
        nb::list items = PyList_Check(object) ? nb::list(value.attr("copy"_name)()) : nb::list(value);
        bool changed = false;
        nb::list clean;
        for (nb::handle item : items) {
            nb::object new_item = scrub(walk, item, depth + 1);
            changed = changed || !new_item.is(item);
            if (new_item) clean.append(new_item);  // a response that cannot be cleaned is left out
        }
        if (!changed) return nb::borrow(value);
        return PyList_Check(object) ? nb::object(clean) : nb::object(vr::checked(PyList_AsTuple(clean.ptr())));
    }
    return nb::borrow(value);
}

nb::object scrub(Walk &walk, nb::handle value, int depth) {
    PyObject *object = value.ptr();
    if (PyUnicode_Check(object)) return replace_unicode(walk, value);
    if (PyBytes_Check(object) || PyByteArray_Check(object)) return replace_bytes(walk, value);
    if (object == Py_None || PyLong_Check(object) || PyFloat_Check(object) || PyBool_Check(object))
        return nb::borrow(value);
    if (depth > max_depth) return nb::borrow(value);
    // A replacement stands wherever its object shows. An object that showed nothing is read again only when met
    // nearer the top, where more of it is within reach: each object is read at most once per depth.
    if (auto found = walk.walked.find(object); found != walk.walked.end()) {
        const Walk::Walked &earlier = found->second;
        if (!earlier.result.is(value) || earlier.depth <= depth) return earlier.result;
    }
    ++walk.reads;
    nb::object result = scrub_uncached(walk, value, depth);
    // The walk below may have met this object again (a cycle): a replacement found first is kept.
    auto [at, added] = walk.walked.try_emplace(object, Walk::Walked{nb::borrow(value), result, depth});
    Walk::Walked &entry = at->second;
    if (!added && entry.result.is(value)) {
        if (!result.is(value)) entry.result = result;
        entry.depth = std::min(entry.depth, depth);
    }
    return entry.result;
}

// One exception, in place: its `args`, the entries of its instance dict and the members kept outside it.
void scrub_exception(Walk &walk, nb::handle error) {
    nb::object args = error.attr("args"_name);
    nb::object clean_args = scrub(walk, args, 0);
    if (!clean_args.is(args)) error.attr("args"_name) = clean_args;
    nb::object instance_dict = nb::getattr(error, "__dict__"_name, nb::none());
    if (PyDict_Check(instance_dict.ptr())) {
        nb::list items(instance_dict.attr("items"_name)());
        for (nb::handle item : items) {
            nb::object value = item[1];
            nb::object clean = scrub(walk, value, 1);
            if (!clean.is(value)) instance_dict[item[0]] = clean ? clean : nb::none();
        }
    }
    // Attributes of the built-in exceptions kept outside the instance dict that may hold what a service sent (an
    // AttributeError's object, a decoding error's bytes, ...).
    nb::handle member_names[] = {"obj"_name,      "object"_name,    "reason"_name, "strerror"_name,
                                 "filename"_name, "filename2"_name, "name"_name,   "text"_name};
    for (nb::handle name : member_names) {
        PyObject *found = nullptr;
        if (PyObject_GetOptionalAttr(error.ptr(), name.ptr(), &found) < 0) throw nb::python_error();
        if (!found) continue;
        nb::object value = nb::steal(found);
        nb::object clean = scrub(walk, value, 1);
        if (clean.is(value)) continue;
        // A member that refuses the clean value is emptied, and one that refuses that too is left as it is.
        if (PyObject_SetAttr(error.ptr(), name.ptr(), (clean ? clean : nb::none()).ptr()) < 0) {
            PyErr_Clear();
            if (PyObject_SetAttr(error.ptr(), name.ptr(), Py_None) < 0) PyErr_Clear();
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
    Walk walk;
    prepare(walk, texts);
    walk.pending.push_back(nb::borrow(error));
    while (!walk.pending.empty()) {
        nb::object current = std::move(walk.pending.back());
        walk.pending.pop_back();
        if (!walk.visited_ids.insert(current.ptr()).second) continue;
        walk.visited.push_back(current);
        ++walk.reads;
        scrub_exception(walk, current);
        nb::object cause = nb::steal(PyException_GetCause(current.ptr()));
        nb::object context = nb::steal(PyException_GetContext(current.ptr()));
        if (cause) walk.pending.push_back(cause);
        if (context) walk.pending.push_back(context);
    }
    return walk.reads;
}

}  // namespace vorn::retrieval::credentials
