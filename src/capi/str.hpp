// Reading and building str objects in place, at their own width.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <cstdint>

namespace capi {

// Calls f(data, length) with the string's code points as Py_UCS1, Py_UCS2 or
// Py_UCS4, whichever it is stored as.  No copy, no UTF-8 round trip.
template <class F>
decltype(auto) with_code_points(PyObject* s, F&& f) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void* data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            return f(static_cast<const Py_UCS1*>(data), static_cast<size_t>(n));
        case PyUnicode_2BYTE_KIND:
            return f(static_cast<const Py_UCS2*>(data), static_cast<size_t>(n));
        default:
            return f(static_cast<const Py_UCS4*>(data), static_cast<size_t>(n));
    }
}

// Two strings at once (nine width combinations).
template <class F>
decltype(auto) with_code_points(PyObject* a, PyObject* b, F&& f) {
    return with_code_points(a, [&](auto pa, size_t na) -> decltype(auto) {
        return with_code_points(b, [&](auto pb, size_t nb) -> decltype(auto) {
            return f(pa, na, pb, nb);
        });
    });
}

// A new str of `n` code points, filled through `fill(data)` at the width that
// `maxchar` needs.
template <class F>
Ref build_str(Py_ssize_t n, Py_UCS4 maxchar, F&& fill) {
    Ref s = steal(PyUnicode_New(n, maxchar));
    if (!s) return s;
    void* data = PyUnicode_DATA(s.get());
    switch (PyUnicode_KIND(s.get())) {
        case PyUnicode_1BYTE_KIND:
            fill(static_cast<Py_UCS1*>(data));
            break;
        case PyUnicode_2BYTE_KIND:
            fill(static_cast<Py_UCS2*>(data));
            break;
        default:
            fill(static_cast<Py_UCS4*>(data));
            break;
    }
    return s;
}

inline const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

}  // namespace capi
