// The algorithm core without the interpreter: this program includes every
// header of src/core/ and links nothing of Python, so a core header that
// reached for Python.h would not build here.  Each check compares against a
// value worked out by hand or against a plain statement of the same rule.
#include "core/buffer_format.hpp"
#include "core/charset.hpp"
#include "core/ctc.hpp"
#include "core/edit_distance.hpp"
#include "core/fusion.hpp"
#include "core/gps.hpp"
#include "core/iso6346.hpp"
#include "core/merge.hpp"
#include "core/text.hpp"

#include <cstdio>
#include <cstring>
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

    core::ctc::DecodeTable t;
    t.cp = {core::ctc::kMissing, 'A', 'B'};
    t.max_cp = 'B';
    const int64_t k[] = {1, 1, 0, 1, 2, 2};
    char32_t text[6];
    core::ctc::Cursor cur;
    core::ctc::Miss miss;
    const size_t n = core::ctc::decode_indices<true>(t, k, 6, cur, text, miss);
    CHECK(std::u32string(text, n) == U"AAB");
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

void merge_fusion_gps() {
    bool overflow;
    CHECK(core::merge::square(3.0, overflow) == 9.0 && !overflow);
    core::merge::square(1e200, overflow);
    CHECK(overflow);
    CHECK(!core::merge::add(core::merge::Num::of_int(INT64_MAX), core::merge::Num::of_int(1)));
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

int main() {
    iso6346();
    text_and_charset();
    buffer_formats_and_ctc();
    edit_distance();
    merge_fusion_gps();
    if (failures) return 1;
    std::printf("core: all checks passed\n");
    return 0;
}
