// Edit distance of any two sequences, item by item as the interpreter
// compares them.
#pragma once

#include "interp/nogil.hpp"
#include "interp/base.hpp"

#include <algorithm>
#include <exception>
#include <vector>

namespace velkor::fusion {

using capi::Ref;
using capi::steal;

// The Levenshtein distance of two iterables with a length, by the two-row
// table over their items compared with the interpreter's `==`/`!=`: for
// anything that cannot be read as code points or dense ids.
// Each comparison may run Python code, so the GIL stays held; every so many
// comparisons other threads get their turn (comparisons of floats or strs
// run no bytecode that would hand it over) and signals are answered.  Only
// owned items and iterators are held across that.
inline PyObject* levenshtein_by_eq(PyObject* a, PyObject* b) {
    Ref same = steal(PyObject_RichCompare(a, b, Py_EQ));
    if (!same) return nullptr;
    int eq = PyObject_IsTrue(same.get());
    if (eq < 0) return nullptr;
    if (eq) return PyLong_FromLong(0);
    const Py_ssize_t lb = PyObject_Length(b);
    if (lb < 0) return nullptr;
    std::vector<Py_ssize_t> prev, cur;
    try {
        // A length the caller states may be anything up to PY_SSIZE_T_MAX.
        prev.resize(static_cast<size_t>(lb) + 1);
    } catch (const std::exception&) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t j = 0; j <= lb; ++j) prev[static_cast<size_t>(j)] = j;
    Ref it_a = steal(PyObject_GetIter(a));
    if (!it_a) return nullptr;
    Py_ssize_t i = 0;
    interp::Yielding yielding(1024);
    while (Ref ca = steal(PyIter_Next(it_a.get()))) {
        ++i;
        try {
            cur.reserve(prev.size());
        } catch (const std::exception&) {
            return PyErr_NoMemory();
        }
        cur.assign(1, i);
        Ref it_b = steal(PyObject_GetIter(b));
        if (!it_b) return nullptr;
        size_t j = 0;
        while (Ref cb = steal(PyIter_Next(it_b.get()))) {
            ++j;
            if (j >= prev.size()) {
                // b yielded more items than its length said.
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return nullptr;
            }
            Ref ne = steal(PyObject_RichCompare(ca.get(), cb.get(), Py_NE));
            if (!ne) return nullptr;
            int differ = PyObject_IsTrue(ne.get());
            if (differ < 0) return nullptr;
            // Capacity is prev.size() and j < prev.size(): no reallocation.
            cur.push_back(std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + differ}));
            bool failed = false;
            if (yielding.tick(failed) && failed) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
        // A row shorter than the last (b yielded fewer items than its length
        // said) becomes the next row as it is, as the table's lists would.
        prev.swap(cur);
    }
    if (PyErr_Occurred()) return nullptr;
    return PyLong_FromSsize_t(prev.back());
}

}  // namespace velkor::fusion
