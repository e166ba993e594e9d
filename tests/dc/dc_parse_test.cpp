// The DC unit's decoders on their shares of the DC analog and alarm responses.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dc/zemp_dc.h"
#include "testhost/recording_host.h"

// The tables of cases below keep a case to a line, as a reader scans them, where
// the formatter would put each field on a line of its own.
// clang-format off

namespace {

// The unit's analog sample: m = n = 0, six user-defined values (25.8, 0.0, two
// absent, 10.0, 50.0).
const char* const kAnalogSample = "02 1C 00 2A 00 00 06 01 02 00 00 20 20 02 02 00 64 01 F4";
// Voltage state 01, a count of three with the fuse states 00 00 03, then a zero count of user
// states: 1 + 1 + 3 + 1 = 6 bytes. The third fuse state is one more than `alert_m` keeps, and as
// it differs from the other two it would show if it were stored over one of them.
const char* const kAlarmSample = "01 03 00 00 03 00";
constexpr float kMark = 99.0f;  // earlier contents, to see what a parse leaves alone

// Calls the decoders on a bare unit, with no InitV and no round, so that what a test sees comes
// from the parse alone. A decoder returns the number of bytes it consumed, which tells where the
// next unit's share starts, or -1 when the data ends too soon. The host object records what is
// logged on the way.
class DcParse : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }

    // A new unit whose arrays hold marks, and a clean record of host calls.
    void fresh() {
        // Messages pile up in the host across units, and the tests compare the whole list, so it
        // has to be emptied before the next case.
        host.clear();
        dev = std::make_shared<ZEMP_DC>("ZEMP");
        // These members are set by hand in place of InitV. The id 7 is the number in the expected
        // "ProcotolError 7" texts.
        dev->controller_ = host.controller();
        dev->dataId_ = 7;
        // The voltage and the counts get no mark: the cases cut short before them expect the zero
        // that a new unit starts with.
        for (int i = 0; i < 6; ++i) dev->tele.user_p.set(i, kMark);
        for (int i = 0; i < 2; ++i) dev->tele.alert_m[i] = 0xEE;
        for (int i = 0; i < 10; ++i) dev->tele.alert_p[i] = 0xEE;
    }

    // The share in a buffer of exactly its length, so that any read past it is caught
    // by the sanitizer build; `len` may be given apart from the bytes.
    template <typename Parse>
    int run(const std::vector<unsigned char>& bytes, int len, Parse parse) {
        // An empty share gives an array of length zero: its pointer may be passed on, but reading
        // even one byte through it is out of bounds. The array belongs to the fixture and lives
        // until the next run replaces it.
        buffer.reset(new unsigned char[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), buffer.get());
        return parse(buffer.get(), len);
    }
    // Called without a class name, parse42_41 is the fixed-point decoder of ZEMP_DC. The tests
    // reach the floating-point one by naming its class, PMBusPowerDC::parse42_41.
    int analog(const std::string& hex) {
        const auto b = hex_bytes(hex);
        return run(b, static_cast<int>(b.size()), [&](const unsigned char* p, int n) { return dev->parse42_41(p, n); });
    }
    int alarm(const std::string& hex) {
        const auto b = hex_bytes(hex);
        return run(b, static_cast<int>(b.size()), [&](const unsigned char* p, int n) { return dev->parse42_44(p, n); });
    }
    // Reads all six places, not just the first `p_count`, so that a value written beyond the
    // announced ones shows as a lost mark.
    std::vector<float> userP() const {
        std::vector<float> v;
        for (int i = 0; i < 6; ++i) v.push_back(dev->tele.user_p.get(i));
        return v;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // unit goes before the scope, and the host that both were set up with goes last.
    RecordingHost host;
    ScopedHostServices scope{host};
    std::shared_ptr<ZEMP_DC> dev = std::make_shared<ZEMP_DC>("ZEMP");
    std::unique_ptr<unsigned char[]> buffer;
};

