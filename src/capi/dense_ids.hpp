// Items of lists and tuples as small integers, equal exactly where `==` is.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace capi {

// Dense ids for the items of exact lists and tuples whose items are all exact
// str or exact int (not bool: True == 1): equal ids exactly where `==` holds,
// since such items compare by value and an int never equals a str.  Neither
// hashing nor comparing them runs Python code or allocates Python objects, so
// the sequences cannot change while they are read.  Ints beyond 64 bits do
// not qualify.
class DenseIds {
public:
    // false: a sequence or an item does not qualify.  Throws std::bad_alloc.
    bool add(PyObject* seq, std::vector<uint32_t>& out) {
        if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        PyObject** items = PySequence_Fast_ITEMS(seq);
        out.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = items[i];
            uint32_t id;
            if (PyUnicode_CheckExact(item)) {
                auto [it, fresh] = strs_.try_emplace(item, next_);
                id = it->second;
                next_ += fresh;
            } else if (PyLong_CheckExact(item)) {
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
                if (overflow) return false;
                auto [it, fresh] = ints_.try_emplace(v, next_);
                id = it->second;
                next_ += fresh;
            } else {
                return false;
            }
            out[static_cast<size_t>(i)] = id;
        }
        return true;
    }

private:
    struct StrHash {
        size_t operator()(PyObject* s) const noexcept { return static_cast<size_t>(PyObject_Hash(s)); }
    };
    struct StrEq {
        bool operator()(PyObject* x, PyObject* y) const noexcept {
            return x == y || PyUnicode_Compare(x, y) == 0;
        }
    };
    std::unordered_map<PyObject*, uint32_t, StrHash, StrEq> strs_;
    std::unordered_map<long long, uint32_t> ints_;
    uint32_t next_ = 0;
};

}  // namespace capi
