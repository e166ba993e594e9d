// The AC distribution unit's alarm tables: per channel, the state alarms of its
// voltages and frequency; once per unit, the state alarms of the phase currents;
// and the user-defined alarm states that the plant reports per channel.
//
// Every row is checked every round, active or not. The keys do not carry the
// channel number: every channel uses the same keys and its text tells it apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/alarm_table.h"

namespace zemp::ac {

// Alarm state codes of the plant's alarm response. Any other value raises none of
// the state alarms.
enum : std::uint8_t { kStateNormal = 0, kStateLow = 1, kStateHigh = 2, kStatePhaseMissing = 3 };

// Which state byte a row looks at: voltage AB/A, BC/B, CA/C or the frequency of a
// channel; for the unit table the currents of phases A, B, C.
enum class Measure : std::uint8_t { A, B, C, F };

struct StateAlarm {
    AlarmRow row;
    Measure measure;
    std::uint8_t state;  // active while the state byte holds this code
};

// A user-defined alarm state of a channel; active while it is not 0.
struct UserAlarm {
    AlarmRow row;
    std::uint8_t index;  // into alarm_user_state
};

// The AlarmRow column of a table, for AlarmTexts.
template <typename Entry, std::size_t N>
constexpr std::array<AlarmRow, N> rows_of(const Entry (&table)[N]) {
    std::array<AlarmRow, N> rows{};
    for (std::size_t i = 0; i < N; ++i) rows[i] = table[i].row;
    return rows;
}

// Text of a channel row: "交流屏<k + 1>" followed by the suffix.
inline constexpr StateAlarm kChannelAlarms[] = {
    {{3, "AC_0", "06015", "交流输入电压过低告警", "输入线/相电压AB/A"}, Measure::A, kStateLow},
    {{3, "AC_1", "06015", "交流输入电压过低告警", "输入线/相电压BC/B"}, Measure::B, kStateLow},
    {{3, "AC_2", "06015", "交流输入电压过低告警", "输入线/相电压CA/C"}, Measure::C, kStateLow},
    {{3, "AC_3", "06019", "交流输入频率过低告警", "频率"}, Measure::F, kStateLow},
    {{2, "AC_4", "06014", "交流输入电压过高告警", "输入线/相电压AB/A"}, Measure::A, kStateHigh},
    {{2, "AC_5", "06014", "交流输入电压过高告警", "输入线/相电压BC/B"}, Measure::B, kStateHigh},
    {{2, "AC_6", "06014", "交流输入电压过高告警", "输入线/相电压CA/C"}, Measure::C, kStateHigh},
    {{2, "AC_7", "06018", "交流输入频率过高告警", "频率"}, Measure::F, kStateHigh},
    {{2, "AC_8", "06017", "交流输入缺相告警", "输入线/相电压AB/A"}, Measure::A, kStatePhaseMissing},
    {{2, "AC_9", "06017", "交流输入缺相告警", "输入线/相电压BC/B"}, Measure::B, kStatePhaseMissing},
    {{2, "AC_10", "06017", "交流输入缺相告警", "输入线/相电压CA/C"}, Measure::C, kStatePhaseMissing},
};
inline constexpr auto kChannelRows = rows_of(kChannelAlarms);

// The unit's current alarms; one fixed text for all. The key numbers skip 11.
inline constexpr StateAlarm kUnitAlarms[] = {
    {{3, "AC_12", "06029", "A相输入电流低于下限", "其他告警"}, Measure::A, kStateLow},
    {{3, "AC_13", "06029", "B相输入电流低于下限", "其他告警"}, Measure::B, kStateLow},
    {{3, "AC_14", "06029", "C相输入电流低于下限", "其他告警"}, Measure::C, kStateLow},
    {{3, "AC_15", "06029", "A相输入电流高于上限", "其他告警"}, Measure::A, kStateHigh},
    {{3, "AC_16", "06029", "B相输入电流高于上限", "其他告警"}, Measure::B, kStateHigh},
    {{3, "AC_17", "06029", "C相输入电流高于上限", "其他告警"}, Measure::C, kStateHigh},
    {{3, "AC_18", "06029", "A相输入电流缺项", "其他告警"}, Measure::A, kStatePhaseMissing},
    {{3, "AC_19", "06029", "B相输入电流缺项", "其他告警"}, Measure::B, kStatePhaseMissing},
    {{3, "AC_20", "06029", "C相输入电流缺项", "其他告警"}, Measure::C, kStatePhaseMissing},
};
inline constexpr auto kUnitRows = rows_of(kUnitAlarms);

// Text of a user-defined row: "第<k + 1>路交流输入" followed by the suffix. Checked
// only for a channel whose last alarm response carried all ten states; the other
// seven states raise nothing.
inline constexpr UserAlarm kUserAlarms[] = {
    {{1, "p40_44_0", "06001", "模块告警", "交流电压故障"}, 0},
    {{1, "p40_44_1", "06001", "模块告警", "环境温度"}, 1},
    {{1, "p40_44_2", "06001", "模块告警", "避雷器"}, 2},
};
inline constexpr auto kUserRows = rows_of(kUserAlarms);

inline std::string channel_label(std::size_t k) { return numbered("交流屏", k); }
inline std::string input_label(std::size_t k) { return numbered("第", k, "路交流输入"); }
inline std::string no_label(std::size_t) { return std::string(); }

}  // namespace zemp::ac
