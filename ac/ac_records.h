// The AC distribution unit's telemetry record: one packed header and one packed
// record per AC input channel. The blob that is published, stored as history and
// restored is the header followed by the channel records, in channel order, with
// no gap and no trailer: 33 + 36 x N bytes, integers little-endian, floats IEEE 754
// single precision. The structs are that byte image; fields are moved by name
// (scalars) or through packed_array (arrays of floats), never through a pointer or
// a reference to a member (common/packed.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/packed.h"

// How many variable entries the unit's responses may carry, header side.
template <int AirlockMax, int P43Size>
struct tele_c_pmbuspower_ac {
    // Breaker states accepted from the switch-status response (room in the header).
    static constexpr int AIRLOCK_MAX() { return AirlockMax; }
    // User-defined switch states the switch-status response must carry to be stored.
    static constexpr int P40_43_SIZE() { return P43Size; }
};

// How many variable entries the unit's responses may carry, per channel.
template <int P41Size, int P44Size>
struct tele_c_pmbuspower_ac_channel {
    // User-defined analog values per channel the analog response must carry.
    static constexpr int P40_41_SIZE() { return P41Size; }
    // User-defined alarm states per channel the alarm response must carry.
    static constexpr int p40_44_SIZE() { return P44Size; }
};

#pragma pack(push, 1)

struct tele_c_zemp_ac {
    using sizes = tele_c_pmbuspower_ac<1, 3>;

    std::uint32_t data_id;  // the device's data id
    float current_a;        // phase A current, A; -0.1 when the plant has none
    float current_b;
    float current_c;
    std::uint8_t channel_count;  // N, fixed by the first analog response
    std::uint8_t airlock_count;  // breaker states reported
    std::uint8_t airlock_state[sizes::AIRLOCK_MAX()];
    std::uint8_t switch_user_count;  // user-defined switch states reported
    std::uint8_t switch_user_state[sizes::P40_43_SIZE()];
    std::uint8_t current_a_alert;  // alarm state codes, see ac_alarms.h
    std::uint8_t current_b_alert;
    std::uint8_t current_c_alert;
    unsigned char update_time[7];  // the host's time stamp of the last round
};

struct tele_c_zemp_ac_channel {
    using sizes = tele_c_pmbuspower_ac_channel<1, 10>;

    float voltage_a;                                                    // line/phase voltage AB (or A), V
    float voltage_b;                                                    // BC (or B)
    float voltage_c;                                                    // CA (or C)
    float frequency;                                                    // Hz
    std::uint8_t analog_user_count;                                     // user-defined analog values reported
    zemp::packed_array<float, sizes::P40_41_SIZE()> analog_user_value;  // unaligned: offset 17
    std::uint8_t voltage_a_state;
    std::uint8_t voltage_b_state;
    std::uint8_t voltage_c_state;
    std::uint8_t frequency_state;
    std::uint8_t alarm_user_count;  // user-defined alarm states reported
    // [0] AC voltage fault, [1] ambient temperature, [2] surge arrester, rest unused
    std::uint8_t alarm_user_state[sizes::p40_44_SIZE()];
};

#pragma pack(pop)

static_assert(sizeof(tele_c_zemp_ac) == 33, "AC header is 33 bytes");
static_assert(offsetof(tele_c_zemp_ac, data_id) == 0, "");
static_assert(offsetof(tele_c_zemp_ac, current_a) == 4, "");
static_assert(offsetof(tele_c_zemp_ac, current_b) == 8, "");
static_assert(offsetof(tele_c_zemp_ac, current_c) == 12, "");
static_assert(offsetof(tele_c_zemp_ac, channel_count) == 16, "");
static_assert(offsetof(tele_c_zemp_ac, airlock_count) == 17, "");
static_assert(offsetof(tele_c_zemp_ac, airlock_state) == 18, "");
static_assert(offsetof(tele_c_zemp_ac, switch_user_count) == 19, "");
static_assert(offsetof(tele_c_zemp_ac, switch_user_state) == 20, "");
static_assert(offsetof(tele_c_zemp_ac, current_a_alert) == 23, "");
static_assert(offsetof(tele_c_zemp_ac, current_b_alert) == 24, "");
static_assert(offsetof(tele_c_zemp_ac, current_c_alert) == 25, "");
static_assert(offsetof(tele_c_zemp_ac, update_time) == 26, "");

static_assert(sizeof(tele_c_zemp_ac_channel) == 36, "AC channel record is 36 bytes");
static_assert(offsetof(tele_c_zemp_ac_channel, voltage_a) == 0, "");
static_assert(offsetof(tele_c_zemp_ac_channel, voltage_b) == 4, "");
static_assert(offsetof(tele_c_zemp_ac_channel, voltage_c) == 8, "");
static_assert(offsetof(tele_c_zemp_ac_channel, frequency) == 12, "");
static_assert(offsetof(tele_c_zemp_ac_channel, analog_user_count) == 16, "");
static_assert(offsetof(tele_c_zemp_ac_channel, analog_user_value) == 17, "");
static_assert(offsetof(tele_c_zemp_ac_channel, voltage_a_state) == 21, "");
static_assert(offsetof(tele_c_zemp_ac_channel, voltage_b_state) == 22, "");
static_assert(offsetof(tele_c_zemp_ac_channel, voltage_c_state) == 23, "");
static_assert(offsetof(tele_c_zemp_ac_channel, frequency_state) == 24, "");
static_assert(offsetof(tele_c_zemp_ac_channel, alarm_user_count) == 25, "");
static_assert(offsetof(tele_c_zemp_ac_channel, alarm_user_state) == 26, "");
