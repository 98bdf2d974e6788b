// CTC decoding kernels, in plain C++.
//
// Everything here works on code points and typed memory only, so a test or a
// fuzzer can reach it without the interpreter; the module glue decides what
// is eligible for these kernels and raises the interpreter's errors.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace core::ctc {

// ---------------------------------------------------------------------------
// Class-index decoding.

// Index to code point, for the indices a tokenizer knows; everything else
// (the blank included, which is never looked up) is kMissing.
inline constexpr uint32_t kMissing = 0xFFFFFFFFu;

// Which rule a decode follows: every index but the blank spelled (`plain`),
// or CTC's, where an index equal to its predecessor is dropped too.
enum class Rule : bool { plain, ctc };

// Where the indices are: in memory a caller can write meanwhile, or in a
// copy of our own.
enum class Source : bool { caller, own };

// Whether every index in range is known and ASCII (DecodeTable::dense_ascii).
enum class Density : bool { sparse, dense_ascii };

// What the decoders rely on of the whole table (the widest code point, and
// whether every index is known) is kept by the table as entries are set, so
// it cannot disagree with the entries.
class DecodeTable {
public:
    // Indices 0 to `top`, none known.  One entry past them stays unknown:
    // the lookup of an index out of range goes there.
    explicit DecodeTable(size_t top) : cp_(top + 2, kMissing) {}

    // Index k (0 to top, each at most once) spells code point c.
    void set(size_t k, uint32_t c) {
        cp_[k] = c;
        ++known_;
        if (c > max_cp_) max_cp_ = c;
    }

    size_t size() const { return cp_.size() - 1; }
    uint32_t at(int64_t k) const {
        return static_cast<uint64_t>(k) < size() ? cp_[static_cast<size_t>(k)] : kMissing;
    }
    // Every entry, kMissing where unknown, and the one past them.
    const std::vector<uint32_t>& code_points() const { return cp_; }
    // Over all entries: the widest output possible.
    uint32_t max_cp() const { return max_cp_; }
    // Every index from 1 to size() - 1 is known and ASCII: a lookup in range
    // can neither miss nor widen the output.
    bool dense_ascii() const {
        return max_cp_ < 0x80 && known_ == size() - 1 && cp_[0] == kMissing;
    }
    // Every index from 1 to n - 1 is known (n at most size()).
    bool knows_all_below(size_t n) const {
        if (known_ == size() - 1 && cp_[0] == kMissing) return true;
        return std::find(cp_.begin() + 1, cp_.begin() + static_cast<std::ptrdiff_t>(n), kMissing) ==
               cp_.begin() + static_cast<std::ptrdiff_t>(n);
    }

private:
    std::vector<uint32_t> cp_;
    size_t known_ = 0;
    uint32_t max_cp_ = 0;
};

// The running state of one decode: the previous index (for the CTC rule)
// and the widest code point written so far.
struct Cursor {
    bool has_prev = false;
    int64_t prev = 0;
    uint32_t max_cp = 0;
};

// The first index a run could not decode: its position and its value as it
// was read (the error reports this value, not a second read of the memory).
struct Miss {
    size_t at = 0;
    int64_t value = 0;
};

namespace detail {

// One load of an index the caller may be rewriting meanwhile.  A relaxed
// atomic load is made exactly once: the compiler may neither repeat it for
// a later use nor split it.
template <class T>
inline int64_t load_once(const T* p) {
    return static_cast<int64_t>(__atomic_load_n(p, __ATOMIC_RELAXED));
}

}  // namespace detail

namespace detail {

// Where in k[0..n) the first index that the table does not know is output,
// starting from `cur`; n when none.  A second pass over the indices: only
// for indices in our own memory.
template <Rule R, class T>
Miss first_miss(const DecodeTable& t, const T* k, size_t n, Cursor cur, int64_t blank) {
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = static_cast<int64_t>(k[i]);
        if constexpr (R == Rule::ctc) {
            const bool same = cur.has_prev && v == cur.prev;
            cur.has_prev = true;
            cur.prev = v;
            if (same) continue;
        }
        if (v != blank && t.at(v) == kMissing) return Miss{i, v};
    }
    return Miss{n, 0};
}

}  // namespace detail

