// Tables derived from a dict, kept while the dict is unchanged.
#pragma once

#include "interp/critical.hpp"
#include "interp/base.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace velkor::charset {

using capi::Ref;
using capi::steal;
using interp::CriticalSection;

namespace detail {

// Events seen on the dicts this extension watches (any change, a clear, a
// dict's end), counted across its modules and interpreters: a table made
// from a watched dict is good while the count stands where it stood when the
// table was made.  One count for all dicts: the dicts watched hold character
// sets, which change rarely if ever.
inline std::atomic<uint64_t> dict_events{0};

#if PY_VERSION_HEX >= 0x030C0000
inline int count_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    dict_events.fetch_add(1);
    return 0;
}
#endif

#ifdef Py_GIL_DISABLED
// Caches by a number that is never reused (a cache's address may be, by the
// next module's): a thread's copy of a table names the cache it came from.
inline std::atomic<uint64_t> cache_serials{0};

// The tables this thread used last, whatever cache they came from, so that
// a call that finds its table here writes no memory another thread reads:
// a table shared through the cache's slot is counted by every thread that
// takes a share in it, and their counting on one line is what kept calls
// from scaling across threads.  Owned by a capsule in the thread state's
// dict, whose end (the thread state cleared, with an interpreter to drop
// the references a table holds) drops the tables, and by this thread's
// pointer to it, which outlives that end when the thread goes on running
// or some other thread clears the state; the last of the two frees it.
class ThreadTables {
public:
    struct Copy {
        uint64_t cache = 0;  // 0: empty
        PyObject* dict = nullptr;  // identity only, never dereferenced
        uint64_t stamp = 0;
        std::shared_ptr<const void> table;
    };
    static constexpr size_t kCopies = 8;

    // This thread's, for the thread state it runs under; nullptr where none
    // can be had (then the caller goes to the shared slots).  Runs no
    // Python code: a collection is only scheduled by the allocations.
    static ThreadTables* mine() {
        PyThreadState* ts = PyThreadState_GetUnchecked();
        ThreadTables* t = held().p;
        if (t && t->tstate_ == ts && !t->dropped_.load(std::memory_order_relaxed)) [[likely]]
            return t;
        return renew(ts);
    }

    const Copy* find(uint64_t cache, PyObject* dict) const {
        for (const Copy& c : copies_)
            if (c.cache == cache && c.dict == dict) return &c;
        return nullptr;
    }

    // Keeps a copy, in place of an older one for the same dict or else of
    // the least recently kept.
    void keep(uint64_t cache, PyObject* dict, uint64_t stamp, std::shared_ptr<const void> table) {
        Copy* at = nullptr;
        for (Copy& c : copies_)
            if (c.cache == cache && c.dict == dict) at = &c;
        if (!at) {
            at = &copies_[next_];
            next_ = (next_ + 1) % kCopies;
        }
        *at = Copy{cache, dict, stamp, std::move(table)};
    }

private:
    explicit ThreadTables(PyThreadState* ts) : tstate_(ts) {}

    struct Held {
        ThreadTables* p = nullptr;
        ~Held() {
            if (p) release(p);
        }
    };
    static Held& held() {
        static thread_local Held h;
        return h;
    }
    static void release(ThreadTables* t) {
        if (t->owners_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
    }
    static constexpr const char* kCapsule = "velkor.charset.ThreadTables";

    // The capsule's end: the thread state is being cleared, by this thread
    // or another, with an interpreter to drop what the tables hold.
    static void drop(PyObject* capsule) {
        auto* t = static_cast<ThreadTables*>(PyCapsule_GetPointer(capsule, kCapsule));
        if (!t) return PyErr_Clear();
        t->dropped_.store(true, std::memory_order_relaxed);
        for (Copy& c : t->copies_) c = Copy{};
        release(t);
    }

    [[gnu::noinline]] static ThreadTables* renew(PyThreadState* ts) {
        Held& h = held();
        if (h.p) release(std::exchange(h.p, nullptr));
        PyObject* dict = ts ? PyThreadState_GetDict() : nullptr;  // borrowed
        if (!dict) return nullptr;
        auto* t = new (std::nothrow) ThreadTables(ts);
        if (!t) return nullptr;
        Ref capsule = steal(PyCapsule_New(t, kCapsule, drop));
        if (!capsule) {
            delete t;
            PyErr_Clear();  // the shared slots serve this call
            return nullptr;
        }
        h.p = t;
        // One key for each copy of this code (each extension that includes
        // it): a capsule left under it by this thread state, the thread
        // having run under another meanwhile, is replaced and dropped.
        static int tag;
        Ref key = steal(PyUnicode_FromFormat("%s %p", kCapsule, static_cast<void*>(&tag)));
        if (!key || PyDict_SetItem(dict, key.get(), capsule.get()) < 0) {
            PyErr_Clear();
            capsule.reset();  // dropped: the capsule's share goes
            release(std::exchange(h.p, nullptr));
            return nullptr;
        }
        return t;
    }

    std::atomic<int> owners_{2};  // the capsule and this thread
    std::atomic<bool> dropped_{false};
    PyThreadState* tstate_;
    size_t next_ = 0;
    std::array<Copy, kCopies> copies_{};
};
#endif

}  // namespace detail

