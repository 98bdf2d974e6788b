// The equality masks of a pattern: for each character, the bit set of the
// pattern positions that hold it, as the bit-parallel kernels read them one
// text character at a time.  Code points below 256 index a direct table;
// the rest go through small hash tables, so memory stays linear in the
// pattern's length whatever the alphabet.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace core::edit_distance::detail {

// Open addressing over at most 64 keys in 128 slots: the characters of one
// 64-row block at or above 256.  Load stays at or below one half.  A run of
// consecutive code points (one script's letters) lands in distinct slots,
// and a key and its mask share a cache line; probing perturbs with the key's
// high bits as the interpreter's dicts do.
struct BlockMap {
    static constexpr size_t kSlots = 128;
    struct Slot {
        uint64_t mask;  // 0: empty
        uint32_t key;
    };

    [[gnu::always_inline]] static const Slot* find(const Slot* slots, uint32_t c) {
        size_t i = c % kSlots;
        if (!slots[i].mask || slots[i].key == c) return &slots[i];
        uint32_t perturb = c;
        for (;;) {
            i = (i * 5 + perturb + 1) % kSlots;
            if (!slots[i].mask || slots[i].key == c) return &slots[i];
            perturb >>= 5;
        }
    }
    [[gnu::always_inline]] static uint64_t get(const Slot* slots, uint32_t c) { return find(slots, c)->mask; }
    static void set_bit(Slot* slots, uint32_t c, uint64_t bit) {
        Slot* s = const_cast<Slot*>(find(slots, c));
        s->key = c;
        s->mask |= bit;
    }
};

// Equality masks of a pattern of at most 64 characters, on the stack: a
// direct table below 256 and one BlockMap for the rest.
class WordMasks {
public:
    template <class C>
    WordMasks(const C* p, size_t m) {
        std::memset(low_, 0, sizeof low_);
        for (size_t i = 0; i < m; ++i) {
            const uint32_t c = static_cast<uint32_t>(p[i]);
            const uint64_t bit = uint64_t{1} << i;
            if (c < 256) {
                low_[c] |= bit;
            } else {
                if (!wide_) {
                    std::memset(static_cast<void*>(slots_), 0, sizeof slots_);
                    wide_ = true;
                }
                BlockMap::set_bit(slots_, c, bit);
            }
        }
    }
    uint64_t get(uint32_t c) const {
        if (c < 256) return low_[c];
        return wide_ ? BlockMap::get(slots_, c) : 0;
    }

private:
    uint64_t low_[256];
    bool wide_ = false;
    BlockMap::Slot slots_[BlockMap::kSlots];
};

// Equality masks of a long pattern, `words` 64-bit words a character: a
// direct table [c][block] below 256 and one BlockMap per block for the rest,
// so memory is O(length) whatever the alphabet.  Allocation failures throw
// std::bad_alloc.
class BlockMasks {
public:
    template <class C>
    BlockMasks(const C* p, size_t m) : words_((m + 63) / 64) {
        // 257 rows: the last is all zeros, the row of a character the
        // pattern does not hold.  A pattern with no character below 256
        // (a text in one non-Latin script) needs only that one.
        bool any_low = sizeof(C) == 1;
        for (size_t i = 0; i < m && !any_low; ++i) any_low = static_cast<uint32_t>(p[i]) < 256;
        low_rows_ = any_low;
        low_.reset(new uint64_t[(any_low ? 257 : 1) * words_]());
        for (size_t i = 0; i < m; ++i) {
            const uint32_t c = static_cast<uint32_t>(p[i]);
            const size_t b = i / 64;
            const uint64_t bit = uint64_t{1} << (i % 64);
            if (c < 256) {
                low_[c * words_ + b] |= bit;
                continue;
            }
            if (!slots_) slots_.reset(new BlockMap::Slot[BlockMap::kSlots * words_]());
            BlockMap::set_bit(&slots_[b * BlockMap::kSlots], c, bit);
        }
    }

    size_t words() const { return words_; }
    const uint64_t* low_row(uint32_t c) const { return low_rows_ ? &low_[c * words_] : zero_row(); }
    const uint64_t* zero_row() const { return &low_[low_rows_ ? 256 * words_ : 0]; }
    uint64_t wide(size_t b, uint32_t c) const {
        return BlockMap::get(&slots_[b * BlockMap::kSlots], c);
    }

