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

// Positions of the first occurrence of each distinct code point, in order.
template <class CT>
std::vector<size_t> first_occurrences(const CT* p, size_t n) {
    uint32_t top = 0;
    for (size_t i = 0; i < n; ++i)
        if (p[i] > top) top = p[i];
    std::vector<uint64_t> seen(top / 64 + 1, 0);
    std::vector<size_t> keep;
    keep.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = p[i];
        uint64_t& word = seen[c / 64];
        const uint64_t bit = uint64_t{1} << (c % 64);
        if (word & bit) continue;
        word |= bit;
        keep.push_back(i);
    }
    return keep;
}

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
Stop convert(const char* p, int64_t& k) {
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
        if (u > static_cast<uint64_t>(INT64_MAX)) return Stop::huge;
        k = static_cast<int64_t>(u);
        return Stop::none;
    }
    if constexpr (E == Elem::f16) return truncate(half_to_double(load_bits<uint16_t, Swap>(p)), k);
    if constexpr (E == Elem::f32) {
        const uint32_t bits = load_bits<uint32_t, Swap>(p);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return truncate(static_cast<double>(f), k);
    }
    if constexpr (E == Elem::f64) {
        const uint64_t bits = load_bits<uint64_t, Swap>(p);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return truncate(d, k);
    }
    return Stop::none;
}

template <Elem E, bool Swap>
size_t convert_run(const char* base, ptrdiff_t stride, size_t n, int64_t* out, Stop& why) {
    for (size_t i = 0; i < n; ++i) {
        const Stop s = convert<E, Swap>(base + static_cast<ptrdiff_t>(i) * stride, out[i]);
        if (s != Stop::none) {
            why = s;
            return i;
        }
    }
    why = Stop::none;
    return n;
}

template <Elem E>
size_t convert_run(bool swap, const char* base, ptrdiff_t stride, size_t n, int64_t* out,
                   Stop& why) {
    return swap ? convert_run<E, true>(base, stride, n, out, why)
                : convert_run<E, false>(base, stride, n, out, why);
}

}  // namespace detail

// Converts up to n items of a strided buffer into out; returns how many
// converted before the first that int() would not turn into an int64
// (`why` says which), or n.
inline size_t convert_items(ElementFormat f, const char* base, ptrdiff_t stride, size_t n,
                            int64_t* out, Stop& why) {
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
    why = Stop::none;
    return 0;
}

// The running state of one decode: the previous index (for the CTC rule)
// and the widest code point written so far.
struct Cursor {
    bool has_prev = false;
    int64_t prev = 0;
    uint32_t max_cp = 0;
};

namespace detail {

// Where in k[0..n) the first index that the table does not know is output,
// starting from `cur`; n when none.  The slow twin of decode_run's loop.
template <bool Collapse, class T>
size_t first_miss(const DecodeTable& t, const T* k, size_t n, Cursor cur) {
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = static_cast<int64_t>(k[i]);
        if constexpr (Collapse) {
            const bool same = cur.has_prev && v == cur.prev;
            cur.has_prev = true;
            cur.prev = v;
            if (same) continue;
        }
        if (v != 0 && t.at(v) == kMissing) return i;
    }
    return n;
}

}  // namespace detail

