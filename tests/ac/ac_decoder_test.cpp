// The AC unit's decoders on the plant's responses: values and their no-value
// marks, the channel-count rules, responses cut short, switch and alarm states.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ac/zemp_ac.h"
#include "common/packed.h"
#include "testhost/recording_host.h"
#include "tests/support/aged.h"

// The tables of cases below keep a case to a line, as a reader scans them, where
// the formatter would put each field on a line of its own.
// clang-format off

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bit pattern of a stored float, to tell -0.1 and 0.0 apart exactly.
std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
const std::uint32_t kMinusTenth = 0xBDCCCCCDu;

float user_value(const tele_c_zemp_ac_channel& ch) {
    return ch.analog_user_value.get(0);
}

class AcDecoder : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    // A new device with data id 11 whose log lines reach the recorder.
    void fresh() {
        dev = std::make_shared<ZEMP_AC>();
        dev->dataId_ = 11;
        dev->controller_ = host.controller();
    }
    // Decodes from a buffer of exactly the bytes given, so that a read past them is
    // caught by the address sanitizer.
    int fixed(const Bytes& b) { return dev->parse40_41(b.data(), static_cast<int>(b.size())); }
    int floating(const Bytes& b) { return dev->Base::parse40_41(b.data(), static_cast<int>(b.size())); }
    int switches(const Bytes& b) { return dev->parse40_43(b.data(), static_cast<int>(b.size())); }
    int alarms(const Bytes& b) { return dev->parse40_44(b.data(), static_cast<int>(b.size())); }

    RecordingHost host;
    ScopedHostServices scope{host};
    std::shared_ptr<ZEMP_AC> dev;
};

const char* const kSample = "01 | 08 98 08 98 08 98 13 88 | 00 | 00 64 00 C8 01 2C";

// ---- fixed-point analog values ----

struct FixedCase {
    const char* name;
    const char* hex;
    int result;
    float va, vb, vc, f;
    std::uint32_t iaBits;  // 0: compare ia as a value
    float ia, ib, ic;
};

