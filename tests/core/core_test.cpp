// The algorithm core without the interpreter: this program includes every
// header of src/core/ and links nothing of Python, so a core header that
// reached for Python.h would not build here.  Each check compares against a
// value worked out by hand or against a plain statement of the same rule.
#include "core/buffer_format.hpp"
#include "core/charset.hpp"
#include "core/ctc.hpp"
#include "core/ctc_beam.hpp"
#include "core/edit_distance.hpp"
#include "core/fusion.hpp"
#include "core/fusion_views.hpp"
#include "core/gps.hpp"
#include "core/iso6346.hpp"
#include "core/merge.hpp"
#include "core/text.hpp"

#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what, int line) {
    if (ok) return;
    std::printf("FAILED line %d: %s\n", line, what);
    ++failures;
}
#define CHECK(expr) check((expr), #expr, __LINE__)

void iso6346() {
    namespace iso = core::iso6346;
    CHECK(iso::is_valid("TEMU3108252", 11));
    CHECK(!iso::is_valid("TEMU3108253", 11));
    CHECK(iso::check_digit("CSQU305438") == 3);
    CHECK(iso::is_serial("310825", 6) && iso::is_serial("3108252", 7));
    CHECK(!iso::is_serial("31082", 5) && !iso::is_serial("310825X", 7));
    // One misread letter in the serial, repaired; two readings of a digit in
    // the owner code that both validate are refused.
    const iso::Repair r = iso::repair("TEMU31O8252");
    CHECK(r.repaired && std::string(r.number.data(), 11) == "TEMU3108252");
    CHECK(!iso::repair("TEMU3108253").repaired);
    CHECK(std::strcmp(iso::repair("TEMU3108253").why, "check digit does not match") == 0);
    CHECK(std::strcmp(iso::repair("TEMUOOOOOOO").why, "too many characters to repair") == 0);
}

void text_and_charset() {
    using core::text::is_space;
    CHECK(is_space(' ') && is_space('\t') && is_space(0x1C) && is_space(0x3000));
    CHECK(!is_space(0x200B) && !is_space(0xFEFF) && !is_space('a'));
    const std::u32string file = U" A \r\n\r\nB\x3000\nCD\n";
    std::vector<std::u32string> members;
    core::charset::for_each_member_run(file.data(), file.size(), [&](const char32_t* p, size_t n) {
        members.emplace_back(p, n);
    });
    CHECK((members == std::vector<std::u32string>{U"A", U"B", U"CD"}));
}

void buffer_formats_and_ctc() {
    namespace buf = core::buffer_format;
    const auto f = buf::parse_format("<h", 2);
    CHECK(f && f->elem == buf::Elem::i16);
    CHECK(!buf::parse_format("2h", 4));
    CHECK(buf::memoryview_iterates("@q", 8, false) && !buf::memoryview_iterates("e", 2, false));
    const double items[] = {1.9, -0.5, 3.0};
    int64_t out[3];
    buf::Stopped why;
    CHECK(buf::convert_items({buf::Elem::f64, false}, reinterpret_cast<const char*>(items),
                             sizeof(double), 3, out, why) == 3);
    CHECK(out[0] == 1 && out[1] == 0 && out[2] == 3);
    // The type items are used as in place: signed -size, unsigned size; none
    // for u64 (past int64) or the other byte order.
    auto native = [](auto t) -> std::optional<int> {
        return std::is_signed_v<decltype(t)> ? -int{sizeof t} : int{sizeof t};
    };
    CHECK(buf::with_native_int({buf::Elem::i16, false}, native) == -2);
    CHECK(buf::with_native_int({buf::Elem::u32, false}, native) == 4);
    CHECK(!buf::with_native_int({buf::Elem::u64, false}, native));
    CHECK(!buf::with_native_int({buf::Elem::i32, true}, native));
    CHECK(!buf::with_native_int({buf::Elem::f64, false}, native));

    core::ctc::DecodeTable t(2);
    t.set(1, 'A');
    t.set(2, 'B');
    CHECK(t.max_cp() == 'B' && t.dense_ascii());
    const int64_t k[] = {1, 1, 0, 1, 2, 2};
    char32_t text[6];
    core::ctc::Cursor cur;
    core::ctc::Miss miss;
    const size_t n = core::ctc::decode_indices<core::ctc::Rule::ctc>(t, k, 6, cur, text, miss);
    CHECK(std::u32string(text, n) == U"AAB");

    // Labels of any length, the blank last (index 4, past the table), on
    // runs long enough for the vector unit, against the rule written out.
    namespace ctc = core::ctc;
    const std::u32string labels[] = {U"ab", U"", U"\U0001F6A2c", U"dddde"};
    ctc::LabelTable lt(3);
    for (size_t i = 0; i < 4; ++i) lt.set(i, labels[i].data(), labels[i].size());
    CHECK(lt.max_len() == 5 && lt.length(4) == ctc::kNoLabel && !lt.short_labels());
    ctc::LabelTable short_lt(2);
    for (size_t i = 0; i < 3; ++i) short_lt.set(i, labels[i].data(), labels[i].size());
    CHECK(short_lt.short_labels());
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        const ctc::LabelTable& table = round % 2 ? lt : short_lt;
        const int64_t top = round % 2 ? 4 : 3;
        std::vector<int64_t> idx(static_cast<size_t>(rng() % 300));
        for (int64_t& v : idx) v = static_cast<int64_t>(rng() % 3 == 0 ? 4 : rng() % (top + 1));
        const bool bad = !idx.empty() && rng() % 4 == 0;
        if (bad) idx[rng() % idx.size()] = 9;
        std::u32string want;
        int64_t prev = -1;
        size_t first_bad = idx.size();
        for (size_t i = 0; i < idx.size(); ++i) {
            const int64_t v = idx[i];
            if (v != prev && v != 4) {
                if (v >= top && first_bad == idx.size()) first_bad = i;
                if (v < top) want += labels[static_cast<size_t>(v)];
            }
            prev = v;
        }
        std::vector<char32_t> out(idx.size() * table.max_len() + ctc::LabelTable::kShort);
        ctc::Cursor c;
        ctc::Miss m;
        const size_t w = ctc::decode_label_indices<ctc::Rule::ctc>(table, idx.data(), idx.size(), c,
                                                                   out.data(), m, 4);
        if (first_bad == idx.size()) {
            CHECK(m.at == idx.size() && std::u32string(out.data(), w) == want);
        } else {
            CHECK(m.at == first_bad && m.value == idx[first_bad]);
        }
    }
}

