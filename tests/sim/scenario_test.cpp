// Scenario files: what a person writes, what the simulator refuses, and the
// built-in plant.
#include <gtest/gtest.h>

#include "sim/encode.h"
#include "sim/scenario.h"

namespace {

using sim::Encoding;

// Checks the way from scenario text to a plant description and back. parse_scenario() fills a
// Scenario, or returns false with a message that says where the text is wrong, and
// scenario_to_json() writes text that it can read again. The info encoders show that a description
// survives this round trip down to the bytes sent, while host_config() and scenario_warnings()
// derive the host's settings and any cautions from the same structure. The later tests start from
// default_scenario(), and some alter it first.
TEST(Scenario, ReadsAPlantWithDefaultsForWhatIsLeftOut) {
    const char* text = R"({
      // comments are allowed
      "address": "0x02", "version": 33, "model": "ZEMP",
      "dataflag": {"rc": 17},
      "ac": [{"data_id": 11, "channels": [{"voltage_a": 220.5, "frequency": null, "user_alarms": [0, 1]}],
              "current_b_state": 2}],
      "dc": [{"data_id": 21, "voltage": 54, "fuses": [0, 3]}],
      "rectifier": {"output_voltage": 53.5, "modules": [{"current": 25, "switches": [1, 0, 1]}]},
      "dc_params": {"values": [57.6, 43.2]},
      "faults": {"seed": 9, "rates": {"silence": 0.25, "garbage": 0.5}, "at": [{"request": 3, "fault": "rtn"}],
                 "rtn": 224}
    })";
    sim::Scenario s;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario(text, s, error)) << error;
    EXPECT_EQ(s.address, 2);
    // The text gives plain numbers and the checks use hexadecimal: 33 is 0x21, and 17 and 224
    // below are 0x11 and 0xE0.
    EXPECT_EQ(s.version, 0x21);
    EXPECT_EQ(s.data_id, 1u);
    EXPECT_EQ(s.dataflag.rc, 0x11);
    EXPECT_EQ(s.dataflag.ac, 0);
    ASSERT_EQ(s.ac.size(), 1u);
    ASSERT_EQ(s.ac[0].channels.size(), 1u);
    EXPECT_DOUBLE_EQ(s.ac[0].channels[0].voltage_a, 220.5);
    // A null stays recognizable as "no value", unlike voltage_b, which is left out of the text and
    // becomes 0.
    EXPECT_TRUE(sim::is_no_value(s.ac[0].channels[0].frequency));
    EXPECT_EQ(s.ac[0].channels[0].voltage_b, 0);
    EXPECT_EQ(s.ac[0].channels[0].user_alarms, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(s.ac[0].current_b_state, 2);
    EXPECT_EQ(s.dc[0].fuses, (std::vector<std::uint8_t>{0, 3}));
    EXPECT_EQ(s.rectifier.modules[0].switches, (std::array<std::uint8_t, 3>{1, 0, 1}));
    EXPECT_DOUBLE_EQ(s.dc_params.values[0], 57.6);
    EXPECT_EQ(s.faults.seed, 9u);
    EXPECT_EQ(s.faults.rtn, 0xE0);
    EXPECT_DOUBLE_EQ(s.faults.rates.at(sim::FaultKind::Garbage), 0.5);
    ASSERT_EQ(s.faults.at.size(), 1u);
    EXPECT_EQ(s.faults.at[0].request, 3u);
    EXPECT_EQ(s.faults.at[0].kind, sim::FaultKind::ErrorRtn);
}

