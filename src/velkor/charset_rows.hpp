// velkor.charset: what the calls over rows (the batch decoders, the beam
// searches) share: `lengths` and the shapes their errors name.
#pragma once

#include "charset_state.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velkor::charset {
namespace {

// `lengths`, None or one int a row, into `out`: empty for None, else each
// row's length, 0 to `limit(i)`, row i's own size (nullopt: it raised).
// The items are taken at once, as a tuple: a list that another thread
// changes meanwhile gives one state of it.
template <class Limit>
bool lengths_arg(PyObject* o, size_t rows, Limit&& limit, std::vector<size_t>& out) {
    out.clear();
    if (o == Py_None) return true;
    Ref items = capi::steal(PySequence_Tuple(o));
    if (!items) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (static_cast<size_t>(n) != rows) {
        PyErr_Format(PyExc_ValueError, "lengths has %zd entries for a batch of %zu", n, rows);
        return false;
    }
    out.reserve(rows);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Clamped to Py_ssize_t; k, as given, for the error text.
        Ref k;
        Py_ssize_t v;
        if (!capi::index_of(PyTuple_GET_ITEM(items.get(), i), k, v)) return false;
        const std::optional<size_t> top = limit(static_cast<size_t>(i));
        if (!top) return false;
        if (v < 0 || static_cast<size_t>(v) > *top) {
            PyErr_Format(PyExc_ValueError, "lengths[%zd] is %S, outside 0..%zu", i, k.get(), *top);
            return false;
        }
        out.push_back(static_cast<size_t>(v));
    }
    return true;
}

// The same where every row holds `frames` items.
bool lengths_arg(PyObject* o, size_t rows, size_t frames, std::vector<size_t>& out) {
    return lengths_arg(o, rows, [frames](size_t) { return std::optional<size_t>(frames); }, out);
}

// "(64, 40, 36)"
std::string shape_text(const Py_buffer& b) {
    std::string s = "(";
    for (int i = 0; i < b.ndim; ++i) {
        if (i) s += ", ";
        s += std::to_string(b.shape[i]);
    }
    if (b.ndim == 1) s += ",";
    return s + ")";
}

}  // namespace
}  // namespace velkor::charset
