// The protocol engine: requests written through write_pmbus_cmd, received bytes in
// any chunking, the decoded response handed to the device, and every kind of bad
// input dropped and counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "framework/pmbus_protocol.h"
#include "frame/frame_codec.h"
#include "testhost/recording_host.h"
#include "tests/host/alloc_counter.h"
#include "tests/host/frame_lines.h"

namespace {

// A device on the engine that keeps every response it was handed.
class Probe : public PMBusProtocol {
public:
    struct Seen {
        bool error;                           // process_error rather than process_payload
        // Bytes 4 and 5 hold LENID in host byte order, so a test that spells these bytes out
        // depends on the host.
        std::vector<unsigned char> response;  // bytes 0..5 and the L INFO bytes
        // The device's cmdState_ at the moment of the hand-over, before onPayload can change it.
        int cmdState;
    };
    // Normal and error responses share this one list, in order of arrival, so an index also tells
    // how many came before.
    std::vector<Seen> seen;
    // What process_payload does after recording; by default it takes the response
    // and writes nothing.
    std::function<int(Probe&)> onPayload;

    int LoadFromCache(const unsigned char*, int) override { return 0; }
    // Recording comes first because onPayload may change cmdState_, write the next request or look
    // at seen.size(), which already includes the response being handled.
    int process_payload() override {
        record(false);
        return onPayload ? onPayload(*this) : 1;
    }
    // The base handler still runs after the recording, so the engine's own treatment of an error
    // response stays under test.
    void process_error() override {
        record(true);
        PMBusProtocol::process_error();
    }

