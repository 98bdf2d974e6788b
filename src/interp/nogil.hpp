// Long work on data that cannot change under us: the GIL is given up while it
// runs, and signals are still answered at a bounded interval.
//
//     interp::LongWork work(estimated_steps);
//     for (...) {
//         ...                                   // a bounded chunk of steps
//         if (!work.step(chunk_steps)) return {};   // exception set, GIL held
//     }
//
// Only data that no other thread can write may be touched while the GIL is
// released: code points of a str, a C++ copy, or caller memory that is read
// exactly once per element anyway.  No Python object may be touched then.
//
// `step` means one thing in every class here: steps of work counted as
// they are done, the interpreter attended to (signals, other threads'
// turns) when enough of them have been.
#pragma once

#include <Python.h>

#include "base.hpp"
#include "capi/exit.hpp"

#include <chrono>
#include <cstddef>
#include <thread>


namespace interp {

// The GIL given up for one scope.
class Released {
public:
    Released() noexcept : state_(PyEval_SaveThread()) {}
    ~Released() { capi::restore_thread(state_); }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    PyThreadState* state_;
};

// Below this many elementary steps (a cell of a table, a decoded frame) the
// GIL is kept: giving it up and taking it back costs a few hundred
// nanoseconds, far more than the short calls the hot paths make.
inline constexpr std::size_t kReleaseSteps = std::size_t{1} << 16;

// Steps between looks at the clock, and the clock's interval between looks
// for pending signals: a SIGINT is answered within a few milliseconds of work.
inline constexpr std::size_t kPollSteps = std::size_t{1} << 16;
inline constexpr std::chrono::microseconds kPollInterval{2000};

// Elements between calls to step() in long loops over plain memory: each
// such stretch reaches one look at the clock.
inline constexpr std::size_t kStretch = kPollSteps;

namespace detail {

// A function written in Python, one per interpreter, that does nothing: its
// first instruction is where the interpreter's own loop attends to what it
// asks of a running thread.  Kept in the interpreter's dict, so that every
// module and subinterpreter finds its own.
inline Ref checkpoint_function() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    Ref key = dict ? steal(PyUnicode_InternFromString("velkor.interp.checkpoint")) : Ref();
    if (!key) return {};
    PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyDict_GetItemRef(dict, key.get(), &found) < 0) return {};
#else
    found = Py_XNewRef(PyDict_GetItemWithError(dict, key.get()));
    if (!found && PyErr_Occurred()) return {};
#endif
    if (found) return steal(found);
    Ref code = steal(Py_CompileString("lambda: None", "<velkor checkpoint>", Py_eval_input));
    Ref globals = code ? steal(PyDict_New()) : Ref();
    Ref fn = globals ? steal(PyEval_EvalCode(code.get(), globals.get(), globals.get())) : Ref();
    if (!fn) return {};
    // Another thread may have stored one meanwhile: the one in the dict wins.
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* kept = nullptr;
    if (PyDict_SetDefaultRef(dict, key.get(), fn.get(), &kept) < 0) return {};
    return steal(kept);
#else
    return borrow(PyDict_SetDefault(dict, key.get(), fn.get()));
#endif
}

}  // namespace detail

// For long loops that must keep the GIL because they read Python objects:
// every `every` steps signals are answered, and every millisecond the loop
// passes the interpreter's own checkpoint, where the interpreter's loop would
// attend to what it asks of a running thread: a thread that has waited its
// switch interval gets the GIL, a garbage collection or another thread's
// stop-the-world request is served, pending calls run.  Whatever the caller
// took from mutable objects (an item array, a size, a borrowed item) may
// have changed when tick() returns true: re-read it.
class Yielding {
public:
    // Calls shorter than `every` steps never look at the clock.
    explicit Yielding(std::size_t every = 1024) noexcept : every_(every), left_(every) {}

    // True when this step may have run other code (the caller re-reads what
    // it holds borrowed); sets `failed` when that code raised (a signal
    // handler's KeyboardInterrupt, a MemoryError).
    bool tick(bool& failed) noexcept {
        if (--left_ != 0) return false;
        left_ = every_;
        const Clock::time_point now = Clock::now();
        if (last_ == Clock::time_point{}) {
            last_ = now;
        } else if (now - last_ >= kCheckpointInterval) {
            last_ = now;
            if (!checkpoint()) {
                failed = true;
                return true;
            }
        }
        failed = PyErr_CheckSignals() != 0;
        return true;
    }

