// The plant's INFO fields, byte for byte, against the sample responses the host's
// decoders carry above them and take as their first test data.
#include <gtest/gtest.h>

#include <functional>

#include "frame/frame_codec.h"
#include "testhost/recording_host.h"
#include "sim/encode.h"

namespace {

using sim::Encoding;
using sim::kNoValue;
using sim::Scenario;

// Encodes small hand-built scenarios and compares the resulting INFO bytes with hex written out in
// a table. Each table entry holds a function that builds its scenario and encodes it; one
// parameterised test runs that function and compares the two sides as hex text. Some entries
// encode a single unit's share, others a complete response with its leading flag and counts. A
// separate test covers rounding and the range of the fixed-point form.
std::string hex(const sim::Bytes& b) { return frame::to_hex(b.data(), b.size(), true); }
// Going through bytes and back drops the bars and blanks and gives both sides the same spelling.
std::string want(const std::string& text) { return hex(hex_bytes(text)); }

// In fixed point 220.0 V is sent in tenths as 2200 (08 98), 50.0 Hz in hundredths as 5000 (13 88),
// and 10 A in tenths as 100 (00 64).
sim::AcUnit ac_unit_220() {
    sim::AcUnit u;
    sim::AcChannel c;
    c.voltage_a = c.voltage_b = c.voltage_c = 220.0;
    c.frequency = 50.0;
    u.channels = {c};
    u.current_a = 10.0;
    u.current_b = 20.0;
    u.current_c = 30.0;
    return u;
}

// The current goes out in whole units, 25 as 00 19, but the user value in tenths, 30.0 as 300 (01
// 2C).
sim::RcModule module_25() {
    sim::RcModule m;
    m.current = 25;
    m.user_values = {30.0};
    return m;
}

struct Case {
    // Also the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Called inside the test body, so an encoder that fails does so under its own case.
    std::function<sim::Bytes()> encode;
    const char* bytes;  // hex, bars and blanks for reading
};

// A case shows as its name in test listings, not as the bytes of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EncodeTest : public ::testing::TestWithParam<Case> {};

TEST_P(EncodeTest, SendsTheLayoutsBytes) { EXPECT_EQ(hex(GetParam().encode()), want(GetParam().bytes)); }

// The AC analog share of one channel at 220 V / 50 Hz with 10, 20 and 30 A.
const char* const kAcShare = "01 | 08 98 08 98 08 98 13 88 | 00 | 00 64 00 C8 01 2C";

const Case kCases[] = {
    {"AcFixedAnalogShare",
     [] {
         sim::Bytes out;
         // put_ac_analog_share() appends to the buffer: channel count, three voltages and the
         // frequency, the count of user values, and after the channels the unit's three currents.
         sim::put_ac_analog_share(out, ac_unit_220(), Encoding::Fixed);
         return out;
     },
     kAcShare},
    {"AcFixedAnalogResponse_FlagThenShares",
     [] {
         Scenario s;
         s.dataflag.ac = 0x11;
         s.ac = {ac_unit_220()};
         // With false there is no unit count: the 01 after the flag 11 is already the channel
         // count of the first share.
         return sim::ac_analog_info(s, Encoding::Fixed, false);
     },
     "11 | 01 | 08 98 08 98 08 98 13 88 | 00 | 00 64 00 C8 01 2C"},
    {"AcAnalogForEveryUnit_NamesTheUnitCount",
     [] {
         Scenario s;
         s.ac = {ac_unit_220(), ac_unit_220()};
         // With true the unit count 02 stands between the flag and the shares.
         return sim::ac_analog_info(s, Encoding::Fixed, true);
     },
     "00 | 02 | 01 08 98 08 98 08 98 13 88 00 00 64 00 C8 01 2C | 01 08 98 08 98 08 98 13 88 00 00 64 00 C8 01 2C"},
    {"AcVoltageThatLooksAbsent_IsSentAsIs",
     // 231.3 V is 09 09 on the wire, which the host reads as "no value".
     [] {
         sim::AcUnit u = ac_unit_220();
         u.channels[0].voltage_a = 231.3;
         // A missing value is sent as 20 20, so the field keeps its two bytes and the currents
         // after it stay in place.
         u.current_a = kNoValue;
         sim::Bytes out;
         sim::put_ac_analog_share(out, u, Encoding::Fixed);
         return out;
     },
     "01 | 09 09 08 98 08 98 13 88 | 00 | 20 20 00 C8 01 2C"},
    {"AcUserValue",
     [] {
         sim::AcUnit u = ac_unit_220();
         // 822.4 in tenths is 8224, which is 20 20, the same two bytes as a missing value; it too
         // must be sent unchanged.
         u.channels[0].user_values = {822.4};
         sim::Bytes out;
         sim::put_ac_analog_share(out, u, Encoding::Fixed);
         return out;
     },
     "01 | 08 98 08 98 08 98 13 88 | 01 20 20 | 00 64 00 C8 01 2C"},
    {"AcFloatAnalog",
     [] {
         Scenario s;
         s.ac = {ac_unit_220()};
         // In the floating-point form a missing value fills four bytes with 20. Floats go out low
         // byte first, 220.0 as 00 00 5C 43, whereas fixed-point values go out high byte first.
         s.ac[0].channels[0].user_values = {kNoValue};
         return sim::ac_analog_info(s, Encoding::Float, true);
     },
     "00 | 01 | 01 | 00 00 5C 43  00 00 5C 43  00 00 5C 43  00 00 48 42 | 01 20 20 20 20 |"
     " 00 00 20 41  00 00 A0 41  00 00 F0 41"},
    {"AcSwitchShare",
     [] {
         sim::AcUnit u;
         u.breakers = {5};
         u.user_switches = {1, 2, 3};
         sim::Bytes out;
         // Each list is preceded by its own count: 01 before the breaker state 5, 03 before the
         // three user switches.
         sim::put_ac_switch_share(out, u);
         return out;
     },
     "01 05 03 01 02 03"},
    {"AcAlarmShare_FurtherStatesAndUserStates",
     [] {
         sim::AcUnit u = ac_unit_220();
         sim::AcChannel& c = u.channels[0];
         c.voltage_a_state = 1;
         c.frequency_state = 2;
         // Both state lists carry a count, 02 and 0A (ten), between the channel's four fixed
         // states and the unit's three current states.
         c.extra_states = {7, 8};
         c.user_alarms = {0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
         u.current_c_state = 3;
         sim::Bytes out;
         sim::put_ac_alarm_share(out, u);
         return out;
     },
     "01 | 01 00 00 02 | 02 07 08 | 0A 00 01 00 00 00 00 00 00 00 09 | 00 00 03"},
    {"AcAlarmResponseForOneGroup_FlagThenShares",
     [] {
         Scenario s;
         s.dataflag.ac = 0x01;
         // A unit without channels still sends its channel count of 00 and the three current
         // states.
         s.ac = {sim::AcUnit{}};
         return sim::ac_alarm_info(s, false);
     },
     "01 | 00 | 00 00 00"},
    {"DcAnalogShare",
     [] {
         sim::DcUnit u;
         u.voltage = 54.0;
         u.current = 42;
         sim::Bytes out;
         sim::put_dc_analog_share(out, u, Encoding::Fixed);
         return out;
     },
     "02 1C 00 2A 00 00 00"},
    {"DcAnalogResponse_UserValues",
     [] {
         Scenario s;
         s.dataflag.dc = 0x10;
         sim::DcUnit u;
         u.voltage = 54.0;
         u.current = 42;
         // Zero and missing must stay distinct: 0.0 becomes 00 00 and kNoValue 20 20. The 25.8 is
         // 258, sent as 01 02.
         u.user_values = {25.8, 0.0, kNoValue};
         s.dc = {u};
         return sim::dc_analog_info(s, Encoding::Fixed);
     },
     "10 | 01 | 02 1C 00 2A 00 00 | 03 01 02 00 00 20 20"},
    {"DcFloatAnalog",
     [] {
         Scenario s;
         sim::DcUnit u;
         u.voltage = 54.0;
         u.current = 42;
         s.dc = {u};
         // Only the measured values widen to four bytes; the three zero bytes after them stay
         // single, as in the fixed-point share.
         return sim::dc_analog_info(s, Encoding::Float);
     },
     "00 | 01 | 00 00 58 42  00 00 28 42 | 00 00 00"},
    {"DcAlarmShare",
     [] {
         sim::DcUnit u;
         u.state = 1;
         // Three fuses give the count 03 and their states in order; the closing 00 is the count of
         // user alarms, which this unit lacks.
         u.fuses = {0, 0, 3};
         sim::Bytes out;
         sim::put_dc_alarm_share(out, u);
         return out;
     },
     "01 03 00 00 03 00"},
    {"RcTwoModuleAnalog",
     [] {
         Scenario s;
         s.dataflag.rc = 0x11;
         s.rectifier.output_voltage = 53.5;
         s.rectifier.modules = {module_25(), module_25()};
         // The output voltage is sent once, ahead of the module count: 53.5 is 535, or 02 17. Each
         // module then has its current, its own user-value count and its values.
         return sim::rc_analog_info(s, Encoding::Fixed);
     },
     "11 | 02 17 | 02 | 00 19 01 01 2C | 00 19 01 01 2C"},
    {"RcFloatAnalog",
     [] {
         Scenario s;
         s.rectifier.output_voltage = 53.5;
         s.rectifier.modules = {module_25()};
         return sim::rc_analog_info(s, Encoding::Float);
     },
     "00 | 00 00 56 42 | 01 | 00 00 C8 41 01 00 00 F0 41"},
    {"RcSwitches",
     [] {
         Scenario s;
         sim::RcModule m;
         m.switches = {1, 2, 3};
         m.user_status = {4};
         // The three switches have no count in front, but the user status has one. A default
         // module therefore takes four bytes: three switch states and a count of 00.
         s.rectifier.modules = {m, sim::RcModule{}};
         return sim::rc_switch_info(s);
     },
     "00 | 02 | 01 02 03 01 04 | 00 00 00 00"},
    {"RcAlarms",
     [] {
         Scenario s;
         s.dataflag.rc = 0x01;
         sim::RcModule m;
         m.fault = 1;
         m.user_alarms = {0, 1, 0};
         s.rectifier.modules = {m};
         return sim::rc_alarm_info(s);
     },
     "01 | 01 | 01 03 00 01 00"},
    {"AcParameters_ThreeUserValues",
     [] {
         Scenario s;
         // These five values are all in tenths, 285.0 as 2850 (0B 22), and go out without a flag
         // or a count; only the user values have a count.
         s.ac_params.values = {{285.0, 187.0, 55.0, 45.0, 10.0}};
         s.ac_params.user_values = {1.0, 2.0, 3.0};
         return sim::ac_param_info(s, Encoding::Fixed);
     },
     "0B 22 07 4E 02 26 01 C2 00 64 | 03 00 0A 00 14 00 1E"},
    {"DcParameters_EightUserValues",
     [] {
         Scenario s;
         s.dc_params.values = {{57.6, 43.2}};
         // The last value, 25.6, is 256 and comes out as 01 00, so a swapped byte order would show
         // here.
         s.dc_params.user_values = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 25.6};
         return sim::dc_param_info(s, Encoding::Fixed);
     },
     "02 40 01 B0 | 08 00 01 00 02 00 03 00 04 00 05 00 06 00 07 01 00"},
    {"DcFloatParameters",
     [] {
         Scenario s;
         s.dc_params.values = {{1.0, 2.0}};
         s.dc_params.user_values = {1.0};
         return sim::dc_param_info(s, Encoding::Float);
     },
     "00 00 80 3F  00 00 00 40 | 01 00 00 80 3F"},
    {"Identification_ModelPaddedTo20Bytes",
     [] {
         Scenario s;
         // Four letters and sixteen zero bytes make up the fixed 20.
         s.model = "ZEMP";
         return sim::identification_info(s);
     },
     "5A 45 4D 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
};

INSTANTIATE_TEST_SUITE_P(Layouts, EncodeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(FixedPoint, RoundsToTheNearestStepAndKnowsItsRange) {
    sim::Bytes out;
    // Cutting off the fraction instead of rounding would send 4997, or 13 85.
    sim::put_value(out, 49.98, sim::kScaleFrequency, Encoding::Fixed);  // 4997.9999... -> 4998
    EXPECT_EQ(hex(out), "1386");
    // At ten steps per unit 6553.5 is 65535, the most two bytes hold; 6553.6 would need 65536 and
    // -0.1 would be negative. A missing value fits because it has a byte pattern of its own and is
    // not scaled.
    EXPECT_TRUE(sim::fixed_fits(6553.5, 10));
    EXPECT_FALSE(sim::fixed_fits(6553.6, 10));
    EXPECT_FALSE(sim::fixed_fits(-0.1, 10));
    EXPECT_TRUE(sim::fixed_fits(kNoValue, 10));
}

}  // namespace