TEST_F(AcDecoder, FixedPointValuesAndNoValueMarks) {
    const FixedCase cases[] = {
        {"sample", kSample, 16, 220.0f, 220.0f, 220.0f, 50.0f, 0, 10.0f, 20.0f, 30.0f},
        // 09 09 would read 231.3 but equal non-zero bytes mark no value.
        {"no value voltage", "01 | 09 09 08 98 08 98 13 88 | 00 | 00 64 00 C8 01 2C", 16, 0.0f, 220.0f, 220.0f,
         50.0f, 0, 10.0f, 20.0f, 30.0f},
        {"zero is a value", "01 | 00 00 08 98 08 98 13 88 | 00 | 00 64 00 C8 01 2C", 16, 0.0f, 220.0f, 220.0f,
         50.0f, 0, 10.0f, 20.0f, 30.0f},
        {"no value current", "01 | 08 98 08 98 08 98 13 88 | 00 | FF FF 00 C8 01 2C", 16, 220.0f, 220.0f, 220.0f,
         50.0f, kMinusTenth, 0, 20.0f, 30.0f},
        {"no value frequency", "01 | 08 98 08 98 08 98 20 20 | 00 | 00 64 00 C8 01 2C", 16, 220.0f, 220.0f, 220.0f,
         0.0f, 0, 10.0f, 20.0f, 30.0f},
        {"one user value", "01 | 08 98 08 98 08 98 13 88 | 01 20 20 | 00 64 00 C8 01 2C", 18, 220.0f, 220.0f,
         220.0f, 50.0f, 0, 10.0f, 20.0f, 30.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        host.clear();
        EXPECT_EQ(fixed(hex_bytes(c.hex)), c.result);
        ASSERT_EQ(dev->channels.size(), 1u);
        EXPECT_EQ(int(dev->tele.channel_count), 1);
        const auto& ch = dev->channels[0];
        EXPECT_EQ(bits(ch.voltage_a), bits(c.va));
        EXPECT_EQ(float(ch.voltage_b), c.vb);
        EXPECT_EQ(float(ch.voltage_c), c.vc);
        EXPECT_EQ(bits(ch.frequency), bits(c.f));
        if (c.iaBits) EXPECT_EQ(bits(dev->tele.current_a), c.iaBits);
        else EXPECT_EQ(float(dev->tele.current_a), c.ia);
        EXPECT_EQ(float(dev->tele.current_b), c.ib);
        EXPECT_EQ(float(dev->tele.current_c), c.ic);
        EXPECT_TRUE(host.logTexts().empty());
    }
}

TEST_F(AcDecoder, FixedPointUserValue) {
    // 20 20 is a value here (no no-value test): 8224 / 10.
    EXPECT_EQ(fixed(hex_bytes("01 | 08 98 08 98 08 98 13 88 | 01 20 20 | 00 64 00 C8 01 2C")), 18);
    EXPECT_EQ(int(dev->channels[0].analog_user_count), 1);
    EXPECT_EQ(user_value(dev->channels[0]), 822.4f);
    // Two values: skipped, no log line, and the earlier value is not left beside
    // the new count.
    EXPECT_EQ(fixed(hex_bytes("01 | 08 98 08 98 08 98 13 88 | 02 00 01 00 02 | 00 64 00 C8 01 2C")), 20);
    EXPECT_EQ(int(dev->channels[0].analog_user_count), 2);
    EXPECT_EQ(bits(user_value(dev->channels[0])), 0u);
    EXPECT_TRUE(host.logTexts().empty());
}

TEST_F(AcDecoder, ChannelCountIsFixedByTheFirstNonZeroCount) {
    // N = 0: only the currents; the list stays empty and the next count is taken.
    EXPECT_EQ(fixed(hex_bytes("00 | 00 64 00 C8 01 2C")), 7);
    EXPECT_TRUE(dev->channels.empty());
    EXPECT_EQ(float(dev->tele.current_c), 30.0f);

    const Bytes two = hex_bytes("02 | 08 98 08 98 08 98 13 88 00 | 08 FC 08 FC 08 FC 13 88 00 | 00 64 00 C8 01 2C");
    EXPECT_EQ(fixed(two), 25);
    ASSERT_EQ(dev->channels.size(), 2u);
    EXPECT_EQ(float(dev->channels[1].voltage_a), 230.0f);

    // Another count later: refused at once, silently, nothing changed.
    const Bytes three = hex_bytes(
        "03 | 09 C4 09 C4 09 C4 13 88 00 | 09 C4 09 C4 09 C4 13 88 00 | 09 C4 09 C4 09 C4 13 88 00 | 00 01 00 01 00 01");
    std::vector<tele_c_zemp_ac_channel> before = dev->channels;
    EXPECT_EQ(fixed(three), -1);
    EXPECT_EQ(dev->channels.size(), 2u);
    EXPECT_EQ(std::memcmp(before.data(), dev->channels.data(), 2 * sizeof(tele_c_zemp_ac_channel)), 0);
    EXPECT_EQ(float(dev->tele.current_c), 30.0f);
    EXPECT_EQ(int(dev->tele.channel_count), 2);
    EXPECT_TRUE(host.logTexts().empty());
    // The same count as before is still taken.
    EXPECT_EQ(fixed(two), 25);
}

TEST_F(AcDecoder, FixedPointCutShort) {
    // The sample without the last byte of the phase C current.
    Bytes cut = hex_bytes(kSample);
    cut.pop_back();
    dev->tele.current_c = 7.0f;
    EXPECT_EQ(fixed(cut), -1);
    EXPECT_EQ(host.logTexts(),
              std::vector<std::string>{"PMBusPowerAC:ProcotolError 11 read 40_41 read overflow 16 - 15"});
    // What came before the cut is kept.
    ASSERT_EQ(dev->channels.size(), 1u);
    EXPECT_EQ(float(dev->channels[0].frequency), 50.0f);
    EXPECT_EQ(float(dev->tele.current_a), 10.0f);
    EXPECT_EQ(float(dev->tele.current_b), 20.0f);
    EXPECT_EQ(float(dev->tele.current_c), 7.0f);

    // User values that run past the end are an overflow too.
    host.clear();
    EXPECT_EQ(fixed(hex_bytes("01 | 08 98 08 98 08 98 13 88 | 7F 00")), -1);
    EXPECT_EQ(host.logTexts(),
              std::vector<std::string>{"PMBusPowerAC:ProcotolError 11 read 40_41 read overflow 264 - 11"});
}

TEST_F(AcDecoder, EmptyOrNegativeLengthReadsNothing) {
    // Nothing may be read at all: the pointer is not even valid.
    struct Case {
        const char* name;
        int (ZEMP_AC::*decode)(const unsigned char*, int);
        const char* text;
    };
    const Case cases[] = {
        {"40_41", &ZEMP_AC::parse40_41, "PMBusPowerAC:ProcotolError 11 read 40_41 read overflow 1 - {}"},
        {"40_43", &ZEMP_AC::parse40_43, "PMBusPowerAC:ProcotolError 11 read 40_43 read overflow 1 - {}"},
        {"40_44", &ZEMP_AC::parse40_44, "PMBusPowerAC:ProcotolError 11 read 40_44 read overflow 1 - {}"},
    };
    for (const auto& c : cases) {
        for (int len : {0, -1, -100000}) {
            SCOPED_TRACE(std::string(c.name) + " len " + std::to_string(len));
            host.clear();
            EXPECT_EQ(((*dev).*(c.decode))(nullptr, len), -1);
            std::string want = c.text;
            want.replace(want.find("{}"), 2, std::to_string(len));
            EXPECT_EQ(host.logTexts(), std::vector<std::string>{want});
        }
    }
    host.clear();
    EXPECT_EQ(dev->Base::parse40_41(nullptr, 0), -1);
    EXPECT_EQ(host.logTexts().size(), 1u);
}

// ---- floating-point analog values ----

// Little-endian singles: 220.0 = 00 00 5C 43, 50.0 = 00 00 48 42, 10.0 = 00 00 20 41,
// 20.0 = 00 00 A0 41, 30.0 = 00 00 F0 41, 231.3 = CD 4C 67 43.
const char* const kFloatSample =
    "01 | 00 00 5C 43 | 00 00 5C 43 | 00 00 5C 43 | 00 00 48 42 | 00 | 00 00 20 41 | 00 00 A0 41 | 00 00 F0 41";

TEST_F(AcDecoder, FloatingPointSampleWritesItsLine) {
    testing::internal::CaptureStdout();
    const int result = floating(hex_bytes(kFloatSample));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a:220 b:220 c:220 f:50\n");
    EXPECT_EQ(result, 30);
    const auto& ch = dev->channels.at(0);
    EXPECT_EQ(float(ch.voltage_a), 220.0f);
    EXPECT_EQ(float(ch.frequency), 50.0f);
    EXPECT_EQ(float(dev->tele.current_a), 10.0f);
    EXPECT_EQ(float(dev->tele.current_c), 30.0f);
    // Unlike the fixed-point decoder, this one reports a user count other than 1.
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{"PMBusPowerAC:ProcotolError 11 read 40_41 p is 0 not 1"});
}

