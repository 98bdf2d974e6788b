// Levenshtein distance (unit costs, no transpositions) over code points.
//
// Plain C++, templated on the two code-point widths so that strings are read
// in place whatever their storage (1, 2 or 4 bytes a code point).  After
// stripping the common prefix and suffix, the shorter text becomes the
// pattern of Hyyro's bit-parallel recurrence: one 64-bit word when it fits,
// 64-row blocks over a widening diagonal band beyond.  Results are identical
// to the two-row dynamic programme; tests hold the two against each other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace core {

namespace detail {

// Equality masks of the pattern's characters: a direct table for code points
// below 256, an open-addressed table for the rest.  `Words` masks per key.
class PatternMasks {
public:
    template <class C>
    PatternMasks(const C* p, size_t n) : words_((n + 63) / 64) {
        low_.assign(256 * words_, 0);
        size_t wide = 0;
        for (size_t i = 0; i < n; ++i) wide += static_cast<uint32_t>(p[i]) >= 256;
        if (wide) {
            cap_ = 16;
            while (cap_ < wide * 2) cap_ <<= 1;
            keys_.assign(cap_, kEmpty);
            high_.assign(cap_ * words_, 0);
        }
        for (size_t i = 0; i < n; ++i) {
            uint64_t* row = mutable_row(static_cast<uint32_t>(p[i]));
            row[i / 64] |= uint64_t{1} << (i % 64);
        }
    }

    size_t words() const { return words_; }

    // Masks for code point c; a row of zeros when c is not in the pattern.
    const uint64_t* row(uint32_t c) const {
        if (c < 256) return &low_[c * words_];
        if (!cap_) return nullptr;
        size_t i = slot(c);
        return keys_[i] == c ? &high_[i * words_] : nullptr;
    }

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // not a code point

    size_t slot(uint32_t c) const {
        size_t i = (c * 0x9E3779B1u) & (cap_ - 1);
        while (keys_[i] != kEmpty && keys_[i] != c) i = (i + 1) & (cap_ - 1);
        return i;
    }
    uint64_t* mutable_row(uint32_t c) {
        if (c < 256) return &low_[c * words_];
        size_t i = slot(c);
        keys_[i] = c;
        return &high_[i * words_];
    }

