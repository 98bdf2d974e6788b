// Binding vectorcall arguments to named parameters.
//
// Every parameter of our functions is positional-or-keyword, as in a plain
// Python `def`, and wrong calls must fail with the interpreter's own wording,
// since callers (and their tests) read those messages.  The checks follow the
// order the interpreter uses for Python functions: keywords first (unexpected,
// then duplicated), then too many positionals, then missing ones.
#pragma once

#include "ref.hpp"

#include <cstddef>

namespace capi {

// Upper bound on the parameters of one function; binding works in a fixed
// array on the stack.
inline constexpr Py_ssize_t kMaxParams = 8;

struct Binder {
    PyObject* qualname;   // str, used in messages as "<qualname>()"
    PyObject* names;      // tuple of interned str, one per parameter
    PyObject* defaults;   // tuple for the last len(defaults) parameters
};

namespace detail {

inline Ref quoted_name_list(PyObject* names, const Py_ssize_t* idx, Py_ssize_t n) {
    // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
    Ref out = steal(PyUnicode_FromString(""));
    for (Py_ssize_t i = 0; out && i < n; ++i) {
        const char* sep = "";
        if (i > 0) sep = (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
        Ref piece = steal(PyUnicode_FromFormat("%s'%U'", sep, PyTuple_GET_ITEM(names, idx[i])));
        if (!piece) return {};
        out = steal(PyUnicode_Concat(out.get(), piece.get()));
    }
    return out;
}

}  // namespace detail

// Fills `out[0..nparams)` with borrowed references: positionals, keywords,
// then defaults.  Returns false with a TypeError set on a wrong call.
inline bool bind_arguments(const Binder& b, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, PyObject** out) {
    const Py_ssize_t n = PyTuple_GET_SIZE(b.names);
    const Py_ssize_t ndef = b.defaults ? PyTuple_GET_SIZE(b.defaults) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs && i < n; ++i) out[i] = args[i];

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", b.qualname);
                return false;
            }
            Py_ssize_t j = 0;
            for (; j < n; ++j)
                if (PyTuple_GET_ITEM(b.names, j) == key) break;
            if (j == n) {
                for (j = 0; j < n; ++j) {
                    int eq = PyUnicode_Compare(PyTuple_GET_ITEM(b.names, j), key);
                    if (eq == 0) break;
                    if (eq == -1 && PyErr_Occurred()) return false;
                }
            }
            if (j == n) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             b.qualname, key);
                return false;
            }
            if (out[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             b.qualname, key);
                return false;
            }
            out[j] = args[nargs + k];
        }
    }

    if (nargs > n) {
        const char* given = nargs == 1 ? "was" : "were";
        if (ndef) {
            PyErr_Format(PyExc_TypeError,
                         "%U() takes from %zd to %zd positional arguments but %zd %s given",
                         b.qualname, n - ndef, n, nargs, given);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%U() takes %zd positional argument%s but %zd %s given", b.qualname,
                         n, n == 1 ? "" : "s", nargs, given);
        }
        return false;
    }

    Py_ssize_t missing[kMaxParams];
    Py_ssize_t nmissing = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (out[i]) continue;
        if (i >= n - ndef) {
            out[i] = PyTuple_GET_ITEM(b.defaults, i - (n - ndef));
        } else {
            missing[nmissing++] = i;
        }
    }
    if (nmissing) {
        Ref list = detail::quoted_name_list(b.names, missing, nmissing);
        if (!list) return false;
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                     b.qualname, nmissing, nmissing == 1 ? "" : "s", list.get());
        return false;
    }
    return true;
}

}  // namespace capi
