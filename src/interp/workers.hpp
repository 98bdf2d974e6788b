// Rows of work shared among the calling thread and threads of our own, all
// without the GIL, the calling thread answering signals meanwhile.
//
//     interp::RowWork rows(n_rows, total_steps, workers);  // a capi::Workers
//     std::vector<Scratch> scratch(rows.slots());
//     bool ok = rows.run([&](size_t slot, size_t row, auto&& keep_going) -> bool { ... });
//     if (ok && rows.first_failed()) ... report row *rows.first_failed() ...
//
// The function runs once per row, `slot` naming the thread (below slots()),
// and must touch no Python object: it reads memory that is ours or read
// once, and writes its row's result to memory of its own.  It returns false
// for a row that failed; the first such row (the lowest) is the one
// first_failed() names, and rows after it are not begun, as a loop that
// stops at the first failure would not reach them.  `keep_going()` is
// cheap; long rows call it now and then and give up when it says false.
// Short work (fewer than kReleaseSteps steps in all) runs on the calling
// thread with the GIL held, as any short call does.  A row that throws
// std::bad_alloc ends the work with MemoryError; a signal handler that
// raises ends it with that exception; both leave run() false, once every
// thread has finished.
#pragma once

#include "nogil.hpp"
#include "capi/exit.hpp"
#include "capi/params.hpp"

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace interp {

// The processors this thread may run on: the affinity mask where the
// system has one, else what the C++ library reports; at least 1.
inline size_t available_processors() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

class RowWork {
public:
    RowWork(size_t rows, size_t steps, capi::Workers workers) noexcept
        : rows_(rows), long_(steps >= kReleaseSteps), workers_(long_ ? threads_for(workers) : 1) {}

    // How many threads may run rows at once (never more than the rows, nor
    // than the processors): scratch memory for each.
    size_t slots() const noexcept { return long_ ? std::min(workers_, rows_) : 1; }

    // After run() succeeded: the first row whose function returned false.
    std::optional<size_t> first_failed() const noexcept {
        if (failed_ < rows_) return failed_;
        return std::nullopt;
    }

    template <class F>
    bool run(F&& f) {
        if (rows_ == 0) return true;
        if (!long_) {
            auto always = [] { return true; };
            try {
                for (size_t r = 0; r < rows_ && failed_ == rows_; ++r)
                    if (!f(size_t{0}, r, always)) failed_ = r;
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                return false;
            }
            return true;
        }
        // One thread asked for, or one row: the calling thread does it.
        if (slots() == 1) return run_inline(f);
        return run_threads(f);
    }

private:
    size_t rows_;
    bool long_;
    size_t workers_;

    // At most one thread for each processor: more cannot make the rows go
    // faster, and each takes its turns on a processor from the calling
    // thread, which answers signals (30,000 of them held a Ctrl-C up for
    // twenty seconds).
    static size_t threads_for(capi::Workers workers) noexcept {
        if (workers.count == 1) return 1;
        const size_t processors = available_processors();
        if (workers.count == capi::Workers::every) return processors;
        return std::min(workers.count, processors);
    }
    size_t failed_ = rows_;

    // Rows are taken in increasing order: once one has failed, every row
    // still to be taken comes after it.
    struct Shared {
        explicit Shared(size_t rows) : failed(rows) {}
        std::atomic<size_t> next{0};
        std::atomic<size_t> failed;  // the first row that failed, so far
        std::atomic<bool> stop{false};
        std::atomic<bool> no_memory{false};
        std::mutex m;
        std::condition_variable cv;
        size_t running = 0;
    };

    // The C++ runtime keeps each thread's exception state in thread-local
    // storage of a library loaded after the process started, which glibc
    // allocates at its first use in that thread.  A worker's first use is
    // otherwise the bad_alloc it reports when memory has run out, and glibc
    // aborts the process when that allocation fails ("cannot allocate
    // memory for thread-local data"): it is made here, while there is room.
    static void make_exception_state() noexcept { (void)std::uncaught_exceptions(); }

    template <class F>
    static void worker(Shared& sh, size_t slot, size_t rows, F& f) noexcept {
        make_exception_state();
        auto keep_going = [&sh] { return !sh.stop.load(std::memory_order_relaxed); };
        try {
            while (keep_going()) {
                if (!take_row(sh, slot, rows, f, keep_going)) break;
            }
        } catch (...) {
            // Only allocations throw here.
            sh.no_memory.store(true);
            sh.stop.store(true);
        }
        std::lock_guard<std::mutex> lock(sh.m);
        if (--sh.running == 0) sh.cv.notify_all();
    }

    // Takes the next row and runs it; false when there is none to take.
    template <class F, class K>
    static bool take_row(Shared& sh, size_t slot, size_t rows, F& f, K& keep_going) {
        const size_t r = sh.next.fetch_add(1, std::memory_order_relaxed);
        if (r >= rows || r > sh.failed.load(std::memory_order_relaxed)) return false;
        if (!f(slot, r, keep_going)) {
            size_t cur = sh.failed.load();
            while (r < cur && !sh.failed.compare_exchange_weak(cur, r)) {
            }
        }
        return true;
    }

    // The threads started for one run.  Each is joined before the frame
    // that holds them goes, however it goes: they use that frame's memory.
    struct Team {
        Shared& sh;
        std::vector<std::thread> threads;

        explicit Team(Shared& s) : sh(s) {}
        Team(const Team&) = delete;
        Team& operator=(const Team&) = delete;
        ~Team() { stop_and_join(); }

        void stop_and_join() noexcept {
            sh.stop.store(true);
            join();
        }
        void join() noexcept {
            for (std::thread& t : threads)
                if (t.joinable()) t.join();
            threads.clear();
        }
    };

    // The calling thread takes rows too, as slot 0, looking for signals
    // every few milliseconds; the other slots are threads of their own.
    //
    // Each time it takes the GIL back, the interpreter may be exiting
    // around it (a daemon thread): 3.11 to 3.13 then end the thread where
    // it asks, 3.14 on hold it there for good.  The workers are stopped
    // and joined before the thread is held in the first case, so that none
    // runs on while the process exits.  In the second nothing reaches them
    // from the held thread: they work on through the rows left, reading a
    // frame that stays where it is, until the process ends them (an embedder
    // that finalises and keeps running pays that work).
    template <class F>
    bool run_threads(F& f) {
        make_exception_state();
        Shared sh(rows_);
        const size_t n = slots();
        Team team(sh);
        PyThreadState* saved = PyEval_SaveThread();
        try {
            team.threads.reserve(n - 1);
            for (size_t i = 1; i < n; ++i) {
                {
                    std::lock_guard<std::mutex> lock(sh.m);
                    ++sh.running;
                }
                try {
                    team.threads.emplace_back(worker<F>, std::ref(sh), i, rows_, std::ref(f));
                } catch (...) {
                    std::lock_guard<std::mutex> lock(sh.m);
                    --sh.running;
                    throw;
                }
            }
        } catch (...) {
            // Fewer threads than asked for: those that started share the
            // rows with the calling thread.
        }
        auto take_gil = [&] { capi::restore_thread(saved, [&] { team.stop_and_join(); }); };
        bool interrupted = false;
        using Clock = std::chrono::steady_clock;
        Clock::time_point last = Clock::now();
        auto look = [&] {
            if (interrupted) return;
            take_gil();
            const bool raised = PyErr_CheckSignals() != 0;
            saved = PyEval_SaveThread();
            if (raised) {
                interrupted = true;
                sh.stop.store(true);
            }
        };
        auto keep_going = [&] {
            if (sh.stop.load(std::memory_order_relaxed)) return false;
            const Clock::time_point now = Clock::now();
            if (now - last >= kPollInterval) {
                last = now;
                look();
            }
            return !sh.stop.load(std::memory_order_relaxed);
        };
        try {
            while (keep_going()) {
                if (!take_row(sh, size_t{0}, rows_, f, keep_going)) break;
            }
        } catch (...) {
            // Only allocations throw here: no GIL is taken in this loop
            // but through take_gil, which never throws.
            sh.no_memory.store(true);
            sh.stop.store(true);
        }
        for (;;) {
            bool all_done;
            {
                std::unique_lock<std::mutex> lock(sh.m);
                all_done = sh.cv.wait_for(lock, kPollInterval, [&sh] { return sh.running == 0; });
            }
            if (all_done) break;
            look();
        }
        team.join();
        capi::restore_thread(saved);
        failed_ = sh.failed.load();
        if (interrupted) return false;
        if (sh.no_memory.load()) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }

    // Every row on the calling thread, without the GIL, looking for signals
    // every few milliseconds.
    template <class F>
    bool run_inline(F& f) {
        LongWork work(kReleaseSteps);
        bool raised = false;
        auto keep_going = [&] {
            if (raised) return false;
            raised = !work.poll();
            return !raised;
        };
        try {
            for (size_t r = 0; r < rows_ && failed_ == rows_ && keep_going(); ++r)
                if (!f(size_t{0}, r, keep_going)) failed_ = r;
        } catch (const std::bad_alloc&) {
            work.reacquire();
            PyErr_NoMemory();
            return false;
        }
        return !raised;
    }
};

}  // namespace interp
