// Decoding the rectifier analog, switch and alarm responses and the AC and DC
// distribution parameters into the group's records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/rc/rc_support.h"

using namespace rc_test;

namespace {

// The samples shown above the decoders.
const char* const kAnalog = "00 02 17 02 00 19 01 01 2C 00 1E 01 20 20";
// Two lead bytes, the second being the module count, then 5 bytes per module: three switch states,
// a count of 1 and one status byte. That makes 2 + 2 * 5 = 12.
const char* const kSwitches = "00 02 00 01 00 01 05 01 00 00 01 00";
// After the two lead bytes a module takes 5 bytes: fault state, a count of 3 and three alarm
// bytes, again 12 in all.
const char* const kAlarms = "00 02 00 03 00 01 00 01 03 00 00 00";
// Five big-endian values in tenths, then the count of user values: 08 98 is 2200, so 220.0. The
// length is 5 * 2 + 1 = 11.
const char* const kAcParams = "08 98 09 C4 07 08 01 F4 00 64 00";
// Two values in tenths (02 1C is 540, so 54.0), the count 8, then eight 2-byte user values: 2 + 2
// + 1 + 16 = 21 bytes.
const char* const kDcParams = "02 1C 01 E0 08 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08";
// One skipped byte, a 4-byte voltage, the module count, then current, value count and user value:
// 1 + 4 + 1 + 4 + 1 + 4 = 15. The bytes 00 00 56 42 are 0x42560000, which is 53.5.
const char* const kAnalogFloat = "00 00 00 56 42 01 00 00 C8 41 01 00 00 F0 41";
const char* const kAcParamsFloat = "00 00 5C 43 00 00 7A 43 00 00 34 43 00 00 48 42 00 00 20 41 00";
const char* const kDcParamsFloat =
    "00 00 58 42 00 00 40 42 08"
    " 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20";

class RcParsers : public testing::Test {
protected:
    // Member order matters: the host services are in place before the device is made, and
    // destruction runs backwards, so dev is released before the scope and the host.
    RecordingHost host;
    ScopedHostServices scope{host};
    std::shared_ptr<ZEMP_RC> dev = make_device(host);