void edit_distance() {
    // The kernels take code units as the str stores them: unsigned.
    const auto* a = reinterpret_cast<const uint8_t*>("kitten");
    const auto* b = reinterpret_cast<const uint8_t*>("sitting");
    CHECK(core::levenshtein(a, 6, b, 7) == 3);
    // The bit-parallel kernels against the plain two-row table, across the
    // 64-character block boundaries.
    std::mt19937 rng(14);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> x(rng() % 200), y(rng() % 200);
        for (uint8_t& c : x) c = static_cast<uint8_t>('a' + rng() % 4);
        for (uint8_t& c : y) c = static_cast<uint8_t>('a' + rng() % 4);
        CHECK(core::levenshtein(x.data(), x.size(), y.data(), y.size()) ==
              core::levenshtein_two_row(x.data(), x.size(), y.data(), y.size()));
    }
    // Plain chars past 127, in texts long and close enough in length for
    // the character-count bound: a signed char must not index below its
    // table.
    const char alphabet[] = "\xE9" "\xF1" "ab";
    std::string u(5000, 'a'), v(5010, 'a');
    for (char& c : u) c = alphabet[rng() % 4];
    for (char& c : v) c = alphabet[rng() % 4];
    u.front() = 'a', v.front() = 'b';
    CHECK(core::levenshtein(u.data(), u.size(), v.data(), v.size()) ==
          core::levenshtein_two_row(u.data(), u.size(), v.data(), v.size()));
}

// Each build of the kernels (the baseline, and AVX2 where the processor has
// it) against the two-row table, chosen by hand rather than by the size of
// the work, on lengths either side of the 64-row blocks, in every code-unit
// width, over alphabets that make most cells match, that hash into one slot,
// or that hold too many distinct characters for dense rows.
namespace ed = core::edit_distance::detail;

template <class C>
std::vector<C> random_text(std::mt19937& rng, size_t n, const std::vector<uint32_t>& alphabet) {
    std::vector<C> t(n);
    for (C& c : t) c = static_cast<C>(alphabet[rng() % alphabet.size()]);
    return t;
}