// Decodes n indices into out, which has room for n code units.  With
// `Collapse`, an index equal to its predecessor is dropped (the CTC rule);
// in both modes the blank (0) is dropped.  Returns the number of code units
// written; at the first index the table does not know, `*miss_at` is its
// position (n when none) and the output is incomplete.
//
// The loop has no data-dependent branch: every element's code point is
// stored and the write position advances only for kept ones, since with
// runs of repeats and blanks any "keep?" branch is mispredicted often.
template <bool Collapse, class T, class CU>
size_t decode_run(const DecodeTable& t, const T* k, size_t n, Cursor& cur, CU* out,
                  size_t* miss_at) {
    *miss_at = n;
    if (n == 0) return 0;
    const Cursor start = cur;
    const uint32_t* cp = t.cp.data();
    const uint64_t size = t.cp.size();  // cp[0] is kMissing: the blank is never kept
    // The first element is never a repeat.
    int64_t prev = cur.has_prev ? cur.prev : static_cast<int64_t>(k[0]) ^ 1;
    size_t w = 0;
    uint32_t missed = 0;
    uint32_t top = cur.max_cp;
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = static_cast<int64_t>(k[i]);
        uint32_t keep = v != 0;
        if constexpr (Collapse) keep &= v != prev;
        prev = v;
        const uint32_t c = cp[static_cast<uint64_t>(v) < size ? static_cast<size_t>(v) : 0];
        out[w] = static_cast<CU>(c);
        w += keep;
        missed |= keep & (c == kMissing);
        const uint32_t kept = keep ? c : 0;
        top = kept > top ? kept : top;
    }
    if (missed) {
        *miss_at = detail::first_miss<Collapse>(t, k, n, start);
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

// Keep and out-of-range masks of 32 elements from k[i] on (i >= 1, so that
// every element's predecessor is k[i - 1 + j]).
template <bool Collapse, class T>
__attribute__((target("avx2"))) uint32_t keep_mask32(const T* k, size_t i, __m256i top_index,
                                                    uint32_t& bad) {
    const __m256i zero = _mm256_setzero_si256();
    uint32_t keep = 0;
    bad = 0;
    constexpr int lanes = 32 / sizeof(T);
    for (int g = 0; g < 32 / lanes; ++g) {
        const T* p = k + i + static_cast<size_t>(lanes * g);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i drop, out_of_range;
        if constexpr (sizeof(T) == 8) {
            drop = _mm256_cmpeq_epi64(v, zero);
            if constexpr (Collapse)
                drop = _mm256_or_si256(drop, _mm256_cmpeq_epi64(
                    v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1))));
            out_of_range = _mm256_or_si256(_mm256_cmpgt_epi64(v, top_index),
                                           _mm256_cmpgt_epi64(zero, v));
            keep |= (~static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(drop))) & 0xFu)
                    << (lanes * g);
            bad |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(out_of_range)))
                   << (lanes * g);
        } else {
            drop = _mm256_cmpeq_epi32(v, zero);
            if constexpr (Collapse)
                drop = _mm256_or_si256(drop, _mm256_cmpeq_epi32(
                    v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1))));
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
                                                       size_t* miss_at) {
    size_t w = decode_run<Collapse>(t, k, 1, cur, out, miss_at);
    if (*miss_at != 1) return 0;
    *miss_at = n;
    const uint32_t* cp = t.cp.data();
    const uint64_t last = t.cp.size() - 1;
    const __m256i top_index =
        sizeof(T) == 8 ? _mm256_set1_epi64x(static_cast<long long>(last))
                       : _mm256_set1_epi32(static_cast<int>(std::min<uint64_t>(last, INT32_MAX)));
    uint32_t top = cur.max_cp;
    size_t i = 1;
    auto missed_from = [&](size_t from) {
        const Cursor at{true, static_cast<int64_t>(k[from - 1]), 0};
        *miss_at = from + first_miss<Collapse>(t, k + from, n - from, at);
        return size_t{0};
    };
    for (; i + 32 <= n; i += 32) {
        uint32_t bad;
        uint32_t keep = keep_mask32<Collapse>(k, i, top_index, bad);
        if (bad) return missed_from(i);
        if constexpr (Dense) {
            // Mostly kept: storing every candidate and advancing by the keep
            // bit beats a loop over the bits.  Dropped lanes are blanks or
            // repeats of a checked index, so every lane is in range.
            if (__builtin_popcount(keep) >= 16) {
                const T* run = k + i;
                for (unsigned j = 0; j < 32; j += 4, keep >>= 4) {
                    out[w] = static_cast<CU>(cp[static_cast<size_t>(run[j])]);
                    w += keep & 1u;
                    out[w] = static_cast<CU>(cp[static_cast<size_t>(run[j + 1])]);
                    w += (keep >> 1) & 1u;
                    out[w] = static_cast<CU>(cp[static_cast<size_t>(run[j + 2])]);
                    w += (keep >> 2) & 1u;
                    out[w] = static_cast<CU>(cp[static_cast<size_t>(run[j + 3])]);
                    w += (keep >> 3) & 1u;
                }
                continue;
            }
        }
        while (keep) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(keep));
            keep &= keep - 1;
            const uint32_t c = cp[static_cast<size_t>(k[i + j])];
            if constexpr (!Dense) {
                if (c == kMissing) return missed_from(i);
                top = c > top ? c : top;
            }
            out[w++] = static_cast<CU>(c);
        }
    }
    cur.has_prev = true;
    cur.prev = static_cast<int64_t>(k[i - 1]);
    cur.max_cp = top;
    size_t tail_miss;
    const size_t tail = decode_run<Collapse>(t, k + i, n - i, cur, out + w, &tail_miss);
    if (tail_miss != n - i) {
        *miss_at = i + tail_miss;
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
template <bool Collapse, class T, class CU>
size_t decode_indices(const DecodeTable& t, const T* k, size_t n, Cursor& cur, CU* out,
                      size_t* miss_at) {
#if VELKOR_CTC_AVX2
    if constexpr (sizeof(T) == 8 || sizeof(T) == 4) {
        if constexpr (std::is_signed_v<T>) {
            if (n >= kVectorMin && __builtin_cpu_supports("avx2")) {
                if (t.dense_ascii)
                    return detail::decode_run_avx2<Collapse, true>(t, k, n, cur, out, miss_at);
                return detail::decode_run_avx2<Collapse, false>(t, k, n, cur, out, miss_at);
            }
        }
    }
#endif
    return decode_run<Collapse>(t, k, n, cur, out, miss_at);
}

// The raw value of one item, for reporting the element that stopped a run:
// floating-point items as double, integer items as unsigned 64 bits.
inline double item_as_double(ElementFormat f, const char* p) {
    using detail::load_bits;
    switch (f.elem) {
        case Elem::f16:
            return half_to_double(f.swap ? load_bits<uint16_t, true>(p) : load_bits<uint16_t, false>(p));
        case Elem::f32: {
            const uint32_t b = f.swap ? load_bits<uint32_t, true>(p) : load_bits<uint32_t, false>(p);
            float v;
            std::memcpy(&v, &b, sizeof v);
            return static_cast<double>(v);
        }
        case Elem::f64: {
            const uint64_t b = f.swap ? load_bits<uint64_t, true>(p) : load_bits<uint64_t, false>(p);
            double v;
            std::memcpy(&v, &b, sizeof v);
            return v;
        }
        default:
            return 0.0;
    }
}

inline uint64_t item_as_u64(ElementFormat f, const char* p) {
    using detail::load_bits;
    return f.swap ? load_bits<uint64_t, true>(p) : load_bits<uint64_t, false>(p);
}

inline bool is_float(ElementFormat f) {
    return f.elem == Elem::f16 || f.elem == Elem::f32 || f.elem == Elem::f64;
}

}  // namespace core::ctc
