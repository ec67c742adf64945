// vorn_retrieval.chunk_processor.mergers: merger functions that combine the values of several chunks
// into the one value of the chunk that replaces them.
//
// Texts are handled as code points, with Python's own rules for white space (`str.strip`) and line
// boundaries (`str.splitlines`), so lengths, cuts and comparisons match the text type exactly.
#include <algorithm>
#include <string>
#include <vector>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/method.hpp"
#include "host/module.hpp"
#include "vorn_retrieval/chunk_processor/native.hpp"

namespace vr = vorn::host;

namespace {

constexpr const char *module_name = "vorn_retrieval.chunk_processor.mergers";

vr::Leaked pick_first_function;
vr::Leaked pick_last_function;
// The merger bodies; a merger is one of them bound to the tuple of its factory's arguments.
vr::Leaked concat_body;
vr::Leaked merge_overlapping_body;

// A text seen through its own buffer, one code point per unit.
template <class Char> struct View {
    const Char *data;
    size_t size;
    Char operator[](size_t i) const { return data[i]; }
};

// Texts of one width: their own buffers when they all share the narrowest kind that holds them, else
// UCS4 copies. Every algorithm below runs on code points of one width, so lengths and cuts are the
// text type's.
class Texts {
public:
    explicit Texts(const std::vector<PyObject *> &texts) : texts_(texts) {
        kind_ = PyUnicode_1BYTE_KIND;
        for (PyObject *text : texts) kind_ = std::max(kind_, int(PyUnicode_KIND(text)));
        for (PyObject *text : texts)
            if (int(PyUnicode_KIND(text)) != kind_) mixed_ = true;
        if (mixed_) {
            kind_ = PyUnicode_4BYTE_KIND;
            copies_.reserve(texts.size());
            for (PyObject *text : texts) {
                Py_ssize_t size = PyUnicode_GET_LENGTH(text);
                std::u32string copy(size_t(size), U'\0');
                if (!PyUnicode_AsUCS4(text, reinterpret_cast<Py_UCS4 *>(copy.data()), size, 0))
                    throw nb::python_error();
                copies_.push_back(std::move(copy));
            }
        }
    }

    int kind() const { return kind_; }

    template <class Char> std::vector<View<Char>> views() const {
        std::vector<View<Char>> out;
        out.reserve(texts_.size());
        for (size_t i = 0; i < texts_.size(); ++i) {
            if (mixed_) out.push_back(View<Char>{reinterpret_cast<const Char *>(copies_[i].data()), copies_[i].size()});
            else out.push_back(View<Char>{static_cast<const Char *>(PyUnicode_DATA(texts_[i])),
                                          size_t(PyUnicode_GET_LENGTH(texts_[i]))});
        }
        return out;
    }

