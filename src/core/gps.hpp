// Arithmetic of EXIF GPS coordinates, free of the interpreter.
#pragma once

#include <cstddef>

namespace core::gps {

// Degrees, minutes, seconds to decimal degrees.  The order of the additions
// is part of the result: (d + m/60) + s/3600, each step rounded as a double,
// gives the same last bit as the plain formula written in Python.
inline double degrees(double d, double m, double s) {
    double deg = d + m / 60.0;
    deg = deg + s / 3600.0;
    return deg;
}

// An ASCII reference letter that puts the coordinate in the southern or
// western half: what upper-casing turns into exactly "S" or "W".
inline bool ascii_letter_negates(unsigned ch) {
    return ch == 'S' || ch == 's' || ch == 'W' || ch == 'w';
}

// A reference delivered as raw bytes.  EXIF stores the letter as a
// NUL-terminated ASCII field, and some writers and readers hand over that
// field undecoded (b"S\0"): the padding is not part of the letter.  A byte
// outside ASCII cannot spell "S" or "W", so it leaves the sign alone, like
// any other unknown letter.
inline bool bytes_ref_negates(const unsigned char* p, std::size_t n) {
    while (n > 0 && p[n - 1] == 0) --n;
    return n == 1 && ascii_letter_negates(p[0]);
}

// Both bounds inclusive; a NaN fails every comparison.
inline bool in_range(double lat, double lon) {
    return -90 <= lat && lat <= 90 && -180 <= lon && lon <= 180;
}

}  // namespace core::gps
