// Text rules shared by every module, on code points.
#pragma once

#include <cstdint>

namespace core::text {

// The one whitespace rule: exactly the code points str.isspace() accepts and
// str.strip() removes (Unicode White_Space plus the
// four information separators U+001C..U+001F).  U+200B and U+FEFF are not
// among them, so a byte-order mark survives trimming.
constexpr bool is_space(uint32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

constexpr bool is_line_end(uint32_t c) { return c == '\n' || c == '\r'; }

}  // namespace core::text