    // Runs `body.template operator()<Char>(views)` with the code unit type of this set.
    template <class Body> decltype(auto) visit(Body &&body) const {
        switch (kind_) {
            case PyUnicode_1BYTE_KIND: return body(views<Py_UCS1>());
            case PyUnicode_2BYTE_KIND: return body(views<Py_UCS2>());
            default: return body(views<Py_UCS4>());
        }
    }

private:
    const std::vector<PyObject *> &texts_;
    int kind_;
    bool mixed_ = false;
    std::vector<std::u32string> copies_;
};

template <class Char> nb::object text_object(int kind, const std::basic_string<Char> &text) {
    PyObject *object = PyUnicode_FromKindAndData(kind, text.data(), Py_ssize_t(text.size()));
    if (!object) throw nb::python_error();
    return nb::steal(object);
}

// str(value); a text stays the very object.
nb::object text_form(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
    PyObject *text = PyObject_Str(value.ptr());
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

nb::handle require_text(nb::handle value, const char *parameter) {
    if (!PyUnicode_Check(value.ptr()))
        vr::raise_type_error(std::string(parameter) + " must be str, not " + Py_TYPE(value.ptr())->tp_name);
    return value;
}

inline bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }

inline bool is_line_break(Py_UCS4 c) {
    if (c < 128) return c == '\n' || c == '\r' || (c >= 0x0b && c <= 0x0c) || (c >= 0x1c && c <= 0x1e);
    return Py_UNICODE_ISLINEBREAK(c);
}

// The end of the line that starts at `start` (its boundary included), as `str.splitlines(True)` cuts it.
template <class Char> size_t line_end(View<Char> text, size_t start) {
    size_t i = start;
    while (i < text.size && !is_line_break(text[i])) ++i;
    if (i == text.size) return i;
    if (text[i] == '\r' && i + 1 < text.size && text[i + 1] == '\n') return i + 2;
    return i + 1;
}

// The length of the whole lines with which every text begins: a common line joins when it ends with
// "\n", or when it is the last line of every text and follows at least one joined line. Lines are only
// looked for within the characters that all texts share, so texts that differ early cost little.
template <class Char> size_t common_prefix_length(const std::vector<View<Char>> &texts) {
    if (texts.empty()) return 0;
    const View<Char> &first = texts[0];
    size_t shared = first.size;
    for (size_t t = 1; t < texts.size(); ++t) {
        const View<Char> &other = texts[t];
        size_t limit = std::min(shared, other.size), i = 0;
        while (i < limit && first[i] == other[i]) ++i;
        shared = i;
    }
    size_t position = 0;
    bool joined_any = false;
    while (position < first.size) {
        size_t break_at = position;
        while (break_at < shared && !is_line_break(first[break_at])) ++break_at;
        // A line not ended within the shared characters is common only as everyone's unterminated end.
        size_t end = break_at < shared ? line_end(first, position) : first.size;
        if (end > shared) return position;
        bool last_for_all = true;
        for (const View<Char> &text : texts) {
            if (line_end(text, position) != end) return position;
            last_for_all = last_for_all && end == text.size;
        }
        if (first[end - 1] == '\n' || (last_for_all && joined_any)) {
            position = end;
            joined_any = true;
        } else {
            return position;
        }
    }
    return position;
}

// The longest overlap (at least `min_overlap`) of the end of `first` with the start of `second`, each
// taken within `max_window` characters, longest candidate first as the rule reads. Candidates are tried
// directly while that stays cheap; past a budget linear in the window the prefix function of the second
// window finds the same length in linear time, so the search is never quadratic.
template <class Char>
size_t overlap_length(View<Char> first, View<Char> second, Py_ssize_t min_overlap, Py_ssize_t max_window,
                      std::vector<uint32_t> &prefix_function) {
    if (max_window <= 0) return 0;
    size_t longest = std::min({first.size, second.size, size_t(max_window)});
    size_t shortest = size_t(std::max<Py_ssize_t>(min_overlap, 1));
    if (longest < shortest) return 0;
    const Char *tail = first.data + (first.size - longest);  // only these can hold the overlap
    const Char *head = second.data;

    size_t budget = 4 * longest;  // characters compared beyond the first of each candidate
    bool exhausted = false;
    for (size_t start = 0; start + shortest <= longest; ++start) {
        if (tail[start] != head[0]) continue;
        size_t length = longest - start, i = 1;
        while (i < length && tail[start + i] == head[i]) ++i;
        if (i == length) return length;
        if (i >= budget) {
            exhausted = true;
            break;
        }
        budget -= i;
    }
    if (!exhausted) return 0;

    prefix_function.assign(longest, 0);
    for (size_t i = 1, k = 0; i < longest; ++i) {
        while (k && head[i] != head[k]) k = prefix_function[k - 1];
        if (head[i] == head[k]) ++k;
        prefix_function[i] = uint32_t(k);
    }
    size_t matched = 0;
    for (size_t i = 0; i < longest; ++i) {
        if (matched == longest) matched = prefix_function[matched - 1];
        while (matched && tail[i] != head[matched]) matched = prefix_function[matched - 1];
        if (tail[i] == head[matched]) ++matched;
    }
    return matched >= shortest ? matched : 0;
}

template <class Char> View<Char> strip(View<Char> text) {
    size_t start = 0, end = text.size;
    while (start < end && is_space(text[start])) ++start;
    while (end > start && is_space(text[end - 1])) --end;
    return View<Char>{text.data + start, end - start};
}

Py_ssize_t whole_number(nb::handle value) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index) throw nb::python_error();
    Py_ssize_t number = PyNumber_AsSsize_t(index, nullptr);  // clamps far-out values
    Py_DECREF(index);
    return number;
}

nb::object join_texts(nb::handle delimiter, nb::handle values) {
    nb::list texts;
    for (const nb::object &value : vorn::chunks::collect(values)) texts.append(text_form(value));
    if (PyUnicode_CheckExact(delimiter.ptr())) {
        PyObject *joined = PyUnicode_Join(delimiter.ptr(), texts.ptr());
        if (!joined) throw nb::python_error();
        return nb::steal(joined);
    }
    return delimiter.attr("join")(texts);
}

