// Multi-view fusion in plain C++: the two stages over views read through a
// source (fuse, below), with their pieces (the ranking order of stage 1, the
// position tables of stage 2, the interpreter's float summation) and the
// file-name grouping key.  No Python.h: a test or a fuzzer can drive these
// without the interpreter.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fusion_answer.hpp"

namespace core::fusion {

// e^min(lp, 0): a log probability as a confidence that never exceeds 1.  A NaN
// stays NaN (min(nan, 0) keeps its first argument), as the interpreter's
// min() would.
inline double capped_exp(double lp) { return std::exp(0.0 < lp ? 0.0 : lp); }

// Stage 1 scores a text by its log probabilities relative to each view's
// first choice, summed over the views that listed it, less this much for
// every view that never did: a text every view ranked second can beat one
// that a single view ranked first.
inline constexpr double kAbsentViewPenalty = 3.0;

// The stage-1 score of a text with relative log probabilities summing to
// `score`, listed `seen` times by `views` views.  A view that lists a text
// twice counts twice, so `seen` may exceed `views`: the difference is signed.
inline double stage1_score(double score, int64_t seen, int64_t views) {
    return score - kAbsentViewPenalty * static_cast<double>(views - seen);
}

// A confidence the caller can compare and threshold: NaN (from a minus
// infinity log probability, or a NaN one) means no confidence at all.
inline double confidence(double c) { return std::isnan(c) ? 0.0 : c; }

// sum() over floats as the interpreter computes it, so that shares and their
// mean come out bit for bit as a Python formulation on the same interpreter:
// 3.12 made sum() compensated (Neumaier); 3.11 adds left to right.
class FloatSum {
public:
    explicit FloatSum(bool compensated) : compensated_(compensated) {}
    void add(double x) {
        if (!compensated_) {
            sum_ += x;
            return;
        }
        const double t = sum_ + x;
        if (std::fabs(sum_) >= std::fabs(x)) {
            c_ += (sum_ - t) + x;
        } else {
            c_ += (x - t) + sum_;
        }
        sum_ = t;
    }
    double value() const {
        // The compensation must not turn an infinite or overflowed sum into NaN.
        if (compensated_ && c_ != 0.0 && std::isfinite(c_)) return sum_ + c_;
        return sum_;
    }

private:
    bool compensated_;
    double sum_ = 0.0;
    double c_ = 0.0;
};

// Stage 1 order: indices of `keys` by ascending key, ties in index order.  A
// NaN key (a view whose first choice has a log probability of minus infinity
// or NaN poisons the sums) compares with nothing, which would leave a plain
// sort's order undefined; such entries go after every number, in index order.
inline std::vector<size_t> stable_rank(const std::vector<double>& keys) {
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const double ka = keys[a], kb = keys[b];
        if (std::isnan(ka)) return false;
        return std::isnan(kb) || ka < kb;
    });
    return order;
}

// Keys to accumulated values, in order of first insertion.  Few keys is the
// rule (a handful of lengths, a handful of characters at one position), so a
// linear scan serves; a hash index takes over when there are many.
template <class K, class V>
class OrderedTally {
public:
    V& operator[](K key) {
        if (!index_) {
            for (auto& e : entries_)
                if (e.first == key) return e.second;
            if (entries_.size() < kLinear) return entries_.emplace_back(key, V{}).second;
            index_ = std::make_unique<std::unordered_map<K, size_t>>();
            for (size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
        }
        auto [it, fresh] = index_->emplace(key, entries_.size());
        if (fresh) entries_.emplace_back(key, V{});
        return entries_[it->second].second;
    }
    size_t size() const { return entries_.size(); }
    const std::pair<K, V>& entry(size_t i) const { return entries_[i]; }
    // Empty again, keeping what it allocated.
    void clear() {
        entries_.clear();
        if (index_) index_->clear();
    }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    static constexpr size_t kLinear = 16;
    std::vector<std::pair<K, V>> entries_;
    // Made only when needed: one tally per character position of a text
    // may be many.
    std::unique_ptr<std::unordered_map<K, size_t>> index_;
};

// The most frequent key; among equally frequent keys the first inserted.
// The tally must not be empty.
template <class K>
K most_frequent(const OrderedTally<K, size_t>& tally) {
    const std::pair<K, size_t>* best = &tally.entry(0);
    for (const auto& e : tally)
        if (e.second > best->second) best = &e;
    return best->first;
}

// Stage 2: the first choices of the winning length vote position by
// position, each with its weight.  A position's tally is made afresh from
// the voters when it is asked for, adding their weights in voting order, so
// that a text of any length costs memory for its voters only.
class PositionVotes {
public:
    explicit PositionVotes(size_t length) : length_(length) {}