// What tells that a dict is unchanged since a table was made from it.  From
// 3.12 on, a dict watcher of the module's own (one of the few an interpreter
// has; without one, tables are made for each call).  Before, the dict's own
// version tag, which names one content of one dict.  Either way only for a
// dict that holds its own values: attribute stores write an instance's
// values without touching the tag of the dict that shares them, and not
// every release tells the watchers of them.
class DictStamps {
public:
    // At exec.  Never fails for want of a watcher.
    bool start() {
#if PY_VERSION_HEX >= 0x030C0000
        watcher_ = PyDict_AddWatcher(detail::count_dict_event);
        if (watcher_ < 0) {
            if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return false;
            PyErr_Clear();  // every watcher is taken
        }
#endif
        return true;
    }
    // When the module goes.  The dicts still marked as watched are told
    // nothing more: the interpreter forgets the callback.
    void stop() {
#if PY_VERSION_HEX >= 0x030C0000
        if (watcher_ >= 0) PyDict_ClearWatcher(watcher_);
        watcher_ = -1;
#endif
    }

    // The stamp of `dict` as it now stands, watching it from now on; none
    // where tables cannot be kept for it.  With the dict's critical section
    // held: watching writes the dict's own word.
    std::optional<uint64_t> take(PyObject* dict) const {
#if PY_VERSION_HEX >= 0x030C0000
        // A dict whose values an object shares (an instance's __dict__) is
        // written by that object's attribute stores, which some releases
        // (3.13.0 among them) do not report to watchers.
        if (reinterpret_cast<PyDictObject*>(dict)->ma_values) return std::nullopt;
        if (watcher_ < 0 || PyDict_Watch(watcher_, dict) < 0) {
            PyErr_Clear();
            return std::nullopt;
        }
        return detail::dict_events.load();
#else
        uint64_t v;
        if (!version(dict, v)) return std::nullopt;
        return v;
#endif
    }

    // Whether `dict` is as it stood when `stamp` was taken from it.
    bool current(PyObject* dict, uint64_t stamp) const {
#if PY_VERSION_HEX >= 0x030C0000
        (void)dict;
        return detail::dict_events.load() == stamp;
#else
        uint64_t v;
        return version(dict, v) && v == stamp;
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030C0000
    int watcher_ = -1;
#else
    static bool version(PyObject* d, uint64_t& v) {
        if (reinterpret_cast<PyDictObject*>(d)->ma_values) return false;
        v = reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
        return true;
    }
#endif
};

// Whether the caller takes a share in the table it is given, so that the
// table outlives Python code run meanwhile (long work, without the GIL).
enum class Hold : bool { no, yes };

// A table taken from the cache: `p` stays valid until Python code next runs
// in this thread or the thread asks a cache for another table, or for as
// long as `share` is held; `stamp` says for which state of the dict it was
// made.
template <class T>
struct Table {
    const T* p = nullptr;
    std::shared_ptr<const T> share;
    uint64_t stamp = 0;
    bool kept = false;  // false: made for this call alone, no stamp
};

// Tables of type T for a few dicts, one slot each by the dict's address.  A
// slot names its dict by address only: a watched dict's end is an event too
// (and a version tag is never reused), so an address taken over by a new
// dict never matches.  With the GIL off each thread keeps copies of the
// tables it uses (detail::ThreadTables) in front of the slots.
template <class T>
class DictCache {
public:
    static constexpr size_t kSlots = 32;  // index() gives 5 bits