    int feed(int (ZEMP_RC::*parser)(const unsigned char*, int), const std::string& hex) {
        const std::vector<unsigned char> b = hex_bytes(hex);
        return run_exact([&](const unsigned char* p, int n) { return ((*dev).*parser)(p, n); }, b,
                         static_cast<int>(b.size()));
    }
    // Adopts the two modules of the analog sample.
    void adopt_two() {
        ASSERT_EQ(feed(&ZEMP_RC::parse41_41, kAnalog), 14);
        host.clear();
    }
};

// The device starts without modules, and the first analog response creates them. Voltage is in
// tenths (02 17 is 535, so 53.5) while current is in whole units (00 19 is 25). Module 2 sends 20
// 20, which stands for no value and is stored as 0.0.
TEST_F(RcParsers, AnalogSampleAdoptsAndFillsTwoModules) {
    EXPECT_EQ(feed(&ZEMP_RC::parse41_41, kAnalog), 14);
    EXPECT_EQ(float(dev->tele.output_voltage), 53.5f);
    EXPECT_EQ(dev->tele.module_count, 2);
    ASSERT_EQ(dev->channels.size(), 2u);
    EXPECT_EQ(float(dev->channels[0].output_current), 25.0f);  // unscaled
    EXPECT_EQ(dev->channels[0].user_analog_count, 1);
    EXPECT_EQ(float(dev->channels[0].user_analog), 30.0f);
    EXPECT_EQ(float(dev->channels[1].output_current), 30.0f);
    EXPECT_EQ(float(dev->channels[1].user_analog), 0.0f);
    // Everything not in this response stays zero.
    for (const auto& ch : dev->channels) {
        const std::vector<unsigned char> b = bytes(ch);
        // Current, value count and user value take the first 4 + 1 + 4 = 9 bytes of the record, so
        // the check begins right after them.
        for (std::size_t i = 9; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << i;
    }
    EXPECT_TRUE(host.logTexts().empty());
}

TEST_F(RcParsers, AnalogUserValueRule) {
    const struct {
        const char* bytes;
        float value;
    } cases[] = {{"01 2C", 30.0f}, {"20 20", 0.0f}, {"00 00", 0.0f},
                 {"FF FF", 0.0f},  {"00 01", 0.1f}, {"2C 01", 1126.5f}};
    ASSERT_EQ(feed(&ZEMP_RC::parse41_41, "00 02 17 01 00 19 01 01 2C"), 9);
    for (const auto& c : cases) {
        dev->channels[0].user_analog = 99.0f;  // set by an earlier round; no-value still stores 0.0
        ASSERT_EQ(feed(&ZEMP_RC::parse41_41, std::string("00 02 17 01 00 19 01 ") + c.bytes), 9) << c.bytes;
        EXPECT_EQ(float(dev->channels[0].user_analog), c.value) << c.bytes;
    }
}

// The voltage comes before the module count and is stored first, so it changes to 53.6 (02 18 is
// 536) although the response is refused. The modules and their count stay as they were.
TEST_F(RcParsers, AnalogRefusesAChangedModuleCount) {
    adopt_two();
    const std::vector<unsigned char> modules_before = bytes(dev->channels[0]);
    EXPECT_EQ(feed(&ZEMP_RC::parse41_41, "00 02 18 03 00 05 01 00 01 00 05 01 00 01 00 05 01 00 01"), -1);
    EXPECT_EQ(float(dev->tele.output_voltage), 53.6f);
    EXPECT_EQ(dev->tele.module_count, 2);
    EXPECT_EQ(dev->channels.size(), 2u);
    EXPECT_EQ(bytes(dev->channels[0]), modules_before);
    EXPECT_TRUE(host.logTexts().empty());
}

TEST_F(RcParsers, AnalogSkipsABlockOfAnotherCount) {
    adopt_two();
    dev->channels[0].user_analog = 12.5f;
    //                                   module 1: P = 2      module 2
    EXPECT_EQ(feed(&ZEMP_RC::parse41_41, "00 02 17 02 00 07 02 11 11 22 22 00 09 01 00 64"), 16);
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{
                                   "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError 7 read 41_41 p is 2 not 1"});
    EXPECT_EQ(dev->channels[0].user_analog_count, 2);
    EXPECT_EQ(float(dev->channels[0].user_analog), 0.0f);  // not the earlier 12.5
    EXPECT_EQ(float(dev->channels[0].output_current), 7.0f);
    EXPECT_EQ(float(dev->channels[1].output_current), 9.0f);
    EXPECT_EQ(float(dev->channels[1].user_analog), 10.0f);
}

TEST_F(RcParsers, SwitchStates) {
    adopt_two();
    EXPECT_EQ(feed(&ZEMP_RC::parse41_43, kSwitches), 12);
    const auto& m1 = dev->channels[0];
    const auto& m2 = dev->channels[1];
    EXPECT_EQ(std::vector<unsigned char>(m1.switch_state, m1.switch_state + 3), (std::vector<unsigned char>{0, 1, 0}));
    EXPECT_EQ(m1.user_status_count, 1);
    EXPECT_EQ(m1.user_status, 5);
    EXPECT_EQ(std::vector<unsigned char>(m2.switch_state, m2.switch_state + 3), (std::vector<unsigned char>{1, 0, 0}));
    EXPECT_EQ(m2.user_status, 0);

    // Fewer modules than known: the others keep their states.
    EXPECT_EQ(feed(&ZEMP_RC::parse41_43, "00 01 07 07 07 01 09"), 7);
    EXPECT_EQ(dev->channels[0].user_status, 9);
    EXPECT_EQ(dev->channels[1].switch_state[0], 1);
    EXPECT_EQ(feed(&ZEMP_RC::parse41_43, "00 00"), 2);
    // More modules than known.
    EXPECT_EQ(feed(&ZEMP_RC::parse41_43, "00 03 00 00 00 01 00 00 00 00 01 00 00 00 00 01 00"), -1);
    EXPECT_TRUE(host.logTexts().empty());

    // Another count of status bytes: logged and skipped.
    EXPECT_EQ(feed(&ZEMP_RC::parse41_43, "00 02 01 01 01 02 AA BB 02 02 02 01 03"), 13);
    EXPECT_EQ(
        host.logTexts(),
        std::vector<std::string>{"PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError 7 read 41_43 p is 2, not 1"});
    EXPECT_EQ(dev->channels[0].user_status_count, 2);
    EXPECT_EQ(dev->channels[0].user_status, 0);  // not the earlier 9
    EXPECT_EQ(dev->channels[1].user_status, 3);
}

// Unlike the analog response, this one does not create modules: with none known, a count of 1 is
// already too many and is refused.
TEST_F(RcParsers, SwitchStatesBeforeAnyModuleIsKnown) {
    EXPECT_EQ(feed(&ZEMP_RC::parse41_43, "00 00"), 2);
    EXPECT_EQ(feed(&ZEMP_RC::parse41_43, "00 01 00 00 00 01 00"), -1);
}

TEST_F(RcParsers, AlarmStates) {
    adopt_two();
    EXPECT_EQ(feed(&ZEMP_RC::parse41_44, kAlarms), 12);
    EXPECT_EQ(dev->channels[0].fault_state, 0);
    EXPECT_EQ(dev->channels[0].user_alarm_count, 3);
    EXPECT_EQ(dev->channels[0].user_alarm[1], 1);
    EXPECT_EQ(dev->channels[1].fault_state, 1);
    EXPECT_EQ(dev->channels[1].user_alarm[1], 0);

    // Another count of alarm bytes: logged, skipped, the old bytes not kept.
    EXPECT_EQ(feed(&ZEMP_RC::parse41_44, "00 02 01 02 05 05 00 03 01 01 01"), 11);
    EXPECT_EQ(
        host.logTexts(),
        std::vector<std::string>{"PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError 7 read 41_44 p is 2, not 3"});
    EXPECT_EQ(dev->channels[0].fault_state, 1);
    EXPECT_EQ(dev->channels[0].user_alarm_count, 2);
    EXPECT_EQ(dev->channels[0].user_alarm[1], 0);
    EXPECT_EQ(dev->channels[1].user_alarm[2], 1);
    host.clear();

    // More modules than known: logged, and 0 rather than a failure.
    EXPECT_EQ(feed(&ZEMP_RC::parse41_44, "00 03 00 03 00 00 00 00 03 00 00 00 00 03 00 00 00"), 0);
    EXPECT_EQ(host.logTexts(),
              std::vector<std::string>{"PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError 7 parse p41_44 "
                                       "channel_count not equal 3 != 2 "});
    EXPECT_EQ(dev->channels[1].user_alarm[2], 1);
}

// Fewer modules than known: the modules left out lose the fault and alarm bytes an
// earlier answer gave them (their count stays, so their rows report inactive); an
// answer cut short is not taken and leaves them as they were.
TEST_F(RcParsers, AlarmStatesOfFewerModules) {
    adopt_two();
    const char* const module2InFault = "00 02 00 03 00 00 00 01 03 01 01 01";
    const struct {
        const char* name;
        const char* answer;
        int len;  // -1: all of it
        int result;
        unsigned char fault2, count2, alarm2;
    } cases[] = {
        {"one module", "00 01 00 03 00 00 00", -1, 7, 0, 3, 0},
        {"no module", "00 00", -1, 2, 0, 3, 0},
        {"one module, cut short", "00 01 00 03 00 00 00", 6, -1, 1, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(feed(&ZEMP_RC::parse41_44, module2InFault), 12);
        const std::vector<unsigned char> b = hex_bytes(c.answer);
        EXPECT_EQ(run_exact([&](const unsigned char* p, int n) { return dev->parse41_44(p, n); }, b,
                            c.len < 0 ? static_cast<int>(b.size()) : c.len),
                  c.result);
        const auto& m2 = dev->channels[1];
        EXPECT_EQ(m2.fault_state, c.fault2);
        EXPECT_EQ(m2.user_alarm_count, c.count2);
        EXPECT_EQ(std::vector<unsigned char>(m2.user_alarm, m2.user_alarm + 3),
                  std::vector<unsigned char>(3, c.alarm2));
        EXPECT_EQ(float(dev->channels[1].output_current), 30.0f);  // the analog values are not the alarm answer's
    }
}

TEST_F(RcParsers, AcParameters) {
    EXPECT_EQ(feed(&ZEMP_RC::parse40_46, kAcParams), 11);
    const float want[5] = {220.0f, 250.0f, 180.0f, 50.0f, 10.0f};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(dev->tele.ac_param.get(i), want[i]) << i;

    // User-defined values are counted, not read: the result may lie past len.
    EXPECT_EQ(feed(&ZEMP_RC::parse40_46, "08 98 09 C4 07 08 01 F4 00 64 03"), 17);
    EXPECT_TRUE(host.logTexts().empty());

    // Five values from a share too short for them: nothing read past it.
    EXPECT_EQ(feed(&ZEMP_RC::parse40_46, "08 98 09"), -1);
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{"PMBusPowerAC:ProcotolError 7 read 40_46 read overflow 4 - 3"});
}

TEST_F(RcParsers, DcParameters) {
    EXPECT_EQ(feed(&ZEMP_RC::parse42_46, kDcParams), 21);
    EXPECT_EQ(dev->tele.dc_param.get(0), 54.0f);
    EXPECT_EQ(dev->tele.dc_param.get(1), 48.0f);
    EXPECT_EQ(dev->tele.dc_user_count, 8);
    const std::vector<unsigned char> sample = hex_bytes(kDcParams);
    EXPECT_EQ(std::vector<unsigned char>(dev->tele.dc_user_param, dev->tele.dc_user_param + 16),
              std::vector<unsigned char>(sample.begin() + 5, sample.end()));
    EXPECT_TRUE(host.logTexts().empty());

    // One byte short: the leading values and the count are taken, the user values
    // not, nor left from the answer before.
    EXPECT_EQ(feed(&ZEMP_RC::parse42_46, "00 0A 00 14 08 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"), -1);
    EXPECT_EQ(dev->tele.dc_param.get(1), 2.0f);
    EXPECT_EQ(std::vector<unsigned char>(dev->tele.dc_user_param, dev->tele.dc_user_param + 16),
              std::vector<unsigned char>(16, 0));
    EXPECT_EQ(host.logTexts(),
              std::vector<std::string>{"PMBusPowerAC:ProcotolError 7 read 42_46 read overflow 21 - 20"});
    host.clear();

    // Another count: logged, counted, not compared with len, nothing kept.
    EXPECT_EQ(feed(&ZEMP_RC::parse42_46, "00 0A 00 14 05 01 02 03 04 05 06 07 08 09 0A"), 15);
    EXPECT_EQ(dev->tele.dc_user_count, 5);
    EXPECT_EQ(std::vector<unsigned char>(dev->tele.dc_user_param, dev->tele.dc_user_param + 16),
              std::vector<unsigned char>(16, 0));
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{"ZIZ06I:ProcotolError parse42_46 7 p:5 != 8"});
    EXPECT_EQ(feed(&ZEMP_RC::parse42_46, "00 0A 00 14 05"), 15);
}

