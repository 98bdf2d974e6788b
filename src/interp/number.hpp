// Reading numbers out of objects.
#pragma once

#include "base.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>

namespace interp {

// The C API's float conversion (__float__, then __index__), as a C function
// taking a double reads its argument.  False with the exception set.
inline bool as_double(PyObject* o, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    out = PyFloat_AsDouble(o);
    return !(out == -1.0 && PyErr_Occurred());
}

// float(o), the builtin: a str is parsed too.  False with the exception set
// (OverflowError for an int too large, as float() raises it).
inline bool to_float(PyObject* o, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o)) {
        out = PyLong_AsDouble(o);
        return !(out == -1.0 && PyErr_Occurred());
    }
    Ref f = steal(PyNumber_Float(o));
    if (!f) return false;
    out = PyFloat_AS_DOUBLE(f.get());
    return true;
}

// The value of an exact int that fits 64 bits; empty (no error) otherwise.
[[gnu::always_inline]] inline std::optional<int64_t> exact_int64(PyObject* o) {
    if (!PyLong_CheckExact(o)) return std::nullopt;
#if PY_VERSION_HEX >= 0x030C0000
    PyLongObject* compact = reinterpret_cast<PyLongObject*>(o);
    if (PyUnstable_Long_IsCompact(compact)) return PyUnstable_Long_CompactValue(compact);
#endif
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return std::nullopt;
    return v;
}

// round(x, ndigits) as the interpreter does it for a float: the exact binary
// value rounded to a decimal, ties to even, by the interpreter's own
// correctly rounded conversions; NaN and infinities unchanged.
inline Ref rounded(double x, int ndigits) {
    if (!std::isfinite(x)) return steal(PyFloat_FromDouble(x));
    char* text = PyOS_double_to_string(x, 'f', ndigits, 0, nullptr);
    if (!text) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return {};
    }
    const double r = PyOS_string_to_double(text, nullptr, nullptr);
    PyMem_Free(text);
    if (r == -1.0 && PyErr_Occurred()) return {};
    return steal(PyFloat_FromDouble(r));
}

// The value of an exact float, or of an exact int that a double holds
// exactly (within 2**53): where the interpreter's own arithmetic on such
// values can be done in doubles.  False (no error) for anything else.
[[gnu::always_inline]] inline bool exact_double(PyObject* o, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    constexpr int64_t kExact = int64_t{1} << 53;
    const std::optional<int64_t> v = exact_int64(o);
    if (!v || *v > kExact || *v < -kExact) return false;
    out = static_cast<double>(*v);
    return true;
}

// OverflowError in the interpreter's words for a float result out of range
// (`1e300 ** 2`); returns false.
inline bool raise_float_overflow() {
    errno = ERANGE;
    PyErr_SetFromErrno(PyExc_OverflowError);
    return false;
}

// A value of a computation that follows the interpreter's arithmetic: an
// exact float kept as a double, or any other object, left to the
// interpreter's operators.  Exact floats compute the same either way, so a
// computation stays in doubles until it meets another kind of number.
struct Number {
    double d = 0.0;
    Ref o;  // empty: the value is the float d

    static Number of(double v) { return {v, {}}; }
    static Number of(Ref r) {
        if (PyFloat_CheckExact(r.get())) return {PyFloat_AS_DOUBLE(r.get()), {}};
        return {0.0, std::move(r)};
    }
    bool native() const { return !o; }
    Ref object() const { return o ? o.copy() : steal(PyFloat_FromDouble(d)); }
};

// `a OP b`: `native` on two doubles, else the interpreter's `generic`
// (PyNumber_Add and the like).  False with the exception set.
template <class Native>
bool binary(const Number& a, const Number& b, Number& out, Native native,
            PyObject* (*generic)(PyObject*, PyObject*)) {
    if (a.native() && b.native()) {
        out = Number::of(native(a.d, b.d));
        return true;
    }
    Ref x = a.object();
    Ref y = x ? b.object() : Ref();
    Ref r = y ? steal(generic(x.get(), y.get())) : Ref();
    if (!r) return false;
    out = Number::of(std::move(r));
    return true;
}

inline bool subtract(const Number& a, const Number& b, Number& out) {
    return binary(a, b, out, [](double x, double y) { return x - y; }, PyNumber_Subtract);
}

inline bool add(const Number& a, const Number& b, Number& out) {
    return binary(a, b, out, [](double x, double y) { return x + y; }, PyNumber_Add);
}

// `a < b` and its truth; -1 on error.
inline int less(const Number& a, const Number& b) {
    if (a.native() && b.native()) return a.d < b.d;
    Ref x = a.object();
    Ref y = x ? b.object() : Ref();
    Ref r = y ? steal(PyObject_RichCompare(x.get(), y.get(), Py_LT)) : Ref();
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// max(1, int(n * x)) for a number x, with the interpreter's arithmetic.
// `native` is that value, LLONG_MAX when it does not fit; `exact`, set only
// then, is the interpreter's int.  False with the exception set.
inline bool int_product_at_least_one(Py_ssize_t n, PyObject* x, long long& native, Ref& exact) {
    if (PyFloat_CheckExact(x)) {
        // int * float is a double product: 3 * 0.3 is 0.8999999999999999.
        const double product = static_cast<double>(n) * PyFloat_AS_DOUBLE(x);
        if (std::isinf(product)) {
            PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
            return false;
        }
        if (std::isnan(product)) {
            PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
            return false;
        }
        const double t = std::trunc(product);
        if (t < 0x1p62) {
            native = t > 1.0 ? static_cast<long long>(t) : 1;
            return true;
        }
        native = LLONG_MAX;
        exact = steal(PyLong_FromDouble(t));
        return static_cast<bool>(exact);
    }
    if (PyLong_CheckExact(x)) {
        int overflow = 0;
        const long long r = PyLong_AsLongLongAndOverflow(x, &overflow);
        long long product;
        if (!overflow && !__builtin_mul_overflow(static_cast<long long>(n), r, &product)) {
            native = product > 1 ? product : 1;
            return true;
        }
        if (overflow == -1 && PyErr_Occurred()) return false;
    }
    // Any other number type through its own operators; int() truncates
    // toward zero and raises for infinities and NaN as the type defines.
    Ref factor = steal(PyLong_FromSsize_t(n));
    if (!factor) return false;
    Ref product = steal(PyNumber_Multiply(factor.get(), x));
    if (!product) return false;
    Ref truncated = steal(PyNumber_Long(product.get()));
    if (!truncated) return false;
    Ref one = steal(PyLong_FromLong(1));
    if (!one) return false;
    const int above = PyObject_RichCompareBool(truncated.get(), one.get(), Py_GT);
    if (above < 0) return false;
    if (!above) {
        native = 1;
        return true;
    }
    int overflow = 0;
    native = PyLong_AsLongLongAndOverflow(truncated.get(), &overflow);
    if (native == -1 && PyErr_Occurred()) return false;
    if (overflow) {
        native = LLONG_MAX;
        exact = std::move(truncated);
    }
    return true;
}

}  // namespace interp
