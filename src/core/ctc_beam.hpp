// CTC prefix beam search, exact, in plain C++.
//
// The search over one crop's scores (frames x classes) keeps `beam_width`
// texts.  Class k emits a label, a text of any length; the blank and every
// class whose label is empty are silent.  A path (one class a frame)
// spells the labels of its classes once runs of one class are collapsed
// and the silent classes dropped: runs collapse by class, not by text, and
// a silent class between two equal classes separates them as the blank
// does, which is why a path through one spells what the same path with the
// blank in its place spells.  So the silent classes are folded into one,
// canonical class 0 (the blank first, then the others in class order, by
// logaddexp), and the others keep their order as canonical classes 1...
//
// A prefix is a text.  Each carries the log-probability of the paths so far
// that spell it and end in a silent class (b), and for each class k, of
// those that spell it and end in k (n[k], kept in order of first
// contribution); its total is b and the n's added in that order.  At each
// frame every beam, in beam order and then class order, contributes
//
//   to itself, ending silent:            total + lp[silent]
//   for each other class k, label c:
//     if it carries n[k]:                to itself, ending in k:  n[k] + lp[k]
//                                        to text + c, ending in k:
//                                            (b, then its other n's) + lp[k]
//     otherwise:                         to text + c, ending in k: total + lp[k]
//
// contributions to one text and ending adding in log space, in the order
// they are made.  Texts of total -inf are dropped; the `beam_width` texts of
// highest total survive, equal totals in the order the texts were first
// contributed to.  Two paths, or two label sequences, that spell one text
// add into that one text.
//
// Texts are nodes of a prefix tree (a node is its parent's text plus one
// symbol), kept canonical.  Two searches share the statement:
//
//  - `distinct`: the labels of the classes that are not silent are all
//    different and none begins another.  Then a text is spelt by one label
//    sequence only, nodes are labels, a text carries at most one n (that of
//    its last label), the extensions of one beam are different texts, none
//    but those that are already beams needs a node, and a candidate that
//    cannot enter the beam costs one addition and one comparison.
//  - general: nodes are code points; every candidate is a node and
//    contributions meet in a table keyed by node, in the order of the
//    statement.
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

