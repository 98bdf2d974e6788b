// Fusion of views as real recognisers write them, in plain C++: each view's
// candidates cleaned for their category and merged, views that read nothing
// plausible set aside, a gate that judges every readable view against the
// reading most of them support, and a confidence that every readable view
// counts towards.  No Python.h: the category's rules and the edit distance
// are asked of an environment (see fuse_views).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fusion_answer.hpp"
#include "core/iso6346.hpp"
#include "core/text.hpp"

namespace core::fusion::views {

using Text = std::u32string;

enum class Category { container_no, iso_type, owner_code, serial, free_text };

inline bool is_iso(Category c) { return c != Category::free_text; }

// ---- cleaning ---------------------------------------------------------------

// What the rules module's normalize drops (blanks and the separators painted
// and printed numbers carry), and the marks a recogniser makes of the box
// painted around a check digit: "[2]", "(2)", "|2".
inline constexpr bool is_dropped(uint32_t c) {
    switch (c) {
        case '-': case '.': case '/': case '[': case ']': case '(': case ')': case '{':
        case '}': case '|': case '_': case '\'': case '"': case ',': case ':': case ';':
            return true;
        default:
            return core::text::is_space(c);
    }
}

inline constexpr bool is_letter(uint32_t c) { return c >= 'A' && c <= 'Z'; }
inline constexpr bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

// Look-alikes: a letter where only a digit may stand, and a digit where only
// a letter may.  0 when there is none.
inline constexpr uint32_t digit_for(uint32_t c) {
    switch (c) {
        case 'O': case 'D': case 'Q': return '0';
        case 'I': case 'L': case 'J': return '1';
        case 'Z': return '2';
        case 'S': return '5';
        case 'G': return '6';
        case 'B': return '8';
        case 'T': return '7';
        case 'A': return '4';
        default: return 0;
    }
}
// The other digit a letter is also read for: a check digit decides.
inline constexpr uint32_t digit_also(uint32_t c) {
    switch (c) {
        case 'Z': return '7';
        case 'B': return '3';
        default: return 0;
    }
}
inline constexpr uint32_t letter_for(uint32_t c) {
    switch (c) {
        case '0': return 'O';
        case '1': return 'I';
        case '2': return 'Z';
        case '5': return 'S';
        case '6': return 'G';
        case '8': return 'B';
        case '4': return 'A';
        case '7': return 'T';
        default: return 0;
    }
}

// A box edge read as a character of its own, beside the check digit.
inline constexpr bool is_box_edge(uint32_t c) { return c == '1' || c == 'I' || c == 'L' || c == 'J'; }

// The most look-alike characters a reading may need and still count as
// the category's kind of text: beyond that it is a guess, not a reading.
inline constexpr int kMaxLookAlikes = 3;

struct Cleaned {
    Text text;
    bool plausible = false;  // could be the category's kind of text
};

namespace detail {

// Letters at [from, to) of `t` mapped to digits where needed (or digits to
// letters); the count of characters changed, or -1 when one cannot be.
inline int to_shape(Text& t, size_t from, size_t to, bool digits) {
    int changed = 0;
    for (size_t i = from; i < to; ++i) {
        const uint32_t c = t[i];
        if (digits ? is_digit(c) : is_letter(c)) continue;
        const uint32_t m = digits ? digit_for(c) : letter_for(c);
        if (!m) return -1;
        t[i] = m;
        ++changed;
    }
    return changed;
}

// Whether `t` is `letters` letters then `digits` digits once at most
// `max_letters` and `max_total` look-alikes are put right; if so, `t` is
// put right.
inline bool shaped(Text& t, size_t letters, size_t digits, int max_letters = kMaxLookAlikes,
                   int max_total = kMaxLookAlikes) {
    if (t.size() != letters + digits) return false;
    // The common case, a reading of the right shape as it stands, costs no copy.
    size_t i = 0;
    while (i < letters && is_letter(t[i])) ++i;
    if (i == letters)
        while (i < t.size() && is_digit(t[i])) ++i;
    if (i == t.size()) return true;
    Text mapped = t;
    const int a = to_shape(mapped, 0, letters, false);
    if (a < 0 || a > max_letters) return false;
    const int b = to_shape(mapped, letters, mapped.size(), true);
    if (b < 0 || a + b > max_total) return false;
    t = std::move(mapped);
    return true;
}

// "TEMU310825|2" comes back as "TEMU31082512": an edge of the box before
// the check digit, or after it, read as a character of its own.
inline void drop_box_edges(Text& t) {
    if (t.size() > 11 && is_box_edge(t[10]) && is_digit(t[11])) t.erase(10, 1);
    if (t.size() == 12 && is_box_edge(t[11])) t.erase(11, 1);
}

// The letters of a reading that stand where digits belong and for one of
// two digits (Z for 2 or 7, B for 8 or 3): where they are, and which.
struct TwoWay {
    size_t at[kMaxLookAlikes];
    uint32_t letter[kMaxLookAlikes];
    size_t k = 0;
};

inline TwoWay two_way(const Text& read) {
    TwoWay w;
    for (size_t i = 4; i < 11 && i < read.size(); ++i)
        if (digit_also(read[i]) && w.k < kMaxLookAlikes) {
            w.at[w.k] = i;
            w.letter[w.k++] = read[i];
        }
    return w;
}

// A number whose look-alikes were put right, with each two-way letter read
// as the digit that makes the check digit valid, when exactly one choice of
// them does.
template <class Valid>
void arbitrate(const TwoWay& w, Text& mapped, Valid valid) {
    if (w.k == 0 || valid(mapped)) return;
    Text found;
    int valid_choices = 0;
    for (unsigned mask = 1; mask < (1u << w.k); ++mask) {
        Text t = mapped;
        for (size_t j = 0; j < w.k; ++j)
            if (mask & (1u << j)) t[w.at[j]] = digit_also(w.letter[j]);
        if (valid(t)) {
            ++valid_choices;
            found = std::move(t);
        }
    }
    if (valid_choices == 1) mapped = std::move(found);
}

inline bool valid_number(const Text& t) { return core::iso6346::is_valid(t.data(), t.size()); }

// A container number, the whole text or, failing that, the first stretch of
// it that has the shape: a crop often takes in a second text painted beside
// the number (a size-type code, a weight), and the recogniser reads both.
inline bool container_number(Text& t) {
    if (t.size() <= 11) {
        // No box edge to drop, and nothing to cut out.
        if (t.size() < 11) return false;
        const TwoWay w = two_way(t);
        if (!shaped(t, 4, 7)) return false;
        arbitrate(w, t, valid_number);
        return true;
    }
    Text whole = t;
    drop_box_edges(whole);
    const TwoWay w = two_way(whole);
    if (shaped(whole, 4, 7)) {
        arbitrate(w, whole, valid_number);
        t = std::move(whole);
        return true;
    }
    if (t.size() <= 11) return false;
    for (size_t start = 0; start + 11 <= t.size(); ++start) {
        // A stretch cut out of a longer reading is a weaker reading: its
        // owner code's letters as read, and at most one look-alike in all
        // (two characters that are not digits, a box edge among them).
        if (!std::all_of(t.begin() + start, t.begin() + start + 4, is_letter)) continue;
        if (std::count_if(t.begin() + start + 4, t.begin() + start + 11,
                          [](uint32_t c) { return !is_digit(c); }) > 2)
            continue;
        Text part = t.substr(start, std::min<size_t>(12, t.size() - start));
        drop_box_edges(part);
        part.resize(11);
        const TwoWay w = two_way(part);
        if (shaped(part, 4, 7, 0, 1)) {
            arbitrate(w, part, valid_number);
            t = std::move(part);
            return true;
        }
    }
    return false;
}

}  // namespace detail

// A candidate's text cleaned for its category.  Free text loses its
// surrounding blanks only; the ISO categories lose blanks, separators and
// box marks, are upper-cased (ASCII), and where the category fixes which
// positions hold letters and which digits, look-alikes are put right.
template <class C>
Cleaned clean(Category cat, const C* p, size_t n) {
    Cleaned out;
    if (!is_iso(cat)) {
        size_t b = 0, e = n;
        while (b < e && core::text::is_space(static_cast<uint32_t>(p[b]))) ++b;
        while (e > b && core::text::is_space(static_cast<uint32_t>(p[e - 1]))) --e;
        out.text.reserve(e - b);
        for (size_t i = b; i < e; ++i) out.text.push_back(static_cast<uint32_t>(p[i]));
        out.plausible = !out.text.empty();
        return out;
    }
    Text& t = out.text;
    t.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint32_t>(p[i]);
        if (is_dropped(c)) continue;
        if (c >= 'a' && c <= 'z') c -= 32;
        t.push_back(c);
    }
    switch (cat) {
        case Category::container_no: out.plausible = detail::container_number(t); break;
        case Category::owner_code: out.plausible = detail::shaped(t, 4, 0); break;
        case Category::serial:
            out.plausible = detail::shaped(t, 0, 7) || detail::shaped(t, 0, 6);
            break;
        case Category::iso_type:
            out.plausible = t.size() == 4 && std::all_of(t.begin(), t.end(), [](uint32_t c) {
                                return is_letter(c) || is_digit(c);
                            });
            break;
        case Category::free_text: break;
    }
    return out;
}