// Decodes n indices into out, which has room for n code units, by rule R;
// under both rules the blank (`blank`, 0 unless a tokenizer says otherwise)
// is dropped.  Returns the number of code units
// written; at the first index the table does not know, `miss` names it
// (miss.at is n when there is none) and the output is incomplete.
//
// The loop has no data-dependent branch: every element's code point is
// stored and the write position advances only for kept ones, since with
// runs of repeats and blanks any "keep?" branch is mispredicted often.
//
// Indices in memory a caller can write (Source::caller) are loaded once
// each, and that value alone is compared, looked up and reported, so memory
// rewritten during the run cannot index past the table; the first miss is
// then caught as it happens.  Indices in our own memory are found again by
// a second pass after the fact, which keeps the loop free of the branch.
template <Rule R, Source S = Source::caller, class T, class CU>
size_t decode_run(const DecodeTable& t, const T* k, size_t n, Cursor& cur, CU* out, Miss& miss,
                  int64_t blank = 0) {
    miss = Miss{n, 0};
    if (n == 0) return 0;
    const Cursor start = cur;
    const uint32_t* cp = t.code_points().data();
    const uint64_t size = t.size();  // the blank is never kept, never looked up
    const int64_t first = detail::load_once(k);
    // The first element is never a repeat.
    int64_t prev = cur.has_prev ? cur.prev : first ^ 1;
    size_t w = 0;
    uint32_t missed = 0;
    uint32_t top = cur.max_cp;
    for (size_t i = 0; i < n; ++i) {
        int64_t v;
        if constexpr (S == Source::own) v = static_cast<int64_t>(k[i]);
        else v = i == 0 ? first : detail::load_once(k + i);
        uint32_t keep = v != blank;
        if constexpr (R == Rule::ctc) keep &= v != prev;
        prev = v;
        const uint32_t c = cp[static_cast<uint64_t>(v) < size ? static_cast<size_t>(v) : size];
        if constexpr (S == Source::own) {
            missed |= keep & (c == kMissing);
        } else if (__builtin_expect(keep & (c == kMissing), 0)) {
            miss = Miss{i, v};
            return 0;
        }
        out[w] = static_cast<CU>(c);
        w += keep;
        const uint32_t kept = keep ? c : 0;
        top = kept > top ? kept : top;
    }
    if (missed) {
        miss = detail::first_miss<R>(t, k, n, start, blank);
        return 0;
    }
    cur.has_prev = true;
    cur.prev = prev;
    cur.max_cp = top;
    return w;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELKOR_CTC_AVX2 1
#endif

#if VELKOR_CTC_AVX2
namespace detail {

// Keep and out-of-range masks of 32 elements from k[i] on.  Each element is
// loaded once, into a vector register that is also stored to `lanes_out`:
// the predecessors for the CTC rule come from the same registers (shifted by
// one lane, the first from `carry`), and the caller looks up only the stored
// lanes, so every value compared, range-checked and looked up is one read.
template <Rule R, class T>
__attribute__((target("avx2"))) uint32_t keep_mask32(const T* k, __m256i top_index,
                                                    __m256i blank, __m256i& carry,
                                                    T* lanes_out, uint32_t& bad) {
    const __m256i zero = _mm256_setzero_si256();
    uint32_t keep = 0;
    bad = 0;
    constexpr int lanes = 32 / sizeof(T);
    for (int g = 0; g < 32 / lanes; ++g) {
        const T* p = k + static_cast<size_t>(lanes * g);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes_out + lanes * g), v);
        __m256i drop, out_of_range;
        if constexpr (sizeof(T) == 8) {
            drop = _mm256_cmpeq_epi64(v, blank);
            if constexpr (R == Rule::ctc) {
                // Lanes 3,0,1,2: each lane's predecessor, but for lane 0,
                // which takes the previous vector's last lane.
                const __m256i rot = _mm256_permute4x64_epi64(v, _MM_SHUFFLE(2, 1, 0, 3));
                const __m256i pred = _mm256_blend_epi32(rot, carry, 0x03);
                carry = rot;
                drop = _mm256_or_si256(drop, _mm256_cmpeq_epi64(v, pred));
            }
            out_of_range = _mm256_or_si256(_mm256_cmpgt_epi64(v, top_index),
                                           _mm256_cmpgt_epi64(zero, v));
            keep |= (~static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(drop))) & 0xFu)
                    << (lanes * g);
            bad |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(out_of_range)))
                   << (lanes * g);
        } else {
            drop = _mm256_cmpeq_epi32(v, blank);
            if constexpr (R == Rule::ctc) {
                const __m256i rot =
                    _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6));
                const __m256i pred = _mm256_blend_epi32(rot, carry, 0x01);
                carry = rot;
                drop = _mm256_or_si256(drop, _mm256_cmpeq_epi32(v, pred));
            }
            out_of_range = _mm256_or_si256(_mm256_cmpgt_epi32(v, top_index),
                                           _mm256_cmpgt_epi32(zero, v));
            keep |= (~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(drop))) & 0xFFu)
                    << (lanes * g);
            bad |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(out_of_range)))
                   << (lanes * g);
        }
    }
    bad &= keep;
    return keep;
}