// What each canonical class spells: class k >= 1 spells the code points
// cps[start[k - 1] .. start[k]) and reads the caller's class source[k];
// canonical class 0 reads the silent classes `silent` (the blank first).
struct Alphabet {
    std::vector<uint32_t> cps;
    std::vector<uint32_t> start;  // classes entries: start[0] = 0 (silence spells nothing)
    std::vector<uint32_t> source;  // classes entries: source[0] is the blank
    std::vector<uint32_t> silent;  // the blank, then the classes with empty labels
    size_t inputs = 0;             // the caller's classes
    // Canonical classes >= 1 spell labels all different, none the start of
    // another: texts and label sequences correspond one to one.
    bool distinct = false;
    // The caller's rows are canonical as they are: the blank is class 0 and
    // no other class is silent.
    bool identity = true;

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

namespace detail {

// Whether the labels of canonical classes 1.. are all different and none
// begins another (sorted, a label that begins another stands just before
// one it begins).
inline bool prefix_free(const Alphabet& a) {
    std::vector<std::span<const uint32_t>> labels;
    labels.reserve(a.classes());
    for (size_t k = 1; k < a.classes(); ++k) labels.push_back(a.spell(k));
    auto less = [](std::span<const uint32_t> x, std::span<const uint32_t> y) {
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    };
    std::sort(labels.begin(), labels.end(), less);
    for (size_t i = 1; i < labels.size(); ++i) {
        const auto x = labels[i - 1], y = labels[i];
        if (x.size() <= y.size() && std::equal(x.begin(), x.end(), y.begin())) return false;
    }
    return true;
}

}  // namespace detail

// An alphabet from one code point per class, class 0 the blank (its entry
// ignored).
inline Alphabet single_code_points(std::span<const uint32_t> cp) {
    Alphabet a;
    a.inputs = cp.size();
    a.start.assign(cp.size(), 0);
    a.source.resize(cp.size());
    a.silent.assign(1, 0);
    a.cps.reserve(cp.size());
    for (size_t k = 0; k < cp.size(); ++k) a.source[k] = static_cast<uint32_t>(k);
    for (size_t k = 1; k < cp.size(); ++k) {
        a.cps.push_back(cp[k]);
        a.start[k] = static_cast<uint32_t>(a.cps.size());
    }
    std::vector<uint32_t> sorted(a.cps);
    std::sort(sorted.begin(), sorted.end());
    a.distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    return a;
}

// An alphabet from a label per class: label k is cps[ends[k - 1] .. ends[k])
// (from 0 for k = 0); class `blank`'s label is ignored.
inline Alphabet from_labels(std::span<const uint32_t> cps, std::span<const size_t> ends,
                            size_t blank) {
    Alphabet a;
    const size_t n = ends.size();
    a.inputs = n;
    a.silent.push_back(static_cast<uint32_t>(blank));
    a.source.push_back(static_cast<uint32_t>(blank));
    a.start.push_back(0);
    for (size_t k = 0; k < n; ++k) {
        if (k == blank) continue;
        const size_t from = k == 0 ? 0 : ends[k - 1];
        if (from == ends[k]) {
            a.silent.push_back(static_cast<uint32_t>(k));
            continue;
        }
        a.cps.insert(a.cps.end(), cps.begin() + static_cast<std::ptrdiff_t>(from),
                     cps.begin() + static_cast<std::ptrdiff_t>(ends[k]));
        a.start.push_back(static_cast<uint32_t>(a.cps.size()));
        a.source.push_back(static_cast<uint32_t>(k));
    }
    a.identity = blank == 0 && a.silent.size() == 1;
    a.distinct = detail::prefix_free(a);
    return a;
}

// What a row of the caller's holds.
enum class Scores : bool {
    log_probs,  // natural-log probabilities: at most 0 (past rounding), or -inf
    logits,     // raw scores, normalised here by log-softmax
};

// The slack above 0 that a log-probability computed in floating point may
// show; anything higher is no log-probability.
inline constexpr double kLogProbSlack = 0.01;

// Why a row was refused: a value NaN or +inf, or (log-probabilities) above 0.
struct RowFault {
    enum class Kind { none, bad, positive } kind = Kind::none;
    size_t klass = 0;
    double value = 0;
};

// The first class of `n` values that a row may not hold, or Kind::none.
// One comparison a value, which the compiler vectorises (NaN fails it too);
// the fault is looked for only in a row that has one.
template <class T>
RowFault check_row(const T* v, size_t n, Scores scores) {
    const T limit = scores == Scores::log_probs ? static_cast<T>(kLogProbSlack)
                                                : std::numeric_limits<T>::max();
    bool bad = false;
    for (size_t i = 0; i < n; ++i) bad |= !(v[i] <= limit);
    if (!bad) return {};
    for (size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(v[i]);
        if (!(x < kPosInf)) return RowFault{RowFault::Kind::bad, i, x};
        if (!(v[i] <= limit)) return RowFault{RowFault::Kind::positive, i, x};
    }
    return {};
}

// log_softmax of n raw scores in double, as a plain statement writes it:
// m the largest, s the sum of exp(x - m) in class order, each x - (m + log s).
// A row of -inf only stays -inf.
template <class T>
void log_softmax(const T* v, size_t n, double* out) {
    double m = kNegInf;
    for (size_t i = 0; i < n; ++i) m = std::max(m, static_cast<double>(v[i]));
    if (m == kNegInf) {
        for (size_t i = 0; i < n; ++i) out[i] = kNegInf;
        return;
    }
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(v[i]) - m);
    const double lse = m + std::log(s);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(v[i]) - lse;
}

// A row of the caller's classes in canonical order: the silent classes
// folded into class 0 by logaddexp, blank first.
template <class T>
void canonical_row(const Alphabet& a, const T* v, double* out) {
    double s = static_cast<double>(v[a.silent[0]]);
    for (size_t i = 1; i < a.silent.size(); ++i) s = logaddexp(s, static_cast<double>(v[a.silent[i]]));
    out[0] = s;
    const size_t classes = a.classes();
    for (size_t k = 1; k < classes; ++k) out[k] = static_cast<double>(v[a.source[k]]);
}