    // Takes the bytes by value because process() wants a non-const pointer. The copy allocates for
    // longer strings, so code that counts allocations has to call process() directly.
    void feed(std::string bytes) {
        process(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<unsigned int>(bytes.size()));
    }
    // Sums the drops over all reasons. Beside a check of one counter it shows that no other reason
    // was counted as well.
    std::uint32_t droppedTotal() const {
        std::uint32_t n = 0;
        for (std::uint32_t d : frameCounters().dropped) n += d;
        return n;
    }

private:
    // LENID counts INFO digits, not bytes, hence the shift. With LENID 0x6E, 110 digits give 55
    // bytes, and 6 + 55 = 61 bytes are copied.
    void record(bool error) {
        std::uint16_t lenid;
        std::memcpy(&lenid, response_ + 4, sizeof lenid);  // host order, unaligned
        // Reads exactly 6 + L bytes: the sanitizer build reports a shorter buffer.
        seen.push_back({error, std::vector<unsigned char>(response_, response_ + 6 + (lenid >> 1)), cmdState_});
    }
};

// A frame line (from '~' up to the checksum) completed with its checksum and '\r'.
std::string framed(const std::string& body) {
    // Four digits and the terminating NUL. The sum leaves out the '~', hence data() + 1. For
    // "~20014042E00201" the characters add up to 709, and 65536 - 709 is 0xFD3B. The body itself
    // is not checked, so a test can give a malformed body a correct checksum and leave just the
    // one defect it is after.
    char ck[5];
    std::snprintf(ck, sizeof ck, "%04X", frame::checksum(body.data() + 1, body.size() - 1));
    return body + ck + "\r";
}

// The decoded response the engine must hand over for a whole frame line.
std::vector<unsigned char> response_of(const std::string& line) {
    // Expects the line without '\r'. INFO starts at 13, after '~', eight header digits and four
    // LENGTH digits, and the last four characters are the checksum, so 17 characters are not INFO.
    // A 19-character line leaves two digits, which is one byte.
    std::vector<std::uint8_t> head, info;
    EXPECT_TRUE(frame::from_hex(line.substr(1, 8), head));
    EXPECT_TRUE(frame::from_hex(line.substr(13, line.size() - 17), info));
    // Worked out from the INFO digits present rather than read from the LENGTH field, so a wrong
    // LENID in the engine's response shows up as a difference.
    const std::uint16_t lenid = static_cast<std::uint16_t>(2 * info.size());
    std::vector<unsigned char> r(head.begin(), head.end());
    r.resize(6);
    // Stored in host order, as Probe::record reads it back; the resize before it makes room for
    // these two bytes.
    std::memcpy(&r[4], &lenid, sizeof lenid);
    r.insert(r.end(), info.begin(), info.end());
    return r;
}

// The captured response with the most INFO (55 bytes).
const std::string kLongResponse = frame_lines::captured()[1];
// A short normal response (CID1 0x40, RTN 0, INFO 01), without '\r'.
const std::string kShortResponse = "~20014000E00201FD41";

TEST(Engine, RequestsAreFramedFromVersionAddressAndInfo) {
    struct Case {
        unsigned char ver, adr, cid1, cid2;
        std::vector<unsigned char> info;
        const char* frame;  // without '\r'
    };
    const Case cases[] = {
        {0x20, 0x01, 0x40, 0x42, {0x01}, frame_lines::kWorkedWithInfo},
        {0x20, 0x01, 0x41, 0x42, {}, frame_lines::kWorkedWithoutInfo},
        // requests captured from real equipment
        {0x20, 0x01, 0x46, 0x42, {0x01}, "~20014642E00201FD35"},
        {0x20, 0x02, 0x46, 0x47, {0x00, 0x00}, "~20024647C0040000FCD0"},
        {0x25, 0x01, 0x46, 0x44, {0x01}, "~25014644E00201FD2E"},
        {0x21, 0x01, 0x2A, 0x50, {}, "~21012A500000FDA4"},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        ScopedHostServices scope(host);
        Probe dev;
        Json::Value config;
        config["address"] = c.adr;
        ASSERT_TRUE(dev.InitSetting(config));
        dev.protocolVersion_ = c.ver;
        const int sent = c.info.empty()
                             ? dev.write_pmbus_cmd(c.cid1, c.cid2)
                             : dev.write_pmbus_cmd(c.cid1, c.cid2, c.info.data(), static_cast<int>(c.info.size()));
        const std::string expected = std::string(c.frame) + "\r";
        EXPECT_EQ(host.writtenFrames(), std::vector<std::string>{expected});
        EXPECT_EQ(sent, static_cast<int>(expected.size())) << c.frame;
        EXPECT_TRUE(dev.IsProcessing()) << c.frame;
    }
}

TEST(Engine, RequestsThatCannotBeFramedAreNotWritten) {
    // One byte over the limit. The longest INFO is 2047 bytes, LENID 4094; 2048 bytes would need
    // LENID 4096, which does not fit in the field's twelve bits.
    const std::vector<unsigned char> tooLong(PMBusProtocol::kMaxInfoBytes + 1, 0x01);
    const unsigned char one = 0x01;
    struct Case {
        const char* what;
        const unsigned char* info;
        int length;
    };
    const Case cases[] = {
        {"negative length", &one, -1},
        {"no bytes behind a length", nullptr, 1},
        {"more INFO than a frame carries", tooLong.data(), static_cast<int>(tooLong.size())},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        ScopedHostServices scope(host);
        Probe dev;
        EXPECT_EQ(dev.write_pmbus_cmd(0x40, 0x42, c.info, c.length), -1) << c.what;
        // A refused request leaves no trace at the host at all, and the device does not start
        // waiting for an answer.
        EXPECT_TRUE(host.calls.empty()) << c.what;
        EXPECT_FALSE(dev.IsProcessing()) << c.what;
    }
}

TEST(Engine, ResponseIsDecodedIntoTheLayoutTheDeviceReads) {
    RecordingHost host;
    ScopedHostServices scope(host);
    Probe dev;
    // A request has to be outstanding before the bytes arrive, or the response would be dropped as
    // unsolicited.
    dev.write_pmbus_cmd(0x46, 0x42);
    dev.feed(kLongResponse + "\r");
    ASSERT_EQ(dev.seen.size(), 1u);
    EXPECT_FALSE(dev.seen[0].error);
    const std::vector<unsigned char>& r = dev.seen[0].response;
    ASSERT_EQ(r.size(), 6u + 55u);
    EXPECT_EQ(r[0], 0x20);  // VER
    EXPECT_EQ(r[1], 0x01);  // ADR
    EXPECT_EQ(r[2], 0x46);  // CID1
    EXPECT_EQ(r[3], 0x00);  // RTN
    EXPECT_EQ(r, response_of(kLongResponse));
    EXPECT_EQ(dev.frameCounters().accepted, 1u);
}

TEST(Engine, ResponseStaysInOnePlaceAcrossFramesOfEveryLength) {
    // Devices may keep response_ + 6 as the start of INFO for a whole round.
    Probe dev;
    const unsigned char* const before = dev.response_;
    for (const std::string& line :
         {kLongResponse + "\r", kShortResponse + "\r", framed("~200142000000"), kLongResponse + "\r"}) {
        dev.write_pmbus_cmd(0x40, 0x42);
        dev.feed(line);
        EXPECT_EQ(dev.response_, before) << line;
    }
    EXPECT_EQ(dev.seen.size(), 4u);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(EngineDeathTest, ReadingPastTheInfoIsReported) {
    Probe dev;
    dev.write_pmbus_cmd(0x46, 0x42);
    dev.feed(kLongResponse + "\r");
    dev.write_pmbus_cmd(0x40, 0x42);
    dev.feed(kShortResponse + "\r");  // L = 1 now, after a frame of 55
    const volatile unsigned char* info = dev.response_ + 6;
    EXPECT_EQ(info[0], 0x01);
    EXPECT_DEATH((void)info[1], "use-after-poison");
}
#endif

TEST(Engine, EveryNonZeroReturnCodeGoesToProcessError) {
    // 01 version, 02 CHKSUM, 03 LCHKSUM, 04 CID2, 05 format, 06 data; the rest the unit's own.
    for (unsigned rtn : {0x01u, 0x02u, 0x03u, 0x04u, 0x05u, 0x06u, 0x07u, 0x80u, 0xE1u, 0xFFu}) {
        RecordingHost host;
        ScopedHostServices scope(host);
        Probe dev;
        dev.write_pmbus_cmd(0x41, 0x44);
        inject_response(dev, 0x41, static_cast<std::uint8_t>(rtn), {0x12});
        ASSERT_EQ(dev.seen.size(), 1u) << rtn;
        EXPECT_TRUE(dev.seen[0].error) << rtn;
        EXPECT_EQ(dev.seen[0].response,
                  (std::vector<unsigned char>{0x20, 0x01, 0x41, static_cast<unsigned char>(rtn), 2, 0, 0x12}));
        const auto errors = host.of(HostCall::Kind::ResponseError);
        ASSERT_EQ(errors.size(), 1u) << rtn;
        EXPECT_EQ(errors[0].cid1, 0x41);
        EXPECT_EQ(errors[0].rtn, rtn);
    }
    // The captured refusals too.
    for (const std::string& line : {std::string("~200046040000FDB0"), std::string("~200246020000FDB0")}) {
        Probe dev;
        Json::Value config;
        config["address"] = line[4] - '0';
        ASSERT_TRUE(dev.InitSetting(config));
        dev.write_pmbus_cmd(0x46, 0x92);
        dev.feed(line + "\r");
        ASSERT_EQ(dev.seen.size(), 1u) << line;
        EXPECT_TRUE(dev.seen[0].error) << line;
    }
}

TEST(Engine, OneFrameSplitAcrossManyCalls) {
    const std::string bytes = kLongResponse + "\r";
    // Covers every chunk size from single bytes to the whole frame in one call. The frame is 128
    // bytes with its '\r', so a chunk of 5 gives 25 full pieces and a last one of 3; substr
    // shortens that one by itself.
    for (std::size_t chunk = 1; chunk <= bytes.size(); ++chunk) {
        Probe dev;
        dev.write_pmbus_cmd(0x46, 0x42);
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            dev.feed(bytes.substr(at, chunk));
            // Before the last piece the '\r' is still missing, so nothing may have been handed
            // over yet.
            if (at + chunk < bytes.size()) {
                ASSERT_TRUE(dev.seen.empty()) << "chunk " << chunk;
            }
        }
        ASSERT_EQ(dev.seen.size(), 1u) << "chunk " << chunk;
        EXPECT_EQ(dev.seen[0].response, response_of(kLongResponse)) << "chunk " << chunk;
        EXPECT_EQ(dev.droppedTotal(), 0u) << "chunk " << chunk;
    }
}

TEST(Engine, TwoFramesInOneCall) {
    const std::string first = frame_lines::captured()[1];    // CID1 0x46, 55 INFO bytes
    const std::string second = frame_lines::captured()[16];  // CID1 0x2A, no INFO

    // The device asks again after the first response: the second answers that.
    Probe dev;
    dev.onPayload = [](Probe& d) {
        if (d.seen.size() == 1) d.write_pmbus_cmd(0x2A, 0x50);
        return 1;
    };
    dev.write_pmbus_cmd(0x46, 0x42);
    dev.feed(first + "\r" + second + "\r");
    ASSERT_EQ(dev.seen.size(), 2u);
    EXPECT_EQ(dev.seen[0].response, response_of(first));
    EXPECT_EQ(dev.seen[1].response, response_of(second));

    // Without a second request the second frame answers nothing and is dropped.
    Probe quiet;
    quiet.write_pmbus_cmd(0x46, 0x42);
    quiet.feed(first + "\r" + second + "\r");
    EXPECT_EQ(quiet.seen.size(), 1u);
    EXPECT_EQ(quiet.frameCounters().dropped[static_cast<int>(FrameDrop::Unsolicited)], 1u);
}

TEST(Engine, BytesBeforeTheStartMarkAreSkipped) {
    static const char kNoise[] = "\r\n\0\x7f\xff noise 20014042E002 ";
    // The length is given because the noise contains a NUL, at which a plain C string would end.
    // The minus one leaves out the literal's own terminator.
    const std::string garbage(kNoise, sizeof kNoise - 1);
    Probe dev;
    dev.write_pmbus_cmd(0x40, 0x42);
    dev.feed(garbage + kShortResponse + "\r\n");
    ASSERT_EQ(dev.seen.size(), 1u);
    EXPECT_EQ(dev.seen[0].response, response_of(kShortResponse));
    // The noise is 25 bytes long, so 26 are skipped in all. Skipped bytes have their own counter
    // and do not count as dropped frames.
    EXPECT_EQ(dev.frameCounters().skippedBytes, garbage.size() + 1);  // and the '\n' after the frame
    EXPECT_EQ(dev.droppedTotal(), 0u);
}

TEST(Engine, MalformedFramesAreDroppedWithTheirReason) {
    const std::string good = kShortResponse + "\r";
    struct Case {
        const char* what;
        std::string bytes;
        FrameDrop why;
        const char* name;  // as zemp-host's "error" events and traces name it
    };
    const Case cases[] = {
        {"LCHKSUM wrong", framed("~20014042D00201"), FrameDrop::BadLengthChecksum, "bad LCHKSUM"},
        {"LENID odd", framed("~20014042D003010"), FrameDrop::OddLength, "odd LENID"},
        {"fewer INFO digits than LENID", framed("~20014042E002"), FrameDrop::BadLength, "bad length"},
        {"more INFO digits than LENID", framed("~20014042E0020102"), FrameDrop::BadLength, "bad length"},
        {"shorter than any frame", "~2001404\r", FrameDrop::BadLength, "bad length"},
        {"nothing between the marks", "~\r", FrameDrop::BadLength, "bad length"},
        {"CHKSUM wrong", "~20014042E00201FD3C\r", FrameDrop::BadChecksum, "bad checksum"},
        {"non-hex digit in INFO", framed("~20014042E0020G"), FrameDrop::BadHex, "bad hex digit"},
        {"non-hex digit in CHKSUM", "~20014042E00201FD3Z\r", FrameDrop::BadHex, "bad hex digit"},
        {"NUL inside",
         framed(std::string("~20014042E002\0"
                            "1",
                            15)),
         FrameDrop::BadHex, "bad hex digit"},
        {"cut short by a new '~'", "~20014042E0020", FrameDrop::Cut, "cut frame"},
        {"longer than the longest frame", "~" + std::string(frame::Assembler::kMaxChars, '0') + "\r",
         FrameDrop::Overrun, "overrun"},
        {"longer than the longest frame, never ended", "~" + std::string(5000, '0'), FrameDrop::Overrun, "overrun"},
        {"wrong ADR", framed("~20024042E00201"), FrameDrop::WrongAddress, "wrong address"},
        // The request written just before, heard back: it decodes, but as an
        // answer it would carry RTN 0x42.
        {"the request itself", "~200140420000FDB3\r", FrameDrop::Echo, "echo of the request"},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        ScopedHostServices scope(host);
        Probe dev;
        dev.write_pmbus_cmd(0x40, 0x42);
        host.clear();
        // The bad bytes, then a good response: only the good one reaches the device.
        dev.feed(c.bytes + good);
        ASSERT_EQ(dev.seen.size(), 1u) << c.what;
        EXPECT_FALSE(dev.seen[0].error) << c.what;
        EXPECT_EQ(dev.seen[0].response, response_of(good.substr(0, good.size() - 1))) << c.what;
        EXPECT_EQ(dev.frameCounters().dropped[static_cast<int>(c.why)], 1u) << c.what;
        EXPECT_EQ(dev.droppedTotal(), 1u) << c.what;
        const auto drops = host.of(HostCall::Kind::Drop);
        ASSERT_EQ(drops.size(), 1u) << c.what;
        EXPECT_EQ(drops[0].drop, c.why) << c.what;
        EXPECT_STREQ(frame_drop_name(drops[0].drop), c.name) << c.what;
    }
}

TEST(Engine, LongestLegalFrameIsTakenAndOneDigitMoreIsNot) {
    std::string info;
    // The index is masked to a byte, so the INFO runs through 00 to FF again and again until it
    // has 2047 bytes.
    for (unsigned i = 0; i < PMBusProtocol::kMaxInfoBytes; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", i & 0xFF);
        info += b;
    }
    // LENID FFE is 4094 digits. Its nibbles add up to 15 + 15 + 14 = 44, which is 12 modulo 16,
    // and 16 - 12 gives LCHKSUM 4.
    const std::string longest = framed("~200142004FFE" + info);
    // kMaxChars counts the '~' but not the '\r': 1 + 12 + 4094 + 4 = 4111 characters, and one more
    // for the '\r'.
    ASSERT_EQ(longest.size(), frame::Assembler::kMaxChars + 1);

    Probe dev;
    dev.write_pmbus_cmd(0x42, 0x42);
    dev.feed(longest);
    ASSERT_EQ(dev.seen.size(), 1u);
    EXPECT_EQ(dev.seen[0].response, response_of(longest.substr(0, longest.size() - 1)));

    Probe over;
    over.write_pmbus_cmd(0x42, 0x42);
    // With one digit more the frame is given up while it is being collected, so the reason is
    // Overrun and not the length mismatch it would otherwise be.
    over.feed(framed("~200142004FFE" + info + "0"));
    EXPECT_TRUE(over.seen.empty());
    EXPECT_EQ(over.frameCounters().dropped[static_cast<int>(FrameDrop::Overrun)], 1u);
}

TEST(Engine, GarbageDoesNotMakeMemoryGrow) {
    // Every kind of bad input, wrong-address frames included (they decode fully).
    std::string garbage;
    // All byte values in order, including a '\r' and a '~'. That '~' opens a frame which the start
    // mark of the next piece cuts.
    for (int i = 0; i < 256; ++i) garbage += static_cast<char>(i);
    garbage += framed("~20024600C06E" + std::string(110, '1'));
    garbage += "~20014042E00201FD3C\r~20014042E0";
    garbage += "~" + std::string(6000, 'A') + "\r";
    // Each mark cuts the frame opened by the one before it, giving 2999 drops in a pass. The last
    // one stays open and is ended by the '\r' among the first bytes of the next pass.
    garbage += std::string(3000, '~');

    Probe dev;
    dev.write_pmbus_cmd(0x40, 0x42);  // quiet default services: drops are only counted
    // The first pass may size the decode buffer once; the second starts, as every
    // later one, inside the frame that the last '~' opened.
    dev.feed(garbage);
    const std::uint32_t afterFirst = dev.droppedTotal();
    dev.feed(garbage);
    const std::uint32_t perPass = dev.droppedTotal() - afterFirst;
    ASSERT_GT(perPass, 3000u);
    std::size_t allocations = 0;
    {
        // Counting starts after the two warm-up passes. The loop bypasses feed(), whose copy of
        // the string would be counted, and the result is read before the counter dies so that the
        // checks can run outside it.
        alloc_counter::Counting counting;
        for (int pass = 0; pass < 50; ++pass)
            dev.process(reinterpret_cast<unsigned char*>(&garbage[0]), static_cast<unsigned int>(garbage.size()));
        allocations = counting.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(dev.seen.empty());
    // 51 is the second pass and the fifty counted ones; the first is in afterFirst. An equal
    // number per pass shows that no state builds up.
    EXPECT_EQ(dev.droppedTotal(), afterFirst + 51 * perPass);
    // Still in step: a good response after all that is taken.
    dev.feed(kShortResponse + "\r");
    EXPECT_EQ(dev.seen.size(), 1u);
}

TEST(Engine, ProcessingStalledAndTheCommandStateAcrossAnExchange) {
    struct Step {
        const char* what;
        std::function<void(Probe&)> act;
        bool processing, stalled;
        std::size_t seen;
    };
    const std::string response = kShortResponse + "\r";
    const std::string errorResponse = framed("~200140040000");
    auto request = [](Probe& d) {
        d.cmdState_ = 7;
        d.write_pmbus_cmd(0x40, 0x42);
    };
    auto takeAndAsk = [](Probe& d) {
        d.onPayload = [](Probe& p) {
            p.cmdState_ = 8;
            p.write_pmbus_cmd(0x40, 0x44);
            return 1;
        };
    };
    auto takeAndEnd = [](Probe& d) {
        d.onPayload = [](Probe& p) {
            p.Reset();
            return 0;
        };
    };
    const Step steps[] = {
        {"new device", [](Probe&) {}, false, false, 0},
        {"a good frame with nothing asked", [&](Probe& d) { d.feed(response); }, false, false, 0},
        {"request written", request, true, false, 0},
        {"a bad frame", [](Probe& d) { d.feed("~20014042E00201FD3C\r"); }, true, false, 0},
        {"half a response", [&](Probe& d) { d.feed(response.substr(0, 9)); }, true, false, 0},
        {"its rest, taken, next request written",
         [&](Probe& d) {
             takeAndAsk(d);
             d.feed(response.substr(9));
         },
         true, false, 1},
        {"response taken, nothing written",
         [&](Probe& d) {
             d.onPayload = nullptr;
             d.feed(response);
         },
         false, true, 2},
        {"host resets the line", [](Probe& d) { d.Reset(); }, false, false, 2},
        {"request again", request, true, false, 2},
        {"an error response", [&](Probe& d) { d.feed(errorResponse); }, false, true, 3},
        {"request again", request, true, false, 3},
        {"the last response ends the round",
         [&](Probe& d) {
             takeAndEnd(d);
             d.feed(response);
         },
         false, false, 4},
    };
    RecordingHost host;
    ScopedHostServices scope(host);
    Probe dev;
    for (const Step& s : steps) {
        s.act(dev);
        EXPECT_EQ(dev.IsProcessing(), s.processing) << s.what;
        EXPECT_EQ(dev.IsStalled(), s.stalled) << s.what;
        EXPECT_EQ(dev.seen.size(), s.seen) << s.what;
    }
    // The state the device set before each request is the one it finds at the response.
    ASSERT_EQ(dev.seen.size(), 4u);
    EXPECT_EQ(dev.seen[0].cmdState, 7);
    EXPECT_EQ(dev.seen[1].cmdState, 8);
    EXPECT_EQ(dev.seen[2].cmdState, 7);
    EXPECT_EQ(dev.seen[3].cmdState, 7);
    EXPECT_EQ(dev.frameCounters().dropped[static_cast<int>(FrameDrop::Unsolicited)], 1u);
}

TEST(Engine, AddressComesFromTheConfiguration) {
    struct Case {
        const char* json;  // the "address" value; "-" for no key
        bool ok;
        unsigned address;  // after the call, starting from 1
    };
    // A refused value leaves the address at 1. The large ones need a range check before narrowing:
    // cut to a byte, 256 would pass as 0 and 18446744073709551615 as 255.
    const Case cases[] = {
        {"-", true, 1},
        {"0", true, 0},
        {"2", true, 2},
        {"255", true, 255},
        {"2.0", true, 2},
        {"256", false, 1},
        {"-1", false, 1},
        {"1.5", false, 1},
        {"\"2\"", false, 1},
        {"true", false, 1},
        {"[2]", false, 1},
        {"18446744073709551615", false, 1},
        {"-9223372036854775808", false, 1},
    };
    for (const Case& c : cases) {
        Json::Value config(Json::objectValue);
        // Another key is present in every case, so a missing address is tested on a configuration
        // that is not empty.
        config["acSetting"] = Json::Value(Json::arrayValue);
        if (std::string(c.json) != "-") {
            Json::Value v;
            const std::string text = c.json;
            std::string err;
            Json::CharReaderBuilder b;
            // newCharReader hands ownership to the caller. The builder's default settings accept a
            // bare value such as 2 as a whole document, so the cases need no enclosing object.
            std::unique_ptr<Json::CharReader> reader(b.newCharReader());
            ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &err)) << c.json;
            config["address"] = v;
        }
        Probe dev;
        EXPECT_EQ(dev.InitSetting(config), c.ok) << c.json;
        EXPECT_EQ(dev.address(), c.address) << c.json;
    }
    Probe none;
    // A null configuration counts as one without an address, while an array is refused.
    EXPECT_TRUE(none.InitSetting(Json::Value()));
    EXPECT_FALSE(none.InitSetting(Json::Value(Json::arrayValue)));

    // Frames from another unit are dropped; configured for that unit, they are taken.
    const std::string fromUnit2 = frame_lines::captured()[3];
    Probe dev;
    Json::Value config;
    config["address"] = 2;
    ASSERT_TRUE(dev.InitSetting(config));
    dev.write_pmbus_cmd(0x46, 0x47);
    // The first frame is well formed but comes from unit 1. Dropping it leaves the request
    // outstanding for the frame from unit 2 that follows.
    dev.feed(kShortResponse + "\r" + fromUnit2 + "\r");
    ASSERT_EQ(dev.seen.size(), 1u);
    EXPECT_EQ(dev.seen[0].response, response_of(fromUnit2));
    EXPECT_EQ(dev.frameCounters().dropped[static_cast<int>(FrameDrop::WrongAddress)], 1u);
}

}  // namespace
