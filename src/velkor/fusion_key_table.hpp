// Distinct keys as a dict tells them apart, numbered in order of first
// insertion.
#pragma once

#include "interp/object.hpp"
#include "interp/base.hpp"

#include <cstdint>
#include <vector>

namespace velkor::fusion {

using capi::borrow;
using capi::Ref;
using capi::steal;

// One entry per distinct key, found as a dict finds its keys: identity, then
// an equal hash and `==`; exact strs compare in place.  Each entry owns its
// key, the first of its equals inserted.
class KeyTable {
public:
    struct Entry {
        Ref key;
        Py_hash_t hash;
    };

    // The key of entry `i`.
    PyObject* key(size_t i) const { return entries_[i].key.get(); }

    // The index of key's entry, inserted when new; -1 on error.
    // Throws std::bad_alloc.
    [[gnu::always_inline]] Py_ssize_t index_of(PyObject* key) {
        if (slots_.empty()) grow();
        const Py_hash_t hash = PyObject_Hash(key);
        if (hash == -1) return -1;
        const bool plain = PyUnicode_CheckExact(key);
        const size_t mask = slots_.size() - 1;
        size_t s = slot_of(hash);
        for (; slots_[s] != -1; s = (s + 1) & mask) {
            const Entry& e = entries_[static_cast<size_t>(slots_[s])];
            if (e.key.get() == key) return slots_[s];
            if (e.hash != hash) continue;
            if (plain && PyUnicode_CheckExact(e.key.get())) {
                if (interp::same_str(e.key.get(), key)) return slots_[s];
                continue;
            }
            const int32_t found = slots_[s];
            // The comparison runs the objects' own __eq__; hold the key.
            Ref held = e.key.copy();
            Ref eq = steal(PyObject_RichCompare(held.get(), key, Py_EQ));
            if (!eq) return -1;
            const int same = PyObject_IsTrue(eq.get());
            if (same < 0) return -1;
            if (same) return found;
        }
        const Py_ssize_t index = static_cast<Py_ssize_t>(entries_.size());
        slots_[s] = static_cast<int32_t>(index);
        entries_.push_back({borrow(key), hash});
        if (entries_.size() * 2 > slots_.size()) grow();
        return index;
    }

private:
    // Fibonacci hashing spreads hashes that differ only in high bits (ints
    // with a large common stride) over the whole table.
    size_t slot_of(Py_hash_t hash) const {
        return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15u) >> shift_);
    }

    void grow() {
        const size_t cap = slots_.empty() ? 64 : slots_.size() * 2;
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cap));
        slots_.assign(cap, -1);
        // Room for every entry the slots take before they grow again.
        entries_.reserve(cap / 2);
        for (size_t i = 0; i < entries_.size(); ++i) {
            size_t s = slot_of(entries_[i].hash);
            while (slots_[s] != -1) s = (s + 1) & (cap - 1);
            slots_[s] = static_cast<int32_t>(i);
        }
    }

    std::vector<Entry> entries_;
    std::vector<int32_t> slots_;  // open addressing over entries_, -1 free
    unsigned shift_ = 0;
};

}  // namespace velkor::fusion