    // The table for `dict` as it now stands, made and kept if need be.  Null
    // when `build` (called with the dict's critical section held, and
    // running no Python code) makes none for it; refusals are kept too.
    // With `hold`, the table is shared, to outlive code run meanwhile.
    template <class Build>
    Table<T> find(PyObject* dict, const DictStamps& stamps, Build build, Hold hold) {
#ifdef Py_GIL_DISABLED
        // This thread's own copy first: taking it writes nothing shared.
        detail::ThreadTables* mine = detail::ThreadTables::mine();
        if (mine) {
            if (const auto* c = mine->find(serial_, dict); c && stamps.current(dict, c->stamp)) {
                const T* p = static_cast<const T*>(c->table.get());
                return {p, hold == Hold::yes ? std::shared_ptr<const T>(c->table, p) : nullptr, c->stamp, true};
            }
        }
        Table<T> t = find_shared(dict, stamps, build, Hold::yes);
        if (mine && t.kept) mine->keep(serial_, dict, t.stamp, t.share);
        return t;
#else
        return find_shared(dict, stamps, build, hold);
#endif
    }

    // Drops every table (the module is being cleared).  Threads' copies
    // stay until they are replaced or their thread state ends, but no
    // longer name this cache.
    void clear() {
        for (Line& l : lines_) {
#ifdef Py_GIL_DISABLED
            l.slot.store(nullptr);
#else
            l.slot = Entry{};
#endif
        }
#ifdef Py_GIL_DISABLED
        serial_ = detail::cache_serials.fetch_add(1) + 1;
#endif
    }

private:
    // The table of the slot `dict` falls in.  With the GIL off, these are
    // what threads share, and every table handed out carries a share: the
    // slot may be replaced at any moment.
    template <class Build>
    Table<T> find_shared(PyObject* dict, const DictStamps& stamps, Build build, Hold hold) {
        Slot& slot = lines_[index(dict)].slot;
#ifdef Py_GIL_DISABLED
        std::shared_ptr<const Entry> e = slot.load();
        if (e && e->dict == dict && stamps.current(dict, e->stamp))
            return {e->table.get(), e->table, e->stamp, true};
#else
        if (slot.dict == dict && stamps.current(dict, slot.stamp))
            return {slot.table.get(), hold == Hold::yes ? slot.table : nullptr, slot.stamp, true};
#endif
        std::optional<uint64_t> stamp;
        std::shared_ptr<const T> table;
        {
            CriticalSection cs(dict);
            stamp = stamps.take(dict);
            if (stamp) table = build(dict);
        }
        if (!stamp) return {table.get(), std::move(table), 0, false};
        Table<T> out{table.get(), hold == Hold::yes ? table : nullptr, *stamp, true};
#ifdef Py_GIL_DISABLED
        slot.store(std::make_shared<const Entry>(Entry{dict, *stamp, std::move(table)}));
#else
        slot = Entry{dict, *stamp, std::move(table)};
#endif
        return out;
    }

#ifdef Py_GIL_DISABLED
    uint64_t serial_ = detail::cache_serials.fetch_add(1) + 1;
#endif
    struct Entry {
        PyObject* dict = nullptr;  // identity only, never dereferenced
        uint64_t stamp = 0;
        std::shared_ptr<const T> table;
    };
#ifdef Py_GIL_DISABLED
    using Slot = std::atomic<std::shared_ptr<const Entry>>;
#else
    using Slot = Entry;
#endif
    // Every bit of the address counts: dicts made by different threads lie
    // at the same offsets of their threads' own heap segments.
    static size_t index(PyObject* dict) {
        const auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dict));
        return static_cast<size_t>((a * 0x9E3779B97F4A7C15u) >> 59);
    }
    // A cache line's width each (padded, not aligned: the module state that
    // holds the cache is not aligned to lines): threads that decode with
    // tables of their own never write a line that another reads.
    struct Line {
        Slot slot{};
        char pad[64 - sizeof(Slot) % 64];
    };
    std::array<Line, kSlots> lines_{};
};

}  // namespace velkor::charset
