// Records of the rectifier group: one header for the whole group (which also keeps
// the AC and DC distribution parameters polled every round) and one record per
// rectifier module. Both are packed byte images: the published blob is the header
// followed by the module records, byte for byte, integers and floats little-endian.
// Their scalars are moved by name, their float arrays through packed_array, never
// through a pointer or reference to a member (an unaligned float faults on ARM;
// common/packed.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/packed.h"

// Sizes the group's parsers check: the count of user-defined DC parameters and
// the bytes kept for them.
template <std::uint8_t P42_46_N, std::uint8_t P42_46_BYTES>
struct tele_c_pmbuspower_rc {
    static constexpr std::uint8_t P42_46_NUMBER() { return P42_46_N; }
    static constexpr std::uint8_t P42_46_SIZE() { return P42_46_BYTES; }
};

// Counts of user-defined analog values, status bytes and alarm bytes per module.
template <std::uint8_t P41_41, std::uint8_t P41_43, std::uint8_t P41_44>
struct tele_c_pmbuspower_rc_channel {
    static constexpr std::uint8_t P41_41_SIZE() { return P41_41; }
    static constexpr std::uint8_t P41_43_SIZE() { return P41_43; }
    static constexpr std::uint8_t P41_44_SIZE() { return P41_44; }
};

#pragma pack(push, 1)

// Header of the group, 61 bytes.
struct tele_c_zemp_rc : tele_c_pmbuspower_rc<8, 16> {
    std::uint32_t data_id;                  // the master's data id
    zemp::packed_array<float, 5> ac_param;  // AC distribution parameters, value / 10
    zemp::packed_array<float, 2> dc_param;  // DC distribution parameters, value / 10
    std::uint8_t dc_user_count;             // user-defined DC parameters, as received (8 expected)
    std::uint8_t dc_user_param[16];         // their 8 two-byte values, big-endian as received
    float output_voltage;                   // the group's output voltage, value / 10
    std::uint8_t module_count;              // number of module records that follow
    std::uint8_t update_time[7];            // host time stamp of the last round
};

// One rectifier module, 19 bytes.
struct tele_c_zemp_rc_channel : tele_c_pmbuspower_rc_channel<1, 1, 3> {
    float output_current;            // the received value, unscaled
    std::uint8_t user_analog_count;  // as received (1 expected)
    float user_analog;               // value / 10; 0.0 when the plant marks it empty
    std::uint8_t switch_state[3];    // the module's three status bytes
    std::uint8_t user_status_count;  // as received (1 expected)
    std::uint8_t user_status;
    std::uint8_t fault_state;       // 1: module fault
    std::uint8_t user_alarm_count;  // as received (3 expected)
    std::uint8_t user_alarm[3];     // urgent, communication, over-voltage shutdown
};

#pragma pack(pop)

static_assert(sizeof(tele_c_zemp_rc) == 61, "rectifier header is 61 bytes");
static_assert(offsetof(tele_c_zemp_rc, data_id) == 0, "layout");
static_assert(offsetof(tele_c_zemp_rc, ac_param) == 4, "layout");
static_assert(offsetof(tele_c_zemp_rc, dc_param) == 24, "layout");
static_assert(offsetof(tele_c_zemp_rc, dc_user_count) == 32, "layout");
static_assert(offsetof(tele_c_zemp_rc, dc_user_param) == 33, "layout");
static_assert(offsetof(tele_c_zemp_rc, output_voltage) == 49, "layout");
static_assert(offsetof(tele_c_zemp_rc, module_count) == 53, "layout");
static_assert(offsetof(tele_c_zemp_rc, update_time) == 54, "layout");

static_assert(sizeof(tele_c_zemp_rc_channel) == 19, "rectifier module record is 19 bytes");
static_assert(offsetof(tele_c_zemp_rc_channel, output_current) == 0, "layout");
static_assert(offsetof(tele_c_zemp_rc_channel, user_analog_count) == 4, "layout");
static_assert(offsetof(tele_c_zemp_rc_channel, user_analog) == 5, "layout");
static_assert(offsetof(tele_c_zemp_rc_channel, switch_state) == 9, "layout");
static_assert(offsetof(tele_c_zemp_rc_channel, user_status_count) == 12, "layout");
static_assert(offsetof(tele_c_zemp_rc_channel, user_status) == 13, "layout");
static_assert(offsetof(tele_c_zemp_rc_channel, fault_state) == 14, "layout");
static_assert(offsetof(tele_c_zemp_rc_channel, user_alarm_count) == 15, "layout");
static_assert(offsetof(tele_c_zemp_rc_channel, user_alarm) == 16, "layout");

static_assert(tele_c_zemp_rc::P42_46_NUMBER() == 8 && tele_c_zemp_rc::P42_46_SIZE() == 16, "sizes");
static_assert(tele_c_zemp_rc_channel::P41_41_SIZE() == 1 && tele_c_zemp_rc_channel::P41_43_SIZE() == 1 &&
                  tele_c_zemp_rc_channel::P41_44_SIZE() == 3,
              "sizes");
