// Items of lists and tuples as small integers, equal exactly where `==` is.
#pragma once

#include "interp/critical.hpp"
#include "interp/nogil.hpp"
#include "interp/base.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace velkor::fusion {

using capi::Ref;

// Dense ids for the items of exact lists and tuples whose items are all exact
// str or exact int (not bool: True == 1): equal ids exactly where `==` holds,
// since such items compare by value and an int never equals a str.  Neither
// hashing nor comparing them runs Python code.  Ints beyond 64 bits do not
// qualify.
//
// Long sequences let other threads in now and then (see Yielding), and they
// may change the list meanwhile: the strs kept as keys are owned, and a list
// whose length changed under us is left to the generic path, which reads it
// as it now stands.
class DenseIds {
public:
    // 1: ids in `out`; 0: a sequence or an item does not qualify; -1: a
    // signal handler raised.  Throws std::bad_alloc.
    int add(PyObject* seq, std::vector<uint32_t>& out) {
        if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return 0;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        out.resize(static_cast<size_t>(n));
        interp::Yielding yielding(1);
        for (Py_ssize_t start = 0; start < n; start += kBlock) {
            {
                // Another thread may change a list at any moment where the
                // GIL is off: a block is read as one.
                interp::CriticalSection cs(seq);
                if (PySequence_Fast_GET_SIZE(seq) != n) return 0;
                PyObject** items = PySequence_Fast_ITEMS(seq);
                const Py_ssize_t end = std::min(n, start + kBlock);
                for (Py_ssize_t i = start; i < end; ++i) {
                    if (!add_item(items[i], out[static_cast<size_t>(i)])) return 0;
                }
            }
            bool failed = false;
            if (yielding.tick(failed) && failed) return -1;
        }
        return 1;
    }

private:
    static constexpr Py_ssize_t kBlock = 4096;

    bool add_item(PyObject* item, uint32_t& id) {
        if (PyUnicode_CheckExact(item)) {
            auto [it, fresh] = strs_.try_emplace(item, next_);
            if (fresh) kept_.push_back(Ref::borrow(item));
            id = it->second;
            next_ += fresh;
            return true;
        }
        if (PyLong_CheckExact(item)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (overflow) return false;
            auto [it, fresh] = ints_.try_emplace(v, next_);
            id = it->second;
            next_ += fresh;
            return true;
        }
        return false;
    }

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
    std::vector<Ref> kept_;  // the strs_ keys, alive while others run
    uint32_t next_ = 0;
};

}  // namespace velkor::fusion
