/*
 * Turns frame fields into line characters and back, and cuts a received byte stream into candidate
 * frames. The assembler only finds where a frame starts and ends; its characters are meant for
 * decode, which checks digits, length and checksum before it fills a Frame. Encoding and decoding
 * share the same length and checksum functions, so both directions follow one rule.
 */
#include "frame/frame_codec.h"

namespace frame {

namespace {

const char kUpper[] = "0123456789ABCDEF";
const char kLower[] = "0123456789abcdef";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two hex digits at p into one byte; false for a character that is not a digit.
bool hex_byte(const char* p, std::uint8_t& out) {
    const int hi = hex_digit(p[0]);
    const int lo = hex_digit(p[1]);
    if (hi < 0 || lo < 0) return false;
    out = static_cast<std::uint8_t>(hi << 4 | lo);
    return true;
}

void put_byte(std::string& s, std::uint8_t b) {
    s += kUpper[b >> 4];
    s += kUpper[b & 0xF];
}

void put_word(std::string& s, std::uint16_t w) {
    put_byte(s, static_cast<std::uint8_t>(w >> 8));
    put_byte(s, static_cast<std::uint8_t>(w & 0xFF));
}

}  // namespace

// Twelve INFO bytes give LENID 24 = 0x018: the digits sum to 9, the check nibble is 16 - 9 = 7,
// and the field is 0x7018. The outer modulo turns 16 into 0 when the sum is a multiple of 16, as
// for an empty INFO.
std::uint16_t length_field(unsigned lenid) {
    lenid &= 0x0FFF;
    const unsigned sum = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF);
    const unsigned lchk = (16 - sum % 16) % 16;
    return static_cast<std::uint16_t>(lchk << 12 | lenid);
}

std::uint16_t checksum(const char* chars, std::size_t count) {
    unsigned sum = 0;
    // The cast keeps a character above 0x7F from being added as a negative number where char is
    // signed.
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<unsigned char>(chars[i]);
    return static_cast<std::uint16_t>((0x10000u - (sum & 0xFFFFu)) & 0xFFFFu);
}

std::string encode(std::uint8_t ver, std::uint8_t adr, std::uint8_t cid1, std::uint8_t cid2, const std::uint8_t* info,
                   std::size_t infoLength) {
    // A request cut to fit would be a different request: refuse it whole.
    if (infoLength > kMaxInfo || (!info && infoLength != 0)) return std::string();
    std::string s;
    // 18 is '~', 12 header digits, 4 checksum digits and '\r'.
    s.reserve(18 + 2 * infoLength);
    s += '~';
    put_byte(s, ver);
    put_byte(s, adr);
    put_byte(s, cid1);
    put_byte(s, cid2);
    put_word(s, length_field(static_cast<unsigned>(2 * infoLength)));
    for (std::size_t i = 0; i < infoLength; ++i) put_byte(s, info[i]);
    // Must run after INFO and before '\r': the sum covers all that is in the string so far except
    // '~'.
    put_word(s, checksum(s.data() + 1, s.size() - 1));
    s += '\r';
    return s;
}

std::string encode(const Frame& f) { return encode(f.ver, f.adr, f.cid1, f.cid2, f.info.data(), f.info.size()); }

