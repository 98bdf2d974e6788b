// CTC prefix beam search, exact, in plain C++.
//
// The search over one crop's log-probabilities (frames x classes, class 0 the
// blank) keeps `beam_width` texts.  Each text carries the log-probability of
// the paths that spell it and end in a blank (b) and of those that end in a
// character (n); its total is logaddexp(b, n).  At each frame every beam, in
// beam order and then class order, contributes
//
//   to itself ending in a blank:        total + lp[0]
//   for each class k >= 1, character c:
//     if the text ends with c:          to itself ending in c:  n + lp[k]
//                                       to text + c:            b + lp[k]
//     otherwise:                        to text + c:            total + lp[k]
//
// contributions to one text adding in log space, in the order they are made.
// The `beam_width` texts of highest total survive; equal totals keep the
// order in which the texts were first contributed to.  Texts of probability
// zero (total -inf) are not kept: they never outrank a text of any other
// total, and a text first reached from one can only ever be -inf, so leaving
// them out changes nothing else.
//
// Texts are nodes of a prefix tree (a node is its parent's text plus one
// symbol), kept canonical, so that "the same text", "ends with c" and
// "text + c" are node operations.  Two searches share one statement:
//
//  - `distinct`: every class k >= 1 spells one symbol of its own.  Then the
//    extensions of one beam are different texts, none but those that are
//    already beams needs a node, and a candidate that cannot enter the beam
//    costs one addition and one comparison.
//  - general: a class spells any number of code points, classes may spell
//    the same ones.  Every candidate is a node and contributions meet in a
//    table keyed by node, in the order of the statement.
//
// Sums are made in double whatever the input's type, with libm's exp and
// log1p in the one form a plain statement of the rule would write them, so
// that results compare exactly with such a statement.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

namespace core::ctc_beam {

inline constexpr double kNegInf = -std::numeric_limits<double>::infinity();
inline constexpr double kPosInf = std::numeric_limits<double>::infinity();

// logaddexp as `m = max(a, b); m + log1p(exp(-|a - b|))`, -inf when both are.
inline double logaddexp(double a, double b) {
    const double m = b > a ? b : a;
    if (m == kNegInf) return kNegInf;
    // exp(-inf) is 0 and log1p(0) is 0: the same sum, without the calls.
    if (a == kNegInf || b == kNegInf) return m + 0.0;
    return m + std::log1p(std::exp(-std::fabs(a - b)));
}

// What each class spells: class k >= 1 spells the code points
// cps[start[k - 1] .. start[k]).
struct Alphabet {
    std::vector<uint32_t> cps;
    std::vector<uint32_t> start;  // classes entries: start[0] = 0 (the blank spells nothing)
    bool distinct = false;        // every class >= 1 spells one code point, all different

    size_t classes() const { return start.size(); }
    std::span<const uint32_t> spell(size_t k) const {
        const uint32_t from = k == 0 ? 0 : start[k - 1];
        return {cps.data() + from, cps.data() + start[k]};
    }
    uint32_t max_cp() const {
        uint32_t m = 0;
        for (uint32_t c : cps) m = c > m ? c : m;
        return m;
    }
};

// An alphabet from one code point per class (index 0, the blank, ignored).
inline Alphabet single_code_points(std::span<const uint32_t> cp) {
    Alphabet a;
    a.start.assign(cp.size(), 0);
    a.cps.reserve(cp.size());
    for (size_t k = 1; k < cp.size(); ++k) {
        a.cps.push_back(cp[k]);
        a.start[k] = static_cast<uint32_t>(a.cps.size());
    }
    std::vector<uint32_t> sorted(a.cps);
    std::sort(sorted.begin(), sorted.end());
    a.distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    return a;
}

// One crop's candidates, best first: text i is cps[ends[i - 1] .. ends[i]).
struct Candidates {
    std::vector<uint32_t> cps;
    std::vector<size_t> ends;
    std::vector<double> logp;
    uint32_t max_cp = 0;

    size_t size() const { return logp.size(); }
    std::span<const uint32_t> text(size_t i) const {
        const size_t from = i == 0 ? 0 : ends[i - 1];
        return {cps.data() + from, cps.data() + ends[i]};
    }
    void clear() {
        cps.clear();
        ends.clear();
        logp.clear();
        max_cp = 0;
    }
};

enum class Status { done, stopped, overflow, bad };

// The first value that is NaN or +inf in n values, or n.
template <class T>
size_t first_bad(const T* v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!(v[i] < std::numeric_limits<T>::infinity())) return i;
    return n;
}

