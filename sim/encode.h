// The INFO fields the plant's monitoring unit sends, built from a scenario.
//
// Two encodings of an analog value:
//   fixed point  two bytes, unsigned 16-bit, most significant byte first, the value
//                times its scale (10 for voltages, AC currents, parameters and
//                user-defined values, 100 for the frequency, 1 for the DC current
//                and the rectifier module current); absent: 20 20
//   float        four bytes, IEEE 754 single, least significant byte first;
//                absent: 20 20 20 20
// Counts are single bytes: the length of the list that follows.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/scenario.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

enum class Encoding { Fixed, Float };

constexpr double kScaleVoltage = 10;
constexpr double kScaleFrequency = 100;
constexpr double kScaleAcCurrent = 10;
constexpr double kScaleUser = 10;
constexpr double kScaleParam = 10;
constexpr double kUnscaled = 1;

// True when v (or kNoValue) can be sent in fixed point with that scale.
bool fixed_fits(double v, double scale);

// Appends one analog value; a value that does not fit is clamped to 0..65535.
void put_value(Bytes& out, double v, double scale, Encoding enc);

// One AC unit's share of the AC analog response:
//   N | per channel: Va Vb Vc F | p | p user values | after the channels: Ia Ib Ic
void put_ac_analog_share(Bytes& out, const AcUnit& unit, Encoding enc);
// One AC unit's share of the AC switch response:
//   m | m breaker states | p | p user switch states
void put_ac_switch_share(Bytes& out, const AcUnit& unit);
// One AC unit's share of the AC alarm response:
//   N | per channel: Va Vb Vc F states | m | m states | p | p user states |
//   after the channels: Ia Ib Ic states
void put_ac_alarm_share(Bytes& out, const AcUnit& unit);
// One DC unit's share of the DC analog response:
//   V | I | m = 0 | n = 0 | p | p user values
void put_dc_analog_share(Bytes& out, const DcUnit& unit, Encoding enc);
// One DC unit's share of the DC alarm response:
//   state | m | m fuse states | p | p user states
void put_dc_alarm_share(Bytes& out, const DcUnit& unit);

// Whole INFO fields, one per response.
//
// AC responses: DATAFLAG, then the unit count when the request asked for every
// unit (INFO 0xFF), then each unit's share. Asked for one command group (INFO 1,
// or none), the unit sends no unit count: the first unit's channel count stands in
// that place.
Bytes ac_analog_info(const Scenario& s, Encoding enc, bool unitCount);
Bytes ac_switch_info(const Scenario& s, bool unitCount);
Bytes ac_alarm_info(const Scenario& s, bool unitCount);
// Rectifier analog: DATAFLAG | output voltage | N | per module: I | P | P user values
Bytes rc_analog_info(const Scenario& s, Encoding enc);
// Rectifier switches: DATAFLAG | N | per module: 3 switch states | P | P status bytes
Bytes rc_switch_info(const Scenario& s);
// Rectifier alarms: DATAFLAG | N | per module: fault state | P | P alarm bytes
Bytes rc_alarm_info(const Scenario& s);
// DC responses: DATAFLAG | unit count | each unit's share.
Bytes dc_analog_info(const Scenario& s, Encoding enc);
Bytes dc_alarm_info(const Scenario& s);
// AC parameters: five values | P | P user values.
Bytes ac_param_info(const Scenario& s, Encoding enc);
// DC parameters: two values | P | P user values.
Bytes dc_param_info(const Scenario& s, Encoding enc);
// Identification: the model text in 20 bytes, padded with NUL.
Bytes identification_info(const Scenario& s);

}  // namespace sim