// The merged text of `views` (the last one being the delimiter when it is a text).
template <class Char>
nb::object merge_views(int kind, std::vector<View<Char>> views, nb::handle delimiter, bool native_delimiter,
                       nb::handle min_overlap_setting, nb::handle max_window_setting) {
    View<Char> separator{nullptr, 0};
    if (native_delimiter) {
        separator = views.back();
        views.pop_back();
    }
    size_t prefix = common_prefix_length(views);
    std::vector<View<Char>> pieces;
    pieces.reserve(views.size() + 1);
    pieces.push_back(strip(View<Char>{views.empty() ? nullptr : views[0].data, prefix}));
    for (View<Char> &view : views) view = View<Char>{view.data + prefix, view.size - prefix};
    // Each search sees the earlier text uncut and the later one whole; only the earlier one is cut. The
    // settings are read only when there is a pair to compare, window first, as the search reads them.
    Py_ssize_t max_window = 0, min_overlap = 0;
    if (views.size() > 1) {
        max_window = whole_number(max_window_setting);
        min_overlap = whole_number(min_overlap_setting);
    }
    std::vector<uint32_t> prefix_function;
    for (size_t i = 0; i < views.size(); ++i) {
        View<Char> piece = views[i];
        if (i + 1 < views.size())
            piece.size -= overlap_length(views[i], views[i + 1], min_overlap, max_window, prefix_function);
        piece = strip(piece);
        if (piece.size) pieces.push_back(piece);
    }
    if (pieces.front().size == 0) pieces.erase(pieces.begin());

    if (native_delimiter) {
        std::basic_string<Char> out;
        size_t total = 0;
        for (const View<Char> &piece : pieces) total += piece.size + separator.size;
        out.reserve(total);
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i) out.append(separator.data, separator.size);
            out.append(pieces[i].data, pieces[i].size);
        }
        return text_object(kind, out);
    }
    nb::list texts;
    for (const View<Char> &piece : pieces)
        texts.append(text_object(kind, std::basic_string<Char>(piece.data, piece.size)));
    return delimiter.attr("join")(texts);
}

nb::object merge_overlapping(nb::handle delimiter, nb::handle min_overlap, nb::handle max_window,
                             nb::handle values) {
    std::vector<nb::object> texts;
    for (const nb::object &value : vorn::chunks::collect(values)) texts.push_back(text_form(value));
    std::vector<PyObject *> raw;
    raw.reserve(texts.size() + 1);
    for (const nb::object &text : texts) raw.push_back(text.ptr());
    // A text delimiter joins natively; anything else joins the pieces through its own `join`.
    bool native_delimiter = PyUnicode_CheckExact(delimiter.ptr());
    if (native_delimiter) raw.push_back(delimiter.ptr());
    Texts set(raw);
    return set.visit([&](auto views) {
        return merge_views(set.kind(), std::move(views), delimiter, native_delimiter, min_overlap, max_window);
    });
}

nb::tuple settings_of(nb::handle settings, size_t size) {
    if (!PyTuple_CheckExact(settings.ptr()) || size_t(PyTuple_GET_SIZE(settings.ptr())) != size)
        vr::raise_type_error("merger settings must be the tuple its factory made");
    return nb::borrow<nb::tuple>(settings);
}

nb::object pick(nb::handle values, bool first) {
    if (values.is_none() || !vr::truthy(values)) return nb::none();
    if (PyList_CheckExact(values.ptr()))
        return nb::borrow(PyList_GET_ITEM(values.ptr(), first ? 0 : PyList_GET_SIZE(values.ptr()) - 1));
    return values[nb::int_(first ? 0 : -1)];
}

nb::object pick_first(vr::Args &a) { return pick(a[0], true); }
nb::object pick_last(vr::Args &a) { return pick(a[0], false); }

nb::object concat_with_delimiter(vr::Args &a) { return join_texts(settings_of(a[0], 1)[0], a[1]); }

nb::object merge_overlapping_with_settings(vr::Args &a) {
    nb::tuple settings = settings_of(a[0], 3);
    return merge_overlapping(settings[0], settings[1], settings[2], a[1]);
}

nb::object bind_settings(vr::Leaked &body, nb::handle settings) {
    PyObject *merger = PyMethod_New(body.get().ptr(), settings.ptr());
    if (!merger) throw nb::python_error();
    return nb::steal(merger);
}

nb::object concatenate(vr::Args &a) { return bind_settings(concat_body, nb::make_tuple(a[0])); }

nb::object merge_overlapping_strings(vr::Args &a) {
    return bind_settings(merge_overlapping_body, nb::make_tuple(a[0], a[1], a[2]));
}

