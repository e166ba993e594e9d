// The DC distribution unit's telemetry record: the unit's working state and, byte
// for byte, the blob published under its data id, stored as history and restored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/packed.h"

// Capacities of a DC unit's record: the two counted value groups of the analog
// response (M, N), the user-defined analog values (P), the fuse states (ALERT_M)
// and the user-defined alarm states (ALERT_P) of the alarm response.
template <int M, int N, int P, int ALERT_M, int ALERT_P>
struct tele_c_pmbuspower_dc {
    static constexpr int M_SIZE() { return M; }
    static constexpr int N_SIZE() { return N; }
    static constexpr int P_SIZE() { return P; }
    static constexpr int ALERT_M_SIZE() { return ALERT_M; }
    static constexpr int ALERT_P_SIZE() { return ALERT_P; }
};

// 61 bytes, no gaps; integers and floats little-endian, floats IEEE 754 single.
// Scalars are moved by name, the float groups through packed_array (common/packed.h).
// Counts are kept as received and may exceed the capacity of their group; a group
// holds at most its capacity. Entries of the user-defined groups (user_p, alert_p)
// that the last answer did not fill are zero; fuse states past the received count
// keep older contents.
#pragma pack(push, 1)
struct tele_c_zemp_dc : tele_c_pmbuspower_dc<0, 0, 6, 2, 10> {
    std::uint32_t data_id;  // the device's data id
    float dc_voltage;       // DC output voltage, V (value key "v")
    float dc_current;       // DC current, A (value key "i")
    std::uint8_t dc_m;      // first value group: count as received
    // This unit has no room for the first and the second value group: the groups
    // keep their names and take no bytes.
    static constexpr zemp::packed_array<float, M_SIZE()> m_values{};
    std::uint8_t dc_n;  // second value group: count as received
    static constexpr zemp::packed_array<float, N_SIZE()> n_values{};
    std::uint8_t p_count;                        // user-defined analog values: count as received
    zemp::packed_array<float, P_SIZE()> user_p;  // -0.1 where the unit reported no value
    std::uint8_t dc_state;                       // DC voltage state: 1 too low, 2 too high
    std::uint8_t alert_m_count;                  // fuse states: count as received
    std::uint8_t alert_m[ALERT_M_SIZE()];        // 3: fuse fault
    std::uint8_t alert_p_count;                  // user-defined alarm states: count
    std::uint8_t alert_p[ALERT_P_SIZE()];        // as received
    unsigned char update_time[7];                // the round's time stamp (get_ttime)
};
#pragma pack(pop)

static_assert(tele_c_zemp_dc::M_SIZE() == 0 && tele_c_zemp_dc::N_SIZE() == 0,
              "m_values and n_values are declared as groups without room");
static_assert(sizeof(tele_c_zemp_dc) == 61, "DC blob is 61 bytes");
static_assert(offsetof(tele_c_zemp_dc, data_id) == 0);
static_assert(offsetof(tele_c_zemp_dc, dc_voltage) == 4);
static_assert(offsetof(tele_c_zemp_dc, dc_current) == 8);
static_assert(offsetof(tele_c_zemp_dc, dc_m) == 12);
static_assert(decltype(tele_c_zemp_dc::m_values)::size() == 0);  // at 13, no width
static_assert(offsetof(tele_c_zemp_dc, dc_n) == 13);
static_assert(decltype(tele_c_zemp_dc::n_values)::size() == 0);  // at 14, no width
static_assert(offsetof(tele_c_zemp_dc, p_count) == 14);
static_assert(offsetof(tele_c_zemp_dc, user_p) == 15 && sizeof(tele_c_zemp_dc::user_p) == 24);
static_assert(offsetof(tele_c_zemp_dc, dc_state) == 39);
static_assert(offsetof(tele_c_zemp_dc, alert_m_count) == 40);
static_assert(offsetof(tele_c_zemp_dc, alert_m) == 41 && sizeof(tele_c_zemp_dc::alert_m) == 2);
static_assert(offsetof(tele_c_zemp_dc, alert_p_count) == 43);
static_assert(offsetof(tele_c_zemp_dc, alert_p) == 44 && sizeof(tele_c_zemp_dc::alert_p) == 10);
static_assert(offsetof(tele_c_zemp_dc, update_time) == 54 && sizeof(tele_c_zemp_dc::update_time) == 7);
