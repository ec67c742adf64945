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
#include "host/names.hpp"
#include "shared/chunk_processor/native.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

constexpr const char *module_name = "vorn_retrieval.chunk_processor.mergers";

vr::Leaked pick_first_function;
vr::Leaked pick_last_function;
// The merger bodies, never handed out: a merger is a closure of one of them over its factory's arguments,
// and pickles as the call of its factory.
vr::Leaked concat_body;
vr::Leaked merge_overlapping_body;
vr::Leaked concatenate_function;
vr::Leaked merge_overlapping_strings_function;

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
            else
                out.push_back(View<Char>{static_cast<const Char *>(PyUnicode_DATA(texts_[i])),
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
    return vr::checked(PyUnicode_FromKindAndData(kind, text.data(), Py_ssize_t(text.size())));
}

// str(value); a text stays the very object.
nb::object text_form(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
    return nb::str(value);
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
    nb::object index = vr::checked(PyNumber_Index(value.ptr()));
    return PyNumber_AsSsize_t(index.ptr(), nullptr);  // clamps far-out values
}

nb::object join_texts(nb::handle delimiter, nb::handle values) {
    nb::list texts;
    for (const nb::object &value : vorn::chunks::collect(values)) texts.append(text_form(value));
    if (PyUnicode_CheckExact(delimiter.ptr())) return vr::checked(PyUnicode_Join(delimiter.ptr(), texts.ptr()));
    return delimiter.attr("join"_name)(texts);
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
    return delimiter.attr("join"_name)(texts);
}

nb::object merge_overlapping(nb::handle delimiter, nb::handle min_overlap, nb::handle max_window, nb::handle values) {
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

nb::object pick(nb::handle values, bool first) {
    if (values.is_none() || !vr::truthy(values)) return nb::none();
    if (PyList_CheckExact(values.ptr()))
        return nb::borrow(PyList_GET_ITEM(values.ptr(), first ? 0 : PyList_GET_SIZE(values.ptr()) - 1));
    return values[nb::int_(first ? 0 : -1)];
}

constexpr const char *pick_first_signature = "(values)";
nb::object pick_first(nb::handle values) { return pick(values, true); }

constexpr const char *pick_last_signature = "(values)";
nb::object pick_last(nb::handle values) { return pick(values, false); }

// Each body's leading parameters are what its merger holds, in the order of its factory's parameters.
constexpr const char *concat_with_delimiter_signature = "(delimiter, /, values)";
nb::object concat_with_delimiter(nb::handle delimiter, nb::handle values) { return join_texts(delimiter, values); }

constexpr const char *concatenate_signature = "(delimiter='-')";
nb::object concatenate(nb::handle delimiter) {
    return vr::make_closure(concat_body.get(), nb::make_tuple(delimiter), concatenate_function.get());
}

constexpr const char *merge_overlapping_with_settings_signature = "(delimiter, min_overlap, max_window, /, values)";
nb::object merge_overlapping_with_settings(nb::handle delimiter, nb::handle min_overlap, nb::handle max_window,
                                           nb::handle values) {
    return merge_overlapping(delimiter, min_overlap, max_window, values);
}

constexpr const char *merge_overlapping_strings_signature = "(delimiter=LINE_FEED, min_overlap=1, max_window=200)";
nb::object merge_overlapping_strings(nb::handle delimiter, nb::handle min_overlap, nb::handle max_window) {
    return vr::make_closure(merge_overlapping_body.get(), nb::make_tuple(delimiter, min_overlap, max_window),
                            merge_overlapping_strings_function.get());
}

constexpr const char *get_common_prefix_signature = "(strings)";
nb::object get_common_prefix(nb::handle strings) {
    std::vector<nb::object> texts = vorn::chunks::collect(strings);
    if (texts.empty()) return nb::str("");
    std::vector<PyObject *> raw;
    for (const nb::object &text : texts) raw.push_back(require_text(text, "strings items").ptr());
    Texts set(raw);
    size_t prefix = set.visit([](auto views) { return common_prefix_length(views); });
    return vr::checked(PyUnicode_Substring(texts[0].ptr(), 0, Py_ssize_t(prefix)));
}

constexpr const char *find_overlap_signature = "(first_string, second_string, min_overlap=1, max_window=200)";
nb::object find_overlap(nb::handle first_string, nb::handle second_string, nb::handle min_overlap,
                        nb::handle max_window) {
    nb::handle first = require_text(first_string, "first_string");
    std::vector<PyObject *> raw{first.ptr(), require_text(second_string, "second_string").ptr()};
    Py_ssize_t window = whole_number(max_window), overlap = whole_number(min_overlap);
    Texts set(raw);
    std::vector<uint32_t> prefix_function;
    size_t length =
        set.visit([&](auto views) { return overlap_length(views[0], views[1], overlap, window, prefix_function); });
    Py_ssize_t end = PyUnicode_GET_LENGTH(first.ptr());
    return vr::checked(PyUnicode_Substring(first.ptr(), end - Py_ssize_t(length), end));
}

}  // namespace

namespace vorn::chunks {

nb::object apply_merger(nb::handle merger, nb::handle values) {
    PyObject *function = merger.ptr();
    if (PyObject *held = vr::held_values(merger, concat_body.get())) {
        return join_texts(PyTuple_GET_ITEM(held, 0), values);
    } else if ((held = vr::held_values(merger, merge_overlapping_body.get()))) {
        return merge_overlapping(PyTuple_GET_ITEM(held, 0), PyTuple_GET_ITEM(held, 1), PyTuple_GET_ITEM(held, 2),
                                 values);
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

    vr::def_function(m, "pick_first", pick_first_signature, pick_first, "The first value, or None when there is none.");
    vr::def_function(m, "pick_last", pick_last_signature, pick_last, "The last value, or None when there is none.");
    pick_first_function.set(m.attr("pick_first"));
    pick_last_function.set(m.attr("pick_last"));
    concat_body.set(vr::make_function("_concat_with_delimiter", "concatenate.<locals>._concat_with_delimiter",
                                      module_name, concat_with_delimiter_signature, concat_with_delimiter,
                                      "Joins the text forms of the values with the delimiter."));
    vr::def_function(m, "concatenate", concatenate_signature, concatenate,
                     "A merger that joins the text forms of its values with `delimiter`.");
    concatenate_function.set(m.attr("concatenate"));
    merge_overlapping_body.set(
        vr::make_function("_merge_overlapping_strings", "merge_overlapping_strings.<locals>._merge_overlapping_strings",
                          module_name, merge_overlapping_with_settings_signature, merge_overlapping_with_settings,
                          "Joins texts without the lines they all begin with and without the overlap of neighbours."));
    vr::def_function(m, "merge_overlapping_strings", merge_overlapping_strings_signature, merge_overlapping_strings,
                     "A merger that joins neighbouring texts once, without the whole lines they all begin with and "
                     "without the text each one repeats from the end of the one before it.",
                     {vr::Default{"LINE_FEED", nb::str("\n")}});
    merge_overlapping_strings_function.set(m.attr("merge_overlapping_strings"));
    vr::def_function(m, "_get_common_prefix", get_common_prefix_signature, get_common_prefix,
                     "The whole lines with which every text begins.");
    vr::def_function(m, "_find_overlap", find_overlap_signature, find_overlap,
                     "The longest end of the first text that starts the second, within the window.");
}