// `v` in every lane of T's width.
template <class T>
__attribute__((target("avx2"))) inline __m256i splat(int64_t v) {
    if constexpr (sizeof(T) == 8) return _mm256_set1_epi64x(static_cast<long long>(v));
    else return _mm256_set1_epi32(static_cast<int>(v));
}

// The largest index a lane of T can hold that is a valid index of a table
// of `size` entries.
template <class T>
int64_t last_index(size_t size) {
    const uint64_t last = size - 1;
    return static_cast<int64_t>(sizeof(T) == 8 ? last : std::min<uint64_t>(last, INT32_MAX));
}

// The end of a vector kernel: the cursor left where the blocks ended, and
// the last n - i elements (fewer than a block) decoded by `scalar`, which
// takes the tail's Miss; a miss there is reported at its place in the whole.
template <class Scalar>
size_t finish_scalar(Cursor& cur, int64_t before, uint32_t top, size_t i, size_t n, size_t w,
                     Miss& miss, Scalar&& scalar) {
    cur.has_prev = true;
    cur.prev = before;
    cur.max_cp = top;
    Miss tail_miss;
    const size_t tail = scalar(tail_miss);
    if (tail_miss.at != n - i) {
        miss = Miss{i + tail_miss.at, tail_miss.value};
        return 0;
    }
    return w + tail;
}

