// Box arithmetic for fragment pairing, without the interpreter.
//
// Callers hand in boxes of Python ints and floats and expect exactly what the
// interpreter's own arithmetic would give: the pairing decision hangs on
// strict comparisons of distances, so one differing last bit can change which
// serial an owner code takes.  Every operation here therefore reproduces the
// interpreter's int/float semantics bit for bit, and reports (by an empty
// optional) the rare inputs it cannot, so that the caller falls back to the
// interpreter's arithmetic for them.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

namespace core::merge {

// A box coordinate as the interpreter holds it: an int that fits 64 bits, or
// a float.
struct Coord {
    bool is_int;
    int64_t i;
    double f;

    static Coord of_int(int64_t v) { return {true, v, 0.0}; }
    static Coord of_float(double v) { return {false, 0, v}; }

    // An int meets a float as the nearest double (round half to even), as
    // the interpreter converts it; the hardware conversion rounds the same.
    double as_double() const { return is_int ? static_cast<double>(i) : f; }
};

// Ints add exactly, anything with a float in doubles.  Empty on int overflow.
inline std::optional<Coord> add(Coord a, Coord b) {
    if (a.is_int && b.is_int) {
        int64_t r;
        if (__builtin_add_overflow(a.i, b.i, &r)) return std::nullopt;
        return Coord::of_int(r);
    }
    return Coord::of_float(a.as_double() + b.as_double());
}

inline std::optional<Coord> sub(Coord a, Coord b) {
    if (a.is_int && b.is_int) {
        int64_t r;
        if (__builtin_sub_overflow(a.i, b.i, &r)) return std::nullopt;
        return Coord::of_int(r);
    }
    return Coord::of_float(a.as_double() - b.as_double());
}

// `x / 2` with true division.  For an int the interpreter rounds the exact
// quotient once; halving is exact in binary, so rounding the int and then
// halving gives the same double.
inline double half(Coord a) { return a.as_double() / 2.0; }

// `a < b`.  The interpreter compares an int with a float exactly, not through
// a rounded conversion; doubles hold every int up to 2**53 exactly, so only
// larger ints against floats are left to the caller.
inline std::optional<bool> less(Coord a, Coord b) {
    if (a.is_int && b.is_int) return a.i < b.i;
    if (a.is_int != b.is_int) {
        constexpr int64_t kExact = int64_t{1} << 53;
        const int64_t i = a.is_int ? a.i : b.i;
        if (i > kExact || i < -kExact) return std::nullopt;
    }
    return a.as_double() < b.as_double();
}

// `x ** 2` for a float, as the interpreter computes it: through the C
// library's pow(), which differs from x * x in the last bit for about one
// square in a thousand, after the interpreter's own special cases.  The
// exponent is read through a volatile so that the compiler cannot fold the
// call into a multiplication.  `overflow` is set where the interpreter raises
// OverflowError (a finite square too large for a double).
inline double square(double x, bool& overflow) {
    overflow = false;
    if (std::isnan(x)) return x;
    if (std::isinf(x)) return INFINITY;
    if (x == 0.0) return 0.0;
    x = std::fabs(x);
    if (x == 1.0) return 1.0;
    // With at most 26 significant bits and the square in the normal range,
    // x * x is exact; pow(), whose error stays below one unit in the last
    // place, can then only return that same value.  Pixel coordinates and
    // their halves all take this way.
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const int exponent = static_cast<int>(bits >> 52) - 1023;
    if (exponent > -500 && exponent < 500 && std::countr_zero(bits | (uint64_t{1} << 52)) >= 27)
        return x * x;
    const volatile double two = 2.0;
    const double r = std::pow(x, two);
    overflow = std::isinf(r);
    return r;
}

}  // namespace core::merge
