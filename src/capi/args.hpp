// Binding vectorcall arguments to named parameters.
//
// Parameters are positional-or-keyword, then keyword-only (after a `*` in a
// Python `def`), and wrong calls must fail with the interpreter's own
// wording, since callers (and their tests) read those messages.  The checks follow the
// order the interpreter uses for Python functions: keywords first (unexpected,
// then duplicated), then too many positionals, then missing ones.
#pragma once

#include "ref.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace capi {

// Upper bound on the parameters of one function; binding works in a fixed
// array on the stack.
inline constexpr Py_ssize_t kMaxParams = 12;

struct Binder {
    PyObject* qualname;   // str, used in messages as "<qualname>()"
    PyObject* names;      // tuple of interned str, one per parameter
    PyObject* defaults;   // tuple for the last len(defaults) positional parameters
    Py_ssize_t npos = 0;  // the first npos names are positional-or-keyword
    PyObject* kwdefaults = nullptr;  // dict: keyword-only name to default, or none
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

#if PY_VERSION_HEX >= 0x030D0000
// From 3.13 the interpreter adds "Did you mean ...?" to an unexpected keyword,
// choosing among the parameter names by a weighted edit distance over UTF-8
// bytes (a case change costs 1, any other edit 2) that may change at most a
// third of the characters involved; the first best name wins.  Its helper is
// private, so the same rule is written out here.
inline constexpr size_t kSuggestMaxLen = 40;
inline constexpr size_t kMoveCost = 2;

inline size_t suggest_cost(char a, char b) {
    if ((a & 31) != (b & 31)) return kMoveCost;
    if (a == b) return 0;
    if ('A' <= a && a <= 'Z') a = static_cast<char>(a + ('a' - 'A'));
    if ('A' <= b && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
    return a == b ? 1 : kMoveCost;
}

inline size_t suggest_distance(const char* a, size_t na, const char* b, size_t nb,
                               size_t max_cost) {
    while (na && nb && a[0] == b[0]) ++a, ++b, --na, --nb;
    while (na && nb && a[na - 1] == b[nb - 1]) --na, --nb;
    if (!na || !nb) return (na + nb) * kMoveCost;
    if (na > kSuggestMaxLen || nb > kSuggestMaxLen) return max_cost + 1;
    if (nb < na) std::swap(a, b), std::swap(na, nb);
    if ((nb - na) * kMoveCost > max_cost) return max_cost + 1;
    size_t row[kSuggestMaxLen];
    for (size_t i = 0; i < na; ++i) row[i] = (i + 1) * kMoveCost;
    size_t result = 0;
    for (size_t j = 0; j < nb; ++j) {
        size_t diagonal = j * kMoveCost;
        result = diagonal;
        size_t minimum = SIZE_MAX;
        for (size_t i = 0; i < na; ++i) {
            const size_t substitute = diagonal + suggest_cost(b[j], a[i]);
            diagonal = row[i];
            result = std::min(std::min(result, diagonal) + kMoveCost, substitute);
            row[i] = result;
            minimum = std::min(minimum, result);
        }
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

// Borrowed name from `names`, or nullptr (with an error set only on failure).
inline PyObject* closest_name(PyObject* names, PyObject* key) {
    Py_ssize_t nk;
    const char* k = PyUnicode_AsUTF8AndSize(key, &nk);
    if (!k) return nullptr;
    PyObject* best = nullptr;
    size_t best_distance = SIZE_MAX;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* item = PyTuple_GET_ITEM(names, i);
        Py_ssize_t ni;
        const char* s = PyUnicode_AsUTF8AndSize(item, &ni);
        if (!s) return nullptr;
        if (ni == nk && std::memcmp(s, k, static_cast<size_t>(nk)) == 0) continue;
        size_t limit = static_cast<size_t>(nk + ni + 3) * kMoveCost / 6;
        if (best_distance != SIZE_MAX) limit = std::min(limit, best_distance - 1);
        const size_t d = suggest_distance(k, static_cast<size_t>(nk), s,
                                          static_cast<size_t>(ni), limit);
        if (d > limit) continue;
        if (!best || d < best_distance) best = item, best_distance = d;
    }
    return best;
}
#endif

}  // namespace detail

// out[i] = args[i] for i < nargs, nullptr up to n (n <= kMaxParams).  Written
// with the bound kMaxParams so that it unrolls into a few moves: a plain
// clear-and-copy loop becomes calls to memset and memcpy, which cost more
// than the handful of slots they fill.
inline void fill_slots(PyObject** out, Py_ssize_t n, PyObject* const* args, Py_ssize_t nargs) {
    for (Py_ssize_t i = 0; i < kMaxParams; ++i) {
        if (i == n) break;
        out[i] = i < nargs ? args[i] : nullptr;
    }
}

// Fills `out[0..nparams)` with borrowed references: positionals, keywords,
// then defaults.  Returns false with a TypeError set on a wrong call.
inline bool bind_arguments(const Binder& b, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, PyObject** out) {
    const Py_ssize_t n = PyTuple_GET_SIZE(b.names);
    const Py_ssize_t npos = b.npos;
    const Py_ssize_t ndef = b.defaults ? PyTuple_GET_SIZE(b.defaults) : 0;
    fill_slots(out, n, args, std::min(nargs, npos));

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
#if PY_VERSION_HEX >= 0x030D0000
                if (PyObject* near = detail::closest_name(b.names, key)) {
                    PyErr_Format(PyExc_TypeError,
                                 "%U() got an unexpected keyword argument '%S'. "
                                 "Did you mean '%S'?",
                                 b.qualname, key, near);
                    return false;
                }
                if (PyErr_Occurred()) return false;
#endif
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

    if (nargs > npos) {
        Py_ssize_t kwonly_given = 0;
        for (Py_ssize_t i = npos; i < n; ++i) kwonly_given += out[i] != nullptr;
        Ref kwonly_sig = steal(
            kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only "
                                                "argument%s)",
                                                nargs != 1 ? "s" : "", kwonly_given,
                                                kwonly_given != 1 ? "s" : "")
                         : PyUnicode_FromString(""));
        if (!kwonly_sig) return false;
        const char* given = nargs == 1 && !kwonly_given ? "was" : "were";
        if (ndef) {
            PyErr_Format(PyExc_TypeError,
                         "%U() takes from %zd to %zd positional arguments but %zd%U %s given",
                         b.qualname, npos - ndef, npos, nargs, kwonly_sig.get(), given);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%U() takes %zd positional argument%s but %zd%U %s given", b.qualname,
                         npos, npos == 1 ? "" : "s", nargs, kwonly_sig.get(), given);
        }
        return false;
    }

