// Reading the INFO bytes of a response: a bounded reader that never steps past the
// length a decoder was given, and the two value encodings of the plant.
#pragma once

#include <cstdint>
#include <cstring>

namespace zemp {

// Big-endian 16-bit value as the plant sends it.
inline std::uint16_t be16(const unsigned char* p) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}

// Fixed point: two bytes, no value when the first is not 0 and both are equal.
inline bool fixed_no_value(const unsigned char* p) { return p[0] != 0 && p[0] == p[1]; }
inline float fixed_value(const unsigned char* p, float scale) {
    return static_cast<float>(be16(p)) / scale;
}

// Floating point: four bytes of a little-endian IEEE 754 single, no value when the
// first is not 0 and all four are equal.
inline bool float_no_value(const unsigned char* p) {
    return p[0] != 0 && p[0] == p[1] && p[1] == p[2] && p[2] == p[3];
}
inline float float_le(const unsigned char* p) {
    // The records and both targets are little-endian: the bytes are the float.
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A cursor over [data, data + len). Every read is checked first with fits(); the
// position may be moved past len by skip() only to report how far a walk reached.
class ByteReader {
public:
    ByteReader(const unsigned char* data, int len) : data_(data), len_(len < 0 ? 0 : len), given_(len) {}

    // The length the decoder was given (may be 0 or negative).
    int given() const { return given_; }
    int pos() const { return static_cast<int>(pos_); }
    // True when n more bytes lie inside the data from the current position.
    bool fits(long long n) const { return n >= 0 && pos_ + n <= len_; }
    // The position a walk reaches after n more bytes, capped to int for messages.
    int reach(long long n) const {
        const long long r = pos_ + n;
        return r > 0x7fffffffLL ? 0x7fffffff : static_cast<int>(r);
    }

    std::uint8_t u8() { return data_[pos_++]; }
    std::uint16_t u16be() {
        const std::uint16_t v = be16(data_ + pos_);
        pos_ += 2;
        return v;
    }
    const unsigned char* here() const { return data_ + pos_; }
    void copy(void* dst, int n) {
        std::memcpy(dst, data_ + pos_, static_cast<std::size_t>(n));
        pos_ += n;
    }
    void skip(long long n) { pos_ += n; }

private:
    const unsigned char* data_;
    long long len_;
    int given_;
    long long pos_ = 0;
};

}  // namespace zemp