bool decode(const char* chars, std::size_t count, Frame& out, FrameDrop* why) {
    auto drop = [why](FrameDrop reason) {
        if (why) *why = reason;
        return false;
    };
    if (count < 1 || chars[0] != '~') return drop(FrameDrop::BadLength);
    // Every character is checked here, so the later hex_byte calls cannot fail and their results
    // are ignored.
    for (std::size_t i = 1; i < count; ++i)
        if (hex_digit(chars[i]) < 0) return drop(FrameDrop::BadHex);
    // '~' + 12 header digits + 4 checksum digits at the least.
    if (count < 17) return drop(FrameDrop::BadLength);
    std::uint8_t hdr[6];
    for (int i = 0; i < 6; ++i) hex_byte(chars + 1 + 2 * i, hdr[i]);
    // LENGTH is big-endian on the wire: LCHKSUM in the top nibble, LENID below.
    const unsigned length = static_cast<unsigned>(hdr[4]) << 8 | hdr[5];
    const unsigned lenid = length & 0x0FFF;
    if (length_field(lenid) != length) return drop(FrameDrop::BadLengthChecksum);
    if ((lenid & 1) != 0) return drop(FrameDrop::OddLength);
    // This also bounds the INFO loop below: LENID 24 demands exactly 41 characters.
    if (count != 17 + static_cast<std::size_t>(lenid)) return drop(FrameDrop::BadLength);
    std::uint8_t ck[2];
    hex_byte(chars + count - 4, ck[0]);
    hex_byte(chars + count - 2, ck[1]);
    const std::uint16_t got = static_cast<std::uint16_t>(ck[0] << 8 | ck[1]);
    // The 5 left out are '~' and the four checksum digits.
    if (checksum(chars + 1, count - 5) != got) return drop(FrameDrop::BadChecksum);
    // The output is first touched here, so a dropped frame leaves the caller's Frame as it was.
    out.ver = hdr[0];
    out.adr = hdr[1];
    out.cid1 = hdr[2];
    out.cid2 = hdr[3];
    out.info.resize(lenid / 2);
    for (unsigned i = 0; i < lenid / 2; ++i) hex_byte(chars + 13 + 2 * i, out.info[i]);
    return true;
}

Assembler::Event Assembler::feed(std::uint8_t byte) {
    if (byte == '~') {
        // An overrun was already reported when it happened, so the '~' that ends it is not
        // reported again as a cut.
        const bool cut = inFrame_ && !overrun_;
        inFrame_ = true;
        overrun_ = false;
        buf_[0] = '~';
        len_ = 1;
        if (!cut) return Event::None;
        dropped_ = FrameDrop::Cut;
        return Event::Dropped;
    }
    if (!inFrame_) {
        ++skipped_;
        return Event::None;
    }
    if (overrun_) {
        if (byte == '\r') inFrame_ = overrun_ = false;
        return Event::None;
    }
    if (byte == '\r') {
        // The length stays as it is, so that size() still describes the finished frame.
        inFrame_ = false;
        return Event::Frame;
    }
    // A full buffer is still a legal frame if '\r' comes next, which is why '\r' is tested first;
    // one more character is an overrun.
    if (len_ >= kMaxChars) {
        overrun_ = true;
        len_ = 0;
        dropped_ = FrameDrop::Overrun;
        return Event::Dropped;
    }
    buf_[len_++] = static_cast<char>(byte);
    return Event::None;
}

}  // namespace frame

const char* frame_drop_name(FrameDrop why) {
    switch (why) {
        case FrameDrop::BadHex: return "bad hex digit";
        case FrameDrop::BadLength: return "bad length";
        case FrameDrop::BadChecksum: return "bad checksum";
        case FrameDrop::Cut: return "cut frame";
        case FrameDrop::Overrun: return "overrun";
        case FrameDrop::WrongAddress: return "wrong address";
        case FrameDrop::Unsolicited: return "unsolicited frame";
        case FrameDrop::BadLengthChecksum: return "bad LCHKSUM";
        case FrameDrop::OddLength: return "odd LENID";
        case FrameDrop::Echo: return "echo of the request";
        case FrameDrop::Count: break;
    }
    return "dropped";
}

namespace frame {

std::string to_hex(const std::uint8_t* bytes, std::size_t n, bool upper) {
    const char* digits = upper ? kUpper : kLower;
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xF];
    }
    return s;
}

// Odd-length text leaves the output untouched, but a bad digit is found after resizing, so the
// output is then partly overwritten. Empty text succeeds with no bytes.
bool from_hex(const std::string& text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.resize(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!hex_byte(text.data() + 2 * i, out[i])) return false;
    return true;
}

}  // namespace frame