    size_t length() const { return length_; }

    // A text of exactly length() code points votes with weight w; it must
    // stay alive and unchanged while winners are asked for.
    template <class C>
    void add(const C* text, double w) {
        voters_.push_back({text, static_cast<unsigned char>(sizeof(C)), w});
    }

    size_t voters() const { return voters_.size(); }

    struct Winner {
        uint32_t ch;
        double share;  // its weight over the position's total; 0 when the total is 0
    };

    // The heaviest character of position i, the earliest among equals.
    // At least one text must have voted.
    Winner winner(size_t i, bool compensated_sum) {
        tally_.clear();
        for (const Voter& v : voters_) tally_[v.at(i)] += v.w;
        const std::pair<uint32_t, double>* best = &tally_.entry(0);
        FloatSum total(compensated_sum);
        for (const auto& e : tally_) {
            if (e.second > best->second) best = &e;
            total.add(e.second);
        }
        // Every weight at the position underflowed to 0 (or was e^-inf): no
        // share to give, and the first character stands.
        const double sum = total.value();
        return {best->first, sum == 0.0 ? 0.0 : best->second / sum};
    }

private:
    struct Voter {
        const void* text;
        unsigned char width;  // bytes a code point
        double w;
        uint32_t at(size_t i) const {
            switch (width) {
                case 1: return static_cast<const uint8_t*>(text)[i];
                case 2: return static_cast<const uint16_t*>(text)[i];
                default: return static_cast<const uint32_t*>(text)[i];
            }
        }
    };
    size_t length_;
    std::vector<Voter> voters_;
    OrderedTally<uint32_t, double> tally_;  // one position's, reused
};

// ---- the two stages ---------------------------------------------------------

// How fusion answered.  The answer is `candidate`'s text (single_view,
// no_consensus, fallback), the distinct text `text_id` (candidate_sum) or the
// code points `voted`, `maxchar` the largest of them (positional_vote).
template <class Candidate>
struct Outcome {
    Mode mode = Mode::empty;
    double confidence = 0.0;  // never NaN
    Verdict conforms = Verdict::no;
    Candidate candidate{};
    size_t text_id = 0;
    std::vector<uint32_t> voted;
    uint32_t maxchar = 0;
};

// fuse() reads the views through a source `S`, which holds the views that
// read something, in capture order, and owns whatever a read costs or fails
// with.  Reads that can fail return false (int ones -1) and fuse() then
// returns nothing, leaving the failure to the source to report.
//
//   S::Candidate                      one candidate as read: default-constructible, movable
//   static constexpr bool compensated_sum    whether float sums are compensated (FloatSum)
//   size_t views()                    how many views (at least one candidate each)
//   int next(v, i, Candidate&)        candidate i of view v: 1, 0 past its end, -1
//   bool first(v, Candidate&)         candidate 0 of view v, failing when it is gone
//   bool lp(const Candidate&, double&)               its log probability
//   bool text_id(const Candidate&, size_t&)          its distinct text: 0, 1, ... by first
//                                                    appearance, equal texts one id
//   int conforms(const Candidate&), conforms_text(id)   the category's rule: 1, 0, -1
//   int agreed()                      whether the views may be fused (the consensus gate)
//   bool text_length(const Candidate&, size_t&)      its text's length in code points
//   with_text(const Candidate&, f)    f(const C* code_points, size_t n); the code points
//                                     stay put while the candidate is held
//   plain_work(steps)                 held around plain C++ work of about `steps` steps:
//                                     bool step(done) false when the work must stop
template <class S>
class Fuse {
public:
    using Candidate = typename S::Candidate;
    using Result = std::optional<Outcome<Candidate>>;

