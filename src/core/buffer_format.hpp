// Scalar items of buffer-protocol memory, read as int() reads them.
//
// Works on typed memory only; the glue decides which buffers qualify and
// raises the interpreter's errors from what the conversions report.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace core::buffer_format {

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

// Calls f(T{}) when items of this format are native integers T whose values
// are their own int() within int64 (every integer type but u64, in this
// machine's byte order), so that they can be used where they lie; returns
// what f returns, or an empty one of its type (f not called) otherwise.
template <class F>
auto with_native_int(ElementFormat f, F&& fn) -> decltype(fn(int8_t{})) {
    if (f.swap) return {};
    switch (f.elem) {
        case Elem::i8: return fn(int8_t{});
        case Elem::u8: return fn(uint8_t{});
        case Elem::i16: return fn(int16_t{});
        case Elem::u16: return fn(uint16_t{});
        case Elem::i32: return fn(int32_t{});
        case Elem::u32: return fn(uint32_t{});
        case Elem::i64: return fn(int64_t{});
        default: return {};
    }
}

inline bool is_float(ElementFormat f) {
    return f.elem == Elem::f16 || f.elem == Elem::f32 || f.elem == Elem::f64;
}

// Whether a memoryview iterates items of this format: an optional '@' and
// one native code of its native size; the half float only where the
// interpreter's memoryview knows it (`half`).
inline bool memoryview_iterates(const char* f, size_t itemsize, bool half) {
    if (*f == '@') ++f;
    if (f[0] == 0 || f[1] != 0) return false;
    size_t size;
    switch (f[0]) {
        case 'b': case 'B': case '?': size = 1; break;
        case 'h': case 'H': size = sizeof(short); break;
        case 'i': case 'I': size = sizeof(int); break;
        case 'l': case 'L': size = sizeof(long); break;
        case 'q': case 'Q': size = sizeof(long long); break;
        case 'n': case 'N': size = sizeof(size_t); break;
        case 'f': size = sizeof(float); break;
        case 'd': size = sizeof(double); break;
        case 'e':
            if (!half) return false;
            size = 2;
            break;
        default: return false;
    }
    return itemsize == size;
}

}  // namespace core::buffer_format