// One crop's candidates, best first: text i is cps[ends[i - 1] .. ends[i]),
// and, where asked for, the frames its labels were taken at
// frames[frame_ends[i - 1] .. frame_ends[i]).
struct Candidates {
    std::vector<uint32_t> cps;
    std::vector<size_t> ends;
    std::vector<double> logp;
    std::vector<uint32_t> frames;
    std::vector<size_t> frame_ends;
    uint32_t max_cp = 0;

    size_t size() const { return logp.size(); }
    std::span<const uint32_t> text(size_t i) const {
        const size_t from = i == 0 ? 0 : ends[i - 1];
        return {cps.data() + from, cps.data() + ends[i]};
    }
    std::span<const uint32_t> offsets(size_t i) const {
        const size_t from = i == 0 ? 0 : frame_ends[i - 1];
        return {frames.data() + from, frames.data() + frame_ends[i]};
    }
    void clear() {
        cps.clear();
        ends.clear();
        logp.clear();
        frames.clear();
        frame_ends.clear();
        max_cp = 0;
    }
};

// What the result holds: at most `top_k` texts; the empty text (nothing
// read) only with `keep_empty`, and otherwise a crop whose best text is the
// empty one has no candidates at all; the frames of each label with
// `offsets`.
enum class Offsets : bool { no, yes };
enum class Empty : bool { dropped, kept };
struct Want {
    size_t top_k = 10;
    bool keep_empty = false;
    bool offsets = false;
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
    // Searches `frames` rows of `alphabet.classes()` values each, in
    // canonical class order, row f given by `rows(f)` (a pointer to its
    // values, asked for once, in order; nullptr ends the search with
    // Status::bad), keeping `beam_width` texts, and writes what `want` asks
    // of the survivors to `out`.  `poll(frames_done)` is called between
    // stretches of work, also within a frame, and stops the search by
    // returning false.  `overflow`: a total reached +inf (values far above
    // any log-probability), at `overflow_frame`.  Every row is asked for,
    // also once no text has any probability left.
    template <class Rows, class Poll>
    Status run_rows(const Alphabet& alphabet, Rows&& rows, size_t frames, size_t beam_width,
                    const Want& want, Candidates& out, Poll&& poll) {
        out.clear();
        reset();
        track_ = want.offsets;
        const size_t classes = alphabet.classes();
        if (alphabet.distinct) beams_.push_back(Beam{0, 0.0, kNegInf, 0.0});
        else gbeams_.push_back(GBeam{0, 0.0, 0.0, 0, 0, kNone});
        work_ = 0;
        for (size_t f = 0; f < frames; ++f) {
            const auto* row = rows(f);
            if (!row) return Status::bad;
            frame_ = static_cast<uint32_t>(f);
            work_ += classes;
            if (!beams_.empty() || !gbeams_.empty()) {
                const Status st = alphabet.distinct ? frame_distinct(alphabet, row, beam_width, poll)
                                                    : frame_general(alphabet, row, beam_width, poll);
                if (st == Status::overflow) overflow_frame = f;
                if (st != Status::done) return st;
                if (nodes_.size() >= collect_at_ && !collect(poll)) return Status::stopped;
            }
            if (work_ >= kPollWork) {
                work_ = 0;
                if (!poll(f + 1)) return Status::stopped;
            }
        }
        const size_t n = alphabet.distinct ? beams_.size() : gbeams_.size();
        for (size_t i = 0; i < n && out.size() < want.top_k; ++i) {
            const int32_t node = alphabet.distinct ? beams_[i].node : gbeams_[i].node;
            if (node == 0 && !want.keep_empty) {
                // Nothing read is no reading: where it is the best, the crop
                // has no candidates.
                if (i == 0) break;
                continue;
            }
            append_text(alphabet, node, out);
            out.logp.push_back(alphabet.distinct ? beams_[i].p : gbeams_[i].p);
            if (want.offsets) {
                append_chain(alphabet.distinct ? bchain_[i] : gbeams_[i].chain, out);
            }
        }
        trim();
        return Status::done;
    }

