// The DC distribution unit's alarm tables, checked every round on the unit's
// record: the output voltage alarms, then one fuse alarm per fuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/alarm_table.h"
#include "dc/dc_records.h"

namespace zemp::dc {

// dc_state: 1 too low, 2 too high. The text is the name.
inline constexpr std::size_t kState = offsetof(tele_c_zemp_dc, dc_state);
inline constexpr AlarmRow kVoltageAlarms[] = {
    {3, "DC_0", "06008", "输出电压过低告警", "输出电压过低告警", is(kState, 1)},
    {3, "DC_1", "06009", "输出电压过高告警", "输出电压过高告警", is(kState, 2)},
};

// A fuse state of 3 is a fuse fault. The row reads the first fuse's state; fuse i
// is checked on the record's bytes moved on by i (fuse_unit), so that it reads
// alert_m[i]. Text: "直流<i + 1>" followed by the suffix. Reported only in a round
// whose alarm share carried exactly as many fuse states as the record holds.
inline constexpr std::size_t kFirstFuse = offsetof(tele_c_zemp_dc, alert_m);
inline constexpr AlarmRow kFuseAlarms[] = {
    {1, "DC_3", "06001", "电池熔丝故障告警", "电池熔丝故障告警", is(kFirstFuse, 3)},
};

inline constexpr Active kFuseAlarmsChecked =
    is(offsetof(tele_c_zemp_dc, alert_m_count), tele_c_zemp_dc::ALERT_M_SIZE());

inline const unsigned char* fuse_unit(const tele_c_zemp_dc& tele, std::size_t i) { return bytes_of(tele) + i; }
inline std::string fuse_label(std::size_t i) { return numbered("直流", i); }

}  // namespace zemp::dc