// n values of a strided run of memory the caller may be rewriting, each
// loaded once, into our own memory.
template <class T>
void copy_once(const char* src, ptrdiff_t stride, size_t n, T* out) {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    static_assert(sizeof(Bits) == sizeof(T));
    if (stride == static_cast<ptrdiff_t>(sizeof(T)) &&
        reinterpret_cast<uintptr_t>(src) % alignof(Bits) == 0) {
        const Bits* p = reinterpret_cast<const Bits*>(src);
        for (size_t i = 0; i < n; ++i) {
            const Bits b = __atomic_load_n(p + i, __ATOMIC_RELAXED);
            std::memcpy(out + i, &b, sizeof b);
        }
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        unsigned char bytes[sizeof(T)];
        const volatile unsigned char* p =
            reinterpret_cast<const volatile unsigned char*>(src + static_cast<ptrdiff_t>(i) * stride);
        for (size_t j = 0; j < sizeof(T); ++j) bytes[j] = p[j];
        std::memcpy(out + i, bytes, sizeof(T));
    }
}

// The search, reusable across crops (its memory stays allocated).
class Searcher {
public:
    // Searches `frames` rows of `alphabet.classes()` values each, row f
    // given by `rows(f)` (a pointer to its values, asked for once, in
    // order; nullptr ends the search with Status::bad), keeping
    // `beam_width` texts, and writes the best `top_k` of the survivors to
    // `out`.  `poll(frames_done)` is called between stretches of work and
    // stops the search by returning false.  `overflow`: a total reached
    // +inf (values far above any log-probability), at `overflow_frame`.
    // Every row is asked for, also once no text has any probability left.
    template <class Rows, class Poll>
    Status run_rows(const Alphabet& alphabet, Rows&& rows, size_t frames, size_t beam_width,
                    size_t top_k, Candidates& out, Poll&& poll) {
        out.clear();
        reset();
        const size_t classes = alphabet.classes();
        beams_.push_back(Beam{0, 0.0, kNegInf, 0.0});
        size_t since_poll = 0;
        for (size_t f = 0; f < frames; ++f) {
            const auto* row = rows(f);
            if (!row) return Status::bad;
            since_poll += beams_.size() * classes + classes;
            if (!beams_.empty()) {
                const bool ok = alphabet.distinct ? frame_distinct(alphabet, row, beam_width)
                                                  : frame_general(alphabet, row, beam_width);
                if (!ok) {
                    overflow_frame = f;
                    return Status::overflow;
                }
                if (nodes_.size() >= collect_at_ && !collect(poll)) return Status::stopped;
            }
            if (since_poll >= kPollWork) {
                since_poll = 0;
                if (!poll(f + 1)) return Status::stopped;
            }
        }
        const size_t n = std::min(top_k, beams_.size());
        for (size_t i = 0; i < n; ++i) {
            append_text(alphabet, beams_[i].node, out);
            out.logp.push_back(beams_[i].p);
        }
        trim();
        return Status::done;
    }

    // The same over rows that lie one after another at `lp`.
    template <class T, class Poll>
    Status run(const Alphabet& alphabet, const T* lp, size_t frames, size_t beam_width,
               size_t top_k, Candidates& out, Poll&& poll) {
        const size_t classes = alphabet.classes();
        return run_rows(
            alphabet, [&](size_t f) { return lp + f * classes; }, frames, beam_width, top_k, out,
            poll);
    }

    size_t overflow_frame = 0;

    // Work (beam-classes) between calls to poll.
    static constexpr size_t kPollWork = size_t{1} << 16;

private:
    static constexpr int32_t kNone = -1;

    struct Node {
        int32_t parent;
        uint32_t sym;    // the class (distinct) or code point (general) it appends
        uint32_t depth;  // the text's length in symbols
        uint32_t stamp;  // the frame in whose table `slot` is valid
        int32_t slot;
    };
    struct Beam {
        int32_t node;
        double b, n, p;
    };
    struct Entry {  // a candidate of the current frame
        double total, b, n;
        uint64_t seq;       // order of first contribution
        int32_t node;       // its node, or kNone for a new extension
        int32_t parent;     // for a new extension: the parent's node
        uint32_t sym;
    };

