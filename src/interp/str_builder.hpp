// Building a str of unknown length and width as code units are produced.
//
//     interp::StrBuilder out;
//     out.push(c);                              // or room()/commit() in bulk
//     return out.finish(empty);                 // empty: the interned ""
#pragma once

#include "nogil.hpp"
#include "base.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace interp {

// A growable array of code units whose new room is left uninitialised: the
// kernels write every unit they keep, and zero-filling a megabyte of room
// for each call would cost as much as decoding it.
template <class CU>
class CodeUnits {
public:
    CodeUnits() = default;
    CodeUnits(const CodeUnits&) = delete;
    CodeUnits& operator=(const CodeUnits&) = delete;

    size_t size() const { return size_; }
    CU* data() { return data_; }
    const CU* data() const { return data_; }
    // Lengths come from callers (a broadcast view may claim 2**62 items), so
    // a size past any str, or one the system refuses, is bad_alloc, which
    // the call reports as MemoryError.  malloc rather than new: a refusal
    // is then an answer, also where new would end the process instead.
    void reserve(size_t n) {
        if (n <= cap_) return;
        if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(CU)) throw std::bad_alloc();
        Heap bigger(static_cast<CU*>(std::malloc(n * sizeof(CU))));
        if (!bigger) throw std::bad_alloc();
        if (size_) std::memcpy(bigger.get(), data_, size_ * sizeof(CU));
        heap_ = std::move(bigger);
        data_ = heap_.get();
        cap_ = n;
    }
    CU* grow(size_t n) {
        if (n > cap_ - size_) {
            if (n > static_cast<size_t>(PY_SSIZE_T_MAX) - size_) throw std::bad_alloc();
            reserve(std::max(size_ + n, cap_ * 2));
        }
        CU* p = data_ + size_;
        size_ += n;
        return p;
    }
    void shrink_by(size_t n) { size_ -= n; }
    void push_back(CU c) { *grow(1) = c; }
    void clear() {
        heap_.reset();
        data_ = small_;
        size_ = 0;
        cap_ = kInline;
    }

private:
    // One short text's worth lives here, without an allocation.
    static constexpr size_t kInline = 64;
    CU small_[kInline];
    struct Free {
        void operator()(CU* p) const { std::free(p); }
    };
    using Heap = std::unique_ptr<CU, Free>;
    Heap heap_;
    CU* data_ = small_;
    size_t size_ = 0, cap_ = kInline;
};

// The characters of a str being built.  Code points are kept at one byte
// while they fit, else at four; a piece that is not a one-character str
// switches to a list of the pieces, joined at the end as "".join would.
class StrBuilder {
public:
    size_t size() const { return wide_ ? b4_.size() : b1_.size(); }
    bool wide() const { return wide_; }

    void widen() {
        if (wide_) return;
        b4_.reserve(b1_.size());
        Py_UCS4* d = b4_.grow(b1_.size());
        for (size_t i = 0; i < b1_.size(); ++i) d[i] = b1_.data()[i];
        b1_.clear();
        wide_ = true;
    }
    void reserve(size_t n, bool wide) {
        if (wide) widen();
        if (wide_) b4_.reserve(n);
        else b1_.reserve(n);
    }

    // Room for up to n code units at the current width (uint8_t while
    // narrow, Py_UCS4 once wide); commit() keeps the first w of them, whose
    // largest code point is at most max_cp.
    template <class CU>
    CU* room(size_t n) {
        if constexpr (sizeof(CU) == 1) return b1_.grow(n);
        else return b4_.grow(n);
    }
    template <class CU>
    void commit(size_t n, size_t w, Py_UCS4 max_cp) {
        if constexpr (sizeof(CU) == 1) b1_.shrink_by(n - w);
        else b4_.shrink_by(n - w);
        if (max_cp > max_) max_ = max_cp;
    }

    // Frees the units (after a failure: the result is not wanted).
    void drop() {
        b1_.clear();
        b4_.clear();
    }

    // Appends the last unit n more times.
    void repeat_last(size_t n) {
        if (wide_) {
            const Py_UCS4 c = b4_.data()[b4_.size() - 1];
            std::fill_n(b4_.grow(n), n, c);
        } else {
            const uint8_t c = b1_.data()[b1_.size() - 1];
            std::memset(b1_.grow(n), c, n);
        }
    }

    // One code point (no pieces added yet).
    void push(Py_UCS4 c) {
        if (c > 0xFF) widen();
        if (wide_) b4_.push_back(c);
        else b1_.push_back(static_cast<uint8_t>(c));
        if (c > max_) max_ = c;
    }

    // Any piece "".join accepts; false with the exception set.
    bool add(PyObject* value) {
        if (!parts_ && PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) == 1) {
            push(PyUnicode_READ_CHAR(value, 0));
            return true;
        }
        if (!parts_) {
            parts_ = steal(PyList_New(0));
            if (!parts_) return false;
            for (size_t i = 0; i < size(); ++i) {
                const Py_UCS4 c = wide_ ? b4_.data()[i] : b1_.data()[i];
                Ref ch = steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
                if (!ch || PyList_Append(parts_.get(), ch.get()) < 0) return false;
            }
        }
        return PyList_Append(parts_.get(), value) == 0;
    }

    // The result str (`empty` is ""); empty with the exception set.  A long
    // one is filled without the GIL, a stretch at a time: nothing else holds
    // it yet, and it is plain memory until returned.
    PyObject* finish(PyObject* empty) {
        if (parts_) return PyUnicode_Join(empty, parts_.get());
        const size_t n = size();
        Ref s = steal(PyUnicode_New(static_cast<Py_ssize_t>(n), max_));
        if (!s || n == 0) return s.release();
        bool filled = true;
        auto fill = [&](auto* dst, const auto* src) {
            using CU = std::remove_reference_t<decltype(*dst)>;
            auto copy = [&](size_t from, size_t to) {
                if constexpr (sizeof(CU) == sizeof(*src)) {
                    std::memcpy(dst + from, src + from, (to - from) * sizeof(CU));
                } else {
                    for (size_t i = from; i < to; ++i) dst[i] = static_cast<CU>(src[i]);
                }
            };
            if (n < kPollSteps) return copy(0, n);
            LongWork work(n);
            for (size_t start = 0; start < n; start += kStretch) {
                const size_t end = std::min(n, start + kStretch);
                copy(start, end);
                if (!work.step(end - start)) {
                    filled = false;
                    break;
                }
            }
            // Handing a large block back to the system takes a while too.
            b1_.clear();
            b4_.clear();
        };
        void* data = PyUnicode_DATA(s.get());
        if (!wide_) {
            fill(static_cast<Py_UCS1*>(data), b1_.data());
        } else {
            switch (PyUnicode_KIND(s.get())) {
                case PyUnicode_1BYTE_KIND: fill(static_cast<Py_UCS1*>(data), b4_.data()); break;
                case PyUnicode_2BYTE_KIND: fill(static_cast<Py_UCS2*>(data), b4_.data()); break;
                default: fill(static_cast<Py_UCS4*>(data), b4_.data()); break;
            }
        }
        return filled ? s.release() : nullptr;
    }

private:
    CodeUnits<uint8_t> b1_;
    CodeUnits<Py_UCS4> b4_;
    bool wide_ = false;
    Py_UCS4 max_ = 0;
    Ref parts_;
};

}  // namespace interp
