// Character-set text: the members of a character-set file, in plain C++.
#pragma once

#include "core/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace core::charset {

using text::is_line_end;
using text::is_space;

// The members of a character-set file: each line trimmed, blank lines
// dropped, the rest joined.  Lines end at LF, CR or CR LF; since CR LF only
// adds an empty line between the two, treating both characters as line ends
// gives the same members.  Calls emit(first, count) per kept line.
template <class CT, class Emit>
void for_each_member_run(const CT* p, size_t n, Emit&& emit) {
    size_t i = 0;
    while (i < n) {
        size_t end = i;
        while (end < n && !is_line_end(p[end])) ++end;
        size_t s = i, e = end;
        while (s < e && is_space(p[s])) ++s;
        while (e > s && is_space(p[e - 1])) --e;
        if (e > s) emit(p + s, e - s);
        i = end + 1;
    }
}

// Positions of the first occurrence of each distinct code point, in order,
// fed a stretch at a time so that a caller can look up between stretches.
// `top` bounds every code point fed (the str's widest possible one): the
// bitmap never depends on the text's length, and the kept positions are at
// most one per distinct code point.
class FirstOccurrences {
public:
    explicit FirstOccurrences(uint32_t top) : seen_(top / 64 + 1, 0) {
        keep_.reserve(std::min<size_t>(size_t{top} + 1, 4096));
    }

    // Feeds positions [from, to) of p, whose code points are all <= top.
    template <class CT>
    void feed(const CT* p, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const uint32_t c = p[i];
            uint64_t& word = seen_[c / 64];
            const uint64_t bit = uint64_t{1} << (c % 64);
            if (word & bit) continue;
            word |= bit;
            keep_.push_back(i);
        }
    }

    const std::vector<size_t>& positions() const { return keep_; }

private:
    std::vector<uint64_t> seen_;
    std::vector<size_t> keep_;
};

}  // namespace core::charset