// decode_run with the keep decision made 32 elements at a time: only the
// kept elements cost a lookup, and a stretch of blanks and repeats costs a
// few vector compares.
template <Rule R, Density D, class T, class CU>
__attribute__((target("avx2"))) size_t decode_run_avx2(const DecodeTable& t, const T* k,
                                                       size_t n, Cursor& cur, CU* out,
                                                       Miss& miss, int64_t blank_index) {
    size_t w = decode_run<R>(t, k, 1, cur, out, miss, blank_index);
    if (miss.at != 1) return 0;
    miss = Miss{n, 0};
    const uint32_t* cp = t.code_points().data();
    const __m256i top_index = splat<T>(last_index<T>(t.size()));
    const __m256i blank = splat<T>(blank_index);
    // Lane 0 of `carry` is the element before the next vector, as read.
    __m256i carry = splat<T>(cur.prev);
    int64_t before = cur.prev;
    uint32_t top = cur.max_cp;
    alignas(32) T lane[32];
    size_t i = 1;
    for (; i + 32 <= n; i += 32) {
        uint32_t bad;
        uint32_t keep = keep_mask32<R>(k + i, top_index, blank, carry, lane, bad);
        if (bad) {
            // The first kept lane that is out of range or (with gaps in the
            // table) unknown; the lanes before it are fine, and the output
            // is dropped anyway.
            while (keep) {
                const unsigned j = static_cast<unsigned>(__builtin_ctz(keep));
                keep &= keep - 1;
                if (((bad >> j) & 1u) || cp[static_cast<size_t>(lane[j])] == kMissing) {
                    miss = Miss{i + j, static_cast<int64_t>(lane[j])};
                    return 0;
                }
            }
        }
        if constexpr (D == Density::dense_ascii) {
            // Mostly kept: storing every candidate and advancing by the keep
            // bit beats a loop over the bits.  A dropped lane is a blank or
            // equal to its predecessor (in this same copy), and every kept
            // lane was checked, so every lane is in range.
            if (__builtin_popcount(keep) >= 16) {
                for (unsigned j = 0; j < 32; j += 4, keep >>= 4) {
                    out[w] = static_cast<CU>(cp[static_cast<size_t>(lane[j])]);
                    w += keep & 1u;
                    out[w] = static_cast<CU>(cp[static_cast<size_t>(lane[j + 1])]);
                    w += (keep >> 1) & 1u;
                    out[w] = static_cast<CU>(cp[static_cast<size_t>(lane[j + 2])]);
                    w += (keep >> 2) & 1u;
                    out[w] = static_cast<CU>(cp[static_cast<size_t>(lane[j + 3])]);
                    w += (keep >> 3) & 1u;
                }
                before = static_cast<int64_t>(lane[31]);
                continue;
            }
        }
        while (keep) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(keep));
            keep &= keep - 1;
            const uint32_t c = cp[static_cast<size_t>(lane[j])];
            if constexpr (D == Density::sparse) {
                if (c == kMissing) {
                    miss = Miss{i + j, static_cast<int64_t>(lane[j])};
                    return 0;
                }
                top = c > top ? c : top;
            }
            out[w++] = static_cast<CU>(c);
        }
        before = static_cast<int64_t>(lane[31]);
    }
    return finish_scalar(cur, before, top, i, n, w, miss, [&](Miss& tail_miss) {
        return decode_run<R>(t, k + i, n - i, cur, out + w, tail_miss, blank_index);
    });
}

}  // namespace detail
#endif

// Below this many elements the vector kernel's set-up is not repaid.
inline constexpr size_t kVectorMin = 64;

// decode_run, on the vector unit where the machine has one and the indices
// are 32- or 64-bit integers.
template <Rule R, Source S = Source::caller, class T, class CU>
size_t decode_indices(const DecodeTable& t, const T* k, size_t n, Cursor& cur, CU* out,
                      Miss& miss, int64_t blank = 0) {
#if VELKOR_CTC_AVX2
    if constexpr (sizeof(T) == 8 || sizeof(T) == 4) {
        if constexpr (std::is_signed_v<T>) {
            if (n >= kVectorMin && __builtin_cpu_supports("avx2")) {
                if (t.dense_ascii() && blank == 0)
                    return detail::decode_run_avx2<R, Density::dense_ascii>(t, k, n, cur, out,
                                                                            miss, blank);
                return detail::decode_run_avx2<R, Density::sparse>(t, k, n, cur, out, miss, blank);
            }
        }
    }
#endif
    return decode_run<R, S>(t, k, n, cur, out, miss, blank);
}

// ---------------------------------------------------------------------------
// Labels of any length.

// Index to label, for tokenizers whose classes emit texts of any length
// (several code points, or none): label k is cps[start[k] .. start[k] +
// len[k]), len kNoLabel where the index is unknown.
inline constexpr uint32_t kNoLabel = 0xFFFFFFFFu;

class LabelTable {
public:
    explicit LabelTable(size_t top)
        : start_(top + 1, 0), len_(top + 1, kNoLabel), top_(top + 1, 0), short_(top + 2) {}