TEST_F(AcDecoder, FloatingPointNoValueAndUserValues) {
    // Two channels: the first with a no-value voltage AB, a no-value user value and
    // a no-value phase B current; the second with two user values (skipped, logged)
    // and a user value of the first stored byte for byte.
    const Bytes b = hex_bytes(
        "02"
        " | 41 41 41 41 | CD 4C 67 43 | 00 00 5C 43 | 00 00 48 42 | 01 7F 7F 7F 7F"
        " | 00 00 5C 43 | 00 00 5C 43 | 00 00 5C 43 | 20 20 20 20 | 02 01 02 03 04 05 06 07 08"
        " | 00 00 20 41 | 01 01 01 01 | 00 00 00 00");
    testing::internal::CaptureStdout();
    EXPECT_EQ(floating(b), 1 + (17 + 4) + (17 + 8) + 12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a:0 b:231.3 c:220 f:50\na:220 b:220 c:220 f:0\n");
    ASSERT_EQ(dev->channels.size(), 2u);
    EXPECT_EQ(bits(dev->channels[0].voltage_a), 0u);
    EXPECT_EQ(bits(user_value(dev->channels[0])), kMinusTenth);
    EXPECT_EQ(int(dev->channels[1].analog_user_count), 2);
    EXPECT_EQ(bits(dev->channels[1].frequency), 0u);
    EXPECT_EQ(bits(dev->tele.current_b), kMinusTenth);
    EXPECT_EQ(bits(dev->tele.current_c), 0u);  // 00 00 00 00 is the value 0.0
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{"PMBusPowerAC:ProcotolError 11 read 40_41 p is 2 not 1"});

    // Bytes that are a value are kept as received, a signalling NaN included.
    const Bytes nan = hex_bytes(
        "02 | 00 00 5C 43 00 00 5C 43 00 00 5C 43 00 00 48 42 | 01 01 00 80 7F"
        " | 00 00 5C 43 00 00 5C 43 00 00 5C 43 00 00 48 42 | 00 | 00 00 20 41 00 00 20 41 00 00 20 41");
    testing::internal::CaptureStdout();
    EXPECT_EQ(floating(nan), 1 + 21 + 17 + 12);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::memcmp(zemp::bytes_of(dev->channels[0]) + 17, nan.data() + 18, 4), 0);
}