TEST_F(DcParse, AnalogSample) {
    // Four bytes of voltage and current, three count bytes and six values of two bytes: 4 + 3 + 12
    // = 19, the whole share.
    EXPECT_EQ(analog(kAnalogSample), 19);
    // Both are big-endian, but the voltage counts tenths and the current whole units: 02 1C is
    // 540, so 54.0, while 00 2A is 42, so 42.0.
    EXPECT_FLOAT_EQ(float(dev->tele.dc_voltage), 54.0f);
    EXPECT_FLOAT_EQ(float(dev->tele.dc_current), 42.0f);
    EXPECT_EQ(dev->tele.dc_m, 0);
    EXPECT_EQ(dev->tele.dc_n, 0);
    EXPECT_EQ(dev->tele.p_count, 6);
    // 01 02 is 258 tenths; 00 00 is a value (zero first byte); 20 20 and 02 02 are absent.
    EXPECT_EQ(userP(), (std::vector<float>{25.8f, 0.0f, -0.1f, -0.1f, 10.0f, 50.0f}));
    // An absent value is no fault: it is stored as -0.1 and nothing is logged.
    EXPECT_TRUE(host.logTexts().empty());
}

TEST_F(DcParse, AnalogShares) {
    struct Case {
        const char* name;
        const char* hex;
        int result;
        std::vector<std::string> logs;
        std::vector<float> userP;
        float voltage;             // 0: not reached
        unsigned char m, n, p;
    };
    // The count not reached: the earlier values stand; reached: what the answer
    // does not fill is zero.
    const std::vector<float> untouched(6, kMark);
    const std::vector<float> none(6, 0.0f);
    const Case cases[] = {
        {"m = n = p = 0", "02 1C 00 2A 00 00 00", 7, {}, none, 54.0f, 0, 0, 0},
        {"m = 1 stepped over", "02 1C 00 2A 01 AA BB 00 01 00 0A", 11,
         {"PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 7 read dc_m is 1, MAX_M is 0"},
         {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 54.0f, 1, 0, 1},
        {"n = 2 stepped over", "02 1C 00 2A 00 02 11 11 22 22 00", 11,
         {"PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 7 read dc_n is 2, MAX_N is 0"}, none, 54.0f, 0, 2, 0},
        {"p = 7 ends the parse", "02 1C 00 2A 00 00 07 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E", 21,
         {"PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 7 read p_count is 7, support user_p max is 6"}, none,
         54.0f, 0, 0, 7},
        {"p = 7 before the next unit's share: its own share is stepped over",
         "02 1C 00 2A 00 00 07 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E | 02 1C 00 2A", 21,
         {"PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 7 read p_count is 7, support user_p max is 6"}, none,
         54.0f, 0, 0, 7},
        {"p = 7 with short data still counts all", "02 1C 00 2A 00 00 07 01", 8,
         {"PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 7 read p_count is 7, support user_p max is 6"}, none,
         54.0f, 0, 0, 7},
        {"user values announced past the data", "02 1C 00 2A 00 00 03 01 02 00", -1,
         {"PMBusPowerAC:ProcotolError 7 read 42_41 read overflow 13 - 10"}, {25.8f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 54.0f, 0, 0, 3},
        {"skipped group past the data", "02 1C 00 2A 05 00 00", -1,
         {"PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 7 read dc_m is 5, MAX_M is 0",
          "PMBusPowerAC:ProcotolError 7 read 42_41 read overflow 15 - 7"},
         untouched, 54.0f, 5, 0, 0},
        {"count byte missing", "02 1C 00 2A 00 00", -1,
         {"PMBusPowerAC:ProcotolError 7 read 42_41 read overflow 7 - 6"}, untouched, 54.0f, 0, 0, 0},
        {"current cut", "02 1C 00", -1, {"PMBusPowerAC:ProcotolError 7 read 42_41 read overflow 4 - 3"}, untouched,
         54.0f, 0, 0, 0},
        {"nothing", "", -1, {"PMBusPowerAC:ProcotolError 7 read 42_41 read overflow 2 - 0"}, untouched, 0.0f, 0, 0,
         0},
    };
    for (const Case& c : cases) {
        fresh();
        EXPECT_EQ(analog(c.hex), c.result) << c.name;
        EXPECT_EQ(host.logTexts(), c.logs) << c.name;
        EXPECT_EQ(userP(), c.userP) << c.name;
        EXPECT_FLOAT_EQ(float(dev->tele.dc_voltage), c.voltage) << c.name;
        EXPECT_EQ(dev->tele.dc_m, c.m) << c.name;
        EXPECT_EQ(dev->tele.dc_n, c.n) << c.name;
        EXPECT_EQ(dev->tele.p_count, c.p) << c.name;
    }
}

TEST_F(DcParse, AlarmShares) {
    struct Case {
        const char* name;
        const char* hex;
        int result;
        std::vector<std::string> logs;
        unsigned char state, mCount;
        std::vector<unsigned char> fuses;  // alert_m after the parse
        unsigned char pCount;
        std::vector<unsigned char> states;  // alert_p after the parse
    };
    // The count not reached: the earlier states stand; reached: what the answer
    // does not fill is zero.
    const std::vector<unsigned char> noStates(10, 0xEE);
    const std::vector<unsigned char> none(10, 0);
    const Case cases[] = {
        {"three fuses, first two kept", kAlarmSample, 6, {}, 1, 3, {0x00, 0x00}, 0, none},
        {"two fuses and two states", "02 02 00 03 02 05 06", 7, {}, 2, 2, {0x00, 0x03}, 2,
         {5, 6, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"twelve states, first ten kept", "00 02 03 03 0C 01 02 03 04 05 06 07 08 09 0A 0B 0C", 17,
         {"PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 7 read 42_44 p is 12,  alert_p is 10"}, 0, 2, {3, 3}, 12,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"fuse states past the data", "00 02 03", -1,
         {"PMBusPowerAC:ProcotolError 7 read 42_44 read overflow 4 - 3"}, 0, 2, {0x03, 0xEE}, 0, noStates},
        {"user states past the data", "00 00 04 01 02", -1,
         {"PMBusPowerAC:ProcotolError 7 read 42_44 read overflow 7 - 5"}, 0, 0, {0xEE, 0xEE}, 4,
         {1, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"count of user states missing", "01 01 03", -1,
         {"PMBusPowerAC:ProcotolError 7 read 42_44 read overflow 4 - 3"}, 1, 1, {0x03, 0xEE}, 0, noStates},
        {"nothing", "", -1, {"PMBusPowerAC:ProcotolError 7 read 42_44 read overflow 1 - 0"}, 0, 0, {0xEE, 0xEE},
         0, noStates},
    };
    for (const Case& c : cases) {
        fresh();
        EXPECT_EQ(alarm(c.hex), c.result) << c.name;
        EXPECT_EQ(host.logTexts(), c.logs) << c.name;
        EXPECT_EQ(dev->tele.dc_state, c.state) << c.name;
        EXPECT_EQ(dev->tele.alert_m_count, c.mCount) << c.name;
        EXPECT_EQ((std::vector<unsigned char>{dev->tele.alert_m[0], dev->tele.alert_m[1]}), c.fuses)
            << c.name;
        EXPECT_EQ(dev->tele.alert_p_count, c.pCount) << c.name;
        std::vector<unsigned char> states;
        for (int i = 0; i < 10; ++i) states.push_back(dev->tele.alert_p[i]);
        EXPECT_EQ(states, c.states) << c.name;
    }
}

TEST_F(DcParse, ZeroOrNegativeLengthReadsNothing) {
    // A later unit's share of a short response: the pointer is at or past the end of
    // the data, so not even its first byte may be read.
    for (int len : {0, -1, -19}) {
        fresh();
        // With no bytes behind the pointer, a decoder that looks at the data before the length
        // reads out of bounds at once.
        std::vector<unsigned char> none;
        EXPECT_EQ(run(none, len, [&](const unsigned char* p, int n) { return dev->parse42_41(p, n); }), -1);
        EXPECT_EQ(run(none, len, [&](const unsigned char* p, int n) { return dev->parse42_44(p, n); }), -1);
        // The floating-point decoder prints its first bytes to standard output. With nothing to
        // read, the line ends after the colon.
        testing::internal::CaptureStdout();
        EXPECT_EQ(run(none, len, [&](const unsigned char* p, int n) { return dev->PMBusPowerDC::parse42_41(p, n); }),
                  -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse 42 41:\n");
        const std::string l = std::to_string(len);
        // The three calls share one host record, so their messages stand in the order of the
        // calls. The first number is the size of the first field: two bytes for the fixed-point
        // voltage, one for the alarm state, four for a float. For -19 the first text ends in "2 -
        // -19".
        EXPECT_EQ(host.logTexts(), (std::vector<std::string>{
                                       "PMBusPowerAC:ProcotolError 7 read 42_41 read overflow 2 - " + l,
                                       "PMBusPowerAC:ProcotolError 7 read 42_44 read overflow 1 - " + l,
                                       "PMBusPowerAC:ProcotolError 7 read 42_41 read overflow 4 - " + l,
                                   }));
    }
}

// Every share cut short at each byte position: the parse either fails or reports no
// more than it was given, and (under the sanitizer build) never reads past the cut.
TEST_F(DcParse, SharesCutAtEveryByte) {
    // The shares cover the paths where a length could be miscounted: skipped groups, more values
    // than the record holds, and absent values.
    struct Share {
        const char* name;
        const char* hex;
        int which;  // 0 fixed-point analog, 1 alarm, 2 floating-point analog
    };
    const Share shares[] = {
        {"analog sample", kAnalogSample, 0},
        {"analog with m and n", "02 1C 00 2A 01 AA BB 01 CC DD 02 01 02 03 04", 0},
        {"analog p = 7", "02 1C 00 2A 00 00 07 01 02", 0},
        {"alarm sample", kAlarmSample, 1},
        {"alarm twelve states", "00 02 03 03 0C 01 02 03 04 05 06 07 08 09 0A 0B 0C", 1},
        {"float analog", "00 00 58 42 00 00 28 42 01 11 11 11 11 00 01 20 20 20 20", 2},
    };
    // One capture spans the loop, to keep the trace of the floating-point decoder out of the
    // test's own output.
    testing::internal::CaptureStdout();
    for (const Share& s : shares) {
        const auto whole = hex_bytes(s.hex);
        // The bound is inclusive: the last turn passes the share uncut, and there the result must
        // be its full length.
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            fresh();
            const std::vector<unsigned char> part(whole.begin(), whole.begin() + static_cast<long>(cut));
            const int n = static_cast<int>(cut);
            const int r = run(part, n, [&](const unsigned char* p, int len) {
                if (s.which == 0) return dev->parse42_41(p, len);
                if (s.which == 1) return dev->parse42_44(p, len);
                return dev->PMBusPowerDC::parse42_41(p, len);
            });
            if (cut == whole.size()) {
                EXPECT_EQ(r, n) << s.name;
            } else {
                // A cut share need not fail. The one with p = 7, cut after 8 bytes, returns 8,
                // because its surplus values are counted only as far as the data goes.
                EXPECT_TRUE(r == -1 || (r >= 0 && r <= n)) << s.name << " cut at " << cut << " gave " << r;
            }
            if (r == -1) {
                // This has to stop the test, since back() on an empty list is undefined.
                ASSERT_FALSE(host.logTexts().empty()) << s.name << " cut at " << cut;
                // The last message is the one to look at: in the share with m and n, the lines
                // about the skipped groups come before the overflow.
                EXPECT_NE(host.logTexts().back().find("read overflow"), std::string::npos) << s.name << " cut at " << cut;
            }
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(DcParse, FloatingPointAnalogTracesItsFirstBytes) {
    struct Case {
        const char* name;
        const char* hex;
        int len;  // -1: the whole share
        const char* trace;
        int result;
        float voltage, current;
        std::vector<float> userP;
        std::vector<std::string> logs;
    };
    const std::vector<float> untouched(6, kMark);
    const std::vector<float> none(6, 0.0f);
    const Case cases[] = {
        {"sample", "00 00 58 42 00 00 28 42 00 00 00", -1, "parse 42 41: 0 0 58 42\n", 11, 54.0f, 42.0f, none, {}},
        {"user values, one absent", "CD CC 58 42 00 00 28 42 00 00 02 20 20 20 20 00 00 C8 41", -1,
         "parse 42 41: cd cc 58 42\n", 19, 54.2f, 42.0f, {-0.1f, 25.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {}},
        {"m = 1 steps four bytes", "00 00 58 42 00 00 28 42 01 AA AA AA AA 00 00", -1, "parse 42 41: 0 0 58 42\n", 15,
         54.0f, 42.0f, none, {"PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 7 read dc_m is 1, MAX_M is 0"}},
        {"p = 7", "00 00 58 42 00 00 28 42 00 00 07 00", -1, "parse 42 41: 0 0 58 42\n", 12, 54.0f, 42.0f, none,
         {"PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 7 read p_count is 7, support user_p max is 6"}},
        {"p = 7 before the next unit's share", "00 00 58 42 00 00 28 42 00 00 07 "
         "11 11 11 11 11 11 11 11 11 11 11 11 11 11"
         " 11 11 11 11 11 11 11 11 11 11 11 11 11 11 | 00 00 58 42", -1,
         "parse 42 41: 0 0 58 42\n", 39, 54.0f, 42.0f, none,
         {"PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 7 read p_count is 7, support user_p max is 6"}},
        {"three bytes", "02 1C 0A", -1, "parse 42 41: 2 1c a\n", -1, 0.0f, 0.0f, untouched,
         {"PMBusPowerAC:ProcotolError 7 read 42_41 read overflow 4 - 3"}},
    };
    for (const Case& c : cases) {
        fresh();
        const auto b = hex_bytes(c.hex);
        testing::internal::CaptureStdout();
        const int r = run(b, c.len < 0 ? static_cast<int>(b.size()) : c.len,
                          [&](const unsigned char* p, int n) { return dev->PMBusPowerDC::parse42_41(p, n); });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace) << c.name;
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_FLOAT_EQ(float(dev->tele.dc_voltage), c.voltage) << c.name;
        EXPECT_FLOAT_EQ(float(dev->tele.dc_current), c.current) << c.name;
        EXPECT_EQ(userP(), c.userP) << c.name;
        EXPECT_EQ(host.logTexts(), c.logs) << c.name;
    }
}


// Two units' shares of one DC analog response, handed out as the master does: each
// unit starts where the one before stopped, with the bytes left. A first unit with
// more user-defined values than its record holds steps over its own share, so that
// the second finds its own; when that share is cut short, the rest is the first
// unit's and the second fails as it always did.
TEST_F(DcParse, TheUnitAfterOneWithTooManyUserValues) {
    struct Case {
        const char* name;
        bool floating;
        const char* hex;
        int first, second;  // what each unit's decoder returns
        float secondVoltage;
        std::vector<std::string> logs;
    };
    const std::string tooMany = "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 7 read p_count is 7, support user_p max is 6";
    const Case cases[] = {
        {"fixed point", false, "02 1C 00 2A 00 00 07 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E | 01 E0 00 10 00 00 00",
         21, 7, 48.0f, {tooMany}},
        {"floating point", true,
         "00 00 58 42 00 00 28 42 00 00 07 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 | 00 00 40 42 00 00 28 42 00 00 00",
         39, 11, 48.0f, {tooMany}},
        {"fixed point, the first share cut short", false, "02 1C 00 2A 00 00 07 01 02 03", 10, -1, 0.0f,
         {tooMany, "PMBusPowerAC:ProcotolError 8 read 42_41 read overflow 2 - 0"}},
        {"floating point, the first share cut short", true, "00 00 58 42 00 00 28 42 00 00 07 11 11", 13, -1, 0.0f,
         {tooMany, "PMBusPowerAC:ProcotolError 8 read 42_41 read overflow 4 - 0"}},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto second = std::make_shared<ZEMP_DC>("ZEMP");
        second->controller_ = host.controller();
        second->dataId_ = 8;
        const auto decode = [&](ZEMP_DC& d, const unsigned char* p, int n) {
            return c.floating ? d.PMBusPowerDC::parse42_41(p, n) : d.parse42_41(p, n);
        };
        const auto b = hex_bytes(c.hex);
        int first = -2, rest = -2;
        run(b, static_cast<int>(b.size()), [&](const unsigned char* p, int n) {
            first = decode(*dev, p, n);
            if (first >= 0) rest = decode(*second, p + first, n - first);
            return first;
        });
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(rest, c.second);
        EXPECT_EQ(dev->tele.p_count, 7);
        EXPECT_EQ(userP(), std::vector<float>(6, 0.0f));  // unread, and not the earlier ones
        EXPECT_FLOAT_EQ(float(second->tele.dc_voltage), c.secondVoltage);
        EXPECT_EQ(host.logTexts(), c.logs);
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
// clang-format on
