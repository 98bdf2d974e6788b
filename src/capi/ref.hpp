// Owning reference to a Python object.
//
// Module code never calls Py_INCREF/Py_DECREF by hand: a Ref owns exactly one
// reference, moves without touching the count, and drops it on destruction,
// so every early `return nullptr` on an error path is leak-free by
// construction.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace capi {

namespace detail {

// Set once an interpreter of this process has begun to exit (an atexit
// callback of every module's, see module.hpp), which it does before it ends
// any other thread.  A thread the interpreter ends while it runs Python code
// we called is unwound through our frames without the GIL; from then on,
// what owns a reference drops it only where this thread really holds the
// GIL, and otherwise leaves it, as a C frame unwound there would.  Until
// then the check costs one load.
inline std::atomic<bool> exiting{false};

// Whether this thread has attached its thread state (holds the GIL, on
// builds with one); false while it waits for the GIL.  Not PyGILState_Check:
// once a subinterpreter has been made, 3.11 and 3.12 answer it with 1 for
// every thread.  3.11 keeps one current thread state for the process (the
// GIL holder's), so it must be this thread's own.
inline bool holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    const PyThreadState* t = _PyThreadState_UncheckedGet();
    return t != nullptr && t->thread_id == PyThread_get_thread_ident();
#endif
}

// The rare case out of line, so that every owner's release stays a load, a
// branch and the decrement.
[[gnu::cold, gnu::noinline]] inline bool may_release_at_exit() noexcept { return holds_gil(); }

[[gnu::always_inline]] inline bool may_release() noexcept {
    if (exiting.load(std::memory_order_relaxed)) [[unlikely]]
        return may_release_at_exit();
    return true;
}

}  // namespace detail

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    [[gnu::always_inline]] ~Ref() {
        if (p_ && detail::may_release()) Py_DECREF(p_);
    }

    // Takes over a new reference (the result of most C API calls); a null
    // pointer gives an empty Ref, so `if (!r)` tests the call for failure.
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference to the caller (typically the interpreter, as a
    // function result or a stolen argument).
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // A second owning reference to the same object.
    Ref copy() const noexcept { return borrow(p_); }
    void reset() noexcept {
        PyObject* old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Short aliases that read well at call sites.
inline Ref steal(PyObject* p) noexcept { return Ref::steal(p); }
inline Ref borrow(PyObject* p) noexcept { return Ref::borrow(p); }

inline Ref none() noexcept { return Ref::borrow(Py_None); }

}  // namespace capi