nb::object get_common_prefix(vr::Args &a) {
    std::vector<nb::object> texts = vorn::chunks::collect(a[0]);
    if (texts.empty()) return nb::str("");
    std::vector<PyObject *> raw;
    for (const nb::object &text : texts) raw.push_back(require_text(text, "strings items").ptr());
    Texts set(raw);
    size_t prefix = set.visit([](auto views) { return common_prefix_length(views); });
    PyObject *result = PyUnicode_Substring(texts[0].ptr(), 0, Py_ssize_t(prefix));
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object find_overlap(vr::Args &a) {
    nb::handle first = require_text(a[0], "first_string");
    std::vector<PyObject *> raw{first.ptr(), require_text(a[1], "second_string").ptr()};
    Py_ssize_t max_window = whole_number(a[3]), min_overlap = whole_number(a[2]);
    Texts set(raw);
    std::vector<uint32_t> prefix_function;
    size_t length = set.visit([&](auto views) {
        return overlap_length(views[0], views[1], min_overlap, max_window, prefix_function);
    });
    Py_ssize_t end = PyUnicode_GET_LENGTH(first.ptr());
    PyObject *result = PyUnicode_Substring(first.ptr(), end - Py_ssize_t(length), end);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

}  // namespace

namespace vorn::chunks {

nb::object apply_merger(nb::handle merger, nb::handle values) {
    PyObject *function = merger.ptr();
    if (PyMethod_Check(function)) {
        PyObject *body = PyMethod_GET_FUNCTION(function);
        nb::handle settings = PyMethod_GET_SELF(function);
        if (body == concat_body.get().ptr()) return join_texts(settings_of(settings, 1)[0], values);
        if (body == merge_overlapping_body.get().ptr()) {
            nb::tuple s = settings_of(settings, 3);
            return merge_overlapping(s[0], s[1], s[2], values);
        }
    } else if (function == pick_first_function.get().ptr()) {
        return pick(values, true);
    } else if (function == pick_last_function.get().ptr()) {
        return pick(values, false);
    }
    return merger(values);
}

bool is_pick_first(nb::handle merger) { return merger.ptr() == pick_first_function.get().ptr(); }
bool is_pick_last(nb::handle merger) { return merger.ptr() == pick_last_function.get().ptr(); }

}  // namespace vorn::chunks

VORN_MODULE("vorn_retrieval.chunk_processor.mergers") {
    vr::set_doc(m, "Merger functions that combine the values of several chunks into one value.");
    vorn::chunks::names();
    auto function = [](const char *name, const char *qualname, const char *signature, vr::SyncBody body,
                       const char *doc, std::vector<vr::Default> defaults = {}) {
        return vr::make_function(name, qualname, module_name, signature, body, doc, std::move(defaults));
    };

    pick_first_function.set(function("pick_first", "pick_first", "(values)", pick_first,
                                     "The first value, or None when there is none."));
    pick_last_function.set(function("pick_last", "pick_last", "(values)", pick_last,
                                    "The last value, or None when there is none."));
    concat_body.set(function("_concat_with_delimiter", "concatenate.<locals>._concat_with_delimiter",
                             "(settings, values)", concat_with_delimiter,
                             "Joins the text forms of the values with the delimiter."));
    merge_overlapping_body.set(function(
        "_merge_overlapping_strings", "merge_overlapping_strings.<locals>._merge_overlapping_strings",
        "(settings, values)", merge_overlapping_with_settings,
        "Joins texts without the lines they all begin with and without the overlap of neighbours."));

    m.attr("pick_first") = pick_first_function.get();
    m.attr("pick_last") = pick_last_function.get();
    m.attr("concatenate") = function("concatenate", "concatenate", "(delimiter='-')", concatenate,
                                     "A merger that joins the text forms of its values with `delimiter`.");
    m.attr("merge_overlapping_strings") =
        function("merge_overlapping_strings", "merge_overlapping_strings",
                 "(delimiter=LINE_FEED, min_overlap=1, max_window=200)", merge_overlapping_strings,
                 "A merger that joins neighbouring texts once, without the whole lines they all begin with and "
                 "without the text each one repeats from the end of the one before it.",
                 {vr::Default{"LINE_FEED", nb::str("\n")}});
    m.attr("_get_common_prefix") = function("_get_common_prefix", "_get_common_prefix", "(strings)",
                                            get_common_prefix, "The whole lines with which every text begins.");
    m.attr("_find_overlap") =
        function("_find_overlap", "_find_overlap", "(first_string, second_string, min_overlap=1, max_window=200)",
                 find_overlap, "The longest end of the first text that starts the second, within the window.");
}
