// The AC distribution unit's alarm tables: per channel, the state alarms of its
// voltages and frequency; once per unit, the state alarms of the phase currents;
// and the user-defined alarm states that the plant reports per channel.
//
// Every row is checked every round, active or not. The keys do not carry the
// channel number: every channel uses the same keys and its text tells it apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ac/ac_records.h"
#include "common/alarm_table.h"

namespace zemp::ac {

// Alarm state codes of the plant's alarm response. Any other value raises none of
// the state alarms.
enum : std::uint8_t { kStateNormal = 0, kStateLow = 1, kStateHigh = 2, kStatePhaseMissing = 3 };

namespace at {
using Ch = tele_c_zemp_ac_channel;
inline constexpr std::size_t kVa = offsetof(Ch, voltage_a_state);
inline constexpr std::size_t kVb = offsetof(Ch, voltage_b_state);
inline constexpr std::size_t kVc = offsetof(Ch, voltage_c_state);
inline constexpr std::size_t kF = offsetof(Ch, frequency_state);
inline constexpr std::size_t kUser = offsetof(Ch, alarm_user_state);
inline constexpr std::size_t kIa = offsetof(tele_c_zemp_ac, current_a_alert);
inline constexpr std::size_t kIb = offsetof(tele_c_zemp_ac, current_b_alert);
inline constexpr std::size_t kIc = offsetof(tele_c_zemp_ac, current_c_alert);
}  // namespace at

// Per channel, on the channel record. Text: "交流屏<k + 1>" followed by the suffix.
inline constexpr AlarmRow kChannelAlarms[] = {
    {3, "AC_0", "06015", "交流输入电压过低告警", "输入线/相电压AB/A", is(at::kVa, kStateLow)},
    {3, "AC_1", "06015", "交流输入电压过低告警", "输入线/相电压BC/B", is(at::kVb, kStateLow)},
    {3, "AC_2", "06015", "交流输入电压过低告警", "输入线/相电压CA/C", is(at::kVc, kStateLow)},
    {3, "AC_3", "06019", "交流输入频率过低告警", "频率", is(at::kF, kStateLow)},
    {2, "AC_4", "06014", "交流输入电压过高告警", "输入线/相电压AB/A", is(at::kVa, kStateHigh)},
    {2, "AC_5", "06014", "交流输入电压过高告警", "输入线/相电压BC/B", is(at::kVb, kStateHigh)},
    {2, "AC_6", "06014", "交流输入电压过高告警", "输入线/相电压CA/C", is(at::kVc, kStateHigh)},
    {2, "AC_7", "06018", "交流输入频率过高告警", "频率", is(at::kF, kStateHigh)},
    {2, "AC_8", "06017", "交流输入缺相告警", "输入线/相电压AB/A", is(at::kVa, kStatePhaseMissing)},
    {2, "AC_9", "06017", "交流输入缺相告警", "输入线/相电压BC/B", is(at::kVb, kStatePhaseMissing)},
    {2, "AC_10", "06017", "交流输入缺相告警", "输入线/相电压CA/C", is(at::kVc, kStatePhaseMissing)},
};

// Once per unit, on the header, after the channels; one fixed text for all. The
// key numbers skip 11.
inline constexpr AlarmRow kUnitAlarms[] = {
    {3, "AC_12", "06029", "A相输入电流低于下限", "其他告警", is(at::kIa, kStateLow)},
    {3, "AC_13", "06029", "B相输入电流低于下限", "其他告警", is(at::kIb, kStateLow)},
    {3, "AC_14", "06029", "C相输入电流低于下限", "其他告警", is(at::kIc, kStateLow)},
    {3, "AC_15", "06029", "A相输入电流高于上限", "其他告警", is(at::kIa, kStateHigh)},
    {3, "AC_16", "06029", "B相输入电流高于上限", "其他告警", is(at::kIb, kStateHigh)},
    {3, "AC_17", "06029", "C相输入电流高于上限", "其他告警", is(at::kIc, kStateHigh)},
    {3, "AC_18", "06029", "A相输入电流缺项", "其他告警", is(at::kIa, kStatePhaseMissing)},
    {3, "AC_19", "06029", "B相输入电流缺项", "其他告警", is(at::kIb, kStatePhaseMissing)},
    {3, "AC_20", "06029", "C相输入电流缺项", "其他告警", is(at::kIc, kStatePhaseMissing)},
};

// The user-defined alarm states, per channel record: checked only for a channel
// whose last alarm response carried all ten states; the other seven states raise
// nothing. Text: "第<k + 1>路交流输入" followed by the suffix.
inline constexpr AlarmRow kUserAlarms[] = {
    {1, "p40_44_0", "06001", "模块告警", "交流电压故障", not_zero(at::kUser + 0)},
    {1, "p40_44_1", "06001", "模块告警", "环境温度", not_zero(at::kUser + 1)},
    {1, "p40_44_2", "06001", "模块告警", "避雷器", not_zero(at::kUser + 2)},
};
inline constexpr Active kUserAlarmsChecked = is(offsetof(at::Ch, alarm_user_count), at::Ch::sizes::p40_44_SIZE());

inline std::string channel_label(std::size_t k) { return numbered("交流屏", k); }
inline std::string input_label(std::size_t k) { return numbered("第", k, "路交流输入"); }

}  // namespace zemp::ac
