// What a thread of ours does when the interpreter exits around it.
//
// Every place that takes the GIL back, and every boundary where a C++
// exception is caught before it reaches the interpreter, goes through these.
#pragma once

#include "ref.hpp"

#include <chrono>
#include <thread>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace capi {

// Once the interpreter is finalizing, any thread but the finalizing one that
// asks for the GIL is ended on the spot:
// 3.11 to 3.13 call pthread_exit, which unwinds the thread's stack with a
// forced-unwind exception.  Through our frames that unwinding would run C++
// destructors that drop references without the GIL, and end in
// std::terminate at the first noexcept frame: a daemon thread inside long
// work would abort the whole process at exit.  The thread is held here
// instead, for good, as 3.14 holds such threads itself; the process exits
// around it.  The same holds where the interpreter ends the thread inside a
// call we make while holding the GIL, at a point where our own frames could
// not be unwound safely.
[[noreturn]] inline void hold_thread() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// A function that catches the forced unwinding by its type: the handler's
// reference is bound to no object (the unwinding carries none), which
// UndefinedBehaviorSanitizer's null check would report as an error at every
// such exit.
#if defined(__GLIBCXX__) && (defined(__GNUC__) || defined(__clang__))
#define CAPI_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
#else
#define CAPI_CATCHES_FORCED_UNWIND
#endif

// In a catch sequence: the thread is held where it stands (see above).
// The function is marked CAPI_CATCHES_FORCED_UNWIND.
#if defined(__GLIBCXX__)
#define CAPI_HOLD_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { ::capi::hold_thread(); }
#else
#define CAPI_HOLD_FORCED_UNWIND \
    catch (...) { ::capi::hold_thread(); }
#endif

// Takes the GIL back after PyEval_SaveThread.
CAPI_CATCHES_FORCED_UNWIND inline void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } CAPI_HOLD_FORCED_UNWIND
}

// The same for a thread that started work of its own meanwhile (threads
// that use its frame): `stop()` ends that work before the thread is held,
// so that nothing of ours runs on while the process exits.
template <class Stop>
CAPI_CATCHES_FORCED_UNWIND inline void restore_thread(PyThreadState* state, Stop&& stop) noexcept {
    try {
        PyEval_RestoreThread(state);
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
#else
    catch (...) {
#endif
        stop();
        hold_thread();
    }
}

// In a catch sequence ahead of `catch (...)`: a thread the interpreter ends
// while it runs Python code we called (a callback that let the GIL go) is
// unwound through our frames, and that unwinding must go on to the thread's
// end; swallowing it aborts the process.  The function is marked
// CAPI_CATCHES_FORCED_UNWIND.
#if defined(__GLIBCXX__)
#define CAPI_PASS_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { throw; }
#else
#define CAPI_PASS_FORCED_UNWIND
#endif

}  // namespace capi