// ---- one call ---------------------------------------------------------------

struct Candidate {
    Cleaned cleaned;
    double score;  // natural-log probability of the whole text, as the recogniser gave it
};

// A view as given, its candidates in the recogniser's order; none for a view
// that read nothing (None or an empty list).
struct View {
    std::vector<Candidate> candidates;
};

using core::fusion::Mode;
using core::fusion::Verdict;

struct Result {
    Mode mode = Mode::empty;
    Text text;
    double confidence = 0.0;
    Verdict conforms = Verdict::no;
    size_t views = 0, read = 0, support = 0, first = 0;
    std::vector<size_t> dissent, unreadable;
};

// A view's texts after merging: distinct cleaned texts, best first, each
// weighed by its probability relative to the view's first choice (1 for the
// first choice itself).
struct Entry {
    size_t id;     // distinct text across the call
    double share;  // its weight: exp(lp - lp of the view's first choice)
    bool plausible;
};

namespace detail {

// log(e^a + e^b) without overflow; -inf stays neutral.
inline double log_add(double a, double b) {
    if (a == -std::numeric_limits<double>::infinity()) return b;
    if (b == -std::numeric_limits<double>::infinity()) return a;
    const double m = std::max(a, b);
    if (std::isinf(m)) return m;
    return m + std::log1p(std::exp(-std::fabs(a - b)));
}

}  // namespace detail

