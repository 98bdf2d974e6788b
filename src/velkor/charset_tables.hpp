// Tables derived from a dict, kept while the dict is unchanged.
#pragma once

#include "interp/critical.hpp"
#include "interp/base.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace interp {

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

// A table taken from the cache: `p` stays valid until Python code next runs
// in this thread, or for as long as `share` is held; `stamp` says for which
// state of the dict it was made.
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
// dict never matches.  With the GIL off every table handed out is shared:
// another thread may replace the slot at any moment.
template <class T>
class DictCache {
public:
    static constexpr size_t kSlots = 32;  // index() gives 5 bits

    // The table for `dict` as it now stands, made and kept if need be.  Null
    // when `build` (called with the dict's critical section held, and
    // running no Python code) makes none for it; refusals are kept too.
    // With `hold`, the table is shared, to outlive code run meanwhile.
    template <class Build>
    Table<T> find(PyObject* dict, const DictStamps& stamps, Build build, bool hold) {
        Slot& slot = lines_[index(dict)].slot;
#ifdef Py_GIL_DISABLED
        hold = true;
        std::shared_ptr<const Entry> e = slot.load();
        if (e && e->dict == dict && stamps.current(dict, e->stamp))
            return {e->table.get(), e->table, e->stamp, true};
#else
        if (slot.dict == dict && stamps.current(dict, slot.stamp))
            return {slot.table.get(), hold ? slot.table : nullptr, slot.stamp, true};
#endif
        std::optional<uint64_t> stamp;
        std::shared_ptr<const T> table;
        {
            CriticalSection cs(dict);
            stamp = stamps.take(dict);
            if (stamp) table = build(dict);
        }
        if (!stamp) return {table.get(), std::move(table), 0, false};
        Table<T> out{table.get(), hold ? table : nullptr, *stamp, true};
#ifdef Py_GIL_DISABLED
        slot.store(std::make_shared<const Entry>(Entry{dict, *stamp, std::move(table)}));
#else
        slot = Entry{dict, *stamp, std::move(table)};
#endif
        return out;
    }

    // Drops every table (the module is being cleared).
    void clear() {
        for (Line& l : lines_) {
#ifdef Py_GIL_DISABLED
            l.slot.store(nullptr);
#else
            l.slot = Entry{};
#endif
        }
    }

private:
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

}  // namespace interp