    // For the whole-table kernel, which looks every block up for every
    // column: rows [c][block] for the characters at or above 256 as well,
    // one lookup a column instead of one a block, when they fit in
    // `budget` bytes.  Keeps the per-block maps otherwise.
    template <class C>
    void densify(const C* p, size_t m, size_t budget) {
        // Two or three lookups a column cost less than building the rows.
        if (!slots_ || dense_ || words_ < 4) return;
        size_t cap = 64;
        std::unique_ptr<uint32_t[]> keys;
        std::unique_ptr<uint32_t[]> index;
        size_t distinct = 0;
        auto rebuild = [&](size_t new_cap) {
            std::unique_ptr<uint32_t[]> k(new uint32_t[new_cap]), x(new uint32_t[new_cap]);
            std::fill_n(k.get(), new_cap, kNoKey);
            for (size_t i = 0; keys && i < cap; ++i) {
                if (keys[i] == kNoKey) continue;
                size_t s = probe(k.get(), new_cap, keys[i]);
                k[s] = keys[i];
                x[s] = index[i];
            }
            keys = std::move(k);
            index = std::move(x);
            cap = new_cap;
        };
        rebuild(cap);
        for (size_t i = 0; i < m; ++i) {
            const uint32_t c = static_cast<uint32_t>(p[i]);
            if (c < 256) continue;
            size_t s = probe(keys.get(), cap, c);
            if (keys[s] == c) continue;
            if ((distinct + 1) * words_ * 8 > budget) return;
            keys[s] = c;
            index[s] = static_cast<uint32_t>(distinct++);
            if (distinct * 2 > cap) rebuild(cap * 2);
        }
        std::unique_ptr<uint64_t[]> rows(new uint64_t[distinct * words_]());
        for (size_t i = 0; i < m; ++i) {
            const uint32_t c = static_cast<uint32_t>(p[i]);
            if (c < 256) continue;
            rows[index[probe(keys.get(), cap, c)] * words_ + i / 64] |= uint64_t{1} << (i % 64);
        }
        dense_keys_ = std::move(keys);
        dense_index_ = std::move(index);
        dense_cap_ = cap;
        dense_ = std::move(rows);
    }

    // Whether every character has a row (no per-block maps to consult).
    bool rows_only() const { return !slots_ || dense_; }
    // The row of code point c; rows_only() must hold.
    const uint64_t* row(uint32_t c) const {
        if (c < 256) return low_row(c);
        if (dense_) {
            const size_t s = probe(dense_keys_.get(), dense_cap_, c);
            if (dense_keys_[s] == c) return &dense_[dense_index_[s] * words_];
        }
        return zero_row();
    }

    // Calls f(eq) with the mask source for code point c: eq(b) is the mask
    // of block b.  The branch on the width is taken once a column.
    template <class F>
    void with_row(uint32_t c, F&& f) const {
        if (c < 256) {
            const uint64_t* r = low_row(c);
            f([r](size_t b) { return r[b]; });
        } else if (dense_) {
            const size_t s = probe(dense_keys_.get(), dense_cap_, c);
            if (dense_keys_[s] == c) {
                const uint64_t* r = &dense_[dense_index_[s] * words_];
                f([r](size_t b) { return r[b]; });
            } else {
                f([](size_t) { return uint64_t{0}; });
            }
        } else if (slots_) {
            f([this, c](size_t b) { return wide(b, c); });
        } else {
            f([](size_t) { return uint64_t{0}; });
        }
    }

private:
    size_t words_;
    std::unique_ptr<uint64_t[]> low_;
    bool low_rows_ = true;
    std::unique_ptr<BlockMap::Slot[]> slots_;
    // The dense rows of densify(): code point -> row, open addressing.
    static constexpr uint32_t kNoKey = 0xFFFFFFFFu;  // not a code point
    static size_t probe(const uint32_t* keys, size_t cap, uint32_t c) {
        size_t i = (c * 0x9E3779B1u) & (cap - 1);
        while (keys[i] != kNoKey && keys[i] != c) i = (i + 1) & (cap - 1);
        return i;
    }
    std::unique_ptr<uint32_t[]> dense_keys_, dense_index_;
    size_t dense_cap_ = 0;
    std::unique_ptr<uint64_t[]> dense_;
};

}  // namespace core::edit_distance::detail