    // tick() for a caller that holds nothing borrowed: false when the code
    // run meanwhile raised (the exception is set).
    bool step() noexcept {
        bool failed = false;
        tick(failed);
        return !failed;
    }
    // step() for `n` steps done at once.
    bool step(std::size_t n) noexcept {
        if (n < left_) {
            left_ -= n;
            return true;
        }
        left_ = 1;
        return step();
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds kCheckpointInterval{1000};

    // Giving the GIL up and taking it straight back would not do: a waiting
    // thread asks the holder to drop the GIL only after a switch interval
    // with no switch at all, and a release and retake counts as one, so the
    // waiter would never ask and never get its turn.  The checkpoint hands
    // over exactly when asked, as the interpreter does.
    CAPI_CATCHES_FORCED_UNWIND bool checkpoint() noexcept {
        try {
            if (!fn_) fn_ = detail::checkpoint_function();
            if (fn_ && steal(PyObject_CallNoArgs(fn_.get()))) return true;
            // At the recursion limit the checkpoint's frames (its making, its
            // call) are refused before they run: the loop goes on without it,
            // as a loop in C would, rather than fail only where it happened
            // to run long.
            if (!PyErr_ExceptionMatches(PyExc_RecursionError)) return false;
            PyErr_Clear();
            return true;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        } CAPI_HOLD_FORCED_UNWIND
    }

    std::size_t every_;
    std::size_t left_;
    Clock::time_point last_{};
    Ref fn_;
};

class LongWork {
public:
    explicit LongWork(std::size_t steps) noexcept : last_(Clock::now()) {
        if (steps >= kReleaseSteps) state_ = PyEval_SaveThread();
    }
    ~LongWork() {
        if (state_ != nullptr) capi::restore_thread(state_);
    }
    LongWork(const LongWork&) = delete;
    LongWork& operator=(const LongWork&) = delete;

    bool released() const noexcept { return state_ != nullptr; }

    // Counts `steps` done since the last call.  Returns false when a signal
    // handler raised: the GIL is held again, the exception is set, and the
    // caller unwinds (its C++ owners free what it allocated).
    bool step(std::size_t steps = 1) noexcept {
        pending_ += steps;
        if (pending_ < kPollSteps) return true;
        pending_ = 0;
        return poll();
    }

    // Looks for pending signals now if the interval has passed.
    bool poll() noexcept {
        const Clock::time_point now = Clock::now();
        if (now - last_ < kPollInterval) return true;
        last_ = now;
        if (state_ == nullptr) return PyErr_CheckSignals() == 0;
        capi::restore_thread(state_);
        state_ = nullptr;
        if (PyErr_CheckSignals() != 0) return false;
        state_ = PyEval_SaveThread();
        return true;
    }

    // Takes the GIL back early, for a caller that must touch objects again
    // before the scope ends.
    void reacquire() noexcept {
        if (state_ != nullptr) capi::restore_thread(state_);
        state_ = nullptr;
    }

private:
    friend class SizedWork;
    // Work never counted: neither the GIL nor the clock is touched.
    struct Idle {};
    explicit LongWork(Idle) noexcept {}

    using Clock = std::chrono::steady_clock;
    PyThreadState* state_ = nullptr;
    std::size_t pending_ = 0;
    Clock::time_point last_;
};

// What long work does with the GIL: gives it up (the loop touches no Python
// object), or keeps it and only answers signals.
enum class Gil : bool { keep, release };

// LongWork for work of a known size, set up only when the work is long
// enough to reach a look at the clock: a short call, the common one, pays
// not even the clock read.  Short work holds an idle LongWork rather than
// none, so that no member is ever left unconstructed.
class SizedWork {
public:
    SizedWork(std::size_t steps, Gil gil) noexcept
        : on_(steps >= kPollSteps),
          work_(on_ ? LongWork(gil == Gil::release ? steps : 0) : LongWork(LongWork::Idle{})) {}

    bool step(std::size_t steps = 1) noexcept { return !on_ || work_.step(steps); }
    void reacquire() noexcept {
        if (on_) work_.reacquire();
    }

private:
    const bool on_;
    LongWork work_;
};

}  // namespace interp
