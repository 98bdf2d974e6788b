// Long work on data that cannot change under us: the GIL is given up while it
// runs, and signals are still answered at a bounded interval.
//
//     capi::LongWork work(estimated_steps);
//     for (...) {
//         ...                                   // a bounded chunk of steps
//         if (!work.step(chunk_steps)) return {};   // exception set, GIL held
//     }
//
// Only data that no other thread can write may be touched while the GIL is
// released: code points of a str, a C++ copy, or caller memory that is read
// exactly once per element anyway.  No Python object may be touched then.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace capi {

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

// For long loops that must keep the GIL because they read Python objects:
// every `every` steps signals are answered, and every few milliseconds
// waiting threads get a turn, as the interpreter's own loop gives them.
// Whatever the caller took from mutable objects (an item array, a size, a
// borrowed item) may have changed when tick() returns true: re-read it.
class Yielding {
public:
    // Calls shorter than `every` steps never look at the clock.
    explicit Yielding(std::size_t every = 1024) noexcept : every_(every), left_(every) {}

    // True when this step may have run other code (the caller re-reads what
    // it holds borrowed); sets `failed` when a signal handler raised.
    bool tick(bool& failed) noexcept {
        if (--left_ != 0) return false;
        left_ = every_;
        const Clock::time_point now = Clock::now();
        if (last_ == Clock::time_point{}) {
            last_ = now;
        } else if (now - last_ >= kHandOverInterval) {
            last_ = now;
            // Releasing and at once retaking the GIL would count as a switch
            // and keep a waiting thread from ever asking for it: sleep a
            // moment, long enough for a waiter woken by the release to take it.
            Py_BEGIN_ALLOW_THREADS
            std::this_thread::sleep_for(std::chrono::microseconds(1));
            Py_END_ALLOW_THREADS
        }
        failed = PyErr_CheckSignals() != 0;
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    // The interpreter's default switch interval.
    static constexpr std::chrono::microseconds kHandOverInterval{5000};
    std::size_t every_;
    std::size_t left_;
    Clock::time_point last_{};
};

class LongWork {
public:
    explicit LongWork(std::size_t steps) noexcept : last_(Clock::now()) {
        if (steps >= kReleaseSteps) state_ = PyEval_SaveThread();
    }
    ~LongWork() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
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
        PyEval_RestoreThread(state_);
        state_ = nullptr;
        if (PyErr_CheckSignals() != 0) return false;
        state_ = PyEval_SaveThread();
        return true;
    }

    // Takes the GIL back early, for a caller that must touch objects again
    // before the scope ends.
    void reacquire() noexcept {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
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

// LongWork for work of a known size, set up only when the work is long
// enough to reach a look at the clock: a short call, the common one, pays
// not even the clock read.  `release` says whether the GIL may be given up
// (the loop touches no Python object).  Short work holds an idle LongWork
// rather than none, so that no member is ever left unconstructed.
class SizedWork {
public:
    SizedWork(std::size_t steps, bool release) noexcept
        : on_(steps >= kPollSteps),
          work_(on_ ? LongWork(release ? steps : 0) : LongWork(LongWork::Idle{})) {}

    bool step(std::size_t steps = 1) noexcept { return !on_ || work_.step(steps); }
    void reacquire() noexcept {
        if (on_) work_.reacquire();
    }

private:
    const bool on_;
    LongWork work_;
};

}  // namespace capi
