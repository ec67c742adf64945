// Interned names written where they are used: `self.attr("top_k"_name)`, `vr::MethodCall(obj, "_rerank"_name)`.
//
// Each distinct text is interned once, on first use, and kept for the life of the process, as CPython keeps
// its own identifiers; the handle is borrowed from that leaked reference.
#pragma once
#include <algorithm>
#include <cstddef>

#include <nanobind/nanobind.h>

namespace vorn::host {
namespace nb = nanobind;

namespace detail {
template <size_t N> struct NameText {
    constexpr NameText(const char (&literal)[N]) { std::copy_n(literal, N, text); }
    char text[N];
};
// New reference to the interned text; raises the Python error when Python cannot make it.
PyObject *intern_name(const char *text);
}  // namespace detail

namespace literals {
template <detail::NameText text> nb::handle operator""_name() {
    static PyObject *const name = detail::intern_name(text.text);
    return name;
}
}  // namespace literals

}  // namespace vorn::host