// The largest edit distance still read as the same object.
inline size_t distance_limit(size_t length, double max_ratio) {
    const double product = static_cast<double>(length) * max_ratio;
    if (!(product >= 1.0)) return 1;
    if (product >= 1e18) return static_cast<size_t>(1e18);
    return static_cast<size_t>(product);
}

// fuse_views reads the category's rules and distances through `env`:
//   int conforms(const Text&)                         1, 0, or -1 (failed)
//   size_t within(const Text& a, const Text& b, size_t limit)
//        min(distance, limit + 1), or kFailed
//   plain_work(steps)   held around plain work of about `steps` steps, that
//                       calls neither of the above: bool step(done) false
//                       when the work must stop
// Any may fail; fuse_views then returns nothing.  Throws std::bad_alloc.
inline constexpr size_t kFailed = std::numeric_limits<size_t>::max();

template <class Env>
class FuseViews {
public:
    FuseViews(Env& env, double max_ratio) : env_(env), ratio_(max_ratio) {}

    std::optional<Result> run(const std::vector<View>& given) {
        Result r;
        r.views = given.size();
        // Per view: distinct texts, probabilities added, shares, best first.
        std::vector<std::vector<Entry>> lists(given.size());
        std::vector<size_t> readable;
        {
            // Plain data only: views of millions of candidates are merged
            // while other threads run.
            size_t total = 0;
            for (const View& view : given) total += view.candidates.size() + 1;
            auto work = env_.plain_work(total);
            for (size_t v = 0; v < given.size(); ++v) {
                merge_view(given[v], lists[v]);
                const bool any = std::any_of(lists[v].begin(), lists[v].end(),
                                             [](const Entry& e) { return e.plausible; });
                if (any) readable.push_back(v);
                else r.unreadable.push_back(v);
                if (!work.step(given[v].candidates.size() + 1)) return std::nullopt;
            }
        }
        r.read = readable.size();
        if (readable.empty()) return r;  // empty: nothing plausible anywhere

        const size_t n = texts_.size();
        conforms_.assign(n, -2);
        if (readable.size() == 1) return single_view(r, lists, readable[0]);

        // The anchor: the plausible reading with the most weight over every
        // readable view; `listed`, how many readable views list each one.
        std::vector<double> total(n, 0.0);
        std::vector<size_t> listed(n, 0);
        for (size_t v : readable)
            for (const Entry& e : lists[v])
                if (e.plausible) {
                    total[e.id] += e.share;
                    ++listed[e.id];
                }
        const size_t anchor = best_of(total, [&](size_t id) { return listed[id] > 0; });
        const size_t limit = distance_limit(texts_[anchor]->size(), ratio_);
        const int anchor_ok = conforms(anchor);
        if (anchor_ok < 0) return std::nullopt;

        std::vector<size_t> agreeing;
        for (size_t v : readable) {
            const int d = dissents(lists[v], anchor, anchor_ok > 0, limit, listed);
            if (d < 0) return std::nullopt;
            if (d) r.dissent.push_back(v);
            else agreeing.push_back(v);
        }
        if (agreeing.size() * 2 <= readable.size()) {
            r.mode = Mode::no_consensus;
            answer_text(r, anchor, total[anchor], lists, readable);
            r.conforms = Verdict::ask;
            return r;
        }

        // Fusion over the views that read the anchor's object.
        std::vector<double> fused(n, 0.0);
        for (size_t v : agreeing)
            for (const Entry& e : lists[v])
                if (e.plausible) fused[e.id] += e.share;
        std::vector<char> in_agreeing(n, 0);
        for (size_t v : agreeing)
            for (const Entry& e : lists[v])
                if (e.plausible) in_agreeing[e.id] = 1;
        std::vector<size_t> order;
        for (size_t id = 0; id < n; ++id)
            if (in_agreeing[id]) order.push_back(id);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return fused[a] > fused[b]; });
        for (size_t id : order) {
            // A text far from the anchor is another reading altogether,
            // however it conforms.
            if (id != anchor) {
                const size_t d = env_.within(*texts_[id], *texts_[anchor], limit);
                if (d == kFailed) return std::nullopt;
                if (d > limit) continue;
            }
            const int ok = conforms(id);
            if (ok < 0) return std::nullopt;
            if (!ok) continue;
            r.mode = Mode::candidate_sum;
            answer_text(r, id, fused[id], lists, readable);
            r.conforms = Verdict::yes;
            return r;
        }
        return positional_vote(r, lists, agreeing, readable, anchor, total[anchor]);
    }

