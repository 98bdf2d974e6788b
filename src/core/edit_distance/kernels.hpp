// The kernels behind core/edit_distance.hpp: Hyyro's bit-parallel
// recurrence over one word, over 64-row blocks of the whole table, over a
// diagonal band and over horizontal stripes, and the choice among them.
// Included by that header; what the two share is in common.hpp.
#pragma once

#include "core/edit_distance/common.hpp"
#include "core/edit_distance/masks.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace core::edit_distance::detail {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && defined(__has_attribute)
#if __has_attribute(target) && __has_attribute(flatten)
#define VELKOR_EDIT_DISTANCE_AVX2 1
#endif
#endif

// Whether the processor runs the kernels' AVX2 build.  What the recurrence
// gains there is scalar: BMI2's shifts, which leave the flags alone, and
// POPCNT for the band's bookkeeping (a library call in the baseline build).
// Every processor with AVX2 has them, but a hypervisor may mask any one.
inline bool has_avx2() {
#if VELKOR_EDIT_DISTANCE_AVX2
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

// f() with all it calls compiled for AVX2: `flatten` inlines the whole call
// tree into this one function, so both builds of the kernels come from one
// source.  Only where has_avx2() holds.
template <class F>
#if VELKOR_EDIT_DISTANCE_AVX2
__attribute__((target("avx2,bmi,bmi2,popcnt"), flatten))
#endif
auto with_avx2(F&& f) {
    return f();
}

// f(), a kernel, in build K.  Each kernel is flattened on its own: one
// function for the whole of bit_parallel allocated the registers of the
// striped pass's loop worse (5% more instructions than the baseline there).
template <Kernels K, class F>
[[gnu::always_inline]] inline auto in_build(F&& f) {
    if constexpr (K == Kernels::avx2) {
        return with_avx2(f);
    } else {
        return f();
    }
}

// Below this many word steps a call runs the baseline build: the AVX2 one
// gains a few per cent, which on short calls a call of its own would eat.
inline constexpr size_t kAvx2Steps = 1024;

inline constexpr size_t kPollColumns = 4096;

// Hyyro's recurrence for a pattern of 2 to 64 characters.
template <class CP, class CT, class Poll>
size_t single_word(const CP* p, size_t m, const CT* t, size_t n, Poll& poll) {
    const WordMasks pm(p, m);
    uint64_t pv = ~uint64_t{0}, mv = 0;
    const uint64_t last = uint64_t{1} << (m - 1);
    size_t score = m;
    for (size_t j0 = 0; j0 < n; j0 += kPollColumns) {
        const size_t j1 = std::min(n, j0 + kPollColumns);
        for (size_t j = j0; j < j1; ++j) {
            const uint64_t eq = pm.get(static_cast<uint32_t>(t[j]));
            const uint64_t xv = eq | mv;
            const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
            uint64_t ph = mv | ~(xh | pv);
            uint64_t mh = pv & xh;
            score += (ph & last) != 0;
            score -= (mh & last) != 0;
            ph = (ph << 1) | 1;
            mh <<= 1;
            pv = mh | ~(xv | ph);
            mv = ph & xv;
        }
        if (!poll(j1 - j0)) return kAborted;
    }
    return score;
}

// One column of one block of the block formulation: the horizontal delta
// passes from one 64-row block into the next as carry bits (Hyyro 2003, the
// carry folded into the match mask).  Returns the block's horizontal delta
// at `out_bit` through hp_carry/hn_carry.
[[gnu::always_inline]] inline void block_step(uint64_t eq, uint64_t& vp, uint64_t& vn, uint64_t& hp_carry,
                       uint64_t& hn_carry, unsigned out_bit) {
    const uint64_t x = eq | hn_carry;
    const uint64_t d0 = (((x & vp) + vp) ^ vp) | x | vn;
    uint64_t hp = vn | ~(d0 | vp);
    uint64_t hn = d0 & vp;
    const uint64_t hp_out = (hp >> out_bit) & 1, hn_out = (hn >> out_bit) & 1;
    hp = (hp << 1) | hp_carry;
    hn = (hn << 1) | hn_carry;
    vp = hn | ~(d0 | hp);
    vn = hp & d0;
    hp_carry = hp_out;
    hn_carry = hn_out;
}

// The whole table, for patterns of a few blocks, where keeping a band costs
// more than the blocks it would leave out.  n >= m > 64.
template <class CT, class Poll>
size_t multi_word_full(const BlockMasks& pm, size_t m, const CT* t, size_t n, Poll& poll) {
    constexpr size_t kMaxWords = 4;
    const size_t w = pm.words();
    const unsigned last_bit = static_cast<unsigned>((m - 1) % 64);
    uint64_t vp[kMaxWords], vn[kMaxWords];
    std::fill_n(vp, w, ~uint64_t{0});
    std::fill_n(vn, w, uint64_t{0});
    size_t score = m;
    for (size_t j0 = 0; j0 < n; j0 += kPollColumns) {
        const size_t j1 = std::min(n, j0 + kPollColumns);
        for (size_t j = j0; j < j1; ++j) {
            uint64_t hp_carry = 1, hn_carry = 0;
            pm.with_row(static_cast<uint32_t>(t[j]), [&](auto eq) {
                for (size_t b = 0; b + 1 < w; ++b) block_step(eq(b), vp[b], vn[b], hp_carry, hn_carry, 63);
                block_step(eq(w - 1), vp[w - 1], vn[w - 1], hp_carry, hn_carry, last_bit);
            });
            score = score + hp_carry - hn_carry;
        }
        if (!poll((j1 - j0) * w)) return kAborted;
    }
    return score;
}

// Outcome of a banded pass: `value` is the distance when it is at most k and
// k + 1 otherwise (kAborted when poll said stop); `column` is how far the
// pass got before it proved the distance larger than k (n when it ran out),
// and `bound` the least value, there, that the distance could still reach.
struct BandResult {
    size_t value;
    size_t column;
    size_t bound;
};

// Only the blocks that can hold a cell of an alignment of cost at most k
// are computed (Ukkonen): those that meet the diagonal band of k, less those
// found to be out of reach.  Cells outside act as overestimates: a block
// that leaves the top is replaced as boundary by a row growing by one per
// column, a block entering at the bottom starts as a column growing by one
// per row.  Every computed value is then an alignment's cost, so at least the
// true one, and exact on the cells of any alignment of cost at most k.
//
// Cell (i, j) can lie on such an alignment only when its value plus the
// distance |(n - j) - (m - i)| to the last cell's diagonal is at most k.  In
// a block whose last row holds `bottom` the values fall by at most one a row
// upwards, which bounds every cell of the block from below.  Every 64
// columns, blocks at the top or bottom that no such alignment can reach are
// dropped; once none is left, the distance exceeds k and the pass stops.  A
// block below the last is added only when the band reaches it and the last
// block's bottom cell was within reach (its bound falls by at most two a
// column), since an alignment can enter rows below only through that row.
//
// Values are not stored: `top`, the value in the row above the first block,
// grows by one a column; `bot`, that of the last block's last row, follows
// the carries out of it; the rows between are popcounts of the vertical
// deltas, counted only when needed.
//
// When every character has a row, columns run in pairs as a wavefront:
// column j in block b beside column j + 1 in block b - 1, which needs block
// b - 1 of column j only, so the processor overlaps two chains of carries.
// n >= m > 64, n - m <= k <= n.
template <class CT, class Poll>
BandResult multi_word_banded(const BlockMasks& pm, size_t m, const CT* t, size_t n, size_t k,
                             Poll& poll) {
    const size_t w = pm.words();
    const size_t delta = n - m;
    const size_t ahead = (delta + k) / 2, behind = (k - delta) / 2;
    const long long kk = static_cast<long long>(k);
    const unsigned last_bit = static_cast<unsigned>((m - 1) % 64);
    const uint64_t last_mask = last_bit == 63 ? ~uint64_t{0} : (uint64_t{1} << (last_bit + 1)) - 1;
    std::unique_ptr<uint64_t[]> vp_store(new uint64_t[2 * w]);
    uint64_t* const vp = vp_store.get();
    uint64_t* const vn = vp + w;
    std::fill_n(vp, w, ~uint64_t{0});
    std::fill_n(vn, w, uint64_t{0});
    auto rows_to = [&](size_t b) { return static_cast<long long>(std::min(64 * (b + 1), m)); };
    // The vertical delta over block b: its last row minus the row above it.
    auto drop = [&](size_t b) -> long long {
        const uint64_t mask = b + 1 == w ? last_mask : ~uint64_t{0};
        return static_cast<long long>(__builtin_popcountll(vp[b] & mask)) -
               static_cast<long long>(__builtin_popcountll(vn[b] & mask));
    };
    auto gap = [&](long long i, size_t j) {
        const long long d = i - (static_cast<long long>(j) - static_cast<long long>(delta));
        return d < 0 ? -d : d;
    };
    size_t first = 0, last = (std::min(m, 1 + behind) - 1) / 64;
    long long top = 0, bot = rows_to(last);  // column 0

    auto first_for = [&](size_t j) { return j > ahead ? std::max(first, (j - ahead - 1) / 64) : first; };
    auto move_first = [&](size_t to) {
        for (; first < to; ++first) top += drop(first);
    };
    // Before column j, with the blocks holding column j - 1.
    auto grow = [&](size_t j) {
        const size_t hi = std::min(m, j + behind);
        while (64 * (last + 1) < hi && bot + gap(rows_to(last), j - 1) - 2 <= kk) {
            ++last;
            vp[last] = ~uint64_t{0};
            vn[last] = 0;
            bot += rows_to(last) - static_cast<long long>(64 * last);
        }
    };
    auto step = [&](uint64_t eq, size_t b, uint64_t& hp_carry, uint64_t& hn_carry) {
        block_step(eq, vp[b], vn[b], hp_carry, hn_carry, b + 1 == w ? last_bit : 63);
    };
    // Drops the blocks out of reach at column j; the least value the
    // distance can still reach, more than k when nothing is left.
    auto prune = [&](size_t j) {
        const long long d0 = static_cast<long long>(j) - static_cast<long long>(delta);
        auto bound = [&](size_t b, long long bottom) {
            const long long lo = static_cast<long long>(64 * b + 1);
            return bottom - rows_to(b) + std::max(2 * lo - d0, d0);
        };
        long long least = std::numeric_limits<long long>::max();
        if (first == 0) least = top + gap(0, j);
        long long bottom = top;
        size_t keep_first = last + 1, keep_last = first;
        long long top_at_keep = top;
        for (size_t b = first; b <= last; ++b) {
            const long long above = bottom;
            bottom += drop(b);
            const long long lb = bound(b, bottom);
            least = std::min(least, lb);
            if (lb <= kk) {
                if (keep_first > last) {
                    keep_first = b;
                    top_at_keep = above;
                }
                keep_last = b;
            }
        }
        if (least > kk) return least;
        if (keep_first <= last) {
            // Row 0 in reach keeps block 0 as the first.
            if (first == 0 && top + gap(0, j) <= kk) {
                keep_first = 0;
                top_at_keep = top;
            }
            if (keep_first > first) {
                first = keep_first;
                top = top_at_keep;
            }
            if (keep_last < last) {
                last = std::max(keep_last, first);
                bot = top;
                for (size_t b = first; b <= last; ++b) bot += drop(b);
            }
        }
        return least;
    };

    size_t j = 1;
    if (pm.rows_only()) {
        for (; j + 1 <= n; j += 2) {
            move_first(first_for(j));
            if (first > last) return {k + 1, j, k + 1};
            grow(j);
            const size_t fa = first, la = last, fb = first_for(j + 1);
            if (fb > la) return {k + 1, j + 1, k + 1};
            const uint64_t* const ra = pm.row(static_cast<uint32_t>(t[j - 1]));
            const uint64_t* const rb = pm.row(static_cast<uint32_t>(t[j]));
            uint64_t hp_a = 1, hn_a = 0, hp_b = 1, hn_b = 0;
            // Column j alone down to block fb, then both; the last block of
            // the pattern, with its shorter last row, after the loops.
            const size_t full_end = std::min(la + 1, w - 1);  // blocks of 64 rows: [.., full_end)
            size_t b = fa;
            for (; b < full_end && b <= fb; ++b) block_step(ra[b], vp[b], vn[b], hp_a, hn_a, 63);
            for (; b < full_end; ++b) {
                block_step(ra[b], vp[b], vn[b], hp_a, hn_a, 63);
                block_step(rb[b - 1], vp[b - 1], vn[b - 1], hp_b, hn_b, 63);
            }
            if (b <= la) {  // b == w - 1 == la
                step(ra[b], b, hp_a, hn_a);
                if (b - 1 >= fb) step(rb[b - 1], b - 1, hp_b, hn_b);
            }
            ++top;  // column j
            bot = bot + static_cast<long long>(hp_a) - static_cast<long long>(hn_a);
            move_first(fb);  // blocks above fb still hold column j
            grow(j + 1);
            for (b = std::max(fb, la); b <= last; ++b) step(rb[b], b, hp_b, hn_b);
            ++top;  // column j + 1
            bot = bot + static_cast<long long>(hp_b) - static_cast<long long>(hn_b);
            if (!poll(la - fa + last - first + 2)) return {kAborted, j, 0};
            if ((j + 1) % 64 == 0 && j + 1 < n) {
                const long long least = prune(j + 1);
                if (least > kk) return {k + 1, j + 1, static_cast<size_t>(least)};
            }
        }
    }
    for (; j <= n; ++j) {
        move_first(first_for(j));
        if (first > last) return {k + 1, j, k + 1};
        grow(j);
        uint64_t hp_carry = 1, hn_carry = 0;
        pm.with_row(static_cast<uint32_t>(t[j - 1]), [&](auto eq) {
            for (size_t b = first; b <= last; ++b) step(eq(b), b, hp_carry, hn_carry);
        });
        ++top;
        bot = bot + static_cast<long long>(hp_carry) - static_cast<long long>(hn_carry);
        if (!poll(last - first + 1)) return {kAborted, j, 0};
        if (j % 64 == 0 && j < n) {
            const long long least = prune(j);
            if (least > kk) return {k + 1, j, static_cast<size_t>(least)};
        }
    }
    if (last + 1 < w) return {k + 1, n, k + 1};
    const size_t d = static_cast<size_t>(bot);
    return {d <= k ? d : k + 1, n, d};
}

// The whole table in horizontal stripes of kStripeBlocks blocks, for long
// patterns whose wide characters are too many for dense rows over all of
// it: each stripe runs across every column with dense rows for its own
// characters only (at most 64 words each, so a few megabytes whatever the
// alphabet), and the horizontal deltas at its bottom edge, one bit each way
// a column, become the top edge of the next.  Columns run in pairs as a
// wavefront, as in the banded pass.  Allocation failures throw
// std::bad_alloc.  m > 64, n >= 1.
inline constexpr size_t kStripeBlocks = 64;

template <class CP, class CT, class Poll>
size_t multi_word_striped(const CP* p, size_t m, const CT* t, size_t n, Poll& poll) {
    const size_t w = (m + 63) / 64;
    const unsigned last_bit = static_cast<unsigned>((m - 1) % 64);
    const size_t cwords = (n + 63) / 64;
    // Top edge of stripe 0: the first row grows by one a column.
    std::unique_ptr<uint64_t[]> hp_edge(new uint64_t[2 * cwords]);
    uint64_t* const hn_edge = hp_edge.get() + cwords;
    std::fill_n(hp_edge.get(), cwords, ~uint64_t{0});
    std::fill_n(hn_edge, cwords, uint64_t{0});
    constexpr size_t kCap = 2 * 64 * kStripeBlocks;  // keys: load at most one half
    constexpr uint32_t kNone = 0xFFFFFFFFu;          // not a code point
    std::unique_ptr<uint32_t[]> keys(new uint32_t[2 * kCap]);
    uint32_t* const index = keys.get() + kCap;
    // Row 0 is the zero row of characters the stripe does not hold.
    std::unique_ptr<uint64_t[]> rows(new uint64_t[(64 * kStripeBlocks + 1) * kStripeBlocks]);
    uint64_t vp[kStripeBlocks], vn[kStripeBlocks];
    auto probe = [&](uint32_t c) {
        size_t i = (c * 0x9E3779B1u) & (kCap - 1);
        while (keys[i] != kNone && keys[i] != c) i = (i + 1) & (kCap - 1);
        return i;
    };
    size_t score = m;
    for (size_t b0 = 0; b0 < w; b0 += kStripeBlocks) {
        const size_t sw = std::min(kStripeBlocks, w - b0);  // blocks in this stripe
        const size_t r0 = 64 * b0, r1 = std::min(m, 64 * (b0 + sw));
        const bool bottom = b0 + sw == w;
        std::fill_n(keys.get(), kCap, kNone);
        size_t distinct = 0;
        for (size_t i = r0; i < r1; ++i) {
            const uint32_t c = static_cast<uint32_t>(p[i]);
            const size_t s = probe(c);
            if (keys[s] != c) {
                keys[s] = c;
                index[s] = static_cast<uint32_t>(++distinct);
                std::fill_n(&rows[distinct * sw], sw, uint64_t{0});
            }
            rows[index[s] * sw + (i - r0) / 64] |= uint64_t{1} << (i % 64);
        }
        std::fill_n(rows.get(), sw, uint64_t{0});
        auto row = [&](size_t j) {
            const uint32_t c = static_cast<uint32_t>(t[j]);
            const size_t s = probe(c);
            return &rows[(keys[s] == c ? index[s] : 0) * sw];
        };
        std::fill_n(vp, sw, ~uint64_t{0});
        std::fill_n(vn, sw, uint64_t{0});
        const unsigned out_last = bottom ? last_bit : 63;
        auto load = [&](size_t j, uint64_t& hp, uint64_t& hn) {
            hp = (hp_edge[j / 64] >> (j % 64)) & 1;
            hn = (hn_edge[j / 64] >> (j % 64)) & 1;
        };
        auto store = [&](size_t j, uint64_t hp, uint64_t hn) {
            const uint64_t bit = uint64_t{1} << (j % 64);
            hp_edge[j / 64] = (hp_edge[j / 64] & ~bit) | (hp ? bit : 0);
            hn_edge[j / 64] = (hn_edge[j / 64] & ~bit) | (hn ? bit : 0);
            if (bottom) score = score + hp - hn;
        };
        for (size_t j0 = 0; j0 < n; j0 += kPollColumns) {
            const size_t j1 = std::min(n, j0 + kPollColumns);
            size_t j = j0;
            // Column j in block b beside column j + 1 in block b - 1.
            for (; j + 1 < j1; j += 2) {
                const uint64_t* const ra = row(j);
                const uint64_t* const rb = row(j + 1);
                uint64_t hp_a, hn_a, hp_b, hn_b;
                load(j, hp_a, hn_a);
                load(j + 1, hp_b, hn_b);
                size_t b = 0;
                if (sw > 1) {
                    block_step(ra[0], vp[0], vn[0], hp_a, hn_a, 63);
                    for (b = 1; b + 1 < sw; ++b) {
                        block_step(ra[b], vp[b], vn[b], hp_a, hn_a, 63);
                        block_step(rb[b - 1], vp[b - 1], vn[b - 1], hp_b, hn_b, 63);
                    }
                    block_step(ra[b], vp[b], vn[b], hp_a, hn_a, out_last);
                    block_step(rb[b - 1], vp[b - 1], vn[b - 1], hp_b, hn_b, 63);
                } else {
                    block_step(ra[0], vp[0], vn[0], hp_a, hn_a, out_last);
                }
                block_step(rb[b], vp[b], vn[b], hp_b, hn_b, out_last);
                store(j, hp_a, hn_a);
                store(j + 1, hp_b, hn_b);
            }
            for (; j < j1; ++j) {
                const uint64_t* const ra = row(j);
                uint64_t hp, hn;
                load(j, hp, hn);
                for (size_t b = 0; b + 1 < sw; ++b) block_step(ra[b], vp[b], vn[b], hp, hn, 63);
                block_step(ra[sw - 1], vp[sw - 1], vn[sw - 1], hp, hn, out_last);
                store(j, hp, hn);
            }
            if (!poll((j1 - j0) * sw)) return kAborted;
        }
    }
    return score;
}

// Band passes cost about n * (k / 64 + 2) word steps against n * words for
// the whole table, and a pass that fails late is wasted: past half the
// table's width the last pass is run at once.
inline bool band_covers_most(size_t k, size_t words) { return (k / 64 + 2) * 2 >= words; }

// Bytes the last pass may spend on dense rows of wide characters.
inline constexpr size_t kDenseBudget = size_t{16} << 20;

// min(distance, cap + 1) for a long pattern (m > 64, n >= m, n - m <= cap
// <= n).  A band pass that fails tells how far it got before its width was
// exceeded: the distance grows about as fast as before over the rest of the
// text, which predicts the next width.  The last pass is the band of `cap`;
// with cap = n (no distance is larger) it leaves out only the corners of the
// table that no alignment of cost n or less can reach.
template <Kernels K, class CP, class CT, class Poll>
size_t multi_word(BlockMasks& pm, const CP* p, size_t m, const CT* t, size_t n, size_t lower,
                  size_t cap, Poll& poll) {
    auto banded = [&](size_t width) {
        return in_build<K>([&] { return multi_word_banded(pm, m, t, n, width, poll); });
    };
    size_t k = std::max<size_t>(lower, 64);
    for (;;) {
        if (k >= cap || band_covers_most(k, pm.words())) {
            pm.densify(p, m, kDenseBudget);
            if (!pm.rows_only() && pm.words() >= 4 && band_covers_most(cap, pm.words())) {
                // Per-block maps over most of the table cost more than the
                // corners the band would leave out.
                const size_t d = in_build<K>([&] { return multi_word_striped(p, m, t, n, poll); });
                return d == kAborted ? d : std::min(d, cap + 1);
            }
            return banded(cap).value;
        }
        const BandResult r = banded(k);
        if (r.value <= k || r.value == kAborted) return r.value;
        // bound * n / column, with room, and at least half as wide again.
        const double predicted = static_cast<double>(r.bound) * static_cast<double>(n) /
                                 static_cast<double>(r.column) * 1.25;
        const size_t grown = k + k / 2;
        k = predicted >= static_cast<double>(cap) ? cap
                                                  : std::max(grown, static_cast<size_t>(predicted));
    }
}

// A lower bound of the distance from character counts: every character that
// one text holds more often than the other costs an edit.  Only for patterns
// and texts of code points below 256, where the counts are a table.
template <class CP, class CT>
size_t histogram_bound(const CP* p, size_t m, const CT* t, size_t n) {
    if constexpr (sizeof(CP) > 1 || sizeof(CT) > 1) {
        return n - m;
    } else {
        long long count[256] = {};
        // Through unsigned char: a plain char may be signed.
        for (size_t i = 0; i < m; ++i) ++count[static_cast<unsigned char>(p[i])];
        for (size_t j = 0; j < n; ++j) --count[static_cast<unsigned char>(t[j])];
        size_t more = 0, fewer = 0;
        for (long long c : count) (c > 0 ? more : fewer) += static_cast<size_t>(c > 0 ? c : -c);
        return std::max(more, fewer);
    }
}

// p is the pattern (the shorter text), t the text; both non-empty and with
// no common prefix or suffix; k is the bound (n or more for none).  K names
// the build of the kernels that runs; `chosen` makes the choice here, past
// the one-character case, so that the inlined stripping before it is what
// it always was and short calls pay one comparison.
template <Kernels K, class CP, class CT, class Poll>
size_t bit_parallel(const CP* p, size_t m, const CT* t, size_t n, size_t k, Poll& poll) {
    if (m == 1) {
        const uint32_t c = static_cast<uint32_t>(p[0]);
        for (size_t j = 0; j < n; ++j)
            if (static_cast<uint32_t>(t[j]) == c) return n - 1;
        return n;
    }
    if constexpr (K == Kernels::chosen) {
        // n * (m / 64 + 1) word steps; the product is formed only when n
        // alone is short of the mark, so it cannot overflow.
        if ((n >= kAvx2Steps || n * (m / 64 + 1) >= kAvx2Steps) && has_avx2())
            return bit_parallel<Kernels::avx2>(p, m, t, n, k, poll);
    }
    // The kernels in the build chosen; the tables are set up in the baseline.
    constexpr Kernels B = K == Kernels::avx2 ? Kernels::avx2 : Kernels::baseline;
    if (m <= 64) {
        // Called directly in the baseline build: behind a lambda, GCC 12 no
        // longer inlined it here, which short calls felt.
        if constexpr (B == Kernels::avx2) {
            return with_avx2([&] { return single_word(p, m, t, n, poll); });
        } else {
            return single_word(p, m, t, n, poll);
        }
    }
    BlockMasks pm(p, m);
    if (pm.words() <= 2) {
        const size_t d = in_build<B>([&] { return multi_word_full(pm, m, t, n, poll); });
        return d == kAborted ? d : std::min(d, k + 1);
    }
    // The count bound is worth its pass only when the band would start wide.
    const size_t lower = n - m >= 64 || m < 4096 ? n - m : histogram_bound(p, m, t, n);
    if (lower > k) return k + 1;
    return multi_word<B>(pm, p, m, t, n, lower, std::min(k, n), poll);
}

// Strips the common prefix and suffix, then runs the kernels with the
// shorter side as pattern.  k: the bound, SIZE_MAX - 1 for none.  Declared
// inline for the compiler's larger allowance: the 11-character numbers are
// mostly this stripping, and without it GCC 12 left it a call of its own
// (a tenth more instructions) once the AVX2 build was in the unit.
template <Kernels K, class CA, class CB, class Poll>
inline size_t distance_impl(const CA* a, size_t la, const CB* b, size_t lb, size_t k, Poll& poll) {
    while (la && lb && static_cast<uint32_t>(*a) == static_cast<uint32_t>(*b)) {
        ++a, ++b, --la, --lb;
    }
    while (la && lb &&
           static_cast<uint32_t>(a[la - 1]) == static_cast<uint32_t>(b[lb - 1])) {
        --la, --lb;
    }
    if (!la || !lb) return std::min(la + lb, k + 1);
    const size_t diff = la > lb ? la - lb : lb - la;
    if (diff > k) return k + 1;
    const size_t d = la <= lb ? bit_parallel<K>(a, la, b, lb, k, poll)
                              : bit_parallel<K>(b, lb, a, la, k, poll);
    return d == kAborted ? d : std::min(d, k + 1);
}

}  // namespace core::edit_distance::detail
