// Levenshtein distance (unit costs, no transpositions) over code points.
//
// Plain C++, templated on the two code-point widths so that strings are read
// in place whatever their storage (1, 2 or 4 bytes a code point; dense ids of
// other sequences arrive as 4-byte values).  After stripping the common
// prefix and suffix, the shorter text becomes the pattern of Hyyro's
// bit-parallel recurrence: one 64-bit word when it fits, 64-row blocks
// beyond, over a diagonal band when the distance is small and over the whole
// table when it is not.  Results are identical to the two-row dynamic
// programme; tests hold the two against each other.
//
// The kernels are compiled twice, for the baseline instruction set the
// package is built for and for AVX2 processors; a call long enough to repay
// the choice looks at the processor once and runs the build it allows.
// Includes run one way: this header (the interface) includes the kernels
// (core/edit_distance/kernels.hpp), which include their details (masks.hpp)
// and what they share with this header (common.hpp).
//
// Every kernel takes a `poll` callable, called as poll(steps) between bounded
// chunks of work (a step is one 64-bit word operation of the recurrence); it
// returns false to abandon the computation, and the kernel then returns
// `kAborted`.  `NoPoll` is for calls too short to need it.
#pragma once

#include "core/edit_distance/common.hpp"
#include "core/edit_distance/kernels.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace core::edit_distance {

// The distance, or kAborted when poll(steps) returned false.  Throws
// std::bad_alloc when the pattern tables cannot be allocated.
template <class CA, class CB, class Poll = NoPoll>
size_t levenshtein(const CA* a, size_t la, const CB* b, size_t lb, Poll poll = {}) {
    return detail::distance_impl<detail::Kernels::chosen>(a, la, b, lb, kAborted - 1, poll);
}

// min(distance, limit + 1): the work stops as soon as the distance provably
// exceeds the limit.
template <class CA, class CB, class Poll = NoPoll>
size_t levenshtein_within(const CA* a, size_t la, const CB* b, size_t lb, size_t limit,
                          Poll poll = {}) {
    return detail::distance_impl<detail::Kernels::chosen>(a, la, b, lb,
                                                          std::min(limit, kAborted - 2), poll);
}

// The two-row table, kept as the reference the fast kernels are tested
// against (tests/core/core_test.cpp).
template <class CA, class CB>
size_t levenshtein_two_row(const CA* a, size_t la, const CB* b, size_t lb) {
    std::vector<size_t> prev(lb + 1), cur(lb + 1);
    for (size_t j = 0; j <= lb; ++j) prev[j] = j;
    for (size_t i = 1; i <= la; ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= lb; ++j) {
            const size_t sub = prev[j - 1] + (static_cast<uint32_t>(a[i - 1]) !=
                                              static_cast<uint32_t>(b[j - 1]));
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        std::swap(prev, cur);
    }
    return prev[lb];
}

}  // namespace core::edit_distance

// The short spelling callers use.
namespace core {
using edit_distance::kAborted;
using edit_distance::levenshtein;
using edit_distance::levenshtein_two_row;
using edit_distance::levenshtein_within;
using edit_distance::NoPoll;
}  // namespace core