private:
    // The view's candidates as distinct texts with their shares, best first.
    void merge_view(const View& view, std::vector<Entry>& out) {
        struct Acc {
            size_t id;
            double lp;
            bool plausible;
        };
        std::vector<Acc> acc;
        ++stamp_;
        for (const Candidate& c : view.candidates) {
            // A score that is no number, or minus infinity, carries no
            // probability: the candidate is as good as absent.
            if (std::isnan(c.score) || c.score == -std::numeric_limits<double>::infinity())
                continue;
            if (c.cleaned.text.empty()) continue;
            const size_t id = intern(c.cleaned.text);
            if (seen_in_[id] != stamp_) {
                seen_in_[id] = stamp_;
                slot_[id] = acc.size();
                acc.push_back({id, c.score, c.cleaned.plausible});
                continue;
            }
            Acc& a = acc[slot_[id]];
            a.lp = detail::log_add(a.lp, c.score);
            a.plausible = a.plausible || c.cleaned.plausible;
        }
        if (acc.empty()) return;
        std::stable_sort(acc.begin(), acc.end(), [](const Acc& a, const Acc& b) { return a.lp > b.lp; });
        // Each text's probability over the first choice's: 1 for the first
        // choice, less for the others, so that neither a very negative score
        // nor a positive one (a score that is not a probability) overflows.
        // Infinite first choices all weigh 1.
        const double top = acc.front().lp;
        out.reserve(acc.size());
        for (const Acc& a : acc) {
            const double w = std::isinf(top) ? (a.lp == top ? 1.0 : 0.0) : std::exp(a.lp - top);
            out.push_back({a.id, w, a.plausible});
        }
    }

    size_t intern(const Text& t) {
        auto [it, fresh] = ids_.try_emplace(t, texts_.size());
        if (fresh) {
            texts_.push_back(&it->first);
            seen_in_.push_back(0);
            slot_.push_back(0);
        }
        return it->second;
    }

    int conforms(size_t id) {
        if (conforms_[id] == -2) conforms_[id] = env_.conforms(*texts_[id]);
        return conforms_[id];
    }

    template <class Keep>
    static size_t best_of(const std::vector<double>& score, Keep keep) {
        size_t best = SIZE_MAX;
        for (size_t id = 0; id < score.size(); ++id)
            if (keep(id) && (best == SIZE_MAX || score[id] > score[best])) best = id;
        return best;
    }

    static const Entry* top_plausible(const std::vector<Entry>& list) {
        for (const Entry& e : list)
            if (e.plausible) return &e;
        return nullptr;
    }

    // Whether a readable view reads another object than the anchor: 1, 0, -1.
    int dissents(const std::vector<Entry>& list, size_t anchor, bool anchor_ok, size_t limit,
                 const std::vector<size_t>& listed) {
        const Entry* top = top_plausible(list);
        if (top->id == anchor) return 0;
        const int top_ok = conforms(top->id);
        if (top_ok < 0) return -1;
        // Two numbers that both pass the check digit are two containers: a
        // misreading of one rarely passes it.
        if (top_ok && anchor_ok) return 1;
        const bool lists_anchor = std::any_of(list.begin(), list.end(), [&](const Entry& e) {
            return e.id == anchor && e.plausible;
        });
        if (lists_anchor) return 0;
        // A conforming reading that no other view shares is a view of
        // something else, not a better reading of the same.
        if (top_ok && listed[top->id] <= 1) return 1;
        const size_t d = env_.within(*texts_[top->id], *texts_[anchor], limit);
        if (d == kFailed) return -1;
        return d > limit ? 1 : 0;
    }

    // Fills the answer's text, support, first and confidence.
    void answer_text(Result& r, size_t id, double share_sum,
                     const std::vector<std::vector<Entry>>& lists,
                     const std::vector<size_t>& readable) {
        r.text = *texts_[id];
        r.confidence = share_sum / static_cast<double>(readable.size());
        count(r, id, lists, readable);
    }

    static void count(Result& r, size_t id, const std::vector<std::vector<Entry>>& lists,
                      const std::vector<size_t>& readable) {
        r.support = r.first = 0;
        for (size_t v : readable) {
            const auto& list = lists[v];
            if (!list.empty() && list.front().id == id) ++r.first;
            for (const Entry& e : list)
                if (e.id == id) {
                    ++r.support;
                    break;
                }
        }
    }

    std::optional<Result> single_view(Result& r, const std::vector<std::vector<Entry>>& lists,
                                      size_t view) {
        const std::vector<size_t> only{view};
        for (const Entry& e : lists[view]) {
            if (!e.plausible) continue;
            const int ok = conforms(e.id);
            if (ok < 0) return std::nullopt;
            if (!ok) continue;
            r.mode = Mode::single_view;
            answer_text(r, e.id, e.share, lists, only);
            r.conforms = Verdict::yes;
            return r;
        }
        const Entry* top = top_plausible(lists[view]);
        r.mode = Mode::single_view;
        answer_text(r, top->id, top->share, lists, only);
        r.conforms = Verdict::no;
        return r;
    }

    // No conforming text among the agreeing views: their first readings of
    // the most common length vote position by position, each with its share.
    std::optional<Result> positional_vote(Result& r, const std::vector<std::vector<Entry>>& lists,
                                          const std::vector<size_t>& agreeing,
                                          const std::vector<size_t>& readable, size_t anchor,
                                          double anchor_total) {
        std::vector<std::pair<size_t, size_t>> lengths;  // length, views; in order of first sight
        for (size_t v : agreeing) {
            const size_t len = texts_[top_plausible(lists[v])->id]->size();
            auto it = std::find_if(lengths.begin(), lengths.end(),
                                   [&](const auto& l) { return l.first == len; });
            if (it == lengths.end()) lengths.emplace_back(len, 1);
            else ++it->second;
        }
        size_t length = lengths.front().first, most = lengths.front().second;
        for (const auto& [len, k] : lengths)
            if (k > most) length = len, most = k;
        if (length == 0) {
            r.mode = Mode::fallback;
            answer_text(r, anchor, anchor_total, lists, readable);
            r.conforms = Verdict::ask;
            return r;
        }
        Text voted(length, 0);
        double shares = 0.0;
        std::vector<std::pair<uint32_t, double>> tally;
        for (size_t i = 0; i < length; ++i) {
            tally.clear();
            for (size_t v : agreeing) {
                const Entry* top = top_plausible(lists[v]);
                const Text& t = *texts_[top->id];
                if (t.size() != length) continue;
                auto it = std::find_if(tally.begin(), tally.end(),
                                       [&](const auto& e) { return e.first == t[i]; });
                if (it == tally.end()) tally.emplace_back(t[i], top->share);
                else it->second += top->share;
            }
            auto best = tally.begin();
            for (auto it = tally.begin(); it != tally.end(); ++it)
                if (it->second > best->second) best = it;
            voted[i] = best->first;
            shares += best->second;
        }
        r.mode = Mode::positional_vote;
        r.text = voted;
        r.confidence = shares / static_cast<double>(length) / static_cast<double>(readable.size());
        r.conforms = Verdict::ask;
        auto it = ids_.find(voted);
        if (it != ids_.end()) count(r, it->second, lists, readable);
        return r;
    }

    Env& env_;
    double ratio_;
    std::unordered_map<Text, size_t> ids_;
    // By id: the map's own keys, which stay put as it grows.
    std::vector<const Text*> texts_;
    std::vector<int> conforms_;  // by id: 1, 0, -1, or -2 not asked yet
    // Merging one view: the view (stamp) that last listed a text, and where.
    std::vector<size_t> seen_in_, slot_;
    size_t stamp_ = 0;
};

// The fusion of `given` (every view passed, in capture order, its
// candidates cleaned for the category), or nothing when `env` failed.
template <class Env>
std::optional<Result> fuse_views(Env& env, double max_ratio, const std::vector<View>& given) {
    return FuseViews<Env>(env, max_ratio).run(given);
}

}  // namespace core::fusion::views
