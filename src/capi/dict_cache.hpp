// Tables derived from a dict, kept while the dict is provably unchanged.
#pragma once

#include "ref.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace capi {

// The state tag of an exact dict: changed by every mutation and unique per
// interpreter, so (dict, tag) names one content.  Not available after 3.13,
// where tables are then built for each call instead of kept.  Only a dict
// that holds its own values qualifies: one whose values are split off may
// share them with an object (an instance's __dict__ from 3.13 on), and
// attribute stores write those values without touching the tag.
inline bool dict_version(PyObject* d, uint64_t& v) {
#if PY_VERSION_HEX < 0x030E0000
    if (reinterpret_cast<PyDictObject*>(d)->ma_values) return false;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    v = reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    return true;
#else
    (void)d;
    (void)v;
    return false;
#endif
}

// A few tables of type T, each for one dict in one state, most recently used
// first.  The dicts are held, so that an address cannot be reused meanwhile.
template <class T>
class DictCache {
public:
    static constexpr size_t kSlots = 4;

    // The kept table for `dict` as it is now, made and kept if need be.  The
    // slot's own pointer is returned: the table it names stays valid only until
    // Python code next runs (which could evict it), unless the caller copies
    // the pointer to take a share, as long work must, since it lets other
    // threads or signal handlers run.  Null when tables are not kept or the
    // dict has none.  A dict without a table is not kept: it may hold
    // anything, and the cache would keep that alive out of the collector's
    // sight.
    //
    // The slot given up for a new table moves to `evicted`.  Dropping its dict
    // can run code (the dict may have been changed to hold objects with
    // finalizers, and the cache may hold its last reference), and that code may
    // decode with other tables and so reorder the slots; the caller therefore
    // drops it only when it is done with the table.  One table per call.
    template <class Build>
    const std::shared_ptr<const T>* find(PyObject* dict, Build build, Ref& evicted) {
        uint64_t version;
        if (!dict_version(dict, version)) return nullptr;
        auto* slots = &slots_;
        for (size_t i = 0; i < kSlots; ++i) {
            Slot& s = (*slots)[i];
            if (s.dict.get() == dict && s.version == version) {
                if (i) std::rotate(slots->begin(), slots->begin() + static_cast<ptrdiff_t>(i),
                                   slots->begin() + static_cast<ptrdiff_t>(i) + 1);
                return &(*slots)[0].table;
            }
        }
        auto t = build(dict);
        if (!t) return nullptr;
        std::rotate(slots->begin(), slots->end() - 1, slots->end());
        Slot fresh{borrow(dict), version, std::move(t)};
        std::swap((*slots)[0], fresh);
        // The evicted table itself holds only plain ints: freeing it runs no code.
        evicted = std::move(fresh.dict);
        return &(*slots)[0].table;
    }

    // Drops every table and dict (the module is being cleared).
    void clear() { slots_ = {}; }

    template <class F>
    int visit(F&& f) {
        for (Slot& s : slots_)
            if (int rc = f(s.dict)) return rc;
        return 0;
    }

private:
    struct Slot {
        Ref dict;  // held, so that its address cannot be reused meanwhile
        uint64_t version = 0;
        std::shared_ptr<const T> table;
    };
    std::array<Slot, kSlots> slots_;
};

}  // namespace capi