    // Index k (0 to top, each at most once) emits `n` code points.
    template <class CP>
    void set(size_t k, const CP* p, size_t n) {
        start_[k] = static_cast<uint32_t>(cps_.size());
        len_[k] = static_cast<uint32_t>(n);
        for (size_t i = 0; i < n; ++i) {
            cps_.push_back(static_cast<uint32_t>(p[i]));
            if (p[i] > top_[k]) top_[k] = static_cast<uint32_t>(p[i]);
        }
        if (top_[k] > max_cp_) max_cp_ = top_[k];
        Short& e = short_[k];
        for (size_t i = 0; i < n && i < kShort; ++i) {
            e.c[i] = static_cast<uint32_t>(p[i]);
            e.bytes |= (static_cast<uint32_t>(p[i]) & 0xFFu) << (8 * i);
        }
        e.len = static_cast<uint32_t>(n);
        e.known = 1;
        e.top = top_[k];
        if (n > max_len_) max_len_ = static_cast<uint32_t>(n);
    }

    size_t size() const { return len_.size(); }
    uint32_t max_cp() const { return max_cp_; }
    // The longest label: the output of n indices has at most n * max_len()
    // code points.
    uint32_t max_len() const { return max_len_; }
    uint32_t length(int64_t k) const {
        return static_cast<uint64_t>(k) < len_.size() ? len_[static_cast<size_t>(k)] : kNoLabel;
    }
    std::span<const uint32_t> label(size_t k) const {
        return {cps_.data() + start_[k], cps_.data() + start_[k] + len_[k]};
    }
    // Labels of at most kShort code points are written kShort at a time,
    // the write position advancing by the label's length: no loop, no
    // branch.  The output then needs kShort - 1 units of room past the end.
    static constexpr uint32_t kShort = 4;
    bool short_labels() const { return max_len_ <= kShort; }
    // The labels of at most kShort code points, each padded to kShort,
    // and one unknown entry past them (for any index out of range).
    struct Short {
        uint32_t c[kShort] = {0, 0, 0, 0};
        uint32_t len = 0;
        uint32_t known = 0;
        uint32_t top = 0;
        uint32_t bytes = 0;  // c as four bytes, where each is below 256
    };
    const Short* shorts() const { return short_.data(); }
    uint64_t unknown_short() const { return short_.size() - 1; }

    // Label k (known) written at out; its widest code point kept in top.
    template <class CU>
    [[gnu::always_inline]] size_t emit(size_t k, CU* out, uint32_t& top) const {
        const uint32_t* p = cps_.data() + start_[k];
        const uint32_t n = len_[k];
        for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<CU>(p[i]);
        top = top_[k] > top ? top_[k] : top;
        return n;
    }

private:
    std::vector<uint32_t> cps_;
    std::vector<uint32_t> start_, len_, top_;
    std::vector<Short> short_;
    uint32_t max_cp_ = 0, max_len_ = 0;
};

// decode_run for labels of any length: out has room for n * max_len() code
// units.  Each index is loaded once, and that value alone compared, looked
// up and reported.
template <Rule R, class T, class CU>
size_t decode_labels(const LabelTable& t, const T* k, size_t n, Cursor& cur, CU* out, Miss& miss,
                     int64_t blank) {
    miss = Miss{n, 0};
    int64_t prev = cur.prev;
    bool has_prev = cur.has_prev;
    size_t w = 0;
    uint32_t top = cur.max_cp;
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = detail::load_once(k + i);
        bool keep = v != blank;
        if constexpr (R == Rule::ctc) keep &= !has_prev || v != prev;
        has_prev = true;
        prev = v;
        if (!keep) continue;
        const uint32_t len = t.length(v);
        if (len == kNoLabel) {
            miss = Miss{i, v};
            return 0;
        }
        w += t.emit(static_cast<size_t>(v), out + w, top);
    }
    cur.has_prev = has_prev;
    cur.prev = prev;
    cur.max_cp = top;
    return w;
}

