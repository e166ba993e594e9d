// The frame codec: encoding, decoding and the length field.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/frame_codec.h"
#include "tests/host/frame_lines.h"

namespace {

// The INFO bytes of a whole frame line, read straight from its digits.
std::vector<std::uint8_t> info_of(const std::string& line) {
    std::vector<std::uint8_t> info;
    EXPECT_TRUE(frame::from_hex(line.substr(13, line.size() - 17), info)) << line;
    return info;
}

TEST(FrameCodec, WorkedFramesByteForByte) {
    const std::uint8_t one = 0x01;
    EXPECT_EQ(frame::encode(0x20, 0x01, 0x40, 0x42, &one, 1), std::string(frame_lines::kWorkedWithInfo) + "\r");
    EXPECT_EQ(frame::encode(0x20, 0x01, 0x41, 0x42, nullptr, 0), std::string(frame_lines::kWorkedWithoutInfo) + "\r");

    frame::Frame f;
    const std::string with = frame_lines::kWorkedWithInfo;
    ASSERT_TRUE(frame::decode(with.data(), with.size(), f));
    EXPECT_EQ(f.ver, 0x20);
    EXPECT_EQ(f.adr, 0x01);
    EXPECT_EQ(f.cid1, 0x40);
    EXPECT_EQ(f.cid2, 0x42);
    EXPECT_EQ(f.info, std::vector<std::uint8_t>{0x01});
}

TEST(FrameCodec, CapturedFramesDecodeAndReencodeByteForByte) {
    for (const std::string& line : frame_lines::captured()) {
        frame::Frame f;
        ASSERT_TRUE(frame::decode(line.data(), line.size(), f)) << line;
        unsigned ver = 0, adr = 0, cid1 = 0, cid2 = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "~%2x%2x%2x%2x", &ver, &adr, &cid1, &cid2), 4);
        EXPECT_EQ(f.ver, ver) << line;
        EXPECT_EQ(f.adr, adr) << line;
        EXPECT_EQ(f.cid1, cid1) << line;
        EXPECT_EQ(f.cid2, cid2) << line;
        EXPECT_EQ(f.info, info_of(line)) << line;
        EXPECT_EQ(frame::encode(f), line + "\r");
    }
}

TEST(FrameCodec, DigitsAreAcceptedInEitherCase) {
    // The checksum covers the characters as sent, so a unit that sends lower case
    // sums lower-case codes.
    for (const std::string& upper : frame_lines::captured()) {
        for (bool everyOther : {false, true}) {
            std::string body = upper.substr(0, upper.size() - 4);
            for (std::size_t i = 1; i < body.size(); ++i)
                if (!everyOther || i % 2 == 0) body[i] = static_cast<char>(std::tolower(body[i]));
            char ck[5];
            std::snprintf(ck, sizeof ck, everyOther ? "%04X" : "%04x",
                          frame::checksum(body.data() + 1, body.size() - 1));
            const std::string sent = body + ck;
            frame::Frame f;
            ASSERT_TRUE(frame::decode(sent.data(), sent.size(), f)) << sent;
            EXPECT_EQ(f.info, info_of(upper)) << sent;
            EXPECT_EQ(frame::encode(f), upper + "\r");  // digits go out in upper case
        }
    }
}

TEST(FrameCodec, LengthFieldCarriesItsChecksumInTheTopNibble) {
    struct Case {
        unsigned lenid;
        std::uint16_t field;
    };
    const Case cases[] = {
        {0, 0x0000},                                        // no INFO: LCHKSUM 0
        {2, 0xE002},     {0x06E, 0xC06E}, {0x04C, 0x004C},  // digit sum 16: LCHKSUM 0 again
        {0x0FF, 0x20FF}, {4094, 0x4FFE},                    // the longest INFO
    };
    for (const Case& c : cases) EXPECT_EQ(frame::length_field(c.lenid), c.field) << c.lenid;
}

TEST(FrameCodec, InfoThatNoFrameCanCarryIsRefusedWhole) {
    const std::vector<std::uint8_t> longest(frame::kMaxInfo, 0xAB);
    const std::string f = frame::encode(0x20, 0x01, 0x42, 0x00, longest.data(), longest.size());
    ASSERT_EQ(f.size(), 1 + 12 + 4094 + 4 + 1u);
    EXPECT_EQ(f.substr(9, 4), "4FFE");

    const std::vector<std::uint8_t> tooLong(frame::kMaxInfo + 1, 0xAB);
    EXPECT_EQ(frame::encode(0x20, 0x01, 0x42, 0x00, tooLong.data(), tooLong.size()), "");
    EXPECT_EQ(frame::encode(0x20, 0x01, 0x42, 0x00, nullptr, 1), "");
}

}  // namespace