    explicit Fuse(S& source) : src_(source) {}

    Result run() {
        const size_t n = src_.views();
        if (n == 0) return Outcome<Candidate>{};
        if (n == 1) return single_view();
        const int agreed = src_.agreed();
        if (agreed < 0) return std::nullopt;
        if (!agreed) return best_view(Mode::no_consensus);
        Result found;
        const int summed = candidate_sum(found);
        if (summed < 0) return std::nullopt;
        if (summed > 0) return found;
        return positional_vote();
    }

private:
    static Outcome<Candidate> answer(Mode mode, Candidate c, double confidence, Verdict v) {
        Outcome<Candidate> out;
        out.mode = mode;
        out.confidence = core::fusion::confidence(confidence);
        out.conforms = v;
        out.candidate = std::move(c);
        return out;
    }

    // The first conforming candidate of the one view, else its first.
    Result single_view() {
        for (size_t i = 0;; ++i) {
            Candidate c{};
            const int got = src_.next(0, i, c);
            if (got < 0) return std::nullopt;
            if (got == 0) break;
            const int ok = src_.conforms(c);
            if (ok < 0) return std::nullopt;
            if (!ok) continue;
            double lp;
            if (!src_.lp(c, lp)) return std::nullopt;
            return answer(Mode::single_view, std::move(c), capped_exp(lp), Verdict::yes);
        }
        Candidate c{};
        double lp;
        if (!src_.first(0, c) || !src_.lp(c, lp)) return std::nullopt;
        return answer(Mode::single_view, std::move(c), capped_exp(lp), Verdict::no);
    }

    // The first candidate of the view whose first candidate has the highest
    // log probability, the earliest view on ties.  Nothing compares higher
    // than a NaN: a first view with one stays.
    Result best_view(Mode mode) {
        Candidate best{};
        double best_lp = 0.0;
        for (size_t v = 0; v < src_.views(); ++v) {
            Candidate c{};
            double lp;
            if (!src_.first(v, c) || !src_.lp(c, lp)) return std::nullopt;
            if (v == 0 || lp > best_lp) {
                best = std::move(c);
                best_lp = lp;
            }
        }
        return answer(mode, std::move(best), capped_exp(best_lp), Verdict::ask);
    }

    // Stage 1: every view's candidates summed relative to its first choice,
    // ranked, and the first conforming text of the ranking.  1 with `found`,
    // 0 when no text conforms, -1.
    int candidate_sum(Result& found) {
        struct Sum {
            double score = 0.0;
            int64_t seen = 0;
        };
        std::vector<Sum> sums;  // by text id
        // A few dozen distinct texts is the rule: one allocation serves.
        sums.reserve(64);
        for (size_t v = 0; v < src_.views(); ++v) {
            Candidate c{};
            double best;
            if (!src_.first(v, c) || !src_.lp(c, best)) return -1;
            for (size_t i = 0;; ++i) {
                const int got = src_.next(v, i, c);
                if (got <= 0) {
                    if (got < 0) return -1;
                    break;
                }
                size_t id;
                double lp;
                if (!src_.text_id(c, id)) return -1;
                if (id == sums.size()) sums.emplace_back();
                if (!src_.lp(c, lp)) return -1;
                sums[id].score += lp - best;
                sums[id].seen += 1;
            }
        }
        const int64_t views = static_cast<int64_t>(src_.views());
        std::vector<double> keys;
        keys.reserve(sums.size());
        for (const Sum& s : sums) keys.push_back(-stage1_score(s.score, s.seen, views));
        std::vector<size_t> ranked;
        {
            [[maybe_unused]] auto work = src_.plain_work(keys.size());
            ranked = stable_rank(keys);
        }
        for (size_t id : ranked) {
            const int ok = src_.conforms_text(id);
            if (ok < 0) return -1;
            if (!ok) continue;
            const double seen = static_cast<double>(std::max<int64_t>(sums[id].seen, 1));
            // exp overflows only for lists out of descending order; the
            // confidence is capped at 1 all the same.
            found = answer(Mode::candidate_sum, Candidate{},
                           std::min(std::exp(sums[id].score / seen), 1.0), Verdict::yes);
            found->text_id = id;
            return 1;
        }
        return 0;
    }

