// The plant a simulator plays: the monitoring unit at the end of the serial line,
// with its AC distribution units, DC distribution units and rectifier modules, the
// values and states each of them reports, and the faults the line should suffer.
//
// Analog values are in engineering units (volts, amperes, hertz); the encoders
// scale them for the wire. A value may be "no value" (kNoValue, `null` in JSON):
// the plant then sends its absent-value marker (two or four equal 0x20 bytes).
// States and counts are single bytes, sent as they stand. Every list is sent with
// its own length as the count byte, so a list of another length than the one the
// host expects is the way to make the plant report an unexpected count.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

namespace sim {

// An analog value the plant reports as absent.
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
inline bool is_no_value(double v) { return v != v; }

struct AcChannel {
    double voltage_a = 0, voltage_b = 0, voltage_c = 0;  // line/phase AB (A), BC (B), CA (C)
    double frequency = 0;
    std::vector<double> user_values;  // user-defined analog values (the host keeps one)
    std::uint8_t voltage_a_state = 0, voltage_b_state = 0, voltage_c_state = 0;
    std::uint8_t frequency_state = 0;
    std::vector<std::uint8_t> extra_states;  // further states the host skips
    std::vector<std::uint8_t> user_alarms;   // user-defined alarm states (the host keeps ten)
};

struct AcUnit {
    unsigned data_id = 0;
    std::vector<AcChannel> channels;
    double current_a = 0, current_b = 0, current_c = 0;
    std::uint8_t current_a_state = 0, current_b_state = 0, current_c_state = 0;
    std::vector<std::uint8_t> breakers;       // breaker states (the host keeps one)
    std::vector<std::uint8_t> user_switches;  // user-defined switch states (the host keeps three)
};

struct DcUnit {
    unsigned data_id = 0;
    double voltage = 0;
    double current = 0;                     // sent unscaled
    std::vector<double> user_values;        // user-defined analog values (the host keeps six)
    std::uint8_t state = 0;                 // output voltage state: 1 low, 2 high
    std::vector<std::uint8_t> fuses;        // fuse states: 3 fault (the host keeps two)
    std::vector<std::uint8_t> user_alarms;  // user-defined alarm states (the host keeps ten)
};

struct RcModule {
    double current = 0;               // sent unscaled
    std::vector<double> user_values;  // user-defined analog values (the host keeps one)
    std::array<std::uint8_t, 3> switches{};
    std::vector<std::uint8_t> user_status;  // user-defined status bytes (the host keeps one)
    std::uint8_t fault = 0;                 // 1 module fault
    std::vector<std::uint8_t> user_alarms;  // user-defined alarm bytes (the host keeps three)
};

// The rectifier alarm answer of a unit that leaves modules out: from request
// `from_request` on (counted as the faults count them; 0: never), it covers only
// the first `count` modules, while the analog and switch answers still cover all.
struct AlarmModules {
    unsigned count = 0;
    unsigned from_request = 0;
};

struct Rectifier {
    double output_voltage = 0;
    std::vector<RcModule> modules;
    AlarmModules alarm_modules;
};

struct AcParams {
    std::array<double, 5> values{};
    std::vector<double> user_values;
};

struct DcParams {
    std::array<double, 2> values{};
    std::vector<double> user_values;  // the host keeps eight
};

// DATAFLAG, the first INFO byte of each part's analog, switch and alarm responses:
// bit 0 asks the host for the alarm states, bit 4 for the switch states.
struct DataFlags {
    std::uint8_t ac = 0, dc = 0, rc = 0;
};

enum class FaultKind {
    BadChecksum,  // the response's CHKSUM is wrong
    CutFrame,     // the response stops half-way, without its carriage return
    Garbage,      // noise bytes on the line before the response
    Silence,      // no response at all
    WrongCid1,    // the response names another part of the plant
    ErrorRtn,     // a non-zero RTN and no INFO
    CountChange,  // one more channel, module or DC unit than the scenario has
};
constexpr int kFaultKinds = 7;

// "bad_checksum", "cut_frame", "garbage", "silence", "wrong_cid1", "rtn", "count_change".
const char* fault_name(FaultKind kind);
bool fault_from_name(const std::string& name, FaultKind& out);

struct FaultAt {
    unsigned request = 0;  // counting the requests addressed to the unit from 1
    FaultKind kind = FaultKind::Silence;
};

struct Faults {
    std::uint64_t seed = 1;
    // Probability per request, each kind on its own; together at most 1.
    std::map<FaultKind, double> rates;
    std::vector<FaultAt> at;  // takes the place of a drawn fault at that request
    std::uint8_t rtn = 0x06;  // RTN of an ErrorRtn fault
};

struct Scenario {
    std::uint8_t address = 1;
    std::uint8_t version = 0x20;
    unsigned data_id = 1;  // the master's data id in the host configuration
    std::string model;     // identification text, at most 20 bytes, padded with NUL
    DataFlags dataflag;
    std::vector<AcUnit> ac;
    std::vector<DcUnit> dc;
    Rectifier rectifier;
    AcParams ac_params;
    DcParams dc_params;
    Faults faults;
};

constexpr std::size_t kModelBytes = 20;

// Two AC units of two channels each, one DC unit, three rectifier modules, and one
// active alarm of each kind the host reports.
Scenario default_scenario();

// Reads a scenario. Missing keys keep the defaults of the structs above (zero,
// empty). Every fault is found: an unknown key (with the nearest known one), a
// value of the wrong kind or out of range, each on its own line of `error` after
// "scenario: " with the path of the value at fault.
bool parse_scenario(const std::string& json, Scenario& out, std::string& error);
std::string scenario_to_json(const Scenario& s);
// Reads a scenario file (a regular file of at most 1 MB); `error` names it:
// "cannot read scenario PATH: ...", "scenario PATH is not JSON (...)", "scenario
// PATH: \"ac[0].adress\": unknown key; ...", one line per fault.
bool load_scenario(const std::string& path, Scenario& out, std::string& error);

// The master configuration that matches the scenario: data ids, address, one
// "acSetting" and "dcSetting" element per unit, an empty "rcSetting".
Json::Value host_config(const Scenario& s);

// Ways the scenario will trouble the host's fixed-point cycle without any fault
// (for a warning; the plant serves it as it stands).
std::vector<std::string> scenario_warnings(const Scenario& s);

}  // namespace sim
