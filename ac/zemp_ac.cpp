#include "ac/zemp_ac.h"

#include <cstddef>
#include <cstdint>

#include "ac/ac_alarms.h"
#include "common/bytes.h"
#include "common/packed.h"

namespace {

// A two-byte field as the plant sends it (big-endian), over `scale`, or `none`
// when both bytes are the same non-zero value.
float fixed_or(zemp::ByteReader& r, float scale, float none) {
    const float v = zemp::fixed_no_value(r.here()) ? none : zemp::fixed_value(r.here(), scale);
    r.skip(2);
    return v;
}

struct FixedField {
    std::size_t at;  // offset in the record
    float scale;
    float none;      // content when the plant has no value
};

constexpr FixedField kChannelFields[] = {
    {offsetof(tele_c_zemp_ac_channel, voltage_a), 10.0f, 0.0f},
    {offsetof(tele_c_zemp_ac_channel, voltage_b), 10.0f, 0.0f},
    {offsetof(tele_c_zemp_ac_channel, voltage_c), 10.0f, 0.0f},
    {offsetof(tele_c_zemp_ac_channel, frequency), 100.0f, 0.0f},
};

}  // namespace

ZEMP_AC::ZEMP_AC() { deviceType_ = "zemp-ac"; }

// Analog values, fixed point. Per channel three voltages (/10) and the frequency
// (/100), the user-defined count p and, when p is 1, the user-defined value (/10,
// always a value); then the three phase currents (/10). One channel:
//
//   01 | 08 98 | 08 98 | 08 98 | 13 88 | 00 | 00 64 | 00 C8 | 01 2C
//   ^0   ^1      ^3      ^5      ^7      ^9   ^10     ^12     ^14
//   N=1  220.0   220.0   220.0   50.00   p=0  10.0    20.0    30.0
//
// No value: the voltages and the frequency read 0.0, the currents -0.1.
int ZEMP_AC::parse40_41(const unsigned char* p, int len) {
    const char* const overflow = zemp::ac::kOverflow40_41;
    zemp::ByteReader r(p, len);
    if (!fits(r, 1, overflow)) return -1;
    if (!take_channel_count(r.u8())) return -1;
    for (tele_c_zemp_ac_channel& ch : channels) {
        for (const FixedField& f : kChannelFields) {
            if (!fits(r, 2, overflow)) return -1;
            zemp::put_at(ch, f.at, fixed_or(r, f.scale, f.none));
        }

        if (!fits(r, 1, overflow)) return -1;
        const std::uint8_t users = r.u8();
        ch.analog_user_count = users;
        if (users == ChannelSizes::P40_41_SIZE()) {
            if (!fits(r, 2, overflow)) return -1;
            zemp::put_at(ch, offsetof(tele_c_zemp_ac_channel, analog_user_value), zemp::fixed_value(r.here(), 10.0f));
            r.skip(2);
        } else {
            if (!fits(r, 2LL * users, overflow)) return -1;
            r.skip(2LL * users);
        }
    }
    for (const std::size_t at : kCurrents) {
        if (!fits(r, 2, overflow)) return -1;
        zemp::put_at(tele, at, fixed_or(r, 10.0f, -0.1f));
    }
    return r.pos();
}

void ZEMP_AC::DoImpCheckAlert() {
    using zemp::ac::kUserAlarms;
    using zemp::ac::kUserRows;
    const std::size_t n = channels.size();
    userAlarmTexts_.prepare(kUserRows.data(), kUserRows.size(), n, zemp::ac::input_label);
    for (std::size_t k = 0; k < n; ++k) {
        const tele_c_zemp_ac_channel& ch = channels[k];
        if (ch.alarm_user_count != ChannelSizes::p40_44_SIZE()) continue;
        for (std::size_t r = 0; r < kUserRows.size(); ++r) {
            zemp::report(*this, userAlarmTexts_.at(k, r), ch.alarm_user_state[kUserAlarms[r].index] != 0);
        }
    }
}
