// Reading numbers out of objects.
#pragma once

#include "ref.hpp"

#include <cstdint>
#include <optional>

namespace capi {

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

}  // namespace capi
