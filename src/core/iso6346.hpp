// ISO 6346 container-number rules over code points, without the interpreter.
//
// A number is 11 characters: three owner letters, the equipment category
// letter (U, J or Z), six serial digits and the check digit.  The check digit
// weights each of the first ten characters by 2^position; letters count 10 to
// 38 skipping the multiples of 11 (A=10, B=12, ..., K=21, L=23, ..., U=32,
// V=34, ...), digits their own value; the sum mod 11 mod 10 is the digit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace core::iso6346 {

inline constexpr bool is_upper(uint32_t c) { return c >= 'A' && c <= 'Z'; }
inline constexpr bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }
inline constexpr bool is_category(uint32_t c) { return c == 'U' || c == 'J' || c == 'Z'; }

inline constexpr int letter_value(uint32_t c) {
    int v = 10;
    for (uint32_t l = 'A'; l < c; ++l) {
        ++v;
        if (v % 11 == 0) ++v;
    }
    return v;
}

inline constexpr std::array<int, 26> kLetterValues = [] {
    std::array<int, 26> t{};
    for (uint32_t c = 'A'; c <= 'Z'; ++c) t[c - 'A'] = letter_value(c);
    return t;
}();

inline constexpr int char_value(uint32_t c) {
    return is_digit(c) ? static_cast<int>(c - '0') : kLetterValues[c - 'A'];
}

// Owner code (3 letters + category letter) followed by a 6-digit serial.
template <class C>
bool is_check_digit_input(const C* s) {
    for (int i = 0; i < 3; ++i)
        if (!is_upper(static_cast<uint32_t>(s[i]))) return false;
    if (!is_category(static_cast<uint32_t>(s[3]))) return false;
    for (int i = 4; i < 10; ++i)
        if (!is_digit(static_cast<uint32_t>(s[i]))) return false;
    return true;
}

// The check digit of 10 characters that pass is_check_digit_input.
template <class C>
int check_digit(const C* s) {
    int sum = 0;
    for (int i = 0; i < 10; ++i) sum += char_value(static_cast<uint32_t>(s[i])) << i;
    return sum % 11 % 10;
}

template <class C>
bool is_valid(const C* s, size_t n) {
    if (n != 11 || !is_check_digit_input(s)) return false;
    const uint32_t last = static_cast<uint32_t>(s[10]);
    return is_digit(last) && static_cast<int>(last - '0') == check_digit(s);
}

template <class C>
bool is_valid_owner_code(const C* s, size_t n) {
    if (n != 4) return false;
    for (int i = 0; i < 3; ++i)
        if (!is_upper(static_cast<uint32_t>(s[i]))) return false;
    return is_category(static_cast<uint32_t>(s[3]));
}

// Size-type code: length code, height/width code, then the type code (a
// group letter and a digit from the type-code table).
inline bool is_length_code(uint32_t c) {
    switch (c) {
        case '1': case '2': case '3': case '4': case 'A': case 'B': case 'C': case 'D':
        case 'E': case 'F': case 'G': case 'H': case 'K': case 'L': case 'M': case 'N':
        case 'P':
            return true;
        default:
            return false;
    }
}

inline bool is_height_width_code(uint32_t c) {
    switch (c) {
        case '0': case '2': case '4': case '5': case '6': case '8': case '9': case 'C':
        case 'D': case 'E': case 'F': case 'L': case 'M': case 'N': case 'P':
            return true;
        default:
            return false;
    }
}

// Detailed type codes in use (letter, then the digits defined for it).
inline bool is_type_code(uint32_t group, uint32_t detail) {
    if (!is_digit(detail)) return false;
    const int d = static_cast<int>(detail - '0');
    switch (group) {
        case 'G': return d <= 3;                      // general purpose
        case 'V': return d == 0 || d == 2 || d == 4;  // ventilated
        case 'B': return d <= 6;                      // dry bulk
        case 'S': return d <= 2;                      // named cargo
        case 'R': return d <= 3;                      // thermal, refrigerated
        case 'H': return d <= 2 || d == 5 || d == 6;  // thermal, insulated
        case 'U': return d <= 5;                      // open top
        case 'P': return d <= 5;                      // platform
        case 'T': return true;                        // tank, T0 to T9
        case 'A': return d == 0;                      // air/surface
        default: return false;
    }
}

