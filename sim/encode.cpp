/*
 * Turns a scenario into the byte strings of the monitoring unit's responses. Each *_info function
 * builds one whole field in a new buffer, and the put_* functions append to it, from unit shares
 * down to single values and count bytes. Nothing marks where a part begins except the counts and
 * the fixed sizes, so the order of the calls is the wire format, and a part moved or left out
 * shifts all that follows.
 */
#include "sim/encode.h"

#include <cmath>
#include <cstring>

namespace sim {

namespace {

// Fills every byte of an absent value, so the value keeps its normal width and the fields after it
// keep their places.
constexpr std::uint8_t kAbsent = 0x20;

// The cast keeps the low 8 bits, so a list may hold at most 255 entries for its count to agree
// with the bytes that follow.
void put_count(Bytes& out, std::size_t n) { out.push_back(static_cast<std::uint8_t>(n)); }

void put_states(Bytes& out, const std::vector<std::uint8_t>& states) {
    put_count(out, states.size());
    out.insert(out.end(), states.begin(), states.end());
}

void put_values(Bytes& out, const std::vector<double>& values, double scale, Encoding enc) {
    put_count(out, values.size());
    for (double v : values) put_value(out, v, scale, enc);
}

}  // namespace

bool fixed_fits(double v, double scale) {
    if (is_no_value(v)) return true;
    if (!std::isfinite(v)) return false;
    const double raw = std::round(v * scale);
    return raw >= 0 && raw <= 65535;
}

void put_value(Bytes& out, double v, double scale, Encoding enc) {
    if (enc == Encoding::Fixed) {
        if (is_no_value(v)) {
            out.insert(out.end(), {kAbsent, kAbsent});
            return;
        }
        // A voltage of 220.5 with scale 10 becomes 2205, which is 0x089D and goes out as 08 9D.
        double raw = std::round(v * scale);
        // Written as a negated test so that a NaN, which fails every comparison, also becomes 0;
        // converting it to unsigned would be undefined.
        if (!(raw >= 0)) raw = 0;
        if (raw > 65535) raw = 65535;
        const unsigned r = static_cast<unsigned>(raw);
        out.push_back(static_cast<std::uint8_t>(r >> 8));  // big-endian
        out.push_back(static_cast<std::uint8_t>(r & 0xFF));
        return;
    }
    // From here on the value is a float and the scale is not used: 220.5 is sent as it is, in the
    // bytes 00 80 5C 43.
    if (is_no_value(v)) {
        out.insert(out.end(), {kAbsent, kAbsent, kAbsent, kAbsent});
        return;
    }
    // Both targets are little-endian: the float's own bytes are the wire's order.
    const float f = static_cast<float>(v);
    std::uint8_t b[4];
    std::memcpy(b, &f, sizeof b);
    out.insert(out.end(), b, b + 4);
}

// Channels vary in length with their user values, so a reader must take each count to find the
// next channel. The three currents belong to the unit and come once, after the last channel. One
// channel without user values takes 1 + 8 + 1 + 6 = 16 bytes in fixed point.
void put_ac_analog_share(Bytes& out, const AcUnit& unit, Encoding enc) {
    put_count(out, unit.channels.size());
    for (const AcChannel& c : unit.channels) {
        put_value(out, c.voltage_a, kScaleVoltage, enc);
        put_value(out, c.voltage_b, kScaleVoltage, enc);
        put_value(out, c.voltage_c, kScaleVoltage, enc);
        put_value(out, c.frequency, kScaleFrequency, enc);
        put_values(out, c.user_values, kScaleUser, enc);
    }
    put_value(out, unit.current_a, kScaleAcCurrent, enc);
    put_value(out, unit.current_b, kScaleAcCurrent, enc);
    put_value(out, unit.current_c, kScaleAcCurrent, enc);
}

void put_ac_switch_share(Bytes& out, const AcUnit& unit) {
    put_states(out, unit.breakers);
    put_states(out, unit.user_switches);
}

// Follows the layout of the analog share, with single state bytes for values and one more counted
// list per channel. A channel with two extra states and one user alarm takes 4 + 3 + 2 = 9 bytes.
void put_ac_alarm_share(Bytes& out, const AcUnit& unit) {
    put_count(out, unit.channels.size());
    for (const AcChannel& c : unit.channels) {
        out.insert(out.end(), {c.voltage_a_state, c.voltage_b_state, c.voltage_c_state, c.frequency_state});
        put_states(out, c.extra_states);
        put_states(out, c.user_alarms);
    }
    out.insert(out.end(), {unit.current_a_state, unit.current_b_state, unit.current_c_state});
}

void put_dc_analog_share(Bytes& out, const DcUnit& unit, Encoding enc) {
    put_value(out, unit.voltage, kScaleVoltage, enc);
    put_value(out, unit.current, kUnscaled, enc);
    // The zero counts must be sent although nothing follows them: a reader finds the user values
    // by passing over both groups first.
    put_count(out, 0);  // the first value group: this unit has none
    put_count(out, 0);  // the second value group: none either
    put_values(out, unit.user_values, kScaleUser, enc);
}

void put_dc_alarm_share(Bytes& out, const DcUnit& unit) {
    out.push_back(unit.state);
    put_states(out, unit.fuses);
    put_states(out, unit.user_alarms);
}

Bytes ac_analog_info(const Scenario& s, Encoding enc, bool unitCount) {
    // Braces make a vector of one byte holding the flag; parentheses would make a vector of that
    // many zero bytes.
    Bytes out{s.dataflag.ac};
    // The flag governs this one byte only; the shares of all units in the scenario follow either
    // way.
    if (unitCount) put_count(out, s.ac.size());
    for (const AcUnit& u : s.ac) put_ac_analog_share(out, u, enc);
    return out;
}

Bytes ac_switch_info(const Scenario& s, bool unitCount) {
    Bytes out{s.dataflag.ac};
    if (unitCount) put_count(out, s.ac.size());
    for (const AcUnit& u : s.ac) put_ac_switch_share(out, u);
    return out;
}

Bytes ac_alarm_info(const Scenario& s, bool unitCount) {
    Bytes out{s.dataflag.ac};
    if (unitCount) put_count(out, s.ac.size());
    for (const AcUnit& u : s.ac) put_ac_alarm_share(out, u);
    return out;
}

Bytes rc_analog_info(const Scenario& s, Encoding enc) {
    Bytes out{s.dataflag.rc};
    put_value(out, s.rectifier.output_voltage, kScaleVoltage, enc);
    put_count(out, s.rectifier.modules.size());
    for (const RcModule& m : s.rectifier.modules) {
        // Sent without a scale, so fixed point rounds to whole units: 12.6 goes out as 13.
        put_value(out, m.current, kUnscaled, enc);
        put_values(out, m.user_values, kScaleUser, enc);
    }
    return out;
}

Bytes rc_switch_info(const Scenario& s) {
    Bytes out{s.dataflag.rc};
    put_count(out, s.rectifier.modules.size());
    for (const RcModule& m : s.rectifier.modules) {
        // The switch states have no count before them, unlike the user status, so their number per
        // module is part of the format.
        out.insert(out.end(), m.switches.begin(), m.switches.end());
        put_states(out, m.user_status);
    }
    return out;
}

Bytes rc_alarm_info(const Scenario& s) {
    Bytes out{s.dataflag.rc};
    put_count(out, s.rectifier.modules.size());
    for (const RcModule& m : s.rectifier.modules) {
        out.push_back(m.fault);
        put_states(out, m.user_alarms);
    }
    return out;
}

Bytes dc_analog_info(const Scenario& s, Encoding enc) {
    Bytes out{s.dataflag.dc};
    put_count(out, s.dc.size());
    for (const DcUnit& u : s.dc) put_dc_analog_share(out, u, enc);
    return out;
}

Bytes dc_alarm_info(const Scenario& s) {
    Bytes out{s.dataflag.dc};
    put_count(out, s.dc.size());
    for (const DcUnit& u : s.dc) put_dc_alarm_share(out, u);
    return out;
}

// Starts directly with the values, without the flag byte of the responses above. The first values
// carry no count, so their number and order are fixed; only the user values are counted.
Bytes ac_param_info(const Scenario& s, Encoding enc) {
    Bytes out;
    for (double v : s.ac_params.values) put_value(out, v, kScaleParam, enc);
    put_values(out, s.ac_params.user_values, kScaleParam, enc);
    return out;
}

Bytes dc_param_info(const Scenario& s, Encoding enc) {
    Bytes out;
    for (double v : s.dc_params.values) put_value(out, v, kScaleParam, enc);
    put_values(out, s.dc_params.user_values, kScaleParam, enc);
    return out;
}

Bytes identification_info(const Scenario& s) {
    // Parentheses here give kModelBytes zero bytes, which serve as the padding after a short model
    // text.
    Bytes out(kModelBytes, 0);
    // Copies no more than the field holds: a longer text is cut, and one that fills the field
    // leaves no closing NUL, so a reader must go by the length.
    std::memcpy(out.data(), s.model.data(), s.model.size() < kModelBytes ? s.model.size() : kModelBytes);
    return out;
}

}  // namespace sim
