// The ASCII frame of the serial line:
//
//   '~' VER ADR CID1 CID2|RTN LENGTH INFO CHKSUM '\r'
//        2   2   2     2       4    2/byte  4          (hex digits)
//
// LENGTH = LCHKSUM << 12 | LENID; LENID counts INFO hex digits (even, <= 4094);
// LCHKSUM = (-(d2 + d1 + d0)) mod 16 over LENID's three hex digits.
// CHKSUM = (-sum of the ASCII codes after '~' and before CHKSUM) mod 65536.
// Digits go out in upper case and are accepted in either case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/frame_drop.h"

namespace frame {

// One decoded frame. `cid2` holds CID2 in a request and RTN in a response.
struct Frame {
    std::uint8_t ver = 0;
    std::uint8_t adr = 0;
    std::uint8_t cid1 = 0;
    std::uint8_t cid2 = 0;
    std::vector<std::uint8_t> info;
};

// LENGTH field for a LENID (number of INFO hex digits).
std::uint16_t length_field(unsigned lenid);

// CHKSUM over the characters between '~' and the checksum.
std::uint16_t checksum(const char* chars, std::size_t count);

// The most INFO bytes a frame can carry (LENID is at most 4094 digits).
constexpr std::size_t kMaxInfo = 4094 / 2;

// The whole frame, '~' through '\r'; empty when the INFO cannot be framed (more
// than kMaxInfo bytes, or a missing pointer with a non-zero length).
std::string encode(std::uint8_t ver, std::uint8_t adr, std::uint8_t cid1, std::uint8_t cid2, const std::uint8_t* info,
                   std::size_t infoLength);
std::string encode(const Frame& f);

// Decodes the characters of one frame: from '~' up to, not including, '\r'.
// False for a frame to drop, with the reason in `why` when it is given: BadHex,
// BadLength (below the shortest frame, or a size that disagrees with LENID),
// BadLengthChecksum, OddLength or BadChecksum.
bool decode(const char* chars, std::size_t count, Frame& out, FrameDrop* why = nullptr);

// Cuts a byte stream into frames. Bytes before a '~' are skipped; a '~' inside a
// frame drops what came before it (Cut) and starts anew; a frame longer than the
// longest legal one is dropped (Overrun) and the assembler waits for the next '~'.
class Assembler {
public:
    static constexpr std::size_t kMaxChars = 1 + 12 + 2 * kMaxInfo + 4;  // without '\r'

    enum class Event { None, Frame, Dropped };

    // Feeds one byte. On Event::Frame, chars()/size() hold the frame without '\r'
    // until the next call; on Event::Dropped, dropped() says why (Cut or Overrun).
    Event feed(std::uint8_t byte);
    FrameDrop dropped() const { return dropped_; }
    const char* chars() const { return buf_; }
    std::size_t size() const { return len_; }
    std::size_t skipped() const { return skipped_; }
    void clear() {
        len_ = 0;
        inFrame_ = false;
        overrun_ = false;
    }

private:
    char buf_[kMaxChars] = {};
    std::size_t len_ = 0;
    std::size_t skipped_ = 0;
    bool inFrame_ = false;
    bool overrun_ = false;
    FrameDrop dropped_ = FrameDrop::Count;
};

// Text helpers for traces and events.
std::string to_hex(const std::uint8_t* bytes, std::size_t n, bool upper = false);
// False when the text is not an even number of hex digits.
bool from_hex(const std::string& text, std::vector<std::uint8_t>& out);

}  // namespace frame