    // The order of candidates: higher total first, then earlier first
    // contribution.
    struct Key {
        double total;
        uint64_t seq;
        uint32_t at;  // in pool_
    };
    static bool worse(const Key& a, const Key& b) {
        return a.total < b.total || (a.total == b.total && a.seq > b.seq);
    }

    // Open-addressed map (parent, symbol) -> child: the tree's canonical
    // children.
    struct ChildMap {
        std::vector<uint64_t> keys;
        std::vector<int32_t> vals;
        size_t used = 0;

        static uint64_t key(int32_t parent, uint32_t sym) {
            return (static_cast<uint64_t>(static_cast<uint32_t>(parent)) << 32) | sym;
        }
        // Every bit of the key reaches the low bits the table is indexed by.
        static size_t hash(uint64_t k) {
            k ^= k >> 33;
            k *= 0xFF51AFD7ED558CCDull;
            k ^= k >> 33;
            return static_cast<size_t>(k);
        }
        void clear() {
            keys.assign(keys.empty() ? 256 : keys.size(), ~uint64_t{0});
            vals.assign(keys.size(), kNone);
            used = 0;
        }
        // The slot of `k`: its own, or the empty one where it would go.
        size_t find(uint64_t k) const {
            const size_t mask = keys.size() - 1;
            size_t i = hash(k) & mask;
            while (keys[i] != k && keys[i] != ~uint64_t{0}) i = (i + 1) & mask;
            return i;
        }
        void grow() {
            std::vector<uint64_t> old_keys(keys.size() * 2, ~uint64_t{0});
            std::vector<int32_t> old_vals(keys.size() * 2, kNone);
            old_keys.swap(keys);
            old_vals.swap(vals);
            for (size_t i = 0; i < old_keys.size(); ++i) {
                if (old_keys[i] == ~uint64_t{0}) continue;
                const size_t j = find(old_keys[i]);
                keys[j] = old_keys[i];
                vals[j] = old_vals[i];
            }
        }
    };

    std::vector<Node> nodes_;
    ChildMap children_;
    std::vector<Beam> beams_, next_;
    std::vector<Key> heap_;       // the best candidates so far, worst on top
    std::vector<Entry> pool_;
    std::vector<Entry> entries_;  // general: every candidate of the frame
    std::vector<int32_t> first_kid_, next_kid_;
    std::vector<int32_t> target_;  // distinct: class -> beam that extension becomes
    std::vector<double> total_, nb_, nn_;
    std::vector<uint64_t> seq_of_;
    std::vector<uint32_t> scratch_;
    uint32_t frame_stamp_ = 0;
    size_t collect_at_ = 0;

    void reset() {
        nodes_.clear();
        nodes_.push_back(Node{kNone, 0, 0, 0, 0});
        children_.clear();
        beams_.clear();
        frame_stamp_ = 0;
        collect_at_ = kCollectMin;
    }
    static constexpr size_t kCollectMin = size_t{1} << 14;

    // A search reused for the next crop keeps its memory, unless a long one
    // made it large.
    void trim() {
        if (nodes_.capacity() <= 4 * kCollectMin) return;
        std::vector<Node>().swap(nodes_);
        std::vector<uint64_t>().swap(children_.keys);
        std::vector<int32_t>().swap(children_.vals);
        std::vector<Entry>().swap(entries_);
    }

    // The canonical child of `parent` by `sym`, made when missing.
    int32_t child(int32_t parent, uint32_t sym) {
        const uint64_t k = ChildMap::key(parent, sym);
        size_t i = children_.find(k);
        if (children_.keys[i] == k) return children_.vals[i];
        if ((children_.used + 1) * 2 > children_.keys.size()) {
            children_.grow();
            i = children_.find(k);
        }
        const int32_t id = static_cast<int32_t>(nodes_.size());
        nodes_.push_back(Node{parent, sym, nodes_[static_cast<size_t>(parent)].depth + 1, 0, 0});
        children_.keys[i] = k;
        children_.vals[i] = id;
        ++children_.used;
        return id;
    }