TEST_F(AcDecoder, FloatingPointCutShortAndCountRule) {
    Bytes cut = hex_bytes(kFloatSample);
    cut.resize(cut.size() - 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(floating(cut), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a:220 b:220 c:220 f:50\n");
    EXPECT_EQ(host.logTexts(), (std::vector<std::string>{"PMBusPowerAC:ProcotolError 11 read 40_41 p is 0 not 1",
                                                         "PMBusPowerAC:ProcotolError 11 read 40_41 read overflow 30 - 28"}));

    host.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(floating(hex_bytes("02 | 00 00 5C 43")), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(host.logTexts().empty());
    EXPECT_EQ(dev->channels.size(), 1u);
}

// ---- switch states ----

struct SwitchCase {
    const char* name;
    const char* hex;
    int result;
    int airlockCount, airlock;      // airlock: the stored state
    int userCount;
    const char* userStates;         // the three stored states
    std::vector<std::string> log;
};

TEST_F(AcDecoder, SwitchStates) {
    const SwitchCase cases[] = {
        {"sample", "01 05 03 01 02 03", 6, 1, 5, 3, "01 02 03", {}},
        {"no breaker", "00 03 04 05 06", 5, 0, 0, 3, "04 05 06", {}},
        {"two breakers", "02 05 06 03 01 02 03", -1, 2, 0, 0, "00 00 00",
         {"ProcotolError %u read 40_43 m is %d max %d 11 2 1"}},
        {"two user states", "00 02 07 07", 4, 0, 0, 2, "00 00 00",
         {"PMBusPowerAC:ProcotolError P11 read 40_43 p is 2 not 3"}},
        {"user states cut", "01 05 03 01 02", -1, 1, 5, 3, "00 00 00",
         {"PMBusPowerAC:ProcotolError 11 read 40_43 read overflow 6 - 5"}},
        {"skipped states cut", "00 02 07", -1, 0, 0, 2, "00 00 00",
         {"PMBusPowerAC:ProcotolError P11 read 40_43 p is 2 not 3",
          "PMBusPowerAC:ProcotolError 11 read 40_43 read overflow 4 - 3"}},
        {"breaker cut", "01", -1, 1, 0, 0, "00 00 00",
         {"PMBusPowerAC:ProcotolError 11 read 40_43 read overflow 2 - 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        host.clear();
        EXPECT_EQ(switches(hex_bytes(c.hex)), c.result);
        EXPECT_EQ(int(dev->tele.airlock_count), c.airlockCount);
        EXPECT_EQ(int(dev->tele.airlock_state[0]), c.airlock);
        EXPECT_EQ(int(dev->tele.switch_user_count), c.userCount);
        EXPECT_EQ(Bytes(dev->tele.switch_user_state, dev->tele.switch_user_state + 3), hex_bytes(c.userStates));
        EXPECT_EQ(host.logTexts(), c.log);
    }
}

// ---- alarm states ----

TEST_F(AcDecoder, AlarmStatesBeforeAnyAnalogResponse) {
    // No channel known yet: the count byte is skipped, only the currents are read.
    EXPECT_EQ(alarms(hex_bytes("01 | 01 02 03")), 4);
    EXPECT_EQ(int(dev->tele.current_a_alert), 1);
    EXPECT_EQ(int(dev->tele.current_b_alert), 2);
    EXPECT_EQ(int(dev->tele.current_c_alert), 3);
    EXPECT_TRUE(dev->channels.empty());
}

TEST_F(AcDecoder, AlarmStatesPerChannel) {
    ASSERT_EQ(fixed(hex_bytes("02 | 08 98 08 98 08 98 13 88 00 | 08 98 08 98 08 98 13 88 00 | 00 64 00 C8 01 2C")),
              25);
    // Channel 1: two further states (skipped, logged) and ten user states.
    // Channel 2: eight user states (skipped, logged), its earlier states gone.
    dev->channels[1].alarm_user_state[0] = 9;
    const Bytes b = hex_bytes(
        "02"
        " | 01 02 03 04 | 02 09 09 | 0A 00 01 00 00 00 00 00 00 00 FF"
        " | 00 03 00 02 | 00 | 08 01 01 01 01 01 01 01 01"
        " | 00 02 03");
    EXPECT_EQ(alarms(b), 1 + (6 + 2 + 10) + (6 + 8) + 3);
    const auto& a = dev->channels[0];
    EXPECT_EQ(Bytes({a.voltage_a_state, a.voltage_b_state, a.voltage_c_state, a.frequency_state}),
              hex_bytes("01 02 03 04"));
    EXPECT_EQ(int(a.alarm_user_count), 10);
    EXPECT_EQ(Bytes(a.alarm_user_state, a.alarm_user_state + 10), hex_bytes("00 01 00 00 00 00 00 00 00 FF"));
    const auto& c = dev->channels[1];
    EXPECT_EQ(int(c.voltage_b_state), 3);
    EXPECT_EQ(int(c.alarm_user_count), 8);
    EXPECT_EQ(Bytes(c.alarm_user_state, c.alarm_user_state + 10), Bytes(10, 0));
    EXPECT_EQ(int(dev->tele.current_c_alert), 3);
    EXPECT_EQ(host.logTexts(), (std::vector<std::string>{"PMBusPowerAC:ProcotolError 11 read 40_44 m is 2",
                                                         "PMBusPowerAC:ProcotolError 11 read 40_44 p is 8 not 10"}));
}

TEST_F(AcDecoder, AlarmStatesCutShort) {
    ASSERT_EQ(fixed(hex_bytes(kSample)), 16);
    struct Case {
        const char* hex;
        const char* log;
    };
    const Case cases[] = {
        {"01 | 01 02", "PMBusPowerAC:ProcotolError 11 read 40_44 read overflow 4 - 3"},
        {"01 | 01 02 03 04 | 05 09", "PMBusPowerAC:ProcotolError 11 read 40_44 read overflow 11 - 7"},
        {"01 | 01 02 03 04 | 00 | 0A 00 01", "PMBusPowerAC:ProcotolError 11 read 40_44 read overflow 17 - 9"},
        {"01 | 01 02 03 04 | 00 | 00 | 00 00", "PMBusPowerAC:ProcotolError 11 read 40_44 read overflow 10 - 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        host.clear();
        EXPECT_EQ(alarms(hex_bytes(c.hex)), -1);
        const auto logs = host.logTexts();
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back(), c.log);
    }
}

}  // namespace

// An alarm answer whose own channel count is not the unit's: once the unit knows
// its count (from an analog answer, a restore, 0 included) the answer is walked for
// its result alone and nothing of it is stored; before that its count is not read.
TEST_F(AcDecoder, AlarmAnswerOfAnotherChannelCount) {
    const char* const twoChannels = "02 | 00 00 00 00 | 00 | 00 | 01 01 01 01 | 00 | 00 | 00 00 00";
    const char* const mismatch1 = "PMBusPowerAC:ProcotolError 11 read 40_44 channel_count 2 not 1";
    Bytes stored(33 + 36, 0);
    stored[16] = 1;  // channel count
    stored[23] = stored[24] = stored[25] = 5;  // the current states
    stored[33 + 21] = 5;  // the first voltage state
    struct Case {
        const char* name;
        const char* known;  // "analog 1", "analog 0", "restore 1" or "none"
        const char* answer;
        int result;
        std::vector<std::string> logs;
        bool stored;
    };
    const Case cases[] = {
        {"count not known: as ever, the currents from the bytes after the count", "none", twoChannels, 4, {}, true},
        {"one channel known from the analog answer", "analog 1", twoChannels, 10, {mismatch1}, false},
        {"one channel known from a restore", "restore 1", twoChannels, 10, {mismatch1}, false},
        {"no channel known from the analog answer", "analog 0", twoChannels, 4,
         {"PMBusPowerAC:ProcotolError 11 read 40_44 channel_count 2 not 0"}, false},
        {"cut short: refused as ever, without the overflow line", "analog 1", "02 | 00 00", -1, {mismatch1}, false},
        {"the unit's own count is stored", "analog 1", "01 | 00 00 00 00 | 00 | 00 | 01 01 01", 10,
         {"PMBusPowerAC:ProcotolError 11 read 40_44 p is 0 not 10"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const std::string known = c.known;
        if (known == "none") {
            dev->tele.current_a_alert = dev->tele.current_b_alert = dev->tele.current_c_alert = 5;
        } else if (known == "restore 1") {
            ASSERT_EQ(dev->LoadFromCache(stored.data(), static_cast<int>(stored.size())), 1);
        } else if (known != "none") {
            ASSERT_EQ(fixed(hex_bytes(known == "analog 1" ? kSample : "00 | 00 64 00 C8 01 2C")),
                      known == "analog 1" ? 16 : 7);
            if (known == "analog 1") {
                ASSERT_EQ(alarms(hex_bytes("01 | 05 00 00 00 | 00 | 00 | 05 05 05")), 10);
            } else {
                ASSERT_EQ(alarms(hex_bytes("00 | 05 05 05")), 4);
            }
        }
        const Bytes before(zemp::bytes_of(dev->tele), zemp::bytes_of(dev->tele) + 33);
        const std::vector<tele_c_zemp_ac_channel> channelsBefore = dev->channels;
        host.clear();
        EXPECT_EQ(alarms(hex_bytes(c.answer)), c.result);
        EXPECT_EQ(host.logTexts(), c.logs);
        const Bytes after(zemp::bytes_of(dev->tele), zemp::bytes_of(dev->tele) + 33);
        EXPECT_EQ(after == before, !c.stored);
        ASSERT_EQ(dev->channels.size(), channelsBefore.size());
        for (std::size_t k = 0; k < dev->channels.size(); ++k)
            EXPECT_EQ(std::memcmp(&dev->channels[k], &channelsBefore[k], 36) == 0, !c.stored) << k;
        if (c.stored) {
            EXPECT_EQ(int(dev->tele.current_a_alert), known == "none" ? 0 : 1);
        } else if (known != "analog 0") {
            dev->dataReady_ = true;
            // What the earlier answer said.
            EXPECT_EQ(aged::at_age(*dev, 0, [&] { return dev->Get_Value(0, "ia_alert"); }), "=5");
        }
    }
}
// clang-format on
