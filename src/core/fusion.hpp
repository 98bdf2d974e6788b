// Plain C++ pieces of multi-view fusion: the ranking order of stage 1, the
// position tables of stage 2, the interpreter's float summation and the
// file-name grouping key.  No Python.h: a test or a fuzzer can drive these
// without the interpreter.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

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