    // Offers a candidate to the best `width`: a heap of keys with the worst
    // on top, the candidates themselves in pool_ (a displaced candidate's
    // place is reused).
    [[gnu::always_inline]] void offer(const Entry& e, size_t width) {
        const Key key{e.total, e.seq, 0};
        if (heap_.size() < width) {
            size_t i = heap_.size();
            heap_.push_back(Key{e.total, e.seq, static_cast<uint32_t>(pool_.size())});
            pool_.push_back(e);
            const Key moving = heap_[i];
            while (i > 0) {
                const size_t up = (i - 1) / 2;
                if (!worse(moving, heap_[up])) break;
                heap_[i] = heap_[up];
                i = up;
            }
            heap_[i] = moving;
            return;
        }
        if (!worse(heap_.front(), key)) return;
        const uint32_t at = heap_.front().at;
        pool_[at] = e;
        const Key moving{e.total, e.seq, at};
        const size_t n = heap_.size();
        size_t i = 0;
        for (;;) {
            size_t c = 2 * i + 1;
            if (c >= n) break;
            if (c + 1 < n && worse(heap_[c + 1], heap_[c])) ++c;
            if (!worse(heap_[c], moving)) break;
            heap_[i] = heap_[c];
            i = c;
        }
        heap_[i] = moving;
    }
    double floor_of(size_t width) const {
        return heap_.size() >= width ? heap_.front().total : kNegInf;
    }
    void clear_offers() {
        heap_.clear();
        pool_.clear();
    }

    // The candidates offered, best first, as the next beams.
    bool take_survivors() {
        std::sort(heap_.begin(), heap_.end(), [](const Key& a, const Key& b) { return worse(b, a); });
        next_.clear();
        for (const Key& k : heap_) {
            const Entry& e = pool_[k.at];
            const int32_t node = e.node != kNone ? e.node : child(e.parent, e.sym);
            next_.push_back(Beam{node, e.b, e.n, e.total});
        }
        beams_.swap(next_);
        return true;
    }

