// Character-set text and CTC decoding kernels, in plain C++.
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
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace core::ctc {

// Exactly the code points str.strip() removes (Unicode White_Space plus the
// four information separators U+001C..U+001F).  U+200B and U+FEFF are not
// among them, so a byte-order mark survives trimming.
constexpr bool is_space(uint32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

constexpr bool is_line_end(uint32_t c) { return c == '\n' || c == '\r'; }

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

// ---------------------------------------------------------------------------
// Class-index decoding.

// Index to code point, for the indices a tokenizer knows; everything else
// (the blank included, which is never looked up) is kMissing.
inline constexpr uint32_t kMissing = 0xFFFFFFFFu;

struct DecodeTable {
    std::vector<uint32_t> cp;  // never empty: cp[0], the blank, is kMissing
    uint32_t max_cp = 0;  // over all entries: the widest output possible
    // Every index from 1 to size() - 1 is known and ASCII: a lookup in range
    // can neither miss nor widen the output.
    bool dense_ascii = false;

    size_t size() const { return cp.size(); }
    uint32_t at(int64_t k) const {
        return static_cast<uint64_t>(k) < cp.size() ? cp[static_cast<size_t>(k)] : kMissing;
    }
};

// Why element conversion stopped, as int() would fail or produce a value no
// table can hold.
enum class Stop {
    none,
    miss,    // an index the table does not know: KeyError
    nan,     // a floating-point NaN: int() raises ValueError
    inf,     // an infinity: int() raises OverflowError
    huge,    // an integer outside int64: never a known index
};

// The item that stopped a conversion, as it was read: the stop is reported
// from this copy, never from a second read of memory that may have changed.
struct Stopped {
    Stop why = Stop::none;
    double d = 0.0;    // floating-point items
    uint64_t u = 0;    // integer items
};

// int() of a floating-point value: truncation toward zero.
inline Stop truncate(double d, int64_t& k) {
    if (std::isnan(d)) return Stop::nan;
    if (std::isinf(d)) return Stop::inf;
    const double t = std::trunc(d);
    // -2^63 is exact; 2^63 is the first value past the range.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return Stop::huge;
    k = static_cast<int64_t>(t);
    return Stop::none;
}

// IEEE 754 binary16 to double, exactly.
inline double half_to_double(uint16_t h) {
    const int sign = (h >> 15) & 1;
    const int exp = (h >> 10) & 0x1F;
    const int frac = h & 0x3FF;
    double v;
    if (exp == 0) {
        v = std::ldexp(static_cast<double>(frac), -24);
    } else if (exp == 0x1F) {
        v = frac ? std::nan("") : INFINITY;
    } else {
        v = std::ldexp(static_cast<double>(frac | 0x400), exp - 25);
    }
    return sign ? -v : v;
}

// The element types the buffer protocol describes with one struct code.
enum class Elem { i8, i16, i32, i64, u8, u16, u32, u64, boolean, f16, f32, f64 };

struct ElementFormat {
    Elem elem;
    bool swap;  // stored in the other byte order than this machine's
};

// Parses a buffer's struct format for one scalar item of `itemsize` bytes:
// an optional byte-order character and one type code.  Anything else
// (structs, counts, complex, long double, pointers, chars) is not ours.
inline std::optional<ElementFormat> parse_format(const char* fmt, size_t itemsize) {
    if (!fmt) fmt = "B";
    bool big = false;
    const bool native_big = [] {
        const uint16_t one = 1;
        unsigned char b;
        std::memcpy(&b, &one, 1);
        return b == 0;
    }();
    big = native_big;
    switch (*fmt) {
        case '@': case '=': ++fmt; break;
        case '<': big = false; ++fmt; break;
        case '>': case '!': big = true; ++fmt; break;
        default: break;
    }
    const char code = *fmt;
    if (code == 0 || fmt[1] != 0) return std::nullopt;
    const bool swap = big != native_big && itemsize > 1;
    auto sized = [&](Elem e1, Elem e2, Elem e4, Elem e8) -> std::optional<ElementFormat> {
        switch (itemsize) {
            case 1: return ElementFormat{e1, false};
            case 2: return ElementFormat{e2, swap};
            case 4: return ElementFormat{e4, swap};
            case 8: return ElementFormat{e8, swap};
            default: return std::nullopt;
        }
    };
    switch (code) {
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            return sized(Elem::i8, Elem::i16, Elem::i32, Elem::i64);
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
            return sized(Elem::u8, Elem::u16, Elem::u32, Elem::u64);
        case '?':
            if (itemsize == 1) return ElementFormat{Elem::boolean, false};
            return std::nullopt;
        case 'e':
            if (itemsize == 2) return ElementFormat{Elem::f16, swap};
            return std::nullopt;
        case 'f':
            if (itemsize == 4) return ElementFormat{Elem::f32, swap};
            return std::nullopt;
        case 'd':
            if (itemsize == 8) return ElementFormat{Elem::f64, swap};
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

namespace detail {

template <class U>
U byteswap(U v) {
    if constexpr (sizeof(U) == 2) return static_cast<U>(__builtin_bswap16(v));
    if constexpr (sizeof(U) == 4) return static_cast<U>(__builtin_bswap32(v));
    if constexpr (sizeof(U) == 8) return static_cast<U>(__builtin_bswap64(v));
    return v;
}

template <class U, bool Swap>
U load_bits(const char* p) {
    U v;
    std::memcpy(&v, p, sizeof v);  // items need not be aligned
    if constexpr (Swap) v = byteswap(v);
    return v;
}

// One element as int() sees it.
template <Elem E, bool Swap>
Stop convert(const char* p, int64_t& k, Stopped& raw) {
    if constexpr (E == Elem::i8) { k = static_cast<int8_t>(*p); return Stop::none; }
    if constexpr (E == Elem::u8 || E == Elem::boolean) {
        const auto b = static_cast<unsigned char>(*p);
        k = E == Elem::boolean ? (b != 0) : b;
        return Stop::none;
    }
    if constexpr (E == Elem::i16) { k = static_cast<int16_t>(load_bits<uint16_t, Swap>(p)); return Stop::none; }
    if constexpr (E == Elem::i32) { k = static_cast<int32_t>(load_bits<uint32_t, Swap>(p)); return Stop::none; }
    if constexpr (E == Elem::i64) { k = static_cast<int64_t>(load_bits<uint64_t, Swap>(p)); return Stop::none; }
    if constexpr (E == Elem::u16) { k = load_bits<uint16_t, Swap>(p); return Stop::none; }
    if constexpr (E == Elem::u32) { k = load_bits<uint32_t, Swap>(p); return Stop::none; }
    if constexpr (E == Elem::u64) {
        const uint64_t u = load_bits<uint64_t, Swap>(p);
        if (u > static_cast<uint64_t>(INT64_MAX)) {
            raw.u = u;
            return Stop::huge;
        }
        k = static_cast<int64_t>(u);
        return Stop::none;
    }
    if constexpr (E == Elem::f16) {
        raw.d = half_to_double(load_bits<uint16_t, Swap>(p));
        return truncate(raw.d, k);
    }
    if constexpr (E == Elem::f32) {
        const uint32_t bits = load_bits<uint32_t, Swap>(p);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        raw.d = static_cast<double>(f);
        return truncate(raw.d, k);
    }
    if constexpr (E == Elem::f64) {
        const uint64_t bits = load_bits<uint64_t, Swap>(p);
        std::memcpy(&raw.d, &bits, sizeof raw.d);
        return truncate(raw.d, k);
    }
    return Stop::none;
}

template <Elem E, bool Swap>
size_t convert_run(const char* base, ptrdiff_t stride, size_t n, int64_t* out, Stopped& why) {
    for (size_t i = 0; i < n; ++i) {
        const Stop s = convert<E, Swap>(base + static_cast<ptrdiff_t>(i) * stride, out[i], why);
        if (s != Stop::none) {
            why.why = s;
            return i;
        }
    }
    why.why = Stop::none;
    return n;
}

template <Elem E>
size_t convert_run(bool swap, const char* base, ptrdiff_t stride, size_t n, int64_t* out,
                   Stopped& why) {
    return swap ? convert_run<E, true>(base, stride, n, out, why)
                : convert_run<E, false>(base, stride, n, out, why);
}

}  // namespace detail

// Converts up to n items of a strided buffer into out, reading each item
// once; returns how many converted before the first that int() would not
// turn into an int64 (`why` says which, with that item's value), or n.
inline size_t convert_items(ElementFormat f, const char* base, ptrdiff_t stride, size_t n,
                            int64_t* out, Stopped& why) {
    using detail::convert_run;
    switch (f.elem) {
        case Elem::i8: return convert_run<Elem::i8>(false, base, stride, n, out, why);
        case Elem::i16: return convert_run<Elem::i16>(f.swap, base, stride, n, out, why);
        case Elem::i32: return convert_run<Elem::i32>(f.swap, base, stride, n, out, why);
        case Elem::i64: return convert_run<Elem::i64>(f.swap, base, stride, n, out, why);
        case Elem::u8: return convert_run<Elem::u8>(false, base, stride, n, out, why);
        case Elem::u16: return convert_run<Elem::u16>(f.swap, base, stride, n, out, why);
        case Elem::u32: return convert_run<Elem::u32>(f.swap, base, stride, n, out, why);
        case Elem::u64: return convert_run<Elem::u64>(f.swap, base, stride, n, out, why);
        case Elem::boolean: return convert_run<Elem::boolean>(false, base, stride, n, out, why);
        case Elem::f16: return convert_run<Elem::f16>(f.swap, base, stride, n, out, why);
        case Elem::f32: return convert_run<Elem::f32>(f.swap, base, stride, n, out, why);
        case Elem::f64: return convert_run<Elem::f64>(f.swap, base, stride, n, out, why);
    }
    why.why = Stop::none;
    return 0;
}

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
template <bool Collapse, class T>
Miss first_miss(const DecodeTable& t, const T* k, size_t n, Cursor cur) {
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = static_cast<int64_t>(k[i]);
        if constexpr (Collapse) {
            const bool same = cur.has_prev && v == cur.prev;
            cur.has_prev = true;
            cur.prev = v;
            if (same) continue;
        }
        if (v != 0 && t.at(v) == kMissing) return Miss{i, v};
    }
    return Miss{n, 0};
}

}  // namespace detail

// Decodes n indices into out, which has room for n code units.  With
// `Collapse`, an index equal to its predecessor is dropped (the CTC rule);
// in both modes the blank (0) is dropped.  Returns the number of code units
// written; at the first index the table does not know, `miss` names it
// (miss.at is n when there is none) and the output is incomplete.
//
// The loop has no data-dependent branch: every element's code point is
// stored and the write position advances only for kept ones, since with
// runs of repeats and blanks any "keep?" branch is mispredicted often.
//
// Indices in memory a caller can write (`Private` false) are loaded once
// each, and that value alone is compared, looked up and reported, so memory
// rewritten during the run cannot index past the table; the first miss is
// then caught as it happens.  Indices in our own memory are found again by
// a second pass after the fact, which keeps the loop free of the branch.
template <bool Collapse, bool Private = false, class T, class CU>
size_t decode_run(const DecodeTable& t, const T* k, size_t n, Cursor& cur, CU* out, Miss& miss) {
    miss = Miss{n, 0};
    if (n == 0) return 0;
    const Cursor start = cur;
    const uint32_t* cp = t.cp.data();
    const uint64_t size = t.cp.size();  // cp[0] is kMissing: the blank is never kept
    const int64_t first = detail::load_once(k);
    // The first element is never a repeat.
    int64_t prev = cur.has_prev ? cur.prev : first ^ 1;
    size_t w = 0;
    uint32_t missed = 0;
    uint32_t top = cur.max_cp;
    for (size_t i = 0; i < n; ++i) {
        int64_t v;
        if constexpr (Private) v = static_cast<int64_t>(k[i]);
        else v = i == 0 ? first : detail::load_once(k + i);
        uint32_t keep = v != 0;
        if constexpr (Collapse) keep &= v != prev;
        prev = v;
        const uint32_t c = cp[static_cast<uint64_t>(v) < size ? static_cast<size_t>(v) : 0];
        if constexpr (Private) {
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
        miss = detail::first_miss<Collapse>(t, k, n, start);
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
template <bool Collapse, class T>
__attribute__((target("avx2"))) uint32_t keep_mask32(const T* k, __m256i top_index,
                                                    __m256i& carry, T* lanes_out,
                                                    uint32_t& bad) {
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
            drop = _mm256_cmpeq_epi64(v, zero);
            if constexpr (Collapse) {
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
            drop = _mm256_cmpeq_epi32(v, zero);
            if constexpr (Collapse) {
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

// decode_run with the keep decision made 32 elements at a time: only the
// kept elements cost a lookup, and a stretch of blanks and repeats costs a
// few vector compares.
template <bool Collapse, bool Dense, class T, class CU>
__attribute__((target("avx2"))) size_t decode_run_avx2(const DecodeTable& t, const T* k,
                                                       size_t n, Cursor& cur, CU* out,
                                                       Miss& miss) {
    size_t w = decode_run<Collapse>(t, k, 1, cur, out, miss);
    if (miss.at != 1) return 0;
    miss = Miss{n, 0};
    const uint32_t* cp = t.cp.data();
    const uint64_t last = t.cp.size() - 1;
    const __m256i top_index =
        sizeof(T) == 8 ? _mm256_set1_epi64x(static_cast<long long>(last))
                       : _mm256_set1_epi32(static_cast<int>(std::min<uint64_t>(last, INT32_MAX)));
    // Lane 0 of `carry` is the element before the next vector, as read.
    __m256i carry = sizeof(T) == 8 ? _mm256_set1_epi64x(static_cast<long long>(cur.prev))
                                   : _mm256_set1_epi32(static_cast<int>(cur.prev));
    int64_t before = cur.prev;
    uint32_t top = cur.max_cp;
    alignas(32) T lane[32];
    size_t i = 1;
    for (; i + 32 <= n; i += 32) {
        uint32_t bad;
        uint32_t keep = keep_mask32<Collapse>(k + i, top_index, carry, lane, bad);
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
        if constexpr (Dense) {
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
            if constexpr (!Dense) {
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
    cur.has_prev = true;
    cur.prev = before;
    cur.max_cp = top;
    Miss tail_miss;
    const size_t tail = decode_run<Collapse>(t, k + i, n - i, cur, out + w, tail_miss);
    if (tail_miss.at != n - i) {
        miss = Miss{i + tail_miss.at, tail_miss.value};
        return 0;
    }
    return w + tail;
}

}  // namespace detail
#endif

// Below this many elements the vector kernel's set-up is not repaid.
inline constexpr size_t kVectorMin = 64;

// decode_run, on the vector unit where the machine has one and the indices
// are 32- or 64-bit integers.
template <bool Collapse, bool Private = false, class T, class CU>
size_t decode_indices(const DecodeTable& t, const T* k, size_t n, Cursor& cur, CU* out,
                      Miss& miss) {
#if VELKOR_CTC_AVX2
    if constexpr (sizeof(T) == 8 || sizeof(T) == 4) {
        if constexpr (std::is_signed_v<T>) {
            if (n >= kVectorMin && __builtin_cpu_supports("avx2")) {
                if (t.dense_ascii)
                    return detail::decode_run_avx2<Collapse, true>(t, k, n, cur, out, miss);
                return detail::decode_run_avx2<Collapse, false>(t, k, n, cur, out, miss);
            }
        }
    }
#endif
    return decode_run<Collapse, Private>(t, k, n, cur, out, miss);
}

inline bool is_float(ElementFormat f) {
    return f.elem == Elem::f16 || f.elem == Elem::f32 || f.elem == Elem::f64;
}

}  // namespace core::ctc