// Every response cut at every length (and at none) stops inside what it was
// given, fails, and names where the next field would have ended.
TEST_F(RcParsers, EveryCutResponseFailsWithoutReadingPastIt) {
    using Parse = int (ZEMP_RC::*)(const unsigned char*, int);
    const struct {
        const char* name;
        Parse parser;
        const char* hex;
        bool modulesKnown;
    } responses[] = {
        {"analog", &ZEMP_RC::parse41_41, kAnalog, false},
        {"analog, known modules", &ZEMP_RC::parse41_41, kAnalog, true},
        {"analog, block of another count", &ZEMP_RC::parse41_41, "00 02 17 02 00 07 02 11 11 22 22 00 09 01 00 64",
         true},
        {"switches", &ZEMP_RC::parse41_43, kSwitches, true},
        {"alarms", &ZEMP_RC::parse41_44, kAlarms, true},
        {"AC parameters", &ZEMP_RC::parse40_46, kAcParams, false},
        {"DC parameters", &ZEMP_RC::parse42_46, kDcParams, false},
    };
    for (const auto& resp : responses) {
        const std::vector<unsigned char> whole = hex_bytes(resp.hex);
        for (int len = -1; len < static_cast<int>(whole.size()); ++len) {
            SCOPED_TRACE(std::string(resp.name) + " cut at " + std::to_string(len));
            RecordingHost h;
            ScopedHostServices s(h);
            auto d = make_device(h);
            if (resp.modulesKnown) {
                const std::vector<unsigned char> a = hex_bytes(kAnalog);
                ASSERT_EQ(d->parse41_41(a.data(), 14), 14);
                h.clear();
            }
            const int r =
                run_exact([&](const unsigned char* p, int n) { return ((*d).*resp.parser)(p, n); }, whole, len);
            EXPECT_EQ(r, -1);
            const std::vector<std::string> logs = h.logTexts();
            ASSERT_FALSE(logs.empty());
            const std::string tail = " - " + std::to_string(len);
            EXPECT_EQ(logs.back().substr(logs.back().size() - tail.size()), tail) << logs.back();
        }
    }
}