    template <class T>
    bool frame_distinct(const Alphabet& a, const T* row, size_t width) {
        const size_t classes = a.classes();
        const size_t nb = beams_.size();
        ++frame_stamp_;
        for (size_t j = 0; j < nb; ++j) {
            Node& nd = nodes_[static_cast<size_t>(beams_[j].node)];
            nd.stamp = frame_stamp_;
            nd.slot = static_cast<int32_t>(j);
        }
        if (target_.size() < classes) target_.assign(classes, kNone);
        total_.resize(nb);
        nb_.resize(nb);
        nn_.resize(nb);
        seq_of_.assign(nb, ~uint64_t{0});
        // Each beam's own total: its blank contribution, its repeat, and the
        // extension of its parent when the parent is a beam, in the order
        // they are made.  The beams whose parent is beam i are listed from
        // first_kid_[i] through next_kid_.
        first_kid_.assign(nb, kNone);
        next_kid_.assign(nb, kNone);
        const double lp0 = static_cast<double>(row[0]);
        for (size_t j = nb; j-- > 0;) {
            const Beam& bj = beams_[j];
            const Node& nd = nodes_[static_cast<size_t>(bj.node)];
            nb_[j] = logaddexp(kNegInf, bj.p + lp0);
            double acc = kNegInf;
            const double own = bj.node != 0 ? bj.n + static_cast<double>(row[nd.sym]) : kNegInf;
            int32_t pi = kNone;
            if (nd.parent != kNone) {
                const Node& pn = nodes_[static_cast<size_t>(nd.parent)];
                if (pn.stamp == frame_stamp_) pi = pn.slot;
            }
            if (pi != kNone) {
                const Beam& bp = beams_[static_cast<size_t>(pi)];
                const Node& pn = nodes_[static_cast<size_t>(bp.node)];
                const double base = (bp.node != 0 && pn.sym == nd.sym) ? bp.b : bp.p;
                const double ext = base + static_cast<double>(row[nd.sym]);
                if (static_cast<size_t>(pi) < j) {
                    acc = logaddexp(acc, ext);
                    if (bj.node != 0) acc = logaddexp(acc, own);
                } else {
                    if (bj.node != 0) acc = logaddexp(acc, own);
                    acc = logaddexp(acc, ext);
                }
                next_kid_[j] = first_kid_[static_cast<size_t>(pi)];
                first_kid_[static_cast<size_t>(pi)] = static_cast<int32_t>(j);
            } else if (bj.node != 0) {
                acc = logaddexp(acc, own);
            }
            nn_[j] = acc;
            total_[j] = logaddexp(nb_[j], nn_[j]);
            if (!(total_[j] == total_[j]) || total_[j] == kPosInf) return false;
        }
        // Candidates are numbered in the order the statement first
        // contributes to them: beam i's own text at i * classes, its
        // extension by class k at i * classes + k; a beam that is also its
        // parent's extension takes the earlier of its two numbers.  With
        // that order in the comparison, the best `width` do not depend on
        // the order of offering: the beams go first, then the extensions,
        // most of which cost an addition and a comparison.
        clear_offers();
        for (size_t j = 0; j < nb; ++j) seq_of_[j] = static_cast<uint64_t>(j) * classes;
        for (size_t i = 0; i < nb; ++i)
            for (int32_t j = first_kid_[i]; j != kNone; j = next_kid_[static_cast<size_t>(j)]) {
                const uint64_t via = static_cast<uint64_t>(i) * classes +
                                     nodes_[static_cast<size_t>(beams_[static_cast<size_t>(j)].node)].sym;
                if (via < seq_of_[static_cast<size_t>(j)]) seq_of_[static_cast<size_t>(j)] = via;
            }
        for (size_t j = 0; j < nb; ++j)
            if (total_[j] != kNegInf)
                offer(Entry{total_[j], nb_[j], nn_[j], seq_of_[j], beams_[j].node, kNone, 0}, width);
        for (size_t i = 0; i < nb; ++i) {
            // The extensions of beam i that are beams already are offered
            // above.
            const int32_t kids = first_kid_[i];
            for (int32_t j = kids; j != kNone; j = next_kid_[static_cast<size_t>(j)])
                target_[nodes_[static_cast<size_t>(beams_[static_cast<size_t>(j)].node)].sym] = j;
            const Beam& bi = beams_[i];
            const uint32_t last = bi.node != 0 ? nodes_[static_cast<size_t>(bi.node)].sym : 0;
            const double p = bi.p;
            const uint64_t seq0 = static_cast<uint64_t>(i) * classes;
            // Below `floor` an extension cannot enter; b <= p, so p + lp[k]
            // bounds the repeat's b + lp[k] as well.
            double floor = floor_of(width);
            for (size_t k = 1; k < classes; ++k) {
                const double up = p + static_cast<double>(row[k]);
                if (!(up >= floor)) continue;
                if (kids != kNone && target_[k] != kNone) continue;
                const double v = k == last ? bi.b + static_cast<double>(row[k]) : up;
                if (v == kNegInf) continue;
                if (v == kPosInf) return false;
                const double nv = logaddexp(kNegInf, v);
                offer(Entry{nv, kNegInf, nv, seq0 + k, kNone, bi.node, static_cast<uint32_t>(k)},
                      width);
                floor = floor_of(width);
            }
            for (int32_t j = kids; j != kNone; j = next_kid_[static_cast<size_t>(j)])
                target_[nodes_[static_cast<size_t>(beams_[static_cast<size_t>(j)].node)].sym] =
                    kNone;
        }
        return take_survivors();
    }

    // Whether the text of `node` ends with `s` (code points).
    bool ends_with(int32_t node, std::span<const uint32_t> s) const {
        if (nodes_[static_cast<size_t>(node)].depth < s.size()) return false;
        for (size_t i = s.size(); i-- > 0;) {
            const Node& nd = nodes_[static_cast<size_t>(node)];
            if (nd.sym != s[i]) return false;
            node = nd.parent;
        }
        return true;
    }
    int32_t extend(int32_t node, std::span<const uint32_t> s) {
        for (uint32_t c : s) node = child(node, c);
        return node;
    }
    // The table entry of `node` in this frame, made on first contribution.
    Entry& entry(int32_t node) {
        Node& nd = nodes_[static_cast<size_t>(node)];
        if (nd.stamp != frame_stamp_) {
            nd.stamp = frame_stamp_;
            nd.slot = static_cast<int32_t>(entries_.size());
            entries_.push_back(Entry{kNegInf, kNegInf, kNegInf, entries_.size(), node, kNone, 0});
        }
        return entries_[static_cast<size_t>(nd.slot)];
    }