    size_t words_;
    size_t cap_ = 0;
    std::vector<uint64_t> low_;
    std::vector<uint32_t> keys_;
    std::vector<uint64_t> high_;
};

// Hyyro's recurrence for a pattern of at most 64 code points; `eq_of(c)` is
// the equality mask of code point c.
template <class CT, class EqOf>
size_t single_word_with(EqOf eq_of, size_t m, const CT* t, size_t n) {
    uint64_t pv = ~uint64_t{0}, mv = 0;
    const uint64_t last = uint64_t{1} << (m - 1);
    size_t score = m;
    for (size_t j = 0; j < n; ++j) {
        const uint64_t eq = eq_of(static_cast<uint32_t>(t[j]));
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
    return score;
}

// All pattern code points below 256: a fixed table with no allocation, the
// common case of container numbers and size codes.
template <class CP, class CT>
size_t single_word_small(const CP* p, size_t m, const CT* t, size_t n) {
    uint64_t peq[256];
    std::memset(peq, 0, sizeof peq);
    for (size_t i = 0; i < m; ++i) peq[static_cast<uint32_t>(p[i])] |= uint64_t{1} << i;
    return single_word_with([&](uint32_t c) { return c < 256 ? peq[c] : 0; }, m, t, n);
}

template <class CT>
size_t single_word(const PatternMasks& pm, size_t m, const CT* t, size_t n) {
    return single_word_with(
        [&](uint32_t c) {
            const uint64_t* r = pm.row(c);
            return r ? r[0] : 0;
        },
        m, t, n);
}

// Block formulation for patterns longer than one word: each column passes
// its horizontal delta from one 64-row block into the next as carry bits
// (Hyyro 2003, the carry folded into the match mask).
//
// Only the blocks that meet the diagonal band of a distance at most k are
// computed (Ukkonen).  Cells outside the band act as overestimates: a block
// that leaves the top of the band is replaced as boundary by a row growing by
// one per column, a block entering at the bottom starts as a column growing by
// one per row.  Every computed value is then at least the true one, and exact
// wherever an optimal path stays inside the band, so the result is exact when
// it is at most k and larger than k otherwise.  n >= m.
template <class CT>
size_t multi_word_banded(const PatternMasks& pm, size_t m, const CT* t, size_t n,
                         size_t k) {
    struct Block {
        uint64_t vp = ~uint64_t{0}, vn = 0;
        size_t bottom = 0;  // the value in the block's last row
    };
    const size_t w = pm.words();
    const size_t delta = n - m;  // k >= delta: no distance is smaller
    const size_t ahead = (delta + k) / 2, behind = (k - delta) / 2;
    const unsigned last_bit = static_cast<unsigned>((m - 1) % 64);
    const std::vector<uint64_t> zeros(w, 0);
    std::vector<Block> blocks(w);
    auto rows_to = [&](size_t b) { return std::min(64 * (b + 1), m); };
    size_t first = 0, last = (std::min(m, 1 + behind) - 1) / 64;
    for (size_t b = 0; b <= last; ++b) blocks[b].bottom = rows_to(b);

    for (size_t j = 1; j <= n; ++j) {
        const size_t hi = std::min(m, j + behind);
        while (64 * (last + 1) < hi) {
            ++last;
            blocks[last].bottom = blocks[last - 1].bottom + rows_to(last) - 64 * last;
        }
        if (j > ahead) first = std::max(first, (j - ahead - 1) / 64);

        const uint64_t* r = pm.row(static_cast<uint32_t>(t[j - 1]));
        if (!r) r = zeros.data();
        uint64_t hp_carry = 1, hn_carry = 0;
        for (size_t b = first; b <= last; ++b) {
            Block& blk = blocks[b];
            const unsigned out_bit = b + 1 == w ? last_bit : 63;
            const uint64_t x = r[b] | hn_carry;
            const uint64_t d0 = (((x & blk.vp) + blk.vp) ^ blk.vp) | x | blk.vn;
            uint64_t hp = blk.vn | ~(d0 | blk.vp);
            uint64_t hn = d0 & blk.vp;
            const uint64_t hp_out = (hp >> out_bit) & 1, hn_out = (hn >> out_bit) & 1;
            hp = (hp << 1) | hp_carry;
            hn = (hn << 1) | hn_carry;
            blk.vp = hn | ~(d0 | hp);
            blk.vn = hp & d0;
            blk.bottom = blk.bottom + hp_out - hn_out;
            hp_carry = hp_out;
            hn_carry = hn_out;
        }
    }
    return blocks[w - 1].bottom;
}

// Widens the band until the distance fits: each pass costs about n*k/64 word
// steps, so similar long texts cost little more than their differences.
template <class CT>
size_t multi_word(const PatternMasks& pm, size_t m, const CT* t, size_t n) {
    size_t k = std::max<size_t>(n - m, 64);
    for (;;) {
        k = std::min(k, n);  // no distance exceeds the longer length
        const size_t d = multi_word_banded(pm, m, t, n, k);
        if (d <= k || k == n) return d;
        k *= 2;
    }
}

template <class CP>
bool all_below_256(const CP* p, size_t m) {
    if constexpr (sizeof(CP) == 1) {
        return true;
    } else {
        for (size_t i = 0; i < m; ++i)
            if (static_cast<uint32_t>(p[i]) >= 256) return false;
        return true;
    }
}

// p is the pattern (the shorter text), t the text; both non-empty and with
// no common prefix or suffix.
template <class CP, class CT>
size_t bit_parallel(const CP* p, size_t m, const CT* t, size_t n) {
    if (m == 1) {
        const uint32_t c = static_cast<uint32_t>(p[0]);
        for (size_t j = 0; j < n; ++j)
            if (static_cast<uint32_t>(t[j]) == c) return n - 1;
        return n;
    }
    if (m <= 64 && all_below_256(p, m)) return single_word_small(p, m, t, n);
    PatternMasks pm(p, m);
    if (m <= 64) return single_word(pm, m, t, n);
    return multi_word(pm, m, t, n);
}

}  // namespace detail

template <class CA, class CB>
size_t levenshtein(const CA* a, size_t la, const CB* b, size_t lb) {
    while (la && lb && static_cast<uint32_t>(*a) == static_cast<uint32_t>(*b)) {
        ++a, ++b, --la, --lb;
    }
    while (la && lb &&
           static_cast<uint32_t>(a[la - 1]) == static_cast<uint32_t>(b[lb - 1])) {
        --la, --lb;
    }
    if (!la) return lb;
    if (!lb) return la;
    if (la <= lb) return detail::bit_parallel(a, la, b, lb);
    return detail::bit_parallel(b, lb, a, la);
}

// The two-row table, kept as the reference the fast kernels are tested against.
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

}  // namespace core