    // Stage 2: the first choices of the most frequent length vote position
    // by position, each weighted by its probability.
    Result positional_vote() {
        // First candidates, read once: the tally and the votes see the same.
        std::vector<Candidate> firsts;
        firsts.reserve(src_.views());
        OrderedTally<size_t, size_t> lengths;
        std::vector<size_t> length_of;
        length_of.reserve(src_.views());
        for (size_t v = 0; v < src_.views(); ++v) {
            Candidate c{};
            size_t n;
            if (!src_.first(v, c) || !src_.text_length(c, n)) return std::nullopt;
            lengths[n] += 1;
            length_of.push_back(n);
            firsts.push_back(std::move(c));
        }
        const size_t length = most_frequent(lengths);
        if (length == 0) return best_view(Mode::fallback);

        PositionVotes votes(length);
        for (size_t v = 0; v < firsts.size(); ++v) {
            if (length_of[v] != length) continue;
            double lp;
            if (!src_.lp(firsts[v], lp)) return std::nullopt;
            const double w = capped_exp(lp);
            src_.with_text(firsts[v], [&](auto p, size_t) { votes.add(p, w); });
        }

        Outcome<Candidate> out;
        out.mode = Mode::positional_vote;
        out.conforms = Verdict::ask;
        FloatSum shares(S::compensated_sum);
        {
            // Code points and tallies only: long texts may be voted on
            // while other threads run.  The answer's room is made inside,
            // since filling it is as long as the text.
            auto work = src_.plain_work(length * votes.voters());
            out.voted.resize(length);
            for (size_t i = 0; i < length; ++i) {
                const auto w = votes.winner(i, S::compensated_sum);
                out.voted[i] = w.ch;
                out.maxchar = std::max(out.maxchar, w.ch);
                shares.add(w.share);
                if (!work.step(votes.voters())) return std::nullopt;
            }
        }
        out.confidence = core::fusion::confidence(shares.value() / static_cast<double>(length));
        return out;
    }

    S& src_;
};

// The answer of the views `source` reads, or nothing when a read failed.
template <class S>
std::optional<Outcome<typename S::Candidate>> fuse(S& source) {
    return Fuse<S>(source).run();
}

// The grouping key of a file name, as a range [first, second) of its code
// points: the last "/"-separated component, less its extension (from the last
// "." on, unless that dot is one of the component's leading dots), then the
// first two "-"-separated fields when both are non-empty, else all of it.
template <class C>
std::pair<size_t, size_t> group_key_span(const C* p, size_t n) {
    size_t start = n;
    while (start > 0 && p[start - 1] != '/') --start;

    size_t end = n;
    for (size_t i = n; i > start; --i) {
        if (p[i - 1] != '.') continue;
        const size_t dot = i - 1;
        size_t j = start;
        while (j < dot && p[j] == '.') ++j;
        if (j < dot) end = dot;
        break;
    }

    // One or more non-hyphens, a hyphen, one or more non-hyphens; each run
    // as long as it goes.
    size_t i = start;
    if (i == end || p[i] == '-') return {start, end};
    while (i < end && p[i] != '-') ++i;
    if (i == end) return {start, end};
    size_t k = i + 1;
    if (k == end || p[k] == '-') return {start, end};
    while (k < end && p[k] != '-') ++k;
    return {start, k};
}

}  // namespace core::fusion