    template <class T>
    bool frame_general(const Alphabet& a, const T* row, size_t width) {
        const size_t classes = a.classes();
        ++frame_stamp_;
        entries_.clear();
        const size_t nb = beams_.size();
        for (size_t i = 0; i < nb; ++i) {
            const Beam bi = beams_[i];
            {
                Entry& e = entry(bi.node);
                e.b = logaddexp(e.b, bi.p + static_cast<double>(row[0]));
            }
            for (size_t k = 1; k < classes; ++k) {
                const std::span<const uint32_t> s = a.spell(k);
                const double lk = static_cast<double>(row[k]);
                if (ends_with(bi.node, s)) {
                    {
                        Entry& e = entry(bi.node);
                        e.n = logaddexp(e.n, bi.n + lk);
                    }
                    const int32_t t = extend(bi.node, s);
                    Entry& e = entry(t);
                    e.n = logaddexp(e.n, bi.b + lk);
                } else {
                    const int32_t t = extend(bi.node, s);
                    Entry& e = entry(t);
                    e.n = logaddexp(e.n, bi.p + lk);
                }
            }
        }
        clear_offers();
        for (Entry& e : entries_) {
            e.total = logaddexp(e.b, e.n);
            if (!(e.total == e.total) || e.total == kPosInf) return false;
            if (e.total == kNegInf) continue;
            offer(e, width);
        }
        return take_survivors();
    }

    void append_text(const Alphabet& a, int32_t node, Candidates& out) {
        scratch_.clear();
        for (; node > 0; node = nodes_[static_cast<size_t>(node)].parent)
            scratch_.push_back(nodes_[static_cast<size_t>(node)].sym);
        for (size_t i = scratch_.size(); i-- > 0;) {
            if (a.distinct) {
                const uint32_t c = a.spell(scratch_[i])[0];
                out.cps.push_back(c);
                out.max_cp = c > out.max_cp ? c : out.max_cp;
            } else {
                out.cps.push_back(scratch_[i]);
                out.max_cp = scratch_[i] > out.max_cp ? scratch_[i] : out.max_cp;
            }
        }
        out.ends.push_back(out.cps.size());
    }

    // Drops the nodes no beam's text runs through, keeping ids in order,
    // and sizes the child map for every node until the next collection, so
    // that the map grows only here.  Long texts make this long: `poll` is
    // asked between stretches (false: the search is given up).
    template <class Poll>
    bool collect(Poll& poll) {
        size_t work = 0;
        auto stretch = [&](size_t steps) {
            work += steps;
            if (work < kPollWork) return true;
            work = 0;
            return static_cast<bool>(poll(0));
        };
        std::vector<int32_t> remap(nodes_.size(), kNone);
        remap[0] = 0;
        for (const Beam& b : beams_) {
            size_t walked = 0;
            for (int32_t x = b.node; x != kNone && remap[static_cast<size_t>(x)] == kNone;
                 x = nodes_[static_cast<size_t>(x)].parent, ++walked)
                remap[static_cast<size_t>(x)] = 1;
            if (!stretch(walked + 1)) return false;
        }
        std::vector<Node> kept;
        for (size_t i = 0; i < nodes_.size(); ++i) {
            if (remap[i] == kNone) continue;
            remap[i] = static_cast<int32_t>(kept.size());
            Node nd = nodes_[i];
            if (nd.parent != kNone) nd.parent = remap[static_cast<size_t>(nd.parent)];
            nd.stamp = 0;
            kept.push_back(nd);
            if ((i & 0xFFFF) == 0 && !stretch(kPollWork)) return false;
        }
        nodes_.swap(kept);
        frame_stamp_ = 0;
        for (Beam& b : beams_) b.node = remap[static_cast<size_t>(b.node)];
        collect_at_ = std::max(kCollectMin, nodes_.size() * 2);
        size_t size = 256;
        while (size < collect_at_ * 2 + 2) size *= 2;
        children_.keys.assign(size, ~uint64_t{0});
        children_.vals.assign(size, kNone);
        children_.used = 0;
        for (size_t i = 1; i < nodes_.size(); ++i) {
            const uint64_t k = ChildMap::key(nodes_[i].parent, nodes_[i].sym);
            const size_t j = children_.find(k);
            children_.keys[j] = k;
            children_.vals[j] = static_cast<int32_t>(i);
            ++children_.used;
            if ((i & 0xFFFF) == 0 && !stretch(kPollWork)) return false;
        }
        return true;
    }
};

}  // namespace core::ctc_beam