    Py_ssize_t missing[kMaxParams];
    Py_ssize_t nmissing = 0;
    for (Py_ssize_t i = 0; i < npos; ++i) {
        if (out[i]) continue;
        if (i >= npos - ndef) {
            out[i] = PyTuple_GET_ITEM(b.defaults, i - (npos - ndef));
        } else {
            missing[nmissing++] = i;
        }
    }
    // "f() missing 2 required positional arguments: 'a' and 'b'"
    auto raise_missing = [&](const char* kind) {
        Ref list = detail::quoted_name_list(b.names, missing, nmissing);
        if (list)
            PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U",
                         b.qualname, nmissing, kind, nmissing == 1 ? "" : "s", list.get());
        return false;
    };
    if (nmissing) return raise_missing("positional");
    for (Py_ssize_t i = npos; i < n; ++i) {
        if (out[i]) continue;
        PyObject* d = b.kwdefaults ? PyDict_GetItemWithError(b.kwdefaults,
                                                              PyTuple_GET_ITEM(b.names, i))
                                   : nullptr;
        if (d) {
            out[i] = d;
        } else {
            if (PyErr_Occurred()) return false;
            missing[nmissing++] = i;
        }
    }
    if (nmissing) return raise_missing("keyword-only");
    return true;
}

}  // namespace capi
