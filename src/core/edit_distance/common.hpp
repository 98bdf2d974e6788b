// What the edit distance's interface (core/edit_distance.hpp) and its
// kernels (kernels.hpp) both speak of: the result of an abandoned
// computation, the poll that never abandons, the builds of the kernels.
#pragma once

#include <cstddef>
#include <limits>

namespace core::edit_distance {

inline constexpr size_t kAborted = std::numeric_limits<size_t>::max();

struct NoPoll {
    constexpr bool operator()(size_t) const noexcept { return true; }
};

namespace detail {
// Which build of the kernels runs: the processor's best for the work
// (`chosen`), or one named, for the tests that hold each against the
// two-row table.
enum class Kernels { chosen, baseline, avx2 };
}  // namespace detail

}  // namespace core::edit_distance
