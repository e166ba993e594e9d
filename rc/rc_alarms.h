// The rectifier group's alarm tables, checked every round on each module record:
// the module fault of the group, then the variant's table of the modules'
// user-defined alarm bytes.
//
// The keys do not carry the module number: every module uses the same keys and
// its text tells it apart. Any value other than the row's code is inactive.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>

#include "common/alarm_table.h"
#include "rc/rc_records.h"

namespace zemp::rc {

// Text: "模块<k + 1>" followed by the suffix.
inline constexpr std::size_t kFaultState = offsetof(tele_c_zemp_rc_channel, fault_state);
inline constexpr AlarmRow kModuleFault[] = {
    {2, "RC_0", "06024", "整流模块故障告警", "整流模块故障告警", is(kFaultState, 1)},
};

// One row per user-defined alarm byte, checked only for a module whose last alarm
// response carried all three. Text: "第<k + 1>" followed by the suffix.
inline constexpr std::size_t kUserAlarm = offsetof(tele_c_zemp_rc_channel, user_alarm);
inline constexpr AlarmRow kUserAlarms[] = {
    {3, "DUZE_RC_0", "06024", "整流模块故障告警", "整流模块紧急告警", is(kUserAlarm + 0, 1)},
    {4, "DUZE_RC_1", "06025", "整流模块风扇告警", "整流模块通讯故障告警", is(kUserAlarm + 1, 1)},
    {3, "DUZE_RC_2", "06027", "整流模块温度过高告警", "整流模块过压关闭告警", is(kUserAlarm + 2, 1)},
};
inline constexpr Active kUserAlarmsChecked =
    is(offsetof(tele_c_zemp_rc_channel, user_alarm_count), tele_c_zemp_rc_channel::P41_44_SIZE());
static_assert(std::size(kUserAlarms) == tele_c_zemp_rc_channel::P41_44_SIZE(), "one row per user-defined alarm byte");

inline std::string module_label(std::size_t k) { return numbered("模块", k); }
inline std::string ordinal_label(std::size_t k) { return numbered("第", k); }

}  // namespace zemp::rc