TEST_F(RcParsers, OverflowNamesTheFieldThatDidNotFit) {
    const struct {
        const char* hex;
        int len;
        const char* line;
    } cases[] = {
        {kAnalog, 0, "PMBusPowerAC:ProcotolError 7 read 41_41 read overflow 3 - 0"},
        {kAnalog, 3, "PMBusPowerAC:ProcotolError 7 read 41_41 read overflow 4 - 3"},
        {kAnalog, 5, "PMBusPowerAC:ProcotolError 7 read 41_41 in channel overflow 6 - 5"},
        {kAnalog, 6, "PMBusPowerAC:ProcotolError 7 read 41_41 in channel overflow 7 - 6"},
        {kAnalog, 13, "PMBusPowerAC:ProcotolError 7 read 41_41 in channel overflow 14 - 13"},
        // The last module's values skipped past the end.
        {"00 02 17 01 00 07 03", 7, "PMBusPowerAC:ProcotolError 7 read 41_41 read overflow 13 - 7"},
    };
    for (const auto& c : cases) {
        RecordingHost h;
        ScopedHostServices s(h);
        auto d = make_device(h);
        EXPECT_EQ(
            run_exact([&](const unsigned char* p, int n) { return d->parse41_41(p, n); }, hex_bytes(c.hex), c.len), -1);
        ASSERT_FALSE(h.logTexts().empty()) << c.line;
        EXPECT_EQ(h.logTexts().back(), c.line);
    }
}