// `edits` random substitutions, insertions and deletions.
template <class C>
std::vector<C> mutated(std::mt19937& rng, std::vector<C> t, size_t edits,
                       const std::vector<uint32_t>& alphabet) {
    for (size_t e = 0; e < edits; ++e) {
        const size_t i = t.empty() ? 0 : rng() % t.size();
        const C c = static_cast<C>(alphabet[rng() % alphabet.size()]);
        switch (rng() % 3) {
            case 0: if (!t.empty()) t[i] = c; break;
            case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(i), c); break;
            default: if (!t.empty()) t.erase(t.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return t;
}

template <class F>
size_t on(ed::Kernels k, F&& f) {
    return k == ed::Kernels::avx2 ? ed::with_avx2(f) : f();
}

struct Alphabet {
    const char* name;
    std::vector<uint32_t> letters;
};

// The distance with no bound and within a spread of bounds, both orders.
template <class CA, class CB>
void check_pair(ed::Kernels k, const std::vector<CA>& a, const std::vector<CB>& b,
                const char* alphabet, std::mt19937& rng) {
    const size_t d = core::levenshtein_two_row(a.data(), a.size(), b.data(), b.size());
    const size_t n = std::max(a.size(), b.size());
    core::NoPoll poll;
    std::vector<size_t> bounds = {core::kAborted - 1, 0, 1, d, d + 1, n};
    if (d) bounds.push_back(d - 1);
    for (int r = 0; r < 4; ++r) bounds.push_back(rng() % (n + 2));
    for (size_t bound : bounds) {
        const size_t want = std::min(d, bound + 1);
        auto run = [&](auto* x, size_t nx, auto* y, size_t ny) {
            return k == ed::Kernels::avx2
                       ? ed::distance_impl<ed::Kernels::avx2>(x, nx, y, ny, bound, poll)
                       : ed::distance_impl<ed::Kernels::baseline>(x, nx, y, ny, bound, poll);
        };
        const size_t ab = run(a.data(), a.size(), b.data(), b.size());
        const size_t ba = run(b.data(), b.size(), a.data(), a.size());
        if (ab != want || ba != want) {
            std::printf("  %s kernels, %s, lengths %zu and %zu, bound %zu: %zu and %zu, not %zu\n",
                        k == ed::Kernels::avx2 ? "AVX2" : "baseline", alphabet, a.size(), b.size(),
                        bound, ab, ba, want);
            CHECK(ab == want && ba == want);
            return;
        }
    }
}

// Every band width the banded pass can be given, over a pattern of m and a
// text of n (m <= n) that differ at both ends, as after stripping.
template <class C>
void check_bands(ed::Kernels k, std::vector<C> p, std::vector<C> t) {
    p.front() = 1, p.back() = 2, t.front() = 3, t.back() = 4;
    const size_t m = p.size(), n = t.size();
    const size_t d = core::levenshtein_two_row(p.data(), m, t.data(), n);
    core::NoPoll poll;
    for (size_t width = n - m; width <= n; ++width) {
        ed::BlockMasks pm(p.data(), m);
        const size_t got = on(k, [&] {
            return ed::multi_word_banded(pm, m, t.data(), n, width, poll).value;
        });
        if (got != std::min(d, width + 1)) {
            std::printf("  banded pass, lengths %zu and %zu, width %zu: %zu, not %zu\n", m, n,
                        width, got, std::min(d, width + 1));
            CHECK(got == std::min(d, width + 1));
            return;
        }
    }
}

void edit_distance_kernels() {
    std::vector<ed::Kernels> builds = {ed::Kernels::baseline};
    if (ed::has_avx2()) {
        builds.push_back(ed::Kernels::avx2);
    } else {
        std::printf("core: the processor has no AVX2; only the baseline kernels are checked\n");
    }
    std::vector<uint32_t> hangul, astral, colliding = {'a', 'b'};
    for (uint32_t c = 0xAC00; c < 0xAC00 + 11172; ++c) hangul.push_back(c);
    for (uint32_t c = 0x1F000; c < 0x1F000 + 4096; ++c) astral.push_back(c);
    // Multiples of the hash table's 128 slots share a home slot.
    for (uint32_t c = 256; c < 256 + 128 * 12; c += 128) colliding.push_back(c);
    const Alphabet byte_sets[] = {{"two letters", {'a', 'b'}},
                                  {"four letters", {'a', 'c', 'g', 't'}},
                                  {"bytes past 127", {0x80, 0xE9, 0xF1, 0xFF, 'a'}}};
    const Alphabet wide_sets[] = {{"Hangul", hangul},
                                  {"four Hangul syllables", {0xAC00, 0xAC01, 0xB098, 0xD7A3}},
                                  {"colliding", colliding}};
    const size_t lengths[] = {1, 2, 63, 64, 65, 127, 128, 129, 191, 192, 193, 256, 257, 300};
    std::mt19937 rng(6346);
    for (ed::Kernels k : builds) {
        for (size_t la : lengths) {
            for (size_t lb : lengths) {
                for (const Alphabet& s : byte_sets) {
                    const auto a = random_text<uint8_t>(rng, la, s.letters);
                    check_pair(k, a, random_text<uint8_t>(rng, lb, s.letters), s.name, rng);
                    check_pair(k, a, mutated(rng, a, 1 + lb % 5, s.letters), s.name, rng);
                }
                for (const Alphabet& s : wide_sets) {
                    const auto a = random_text<uint16_t>(rng, la, s.letters);
                    check_pair(k, a, random_text<uint16_t>(rng, lb, s.letters), s.name, rng);
                    check_pair(k, a, mutated(rng, a, 1 + lb % 7, s.letters), s.name, rng);
                }
                // Astral code points against a 1-byte text: the widths differ.
                const auto a = random_text<uint32_t>(rng, la, astral);
                std::vector<uint8_t> b = random_text<uint8_t>(rng, lb, {'a', 'b'});
                check_pair(k, a, b, "astral against bytes", rng);
                check_pair(k, mutated(rng, a, 3, {'a', 'b'}), a, "astral, a few bytes in", rng);
            }
        }
        // Periodic texts out of phase: every diagonal nearly matches.
        std::vector<uint8_t> ab(300), ba(301);
        for (size_t i = 0; i < ab.size(); ++i) ab[i] = "ab"[i % 2];
        for (size_t i = 0; i < ba.size(); ++i) ba[i] = "ba"[i % 2];
        check_pair(k, ab, ba, "periodic", rng);
        check_bands(k, ab, ba);
        check_bands(k, random_text<uint8_t>(rng, 129, {'a', 'b', 'c'}),
                    random_text<uint8_t>(rng, 200, {'a', 'b', 'c'}));
        const auto h = random_text<uint16_t>(rng, 193, hangul);
        check_bands(k, h, mutated(rng, h, 20, hangul));
        // The whole table in stripes, across a stripe's edge and with the
        // last block short; too many distinct characters for dense rows over
        // the whole pattern is what chooses it in use.
        for (size_t m : {size_t{65}, size_t{300}, 64 * ed::kStripeBlocks + 70}) {
            const auto p = random_text<uint32_t>(rng, m, astral);
            auto t = mutated(rng, p, m / 3, astral);
            // An even and an odd number of columns: in pairs, and one over.
            for (int odd = 0; odd < 2; ++odd, t.push_back(astral[0])) {
                core::NoPoll poll;
                const size_t got = on(k, [&] {
                    return ed::multi_word_striped(p.data(), m, t.data(), t.size(), poll);
                });
                CHECK(got == core::levenshtein_two_row(p.data(), m, t.data(), t.size()));
            }
        }
        // A poll that says stop, in the middle of a long pattern.
        const auto x = random_text<uint8_t>(rng, 5000, {'a', 'b', 'c'});
        const auto y = random_text<uint8_t>(rng, 5000, {'a', 'b', 'c'});
        size_t polled = 0;
        auto stop = [&polled](size_t steps) { return (polled += steps) < 20000; };
        CHECK((k == ed::Kernels::avx2
                   ? ed::distance_impl<ed::Kernels::avx2>(x.data(), x.size(), y.data(), y.size(),
                                                          core::kAborted - 1, stop)
                   : ed::distance_impl<ed::Kernels::baseline>(x.data(), x.size(), y.data(),
                                                              y.size(), core::kAborted - 1, stop)) ==
              core::kAborted);
    }
}

void merge_fusion_gps() {
    bool overflow;
    CHECK(core::merge::square(3.0, overflow) == 9.0 && !overflow);
    core::merge::square(1e200, overflow);
    CHECK(overflow);
    CHECK(!core::merge::add(core::merge::Coord::of_int(INT64_MAX), core::merge::Coord::of_int(1)));
    CHECK(core::fusion::stage1_score(-1.0, 2, 5) == -1.0 - 3 * core::fusion::kAbsentViewPenalty);
    // A text listed twice by each of two views is ahead of full presence.
    CHECK(core::fusion::stage1_score(0.0, 4, 2) == 2 * core::fusion::kAbsentViewPenalty);
    const char name[] = "1-122700001-OCR-AH-A01.jpg";
    const auto [s, e] = core::fusion::group_key_span(name, sizeof name - 1);
    CHECK(std::string(name + s, e - s) == "1-122700001");
    CHECK(core::gps::degrees(10, 30, 0) == 10.5);
    CHECK(core::gps::bytes_ref_negates(reinterpret_cast<const unsigned char*>("S\0"), 2));
    CHECK(!core::gps::in_range(91, 0));
}

}  // namespace

// The prefix beam search as stated, on texts as strings: labels[k] the
// label of class k, class 0 the blank, an empty label silent too.  Each beam
// adds to itself ending silent, and for each other class to itself ending
// in that class (a repeat, where it carries that class) and to itself plus
// the class's label; texts of total -inf go; the best `width` survive, ties
// in order of first contribution.
std::vector<std::pair<std::u32string, double>> plain_beam_search(
    const std::vector<std::u32string>& labels, const std::vector<double>& lp, size_t frames,
    size_t width) {
    using core::ctc_beam::logaddexp;
    const double ninf = -std::numeric_limits<double>::infinity();
    struct E {
        std::u32string t;
        double b;
        std::vector<std::pair<size_t, double>> n;
        double total() const {
            double p = b;
            for (const auto& kn : n) p = logaddexp(p, kn.second);
            return p;
        }
    };
    std::vector<E> beams{{U"", 0.0, {}}};
    const size_t classes = labels.size();
    for (size_t f = 0; f < frames; ++f) {
        const double* row = lp.data() + f * classes;
        double silent = row[0];
        for (size_t k = 1; k < classes; ++k)
            if (labels[k].empty()) silent = logaddexp(silent, row[k]);
        std::vector<E> table;
        std::map<std::u32string, size_t> at;
        auto slot = [&](const std::u32string& t) -> E& {
            auto [it, fresh] = at.try_emplace(t, table.size());
            if (fresh) table.push_back({t, ninf, {}});
            return table[it->second];
        };
        auto add_n = [&](const std::u32string& t, size_t k, double v) {
            E& e = slot(t);
            for (auto& kn : e.n)
                if (kn.first == k) {
                    kn.second = logaddexp(kn.second, v);
                    return;
                }
            e.n.emplace_back(k, logaddexp(ninf, v));
        };
        for (const E& e : beams) {
            const double p = e.total();
            {
                E& self = slot(e.t);
                self.b = logaddexp(self.b, p + silent);
            }
            for (size_t k = 1; k < classes; ++k) {
                if (labels[k].empty()) continue;
                size_t own = e.n.size();
                for (size_t x = 0; x < e.n.size(); ++x)
                    if (e.n[x].first == k) own = x;
                double base = p;
                if (own != e.n.size()) {
                    add_n(e.t, k, e.n[own].second + row[k]);
                    base = e.b;
                    for (size_t x = 0; x < e.n.size(); ++x)
                        if (x != own) base = logaddexp(base, e.n[x].second);
                }
                add_n(e.t + labels[k], k, base + row[k]);
            }
        }
        std::vector<E> kept;
        for (const E& e : table)
            if (e.total() != ninf) kept.push_back(e);
        std::stable_sort(kept.begin(), kept.end(),
                         [](const E& x, const E& y) { return x.total() > y.total(); });
        if (kept.size() > width) kept.resize(width);
        beams = kept;
    }
    std::vector<std::pair<std::u32string, double>> out;
    for (const E& e : beams) out.emplace_back(e.t, e.total());
    return out;
}

void beam_search() {
    namespace beam = core::ctc_beam;
    const double ninf = -std::numeric_limits<double>::infinity();
    CHECK(beam::logaddexp(ninf, ninf) == ninf);
    CHECK(beam::logaddexp(ninf, -2.5) == -2.5);
    CHECK(std::fabs(beam::logaddexp(std::log(0.25), std::log(0.5)) - std::log(0.75)) < 1e-15);

    // Worked by hand: blank, A, B at probabilities (0.5, 0.4, 0.1) then
    // (0.6, 0.3, 0.1).  "" = 0.5 * 0.6; "A" = 0.4 * 0.6 + 0.4 * 0.3 (held)
    // + 0.5 * 0.3; "B" = 0.1 * 0.6 + 0.1 * 0.1 + 0.5 * 0.1.
    const uint32_t cp[] = {0, 'A', 'B'};
    const beam::Alphabet ab = beam::single_code_points(cp);
    CHECK(ab.distinct && ab.classes() == 3);
    const double two[] = {std::log(0.5), std::log(0.4), std::log(0.1),
                          std::log(0.6), std::log(0.3), std::log(0.1)};
    beam::Searcher s;
    beam::Candidates out;
    auto always = [](size_t) { return true; };
    const beam::Want all{.top_k = 3, .keep_empty = true, .offsets = true};
    CHECK(s.run(ab, two, 2, 3, all, out, always) == beam::Status::done);
    CHECK(out.size() == 3);
    CHECK(out.text(0).size() == 1 && out.text(0)[0] == 'A');
    CHECK(std::fabs(out.logp[0] - std::log(0.24 + 0.12 + 0.15)) < 1e-12);
    CHECK(out.text(1).empty() && std::fabs(out.logp[1] - std::log(0.3)) < 1e-12);
    CHECK(std::fabs(out.logp[2] - std::log(0.06 + 0.01 + 0.05)) < 1e-12);
    // Each label at the frame that first extended its text by it.
    CHECK(out.offsets(0).size() == 1 && out.offsets(0)[0] == 0 && out.offsets(1).empty());
    // Nothing read is no candidate; where it is the best, there are none.
    CHECK(s.run(ab, two, 2, 3, beam::Want{.top_k = 3}, out, always) == beam::Status::done);
    CHECK(out.size() == 2 && out.text(1).size() == 1 && out.text(1)[0] == 'B');
    CHECK(s.run(ab, two, 1, 3, beam::Want{.top_k = 3}, out, always) == beam::Status::done);
    CHECK(out.size() == 0);

    // Two-character labels, the blank last: rows are read in canonical
    // order, the labels joined.
    const uint32_t lab[] = {'A', 'B', 'C', 'D', '-'};
    const size_t lab_ends[] = {2, 4, 5};
    const beam::Alphabet blank_last = beam::from_labels(lab, lab_ends, 2);
    CHECK(blank_last.distinct && !blank_last.identity && blank_last.classes() == 3);
    const double raw[] = {std::log(0.7), std::log(0.1), std::log(0.2),
                          std::log(0.1), std::log(0.8), std::log(0.1)};
    double canon_rows[6];
    beam::canonical_row(blank_last, raw, canon_rows);
    beam::canonical_row(blank_last, raw + 3, canon_rows + 3);
    CHECK(canon_rows[0] == raw[2] && canon_rows[1] == raw[0] && canon_rows[2] == raw[1]);
    CHECK(s.run(blank_last, canon_rows, 2, 4, beam::Want{.top_k = 1, .offsets = true}, out,
                always) == beam::Status::done);
    CHECK(out.size() == 1 && out.text(0).size() == 4 && out.text(0)[3] == 'D');
    CHECK(out.offsets(0).size() == 2 && out.offsets(0)[0] == 0 && out.offsets(0)[1] == 1);
    // log_softmax: exp of the row sums to 1, and a row of -inf stays.
    const float logits[] = {2.0f, 1.0f, -1.0f};
    double soft[3];
    beam::log_softmax(logits, 3, soft);
    CHECK(std::fabs(std::exp(soft[0]) + std::exp(soft[1]) + std::exp(soft[2]) - 1) < 1e-15);
    CHECK(soft[0] - soft[1] == 1.0);
    CHECK(beam::check_row(raw, 3, beam::Scores::log_probs).kind == beam::RowFault::Kind::none);
    const double above[] = {-1.0, 0.5};
    const beam::RowFault fault = beam::check_row(above, 2, beam::Scores::log_probs);
    CHECK(fault.kind == beam::RowFault::Kind::positive && fault.klass == 1);
    CHECK(beam::check_row(above, 2, beam::Scores::logits).kind == beam::RowFault::Kind::none);

    // Against the plain statement: one code point a class, and texts of any
    // length (two classes spelling the same, a class spelling nothing).
    std::mt19937 rng(7);
    const std::vector<std::vector<std::u32string>> alphabets = {
        {U"", U"A", U"B", U"C"}, {U"", U"A", U"AB", U"B"}, {U"", U"A", U"A", U""},
        {U"", U"AB", U"", U"BA", U"C"}};
    for (int round = 0; round < 300; ++round) {
        const auto& spell = alphabets[static_cast<size_t>(round) % alphabets.size()];
        std::vector<uint32_t> cps;
        std::vector<size_t> ends;
        for (const std::u32string& l : spell) {
            for (char32_t c : l) cps.push_back(static_cast<uint32_t>(c));
            ends.push_back(cps.size());
        }
        const beam::Alphabet a = beam::from_labels(cps, ends, 0);
        CHECK(a.distinct == (round % alphabets.size() == 0 || round % alphabets.size() == 3));
        const size_t frames = rng() % 7, width = 1 + rng() % 5;
        std::vector<double> lp(frames * spell.size());
        for (double& v : lp) {
            // Few levels, so that totals tie; now and then a class that
            // never fires.
            const unsigned r = rng() % 8;
            v = r == 0 ? ninf : -0.5 * static_cast<double>(r % 3);
        }
        const auto want = plain_beam_search(spell, lp, frames, width);
        std::vector<double> canon(frames * a.classes());
        for (size_t f = 0; f < frames; ++f)
            beam::canonical_row(a, lp.data() + f * spell.size(), canon.data() + f * a.classes());
        const beam::Want every{.top_k = width, .keep_empty = true};
        CHECK(s.run(a, canon.data(), frames, width, every, out, always) == beam::Status::done);
        bool same = out.size() == want.size();
        for (size_t i = 0; same && i < want.size(); ++i) {
            const auto t = out.text(i);
            same = std::u32string(t.begin(), t.end()) == want[i].first &&
                   out.logp[i] == want[i].second;
        }
        CHECK(same);
    }

    // Values far past any log-probability: the sum overflows.
    const double huge[] = {1e308, 1e308, 1e308, 1e308, 1e308, 1e308};
    CHECK(s.run(ab, huge, 2, 3, all, out, always) == beam::Status::overflow);
    CHECK(s.overflow_frame == 1);
    // A poll that says stop.
    std::vector<double> many(3 * 100000, std::log(1.0 / 3));
    CHECK(s.run(ab, many.data(), 100000, 4, all, out, [](size_t) { return false; }) ==
          beam::Status::stopped);
    const float bad[] = {0.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f};
    CHECK(beam::first_bad(bad, 3) == 1);
}

// ---- fusion's two stages over plain views ------------------------------------

namespace {

namespace fz = core::fusion;

// Views as UTF-32 texts with log probabilities, the category's rule a
// predicate (or -1, a failing rule), the gate's verdict given.  Records the
// texts the rule was asked about and how often the gate was.
struct PlainViews {
    struct Cand {
        std::u32string text;
        double lp;
    };
    using Candidate = const Cand*;
    using Rule = int (*)(const std::u32string&);
    static constexpr bool compensated_sum = true;

    explicit PlainViews(std::vector<std::vector<Cand>> l = {}, Rule r = nonempty)
        : lists(std::move(l)), rule(r) {}

    static int nonempty(const std::u32string& t) { return int(!t.empty()); }

    std::vector<std::vector<Cand>> lists;
    Rule rule;
    bool gate = true;
    std::vector<std::u32string> distinct, asked;
    int gate_calls = 0;

    size_t views() const { return lists.size(); }
    int next(size_t v, size_t i, Candidate& c) {
        if (i >= lists[v].size()) return 0;
        c = &lists[v][i];
        return 1;
    }
    bool first(size_t v, Candidate& c) { return next(v, 0, c) == 1; }
    bool lp(Candidate c, double& out) {
        out = c->lp;
        return true;
    }
    bool text_id(Candidate c, size_t& id) {
        id = 0;
        while (id < distinct.size() && distinct[id] != c->text) ++id;
        if (id == distinct.size()) distinct.push_back(c->text);
        return true;
    }
    int ask(const std::u32string& t) {
        asked.push_back(t);
        return rule(t);
    }
    int conforms(Candidate c) { return ask(c->text); }
    int conforms_text(size_t id) { return ask(distinct[id]); }
    int agreed() {
        ++gate_calls;
        return gate;
    }
    bool text_length(Candidate c, size_t& n) {
        n = c->text.size();
        return true;
    }
    template <class F>
    void with_text(Candidate c, F&& f) {
        f(c->text.data(), c->text.size());
    }
    struct Work {
        bool step(size_t) { return true; }
    };
    static Work plain_work(size_t) { return {}; }

    // The answer's text, whatever the mode.
    std::u32string text(const fz::Outcome<Candidate>& out) const {
        if (out.mode == fz::Mode::candidate_sum) return distinct[out.text_id];
        if (out.mode == fz::Mode::positional_vote) return {out.voted.begin(), out.voted.end()};
        return out.candidate ? out.candidate->text : U"";
    }
};

int none_conforms(const std::u32string&) { return 0; }
int only_c(const std::u32string& t) { return int(t == U"C"); }
int not_a(const std::u32string& t) { return int(t != U"A"); }
int fails(const std::u32string&) { return -1; }

bool near(double a, double b) { return std::fabs(a - b) < 1e-12; }

void fusion_stages() {
    using M = fz::Mode;
    using V = fz::Verdict;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using Lists = std::vector<std::vector<PlainViews::Cand>>;
    auto run = [](PlainViews& src) { return fz::fuse(src); };

    {  // no views
        PlainViews src;
        const auto out = run(src);
        CHECK(out && out->mode == M::empty && out->confidence == 0.0 && out->conforms == V::no);
    }
    {  // one view: its first conforming candidate, the gate never asked
        PlainViews src{Lists{{{U"A", -0.1}, {U"B", -0.5}, {U"C", -0.9}}}, only_c};
        const auto out = run(src);
        CHECK(out && out->mode == M::single_view && src.text(*out) == U"C" && out->conforms == V::yes);
        CHECK(near(out->confidence, std::exp(-0.9)));
        CHECK((src.asked == std::vector<std::u32string>{U"A", U"B", U"C"}) && src.gate_calls == 0);
    }
    {  // one view, none conforming: its first candidate; lp above 0 and NaN
        PlainViews src{Lists{{{U"A", 0.5}, {U"B", -0.5}}}, none_conforms};
        auto out = run(src);
        CHECK(out && src.text(*out) == U"A" && out->confidence == 1.0 && out->conforms == V::no);
        src.lists[0][0].lp = nan;
        out = run(src);
        CHECK(out && out->confidence == 0.0);
    }
    {  // X leads: Y scores better in its views yet misses one (penalty 3.0)
        PlainViews src{Lists{{{U"X", -0.1}, {U"Y", -1.0}}, {{U"Y", -0.2}, {U"X", -0.5}}, {{U"X", -0.3}}}};
        const auto out = run(src);
        CHECK(out && out->mode == M::candidate_sum && src.text(*out) == U"X");
        CHECK(near(out->confidence, std::exp(-0.3 / 3)) && out->conforms == V::yes);
        CHECK((src.asked == std::vector<std::u32string>{U"X"}) && src.gate_calls == 1);
    }
    for (const double second : {-1.0, -1.6}) {
        // T in two views, first in both; U everywhere, first in the third
        // only: U is ahead until it trails by more than the penalty.
        PlainViews src{Lists{{{U"T", 0.0}, {U"U", second}}, {{U"T", 0.0}, {U"U", second}}, {{U"U", 0.0}}}};
        const auto out = run(src);
        CHECK(out && src.text(*out) == (second == -1.0 ? U"U" : U"T"));
    }
    {  // equal adjusted scores: tried in order of first appearance
        PlainViews src{Lists{{{U"A", 0.0}, {U"B", -1.0}}, {{U"B", 0.0}, {U"A", -1.0}}}};
        auto out = run(src);
        CHECK(out && src.text(*out) == U"A" && near(out->confidence, std::exp(-0.5)));
        src.rule = not_a;
        src.asked.clear();
        out = run(src);
        CHECK(out && src.text(*out) == U"B" && (src.asked == std::vector<std::u32string>{U"A", U"B"}));
    }
    {  // a view whose first choice is NaN poisons its texts: they rank last
        PlainViews src{Lists{{{U"A", nan}, {U"B", -1.0}}, {{U"C", 0.0}, {U"D", -1.0}}}, none_conforms};
        src.gate = false;
        const auto refused = run(src);
        // ... and nothing is higher than a first view's NaN
        CHECK(refused && refused->mode == M::no_consensus && src.text(*refused) == U"A");
        CHECK(refused->confidence == 0.0 && refused->conforms == V::ask);
        src.gate = true;
        src.rule = [](const std::u32string&) { return 1; };
        src.asked.clear();
        const auto out = run(src);
        CHECK(out && src.text(*out) == U"C" && out->confidence == 1.0);
        src.rule = none_conforms;
        src.asked.clear();
        run(src);
        CHECK((src.asked == std::vector<std::u32string>{U"C", U"D", U"A", U"B"}));
    }
    {  // the gate refuses: the best view's first choice, ties to the earliest
        PlainViews src{Lists{{{U"A", -0.3}}, {{U"B", -0.1}}, {{U"C", -0.1}}}};
        src.gate = false;
        const auto out = run(src);
        CHECK(out && out->mode == M::no_consensus && src.text(*out) == U"B" && src.asked.empty());
        CHECK(near(out->confidence, std::exp(-0.1)));
    }
    {  // nothing conforms: ABCD, ABCE, XBCE vote ABCE
        PlainViews src{Lists{{{U"ABCD", -0.1}}, {{U"ABCE", -0.7}}, {{U"XBCE", -0.2}}}, none_conforms};
        const auto out = run(src);
        const double a = std::exp(-0.1), b = std::exp(-0.7), c = std::exp(-0.2);
        CHECK(out && out->mode == M::positional_vote && src.text(*out) == U"ABCE");
        CHECK(out->maxchar == 'E' && out->conforms == V::ask);
        CHECK(near(out->confidence, ((a + b) / (a + b + c) + 1 + 1 + (b + c) / (a + b + c)) / 4));
    }
    {  // lengths tie: the earliest view's length votes, the others not at all
        PlainViews src{Lists{{{U"AB", -2.0}}, {{U"XYZ", -0.1}}, {{U"CD", -0.5}}, {{U"UVW", -0.1}}},
                       none_conforms};
        const auto out = run(src);
        CHECK(out && src.text(*out) == U"CD");
    }
    {  // the most frequent first choice is empty: the best view's
        PlainViews src{Lists{{{U"", -0.5}}, {{U"AB", -0.1}}, {{U"", -0.2}}}, none_conforms};
        const auto out = run(src);
        CHECK(out && out->mode == M::fallback && src.text(*out) == U"AB" && out->conforms == V::ask);
    }
    {  // a failing rule fails the fusion
        PlainViews src{Lists{{{U"A", -0.1}}, {{U"A", -0.2}}}, fails};
        CHECK(!run(src));
    }
}

// fuse_views over plain views: the container-number rule of core::iso6346,
// the two-row edit distance, and plain work that never stops.
struct PlainEnv {
    struct Work {
        bool step(size_t) { return true; }
    };
    std::vector<std::u32string> asked;
    int conforms(const std::u32string& t) {
        asked.push_back(t);
        return core::iso6346::is_valid(t.data(), t.size());
    }
    size_t within(const std::u32string& a, const std::u32string& b, size_t limit) {
        return std::min(core::levenshtein_two_row(a.data(), a.size(), b.data(), b.size()), limit + 1);
    }
    static Work plain_work(size_t) { return {}; }
};

void fusion_views() {
    namespace fv = core::fusion::views;
    using C = fv::Category;
    auto clean = [](C cat, const std::u32string& t) { return fv::clean(cat, t.data(), t.size()); };
    // What a recogniser writes, and what the container-number rule reads.
    const std::pair<std::u32string, std::u32string> numbers[] = {
        {U"temu 310825 [2]", U"TEMU3108252"}, {U"TEMU 310825|2", U"TEMU3108252"},
        {U"TEMU 31082512", U"TEMU3108252"}, {U"TEMU 310825 (2)", U"TEMU3108252"},
        {U"TEMU 31O825 Z", U"TEMU3108252"}, {U"M5KU 2666542", U"MSKU2666542"},
        {U"CSQU 809263 Z", U"CSQU8092637"}, {U"CSQU 8O9263 7", U"CSQU8092637"}, {U"TEMU3108252 45G1", U"TEMU3108252"},
        {U"MAX 45G1 TEMU 310825 2", U"TEMU3108252"}};
    for (const auto& [written, read] : numbers) {
        const fv::Cleaned c = clean(C::container_no, written);
        CHECK(c.plausible && c.text == read);
    }
    // Nothing a number could be made of: too short, too many look-alikes,
    // or a stretch of a longer text that needs a look-alike in its letters.
    for (const std::u32string t : {U"CASHIER", U"WWWWWWWWWW", U"IIIIIIIIIII", U"0000 1234567 X"})
        CHECK(!clean(C::container_no, t).plausible);
    CHECK(clean(C::free_text, U"  Gate 3\t").text == U"Gate 3");
    CHECK(!clean(C::free_text, U" \u3000 ").plausible);
    CHECK(clean(C::serial, U"31O8252").text == U"3108252" && clean(C::owner_code, U"TEM0").text == U"TEMO");
    CHECK(fv::distance_limit(11, 0.3) == 3 && fv::distance_limit(4, 0.3) == 1 &&
          fv::distance_limit(3, -1.0) == 1);

    auto view = [&](std::initializer_list<std::pair<std::u32string, double>> cands) {
        fv::View v;
        for (const auto& [t, lp] : cands) v.candidates.push_back({clean(C::container_no, t), lp});
        return v;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    PlainEnv env;
    // An unreadable first view, a neighbour that passes the check digit, a
    // misreading near the majority, and NaN scores that carry nothing.
    std::vector<fv::View> views = {view({{U"CASHIER", -0.1}}),
                                   view({{U"TEMU 310825 2", -0.2}, {U"TEMU3108252", -1.0}}),
                                   view({{U"TEMU3108253", -0.1}, {U"TEMU3108252", -0.8}}),
                                   view({{U"TEMU3108268", -0.1}}),
                                   view({{U"TEMU3108252", nan}}), view({})};
    auto out = fv::fuse_views(env, 0.3, views);
    CHECK(out && out->mode == fv::Mode::candidate_sum && out->text == U"TEMU3108252");
    CHECK(out->unreadable == (std::vector<size_t>{0, 4, 5}) && out->dissent == std::vector<size_t>{3});
    CHECK(out->read == 3 && out->support == 2 && out->first == 1);
    CHECK(near(out->confidence, (1.0 + std::exp(-0.7)) / 3));
    // Without a majority: refused, both sides named.
    views = {view({{U"TEMU3108252", -0.1}}), view({{U"TEMU3108268", -0.1}})};
    out = fv::fuse_views(env, 0.3, views);
    CHECK(out && out->mode == fv::Mode::no_consensus && out->dissent.size() == 1);
    // Nothing plausible anywhere.
    views = {view({{U"CASHIER", -0.1}}), view({})};
    out = fv::fuse_views(env, 0.3, views);
    CHECK(out && out->mode == fv::Mode::empty && out->read == 0 && out->text.empty());
}

}  // namespace

int main() {
    iso6346();
    text_and_charset();
    buffer_formats_and_ctc();
    edit_distance();
    edit_distance_kernels();
    merge_fusion_gps();
    beam_search();
    fusion_stages();
    fusion_views();
    if (failures) return 1;
    std::printf("core: all checks passed\n");
    return 0;
}
