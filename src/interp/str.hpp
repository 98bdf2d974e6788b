// Reading and building str objects in place, at their own width.
#pragma once

#include "object.hpp"
#include "base.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace interp {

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

// Whether every part is an exact, ASCII-only str.
inline bool all_ascii(std::initializer_list<PyObject*> parts) {
    for (PyObject* p : parts)
        if (!PyUnicode_CheckExact(p) || !PyUnicode_IS_ASCII(p)) return false;
    return true;
}

// The ASCII parts (all_ascii holds), then `tail`, as one new str.
inline Ref join_ascii(std::initializer_list<PyObject*> parts, std::string_view tail = {}) {
    Py_ssize_t n = static_cast<Py_ssize_t>(tail.size());
    for (PyObject* p : parts) n += PyUnicode_GET_LENGTH(p);
    Ref out = steal(PyUnicode_New(n, 127));
    if (!out) return {};
    Py_UCS1* d = PyUnicode_1BYTE_DATA(out.get());
    for (PyObject* p : parts) {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(p);
        memcpy(d, PyUnicode_1BYTE_DATA(p), static_cast<size_t>(len));
        d += len;
    }
    if (!tail.empty()) memcpy(d, tail.data(), tail.size());
    return out;
}

// "".join(parts), `empty` being "": a part that is not text fails with the
// interpreter's own TypeError, which names the type it found.
inline Ref join(std::initializer_list<PyObject*> parts, PyObject* empty) {
    if (all_ascii(parts)) return join_ascii(parts);
    bool plain = true;
    for (PyObject* p : parts) plain = plain && PyUnicode_CheckExact(p);
    if (plain) {
        Ref out;
        for (PyObject* p : parts) {
            out = out ? steal(PyUnicode_Concat(out.get(), p)) : borrow(p);
            if (!out) return {};
        }
        return out;
    }
    Ref seq = steal(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    if (!seq) return {};
    Py_ssize_t i = 0;
    for (PyObject* p : parts) PyTuple_SET_ITEM(seq.get(), i++, borrow(p).release());
    return steal(PyUnicode_Join(empty, seq.get()));
}

// A str whose comparison, iteration and length are str's own, so that
// reading its code points answers as those operations would.  numpy.str_ and
// plain subclasses qualify; a subclass that defines __eq__, __ne__, __iter__
// or __len__ does not.
inline bool is_plain_str(PyObject* o) {
    if (PyUnicode_CheckExact(o)) return true;
    if (!PyUnicode_Check(o)) return false;
    const PyTypeObject* t = Py_TYPE(o);
    return t->tp_richcompare == PyUnicode_Type.tp_richcompare &&
           t->tp_iter == PyUnicode_Type.tp_iter && t->tp_as_sequence != nullptr &&
           t->tp_as_sequence->sq_length == PyUnicode_Type.tp_as_sequence->sq_length;
}

}  // namespace interp