    // The same over rows that lie one after another at `lp`.
    template <class T, class Poll>
    Status run(const Alphabet& alphabet, const T* lp, size_t frames, size_t beam_width,
               const Want& want, Candidates& out, Poll&& poll) {
        const size_t classes = alphabet.classes();
        return run_rows(
            alphabet, [&](size_t f) { return lp + f * classes; }, frames, beam_width, want, out,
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
    // General: a beam's n's are gn_[n_at .. n_at + n_count), in order of
    // first contribution; `chain` its labels' frames (with offsets).
    struct GBeam {
        int32_t node;
        double b, p;
        uint32_t n_at, n_count;
        int32_t chain;
    };
    // General: a text of the current frame, its n's a list in items_.
    struct GEntry {
        int32_t node;
        double b;
        int32_t head, tail;
        uint64_t seq;   // order of first contribution
        int32_t chain;  // a beam's own; for a new text, its first contributor's
        bool fresh;     // not a beam: its chain gains this frame
        double total;
    };
    struct NItem {
        uint32_t cls;
        double n;
        int32_t next;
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
    size_t heap_n_ = 0;           // how many of heap_ and pool_ are in use

    // Room for the most candidates a frame can offer: its beams and their
    // extensions, at most `width`.
    void room_for_offers(size_t beams, size_t classes, size_t width) {
        const size_t most = std::min(width, beams * classes);
        if (heap_.size() < most) {
            heap_.resize(most);
            pool_.resize(most);
        }
    }
    std::vector<GBeam> gbeams_, gnext_;
    std::vector<std::pair<uint32_t, double>> gn_, gn_next_;
    std::vector<GEntry> gentries_;  // general: every candidate of the frame
    std::vector<NItem> items_;
    std::vector<uint32_t> order_;
    std::vector<std::pair<uint32_t, int32_t>> chains_;  // frame, the link before
    std::vector<int32_t> bchain_, bchain_next_;  // distinct, with offsets: each beam's
    uint64_t next_seq_ = 0;
    uint32_t frame_ = 0;
    size_t work_ = 0;
    bool track_ = false;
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
        bchain_.assign(1, kNone);
        bchain_next_.clear();
        gbeams_.clear();
        gn_.clear();
        chains_.clear();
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
        if (heap_.size() > 4 * kCollectMin) {
            std::vector<Key>().swap(heap_);
            std::vector<Entry>().swap(pool_);
        }
        std::vector<GEntry>().swap(gentries_);
        std::vector<NItem>().swap(items_);
        std::vector<std::pair<uint32_t, int32_t>>().swap(chains_);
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
        if (heap_n_ < width) {
            // Room for it was made at the frame's start (room_for_offers).
            size_t i = heap_n_++;
            heap_[i] = Key{e.total, e.seq, static_cast<uint32_t>(i)};
            pool_[i] = e;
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
        if (!worse(heap_[0], key)) return;
        const uint32_t at = heap_[0].at;
        pool_[at] = e;
        const Key moving{e.total, e.seq, at};
        const size_t n = heap_n_;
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
        return heap_n_ >= width ? heap_[0].total : kNegInf;
    }
    void clear_offers() {
        heap_n_ = 0;
    }

    // The candidates offered, best first, as the next beams.
    bool take_survivors() {
        std::sort(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(heap_n_),
                  [](const Key& a, const Key& b) { return worse(b, a); });
        next_.clear();
        for (size_t x = 0; x < heap_n_; ++x) {
            const Key& k = heap_[x];
            const Entry& e = pool_[k.at];
            int32_t node = e.node;
            if (track_) {
                // A beam keeps its labels' frames; a new text is its
                // parent's and one taken now.
                if (node != kNone) {
                    bchain_next_.push_back(bchain_[static_cast<size_t>(
                        nodes_[static_cast<size_t>(node)].slot)]);
                } else {
                    chains_.emplace_back(frame_, bchain_[static_cast<size_t>(
                                                     nodes_[static_cast<size_t>(e.parent)].slot)]);
                    bchain_next_.push_back(static_cast<int32_t>(chains_.size() - 1));
                }
            }
            if (node == kNone) node = child(e.parent, e.sym);
            next_.push_back(Beam{node, e.b, e.n, e.total});
        }
        beams_.swap(next_);
        bchain_.swap(bchain_next_);
        bchain_next_.clear();
        return true;
    }

    // Counts a beam's work in the frame (in a local of the frame's loop, so
    // that no member is written in it); false when poll says stop.
    template <class Poll>
    [[gnu::always_inline]] bool step(size_t& work, size_t classes, Poll& poll) {
        work += classes;
        if (__builtin_expect(work < kPollWork, 1)) return true;
        work = 0;
        return static_cast<bool>(poll(static_cast<size_t>(frame_)));
    }

    // Out of line: inlined into its caller with the rest of a crop's
    // search, the frame's loops lose registers.
    template <class T, class Poll>
    [[gnu::noinline]] Status frame_distinct(const Alphabet& a, const T* row, size_t width,
                                            Poll& poll) {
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
            if (!(total_[j] == total_[j]) || total_[j] == kPosInf) return Status::overflow;
        }
        room_for_offers(nb, classes, width);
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
        size_t work = work_;
        for (size_t i = 0; i < nb; ++i) {
            if (!step(work, classes, poll)) return Status::stopped;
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
                if (v == kPosInf) return Status::overflow;
                const double nv = logaddexp(kNegInf, v);
                offer(Entry{nv, kNegInf, nv, seq0 + k, kNone, bi.node, static_cast<uint32_t>(k)},
                      width);
                floor = floor_of(width);
            }
            for (int32_t j = kids; j != kNone; j = next_kid_[static_cast<size_t>(j)])
                target_[nodes_[static_cast<size_t>(beams_[static_cast<size_t>(j)].node)].sym] =
                    kNone;
        }
        work_ = work;
        take_survivors();
        return Status::done;
    }

    int32_t extend(int32_t node, std::span<const uint32_t> s) {
        for (uint32_t c : s) node = child(node, c);
        return node;
    }

    static constexpr uint64_t kUnset = ~uint64_t{0};

    // The table entry of `node` in this frame, made on first asking.
    GEntry& gentry(int32_t node) {
        Node& nd = nodes_[static_cast<size_t>(node)];
        if (nd.stamp != frame_stamp_) {
            nd.stamp = frame_stamp_;
            nd.slot = static_cast<int32_t>(gentries_.size());
            gentries_.push_back(GEntry{node, kNegInf, kNone, kNone, kUnset, kNone, true, kNegInf});
        }
        return gentries_[static_cast<size_t>(nd.slot)];
    }
    // The contribution v to e's n for class k; e is contributed to now.
    void add_n(GEntry& e, uint32_t k, double v) {
        if (e.seq == kUnset) e.seq = next_seq_++;
        for (int32_t i = e.head; i != kNone; i = items_[static_cast<size_t>(i)].next) {
            NItem& it = items_[static_cast<size_t>(i)];
            if (it.cls == k) {
                it.n = logaddexp(it.n, v);
                return;
            }
        }
        const int32_t at = static_cast<int32_t>(items_.size());
        items_.push_back(NItem{k, logaddexp(kNegInf, v), kNone});
        if (e.tail == kNone) e.head = at;
        else items_[static_cast<size_t>(e.tail)].next = at;
        e.tail = at;
    }

    template <class T, class Poll>
    Status frame_general(const Alphabet& a, const T* row, size_t width, Poll& poll) {
        const size_t classes = a.classes();
        ++frame_stamp_;
        gentries_.clear();
        items_.clear();
        next_seq_ = 0;
        const size_t nb = gbeams_.size();
        // The beams' own entries first: each keeps its labels' frames.
        for (size_t j = 0; j < nb; ++j) {
            GEntry& e = gentry(gbeams_[j].node);
            e.fresh = false;
            e.chain = gbeams_[j].chain;
        }
        const double silent = static_cast<double>(row[0]);
        size_t work = work_;
        for (size_t i = 0; i < nb; ++i) {
            if (!step(work, classes, poll)) return Status::stopped;
            const GBeam bi = gbeams_[i];
            {
                GEntry& e = gentry(bi.node);
                if (e.seq == kUnset) e.seq = next_seq_++;
                e.b = logaddexp(e.b, bi.p + silent);
            }
            const auto* ns = gn_.data() + bi.n_at;
            for (size_t k = 1; k < classes; ++k) {
                const double lk = static_cast<double>(row[k]);
                size_t own = bi.n_count;
                for (size_t x = 0; x < bi.n_count; ++x)
                    if (ns[x].first == k) own = x;
                double base = bi.p;
                if (own != bi.n_count) {
                    add_n(gentry(bi.node), static_cast<uint32_t>(k), ns[own].second + lk);
                    base = bi.b;
                    for (size_t x = 0; x < bi.n_count; ++x)
                        if (x != own) base = logaddexp(base, ns[x].second);
                }
                const int32_t t = extend(bi.node, a.spell(k));
                GEntry& e = gentry(t);
                if (e.fresh && e.seq == kUnset) e.chain = bi.chain;
                add_n(e, static_cast<uint32_t>(k), base + lk);
            }
        }
        work_ = work;
        order_.clear();
        for (size_t x = 0; x < gentries_.size(); ++x) {
            GEntry& e = gentries_[x];
            double total = e.b;
            for (int32_t i = e.head; i != kNone; i = items_[static_cast<size_t>(i)].next)
                total = logaddexp(total, items_[static_cast<size_t>(i)].n);
            e.total = total;
            if (!(total == total) || total == kPosInf) return Status::overflow;
            if (total != kNegInf) order_.push_back(static_cast<uint32_t>(x));
        }
        auto better = [&](uint32_t x, uint32_t y) {
            const GEntry &ex = gentries_[x], &ey = gentries_[y];
            return ex.total > ey.total || (ex.total == ey.total && ex.seq < ey.seq);
        };
        if (order_.size() > width) {
            std::nth_element(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(width),
                             order_.end(), better);
            order_.resize(width);
        }
        std::sort(order_.begin(), order_.end(), better);
        gnext_.clear();
        gn_next_.clear();
        for (uint32_t x : order_) {
            const GEntry& e = gentries_[x];
            GBeam g{e.node, e.b, e.total, static_cast<uint32_t>(gn_next_.size()), 0, e.chain};
            for (int32_t i = e.head; i != kNone; i = items_[static_cast<size_t>(i)].next) {
                gn_next_.emplace_back(items_[static_cast<size_t>(i)].cls,
                                      items_[static_cast<size_t>(i)].n);
                ++g.n_count;
            }
            if (track_ && e.fresh) {
                // The labels this text was first reached by: its first
                // contributor's, and one taken now.
                chains_.emplace_back(frame_, e.chain);
                g.chain = static_cast<int32_t>(chains_.size() - 1);
            }
            gnext_.push_back(g);
        }
        gbeams_.swap(gnext_);
        gn_.swap(gn_next_);
        return Status::done;
    }

    void append_text(const Alphabet& a, int32_t node, Candidates& out) {
        scratch_.clear();
        for (; node > 0; node = nodes_[static_cast<size_t>(node)].parent)
            scratch_.push_back(nodes_[static_cast<size_t>(node)].sym);
        for (size_t i = scratch_.size(); i-- > 0;) {
            if (a.distinct) {
                for (const uint32_t c : a.spell(scratch_[i])) {
                    out.cps.push_back(c);
                    out.max_cp = c > out.max_cp ? c : out.max_cp;
                }
            } else {
                out.cps.push_back(scratch_[i]);
                out.max_cp = scratch_[i] > out.max_cp ? scratch_[i] : out.max_cp;
            }
        }
        out.ends.push_back(out.cps.size());
    }
    void append_chain(int32_t chain, Candidates& out) {
        const size_t from = out.frames.size();
        for (; chain != kNone; chain = chains_[static_cast<size_t>(chain)].second)
            out.frames.push_back(chains_[static_cast<size_t>(chain)].first);
        std::reverse(out.frames.begin() + static_cast<std::ptrdiff_t>(from), out.frames.end());
        out.frame_ends.push_back(out.frames.size());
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
        auto walk = [&](int32_t node) {
            size_t walked = 0;
            for (int32_t x = node; x != kNone && remap[static_cast<size_t>(x)] == kNone;
                 x = nodes_[static_cast<size_t>(x)].parent, ++walked)
                remap[static_cast<size_t>(x)] = 1;
            return stretch(walked + 1);
        };
        for (const Beam& b : beams_)
            if (!walk(b.node)) return false;
        for (const GBeam& b : gbeams_)
            if (!walk(b.node)) return false;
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
        for (GBeam& b : gbeams_) b.node = remap[static_cast<size_t>(b.node)];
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
