// Cutting one section out of LightRAG's context text: the text after the first occurrence of a header, up to
// the header's next occurrence (or an end header, when the section has one), trimmed of white space. The two
// steps are apart so that the caller reads the end header only once the header was found.
// Works on the code units of a text as the text stores them (one, two or four bytes each); positions are
// code points, so the caller can slice the original text with them.
#pragma once
#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::retrieval::context_sections {

struct Range {
    size_t begin;
    size_t end;
};

// Finds `needle` (ASCII) in text[from, to); `to` when it is absent. Horspool keeps long texts linear in
// practice: the headers are 22-29 characters long.
template <class CharT> class Finder {
public:
    explicit Finder(std::string_view needle) : needle_(needle.begin(), needle.end()) {}

    size_t find(const CharT *text, size_t from, size_t to) const {
        if (needle_.empty() || to - from < needle_.size()) return to;
        const CharT *found =
            std::search(text + from, text + to, std::boyer_moore_horspool_searcher(needle_.begin(), needle_.end()));
        return static_cast<size_t>(found - text);
    }
    size_t size() const { return needle_.size(); }

private:
    std::vector<CharT> needle_;
};

// What `text.split(header)[1]` reads, or nothing when `header` does not occur (the split gives fewer than two
// pieces): the text after the header's first occurrence, up to its next one or the end of the text.
template <class CharT>
std::optional<Range> after_header(const CharT *text, size_t size, std::string_view header) {
    Finder<CharT> opener(header);
    size_t first = opener.find(text, 0, size);
    if (first == size) return std::nullopt;
    size_t begin = first + opener.size();
    return Range{begin, opener.find(text, begin, size)};
}

// What `piece.split(end_header)[0].strip()` reads of the piece at `range`; an empty `end_header` leaves only
// the strip. `is_space` is the host's white-space test.
template <class CharT, class IsSpace>
Range before_end(const CharT *text, Range range, std::string_view end_header, IsSpace &&is_space) {
    size_t begin = range.begin, end = range.end;
    if (!end_header.empty()) end = Finder<CharT>(end_header).find(text, begin, end);
    while (begin < end && is_space(static_cast<char32_t>(text[begin]))) ++begin;
    while (end > begin && is_space(static_cast<char32_t>(text[end - 1]))) --end;
    return Range{begin, end};
}

}  // namespace vorn::retrieval::context_sections