TEST(Scenario, RefusesBadInputNamingTheKey) {
    // Limits are tried one step beyond: 6553.5 is 65535 tenths, so 6553.6 would need 65536 and no
    // longer fits two bytes; 655.35 is 65535 hundredths, so 655.36 fails the same way. The list
    // also holds rules that no single value breaks, such as rates of 0.6 and 0.6 adding up to 1.2,
    // or one request named by two faults.
    const struct {
        const char* json;
        const char* error;  // the start of the message
    } cases[] = {
        {"{", "scenario is not JSON (line 1, column 2: "},
        {"[]", "scenario: must be an object"},
        {R"({"adress": 1})", "scenario: \"adress\": unknown key; did you mean \"address\"?"},
        {R"({"address": 256})",
         "scenario: \"address\": must be a whole number from 0 to 255 (or a text such as \"0x1F\"), not 256"},
        {R"({"address": "0x1G"})",
         "scenario: \"address\": must be a whole number from 0 to 255 (or a text such as \"0x1F\"), not the text "
         "\"0x1G\""},
        {R"({"data_id": -1})", "scenario: \"data_id\": must be a whole number from 0 to 4294967295, not -1"},
        {R"({"model": "123456789012345678901"})", "scenario: \"model\": must be a text of at most 20 bytes"},
        {R"({"ac": {}})", "scenario: \"ac\": must be a list, not an object"},
        {R"({"ac": [{"channels": [{"voltag_a": 1}]}]})",
         "scenario: \"ac[0].channels[0].voltag_a\": unknown key; did you mean \"voltage_a\"?"},
        {R"({"ac": [{"channels": [{}, {"voltage_a": 6553.6}]}]})",
         "scenario: \"ac[0].channels[1].voltage_a\": must be a number from 0 to 6553.5 (the plant sends it in two "
         "bytes) or null, not 6553.6"},
        {R"({"ac": [{"channels": [{"frequency": 655.36}]}]})",
         "scenario: \"ac[0].channels[0].frequency\": must be a number from 0 to 655.35"},
        {R"({"dc": [{"current": -1}]})", "scenario: \"dc[0].current\": must be a number from 0 to 65535"},
        {R"({"dc": [{"voltage": "54"}]})",
         "scenario: \"dc[0].voltage\": must be a number from 0 to 6553.5 (the plant sends it in two bytes) or null, "
         "not the text \"54\""},
        {R"({"dc": [{"fuses": [0, 300]}]})", "scenario: \"dc[0].fuses[1]\": must be a whole number from 0 to 255"},
        {R"({"dc": [{"state": 1.5}]})",
         "scenario: \"dc[0].state\": must be a whole number from 0 to 255 (or a text such as \"0x1F\"), not 1.5"},
        {R"({"rectifier": {"modules": [{"switches": [0, 0]}]}})",
         "scenario: \"rectifier.modules[0].switches\": must have 3 entries, not 2"},
        {R"({"ac_params": {"values": [1, 2]}})", "scenario: \"ac_params.values\": must have 5 entries, not 2"},
        {R"({"faults": {"rates": {"silense": 0.1}}})",
         "scenario: \"faults.rates.silense\": unknown key; did you mean \"silence\"?"},
        {R"({"faults": {"rates": {"silence": 1.5}}})",
         "scenario: \"faults.rates.silence\": must be a number from 0 to 1, not 1.5"},
        {R"({"faults": {"rates": {"silence": 0.6, "garbage": 0.6}}})",
         "scenario: \"faults.rates\": must add up to at most 1, not 1.2"},
        {R"({"faults": {"at": [{"request": 0, "fault": "silence"}]}})",
         "scenario: \"faults.at[0].request\": must be a whole number from 1 to 4294967295, not 0"},
        {R"({"faults": {"at": [{"request": 2}]}})", "scenario: \"faults.at[0].fault\": missing (the kind of fault)"},
        {R"({"faults": {"at": [{"request": 2, "fault": "silence"}, {"request": 2, "fault": "rtn"}]}})",
         "scenario: \"faults.at[1].request\": request 2 is named in \"faults.at[0]\" as well"},
        {R"({"rectifier": {"alarm_modules": {"count": 1}}})",
         "scenario: \"rectifier.alarm_modules.from_request\": missing (the first request so answered, from 1)"},
        {R"({"rectifier": {"alarm_modules": {"count": 256, "from_request": 1}}})",
         "scenario: \"rectifier.alarm_modules.count\": must be a whole number from 0 to 255, not 256"},
        {R"({"faults": {"rtn": 0}})",
         "scenario: \"faults.rtn\": must be a whole number from 1 to 255 (0 is a normal answer), not 0"},
        {R"({"address": 1, "address": 2})", "scenario is not JSON (line 1, column 16: Duplicate key: 'address')"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so that nothing left by the one before can satisfy the checks.
        sim::Scenario s;
        std::string error;
        EXPECT_FALSE(sim::parse_scenario(c.json, s, error)) << c.json;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.json << "\n  got: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(Scenario, RefusesAPlantWhoseResponseOutgrowsAFrame) {
    // 255 modules of 255 user values: far more than 2047 bytes of INFO.
    std::string values = "[";
    for (int i = 0; i < 255; ++i) values += i ? ",1" : "1";
    values += "]";
    std::string modules = "[";
    for (int i = 0; i < 255; ++i) modules += std::string(i ? "," : "") + "{\"user_values\": " + values + "}";
    modules += "]";
    sim::Scenario s;
    std::string error;
    // 255 * 255 makes 65025 user values, so even at one byte each they come to more than 30 times
    // the 2047 bytes. Each value is acceptable by itself; it is the size of the whole response
    // that gets the plant refused.
    EXPECT_FALSE(sim::parse_scenario("{\"rectifier\": {\"modules\": " + modules + "}}", s, error));
    EXPECT_NE(error.find("the rectifier analog response would carry"), std::string::npos) << error;
}

TEST(Scenario, WritesWhatItReads) {
    sim::Scenario s = sim::default_scenario();
    // These changes give the round trip something to lose: a reading without a value, a fault
    // rate, a fault tied to request 7, and alarm modules with a count of 1 from request 12.
    s.ac[0].channels[1].voltage_c = sim::kNoValue;
    // 0.125 is a power of two and exact in a double, so no rounding can enter the text.
    s.faults.rates[sim::FaultKind::CutFrame] = 0.125;
    s.faults.at.push_back({7, sim::FaultKind::WrongCid1});
    s.rectifier.alarm_modules = {1, 12};
    const std::string text = sim::scenario_to_json(s);
    sim::Scenario back;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario(text, back, error)) << error;
    // Equal texts cover the fields that scenario_to_json() writes. A field it forgot would be
    // absent from both and go unnoticed, so the checks below look at the parsed structure itself.
    EXPECT_EQ(sim::scenario_to_json(back), text);
    // The plant it describes sends the same bytes.
    EXPECT_EQ(sim::ac_analog_info(back, Encoding::Fixed, false), sim::ac_analog_info(s, Encoding::Fixed, false));
    EXPECT_EQ(sim::dc_param_info(back, Encoding::Fixed), sim::dc_param_info(s, Encoding::Fixed));
    EXPECT_EQ(back.faults.at[0].kind, sim::FaultKind::WrongCid1);
    EXPECT_EQ(back.rectifier.alarm_modules.count, 1u);
    EXPECT_EQ(back.rectifier.alarm_modules.from_request, 12u);
    // Left out when the plant answers for every module, as before the key existed.
    EXPECT_EQ(sim::scenario_to_json(sim::default_scenario()).find("alarm_modules"), std::string::npos);
}

TEST(Scenario, HostConfigurationMatchesThePlant) {
    const Json::Value c = sim::host_config(sim::default_scenario());
    EXPECT_EQ(c["data_id"].asUInt(), 1u);
    EXPECT_EQ(c["address"].asUInt(), 1u);
    // The lists follow the plant's units in order: AC units 11 and 12, then the one DC unit, 21.
    // The rectifier setting is a single object instead of a list, and only its kind is checked.
    ASSERT_EQ(c["acSetting"].size(), 2u);
    EXPECT_EQ(c["acSetting"][0]["data_id"].asUInt(), 11u);
    EXPECT_EQ(c["acSetting"][1]["data_id"].asUInt(), 12u);
    ASSERT_EQ(c["dcSetting"].size(), 1u);
    EXPECT_EQ(c["dcSetting"][0]["data_id"].asUInt(), 21u);
    EXPECT_TRUE(c["rcSetting"].isObject());
}

TEST(Scenario, WarnsWhenTheFirstChannelCountCannotStandForTheUnitCount) {
    sim::Scenario s = sim::default_scenario();
    EXPECT_TRUE(sim::scenario_warnings(s).empty());
    // The default first unit has two channels, matching the two AC units, so no warning was due.
    // Taking one away leaves 1 against 2, and the single warning names both numbers.
    s.ac[0].channels.pop_back();
    ASSERT_EQ(sim::scenario_warnings(s).size(), 1u);
    EXPECT_NE(sim::scenario_warnings(s)[0].find("1 channels and there are 2 AC units"), std::string::npos);
}

}  // namespace