// The serial pattern the rules module exports, and what it fully matches:
// six or seven ASCII digits.
inline constexpr char kSerialPattern[] = "[0-9]{6,7}";

template <class C>
bool is_serial(const C* s, size_t n) {
    if (n != 6 && n != 7) return false;
    for (size_t i = 0; i < n; ++i)
        if (!is_digit(s[i])) return false;
    return true;
}

template <class C>
bool is_valid_size_type(const C* s, size_t n) {
    return n == 4 && is_length_code(static_cast<uint32_t>(s[0])) &&
           is_height_width_code(static_cast<uint32_t>(s[1])) &&
           is_type_code(static_cast<uint32_t>(s[2]), static_cast<uint32_t>(s[3]));
}

// Look-alikes of a letter/digit confusion, by the block the character sits in.
// A digit in the owner code can only have been one of these letters, and a
// letter in the serial one of these digits.
inline const char* letters_for_digit(uint32_t c) {
    switch (c) {
        case '0': return "ODQ";
        case '1': return "I";
        case '2': return "Z";
        case '4': return "A";
        case '5': return "S";
        case '6': return "G";
        case '7': return "T";
        case '8': return "B";
        default: return "";
    }
}

inline char digit_for_letter(uint32_t c) {
    switch (c) {
        case 'O': case 'D': case 'Q': return '0';
        case 'I': case 'L': return '1';
        case 'Z': return '2';
        case 'A': return '4';
        case 'S': return '5';
        case 'G': return '6';
        case 'T': return '7';
        case 'B': return '8';
        default: return 0;
    }
}

// More wrong-block characters than this is not a misread number but a
// different text; guessing there would be inventing.
inline constexpr int kMaxRepairs = 2;

struct Repair {
    bool repaired = false;        // `number` holds the one valid repair
    std::array<char, 11> number{};
    const char* why;
};

// The look-alike repair of 11 ASCII characters that are not a valid number:
// a result only when exactly one combination of look-alikes in the wrong
// block validates.  Nothing else is ever changed.
inline Repair repair(const char* s) {
    // Each position that holds a character of the wrong block, with the
    // characters it may have been.
    struct Choice {
        int pos;
        std::string options;
    };
    std::vector<Choice> choices;
    for (int i = 0; i < 11; ++i) {
        const uint32_t c = static_cast<unsigned char>(s[i]);
        const bool want_letter = i < 4;
        if (want_letter ? is_upper(c) : is_digit(c)) continue;
        std::string options;
        if (want_letter) {
            for (const char* l = letters_for_digit(c); *l; ++l)
                if (i < 3 || is_category(static_cast<uint32_t>(*l))) options += *l;
        } else if (char d = digit_for_letter(c)) {
            options += d;
        }
        if (options.empty()) return {.why = "a character has no look-alike to repair"};
        choices.push_back({i, options});
    }
    if (choices.empty()) return {.why = "check digit does not match"};
    if (static_cast<int>(choices.size()) > kMaxRepairs)
        return {.why = "too many characters to repair"};

    std::array<char, 11> buf;
    Repair out{.why = "no look-alike repair gives a valid check digit"};
    int valid = 0;
    // Every combination of look-alikes (at most a few).
    std::vector<size_t> idx(choices.size(), 0);
    while (true) {
        for (int i = 0; i < 11; ++i) buf[i] = s[i];
        for (size_t k = 0; k < choices.size(); ++k)
            buf[choices[k].pos] = choices[k].options[idx[k]];
        if (is_valid(buf.data(), 11)) {
            ++valid;
            out.number = buf;
        }
        size_t k = 0;
        while (k < idx.size() && ++idx[k] == choices[k].options.size()) idx[k++] = 0;
        if (k == idx.size()) break;
    }
    if (valid > 1) return {.why = "ambiguous: several repairs are valid"};
    if (valid == 1) {
        out.repaired = true;
        out.why = "repaired look-alike characters";
    }
    return out;
}

}  // namespace core::iso6346