// The template's own decoders read 4-byte little-endian floats, stored unchanged.
class RcFloatParsers : public testing::Test {
protected:
    RecordingHost host;
    ScopedHostServices scope{host};
    std::shared_ptr<Template> dev = make_device<Template>(host);

    // The default of -2 means the whole response, which leaves -1 free to be passed as a length.
    int feed(int (Template::*parser)(const unsigned char*, int), const std::string& hex, int cut = -2) {
        const std::vector<unsigned char> b = hex_bytes(hex);
        return run_exact([&](const unsigned char* p, int n) { return ((*dev).*parser)(p, n); }, b,
                         cut == -2 ? static_cast<int>(b.size()) : cut);
    }
};

TEST_F(RcFloatParsers, Analog) {
    EXPECT_EQ(feed(&Template::parse41_41, kAnalogFloat), 15);
    EXPECT_EQ(float(dev->tele.output_voltage), 53.5f);
    ASSERT_EQ(dev->channels.size(), 1u);
    EXPECT_EQ(float(dev->channels[0].output_current), 25.0f);
    EXPECT_EQ(float(dev->channels[0].user_analog), 30.0f);
    // Four equal bytes carry no value.
    EXPECT_EQ(feed(&Template::parse41_41, "00 00 00 56 42 01 00 00 C8 41 01 41 41 41 41"), 15);
    // The no-value rule covers all four bytes here: 41 41 41 41 would otherwise be an ordinary
    // float, about 12.08.
    EXPECT_EQ(float(dev->channels[0].user_analog), 0.0f);
    // Another count: 4 bytes skipped per value.
    EXPECT_EQ(feed(&Template::parse41_41, "00 00 00 56 42 01 00 00 C8 41 02 01 02 03 04 05 06 07 08"), 19);
    // With a count of 2 the length is 11 + 2 * 4 = 19.
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{
                                   "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError 7 read 41_41 p is 2 not 1"});
    EXPECT_EQ(feed(&Template::parse41_41, kAnalogFloat, 14), -1);
}