#if VELKOR_CTC_AVX2
namespace detail {

// decode_labels with the keep decision made 32 elements at a time, as
// decode_run_avx2 makes it: only kept elements cost a lookup.
template <Rule R, class T, class CU>
__attribute__((target("avx2"))) size_t decode_labels_avx2(const LabelTable& t, const T* k,
                                                          size_t n, Cursor& cur, CU* out,
                                                          Miss& miss, int64_t blank_index) {
    size_t w = decode_labels<R>(t, k, 1, cur, out, miss, blank_index);
    if (miss.at != 1) return 0;
    miss = Miss{n, 0};
    const __m256i top_index = splat<T>(last_index<T>(t.size()));
    const __m256i blank = splat<T>(blank_index);
    // Lane 0 of `carry` is the element before the next vector, as read.
    __m256i carry = splat<T>(cur.prev);
    int64_t before = cur.prev;
    uint32_t top = cur.max_cp;
    const bool short_labels = t.short_labels();
    const LabelTable::Short* shorts = t.shorts();
    const uint64_t unknown_at = t.unknown_short();
    alignas(32) T lane[32];
    size_t i = 1;
    for (; i + 32 <= n; i += 32) {
        uint32_t bad;
        uint32_t keep = keep_mask32<R>(k + i, top_index, blank, carry, lane, bad);
        if (short_labels) {
            // Every lane written, the kept ones advancing: no branch on
            // which are kept.  (The output is written through a pointer
            // that aliases nothing, or every store would reload the rest.)
            uint32_t unknown = 0;
            CU* __restrict o = out;
            while (keep) {
                const unsigned j = static_cast<unsigned>(__builtin_ctz(keep));
                keep &= keep - 1;
                const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(lane[j]));
                const LabelTable::Short& e = shorts[v < unknown_at ? v : unknown_at];
                // One store a label: four bytes, or four code points.
                if constexpr (sizeof(CU) == 1) std::memcpy(o + w, &e.bytes, 4);
                else if constexpr (sizeof(CU) == 4) std::memcpy(o + w, e.c, 16);
                else for (unsigned x = 0; x < LabelTable::kShort; ++x) o[w + x] = static_cast<CU>(e.c[x]);
                w += e.len;
                top = e.top > top ? e.top : top;
                unknown |= (1u & ~e.known) << j;
            }
            if (unknown) {
                const unsigned j = static_cast<unsigned>(__builtin_ctz(unknown));
                miss = Miss{i + j, static_cast<int64_t>(lane[j])};
                return 0;
            }
            before = static_cast<int64_t>(lane[31]);
            continue;
        }
        while (keep) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(keep));
            keep &= keep - 1;
            const int64_t v = static_cast<int64_t>(lane[j]);
            if (((bad >> j) & 1u) || t.length(v) == kNoLabel) {
                miss = Miss{i + j, v};
                return 0;
            }
            w += t.emit(static_cast<size_t>(v), out + w, top);
        }
        before = static_cast<int64_t>(lane[31]);
    }
    return finish_scalar(cur, before, top, i, n, w, miss, [&](Miss& tail_miss) {
        return decode_labels<R>(t, k + i, n - i, cur, out + w, tail_miss, blank_index);
    });
}

}  // namespace detail
#endif

// decode_labels, on the vector unit where the machine has one and the
// indices are signed 32- or 64-bit integers.
template <Rule R, class T, class CU>
size_t decode_label_indices(const LabelTable& t, const T* k, size_t n, Cursor& cur, CU* out,
                            Miss& miss, int64_t blank) {
#if VELKOR_CTC_AVX2
    if constexpr ((sizeof(T) == 8 || sizeof(T) == 4) && std::is_signed_v<T>) {
        if (n >= 64 && __builtin_cpu_supports("avx2"))
            return detail::decode_labels_avx2<R>(t, k, n, cur, out, miss, blank);
    }
#endif
    return decode_labels<R>(t, k, n, cur, out, miss, blank);
}

}  // namespace core::ctc
