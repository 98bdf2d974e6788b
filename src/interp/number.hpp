// Reading numbers out of objects.
#pragma once

#include "base.hpp"

#include <cerrno>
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

}  // namespace interp