TEST_F(RcFloatParsers, AcParameters) {
    EXPECT_EQ(feed(&Template::parse40_46, kAcParamsFloat), 21);
    EXPECT_EQ(dev->tele.ac_param.get(0), 220.0f);
    EXPECT_EQ(dev->tele.ac_param.get(4), 10.0f);
    // A byte takes three characters in the text, so position 60 is byte 20, the count. Setting it
    // to 2 gives 21 + 2 * 4 = 29, again without the values being present.
    EXPECT_EQ(feed(&Template::parse40_46, std::string(kAcParamsFloat).replace(60, 2, "02")), 29);
    EXPECT_EQ(feed(&Template::parse40_46, kAcParamsFloat, 20), -1);
    EXPECT_EQ(host.logTexts().back(), "PMBusPowerAC:ProcotolError 7 read 40_46 read overflow 21 - 20");
}

// A count of 8 stands for eight 4-byte values, 9 + 32 bytes, of which the record
// keeps the first 16 unchanged: the decoder takes 16 bytes after the count, or
// as many as there are when fewer, and counts what it took; a unit that sends
// only the 16 bytes kept (25 in all) is taken, and so is one that sends all 41.
TEST_F(RcFloatParsers, DcParameters) {
    const std::vector<unsigned char> sample = hex_bytes(kDcParamsFloat);
    const struct {
        int len;
        int result;
        std::size_t copied;  // bytes of dc_user_param taken from the answer
    } cases[] = {{41, 25, 16}, {40, 25, 16}, {25, 25, 16}, {20, 20, 11}, {10, 10, 1}, {9, 9, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("len " + std::to_string(c.len));
        host.clear();
        std::memset(dev->tele.dc_user_param, 0xEE, sizeof dev->tele.dc_user_param);
        EXPECT_EQ(feed(&Template::parse42_46, kDcParamsFloat, c.len), c.result);
        EXPECT_EQ(dev->tele.dc_param.get(0), 54.0f);
        EXPECT_EQ(dev->tele.dc_param.get(1), 48.0f);
        EXPECT_EQ(dev->tele.dc_user_count, 8);
        std::vector<unsigned char> want(sample.begin() + 9, sample.begin() + 9 + static_cast<long>(c.copied));
        want.resize(16, 0);  // what the answer did not fill is not the earlier bytes
        EXPECT_EQ(std::vector<unsigned char>(dev->tele.dc_user_param, dev->tele.dc_user_param + 16), want);
        EXPECT_TRUE(host.logTexts().empty());
    }
    // Without the count byte there is nothing to take.
    EXPECT_EQ(feed(&Template::parse42_46, kDcParamsFloat, 8), -1);
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{"PMBusPowerAC:ProcotolError 7 read 42_46 read overflow 9 - 8"});
    host.clear();
    EXPECT_EQ(feed(&Template::parse42_46, "00 00 58 42 00 00 40 42 05"), 29);
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{"ZIZ06I:ProcotolError parse42_46 7 p:5 != 8"});
}

}  // namespace
