// The two value encodings of the plant's analog and parameter responses, as one
// policy each for every family's decoders.
//
// A policy gives the width of a field, whether its bytes carry the plant's
// no-value mark, and stores its value into a record's float: put() writes the
// little-endian IEEE 754 single that the records hold. Whether a field is tested
// for the mark, and what it then stores, is the decoder's (see the reader's
// value()).
#pragma once

#include <cstdint>
#include <cstring>

namespace zemp {

// Fixed point: an unsigned 16-bit integer, most significant byte first, over the
// field's scale (10 for tenths, 100 for hundredths, 1 for a value taken as it
// stands). No value: the first byte not 0 and both equal (00 00 is the value 0).
struct FixedPoint {
    static constexpr int kWidth = 2;

    static bool marked(const unsigned char* b) { return b[0] != 0 && b[0] == b[1]; }
    static float value(const unsigned char* b, float scale) {
        const unsigned raw = (static_cast<unsigned>(b[0]) << 8) | b[1];
        return static_cast<float>(raw) / scale;
    }
    static void put(unsigned char* to, const unsigned char* b, float scale) {
        const float v = value(b, scale);
        std::memcpy(to, &v, sizeof v);
    }
};

// Floating point: a little-endian IEEE 754 single, stored byte for byte as
// received (no scale; a NaN keeps its bits). No value: the first byte not 0 and
// all four equal.
struct FloatingPoint {
    static constexpr int kWidth = 4;

    static bool marked(const unsigned char* b) { return b[0] != 0 && b[0] == b[1] && b[1] == b[2] && b[2] == b[3]; }
    static void put(unsigned char* to, const unsigned char* b, float /*scale: none*/) { std::memcpy(to, b, 4); }
};

}  // namespace zemp
