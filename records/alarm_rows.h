// The alarms a published record holds, described once for the programs as the
// record's fields are (plant_records.h): for each record, its alarm tables in the
// order the device reports them each round, each row with the host's kind, key,
// alarm id, name and text suffix, and the state byte (and code) that makes it
// active. A test holds every row, label and order to the devices' own tables.
//
// Each row also carries what the devices leave to the host: the alarm's default
// severity on a -48 V plant and an English name beside the original one (the
// reasons for each severity are in docs/alarms.md; alarm_catalogue.h looks rows up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "ac/ac_records.h"
#include "dc/dc_records.h"
#include "rc/rc_records.h"

namespace records {

// When a row is active: the byte at `at` of the unit's bytes holds `code`, or,
// with `anyNonZero`, holds anything but 0.
struct AlarmWhen {
    std::size_t at;
    bool anyNonZero;
    std::uint8_t code;

    bool holds(const unsigned char* unit) const { return anyNonZero ? unit[at] != 0 : unit[at] == code; }
};

constexpr AlarmWhen state_is(std::size_t at, std::uint8_t code) { return AlarmWhen{at, false, code}; }
constexpr AlarmWhen state_not_zero(std::size_t at) { return AlarmWhen{at, true, 0}; }

// How serious an active alarm is, as a network management centre ranks it: the
// perceived severities of OSI alarm reporting, with their numbers there. 0 is no
// severity: a row that was given none.
enum class Severity : std::uint8_t { Critical = 1, Major = 2, Minor = 3, Warning = 4 };

struct AlarmRowText {
    int kind;
    const char* key;
    const char* alarmId;
    const char* name;
    const char* suffix;  // appended to the unit's label to make the text
    AlarmWhen when;
    Severity severity;   // the default; a site may set another by alarm id or key
    const char* nameEn;  // the name in English
};

// The label of unit u: "<prefix><u + 1><after>", or "" for a table without units.
struct UnitLabel {
    const char* prefix;  // nullptr: no label
    const char* after;

    std::string of(std::size_t u) const {
        return prefix ? std::string(prefix) + std::to_string(u + 1) + after : std::string();
    }
};

// Which bytes a table's rows are read on.
enum class AlarmScope {
    Header,    // once, on the record's header
    EachUnit,  // on each unit record after the header
    EachByte,  // on each of `bytes` consecutive bytes from the header's start
};

struct AlarmTableText {
    const AlarmRowText* rows;
    std::size_t count;
    AlarmScope scope;
    UnitLabel label;
    const AlarmWhen* only;  // a unit (or the header, for EachByte) where it does not hold is passed over
    std::size_t bytes;      // EachByte: how many
};

template <std::size_t N>
constexpr AlarmTableText table(const AlarmRowText (&rows)[N], AlarmScope scope, UnitLabel label,
                               const AlarmWhen* only = nullptr, std::size_t bytes = 0) {
    return AlarmTableText{rows, N, scope, label, only, bytes};
}

namespace alarms {

// AC distribution unit (5257).
using AcChannel = tele_c_zemp_ac_channel;
inline constexpr std::size_t kAcVa = offsetof(AcChannel, voltage_a_state);
inline constexpr std::size_t kAcVb = offsetof(AcChannel, voltage_b_state);
inline constexpr std::size_t kAcVc = offsetof(AcChannel, voltage_c_state);
inline constexpr std::size_t kAcF = offsetof(AcChannel, frequency_state);
inline constexpr std::size_t kAcUserState = offsetof(AcChannel, alarm_user_state);
inline constexpr std::size_t kAcIa = offsetof(tele_c_zemp_ac, current_a_alert);
inline constexpr std::size_t kAcIb = offsetof(tele_c_zemp_ac, current_b_alert);
inline constexpr std::size_t kAcIc = offsetof(tele_c_zemp_ac, current_c_alert);
// The state codes: 1 low, 2 high, 3 phase missing.
inline constexpr AlarmRowText kAcChannel[] = {
    {3, "AC_0", "06015", "交流输入电压过低告警", "输入线/相电压AB/A", state_is(kAcVa, 1), Severity::Major,
     "AC input voltage low alarm"},
    {3, "AC_1", "06015", "交流输入电压过低告警", "输入线/相电压BC/B", state_is(kAcVb, 1), Severity::Major,
     "AC input voltage low alarm"},
    {3, "AC_2", "06015", "交流输入电压过低告警", "输入线/相电压CA/C", state_is(kAcVc, 1), Severity::Major,
     "AC input voltage low alarm"},
    {3, "AC_3", "06019", "交流输入频率过低告警", "频率", state_is(kAcF, 1), Severity::Minor,
     "AC input frequency low alarm"},
    {2, "AC_4", "06014", "交流输入电压过高告警", "输入线/相电压AB/A", state_is(kAcVa, 2), Severity::Major,
     "AC input voltage high alarm"},
    {2, "AC_5", "06014", "交流输入电压过高告警", "输入线/相电压BC/B", state_is(kAcVb, 2), Severity::Major,
     "AC input voltage high alarm"},
    {2, "AC_6", "06014", "交流输入电压过高告警", "输入线/相电压CA/C", state_is(kAcVc, 2), Severity::Major,
     "AC input voltage high alarm"},
    {2, "AC_7", "06018", "交流输入频率过高告警", "频率", state_is(kAcF, 2), Severity::Minor,
     "AC input frequency high alarm"},
    {2, "AC_8", "06017", "交流输入缺相告警", "输入线/相电压AB/A", state_is(kAcVa, 3), Severity::Major,
     "AC input phase missing alarm"},
    {2, "AC_9", "06017", "交流输入缺相告警", "输入线/相电压BC/B", state_is(kAcVb, 3), Severity::Major,
     "AC input phase missing alarm"},
    {2, "AC_10", "06017", "交流输入缺相告警", "输入线/相电压CA/C", state_is(kAcVc, 3), Severity::Major,
     "AC input phase missing alarm"},
};
inline constexpr AlarmRowText kAcUnit[] = {
    {3, "AC_12", "06029", "A相输入电流低于下限", "其他告警", state_is(kAcIa, 1), Severity::Warning,
     "Phase A input current below lower limit"},
    {3, "AC_13", "06029", "B相输入电流低于下限", "其他告警", state_is(kAcIb, 1), Severity::Warning,
     "Phase B input current below lower limit"},
    {3, "AC_14", "06029", "C相输入电流低于下限", "其他告警", state_is(kAcIc, 1), Severity::Warning,
     "Phase C input current below lower limit"},
    {3, "AC_15", "06029", "A相输入电流高于上限", "其他告警", state_is(kAcIa, 2), Severity::Minor,
     "Phase A input current above upper limit"},
    {3, "AC_16", "06029", "B相输入电流高于上限", "其他告警", state_is(kAcIb, 2), Severity::Minor,
     "Phase B input current above upper limit"},
    {3, "AC_17", "06029", "C相输入电流高于上限", "其他告警", state_is(kAcIc, 2), Severity::Minor,
     "Phase C input current above upper limit"},
    {3, "AC_18", "06029", "A相输入电流缺项", "其他告警", state_is(kAcIa, 3), Severity::Minor,
     "Phase A input current missing"},
    {3, "AC_19", "06029", "B相输入电流缺项", "其他告警", state_is(kAcIb, 3), Severity::Minor,
     "Phase B input current missing"},
    {3, "AC_20", "06029", "C相输入电流缺项", "其他告警", state_is(kAcIc, 3), Severity::Minor,
     "Phase C input current missing"},
};
// Read only on a channel whose alarm response carried all its user-defined states.
inline constexpr AlarmRowText kAcUser[] = {
    {1, "p40_44_0", "06001", "模块告警", "交流电压故障", state_not_zero(kAcUserState + 0), Severity::Minor,
     "Module alarm"},
    {1, "p40_44_1", "06001", "模块告警", "环境温度", state_not_zero(kAcUserState + 1), Severity::Warning,
     "Module alarm"},
    {1, "p40_44_2", "06001", "模块告警", "避雷器", state_not_zero(kAcUserState + 2), Severity::Minor, "Module alarm"},
};
inline constexpr AlarmWhen kAcUserRead =
    state_is(offsetof(AcChannel, alarm_user_count), AcChannel::sizes::p40_44_SIZE());

// DC distribution unit (5258): the output voltage's state, then each fuse's state
// byte where the record carried all of them.
inline constexpr std::size_t kDcState = offsetof(tele_c_zemp_dc, dc_state);
inline constexpr std::size_t kDcFirstFuse = offsetof(tele_c_zemp_dc, alert_m);
inline constexpr AlarmRowText kDcVoltage[] = {
    {3, "DC_0", "06008", "输出电压过低告警", "输出电压过低告警", state_is(kDcState, 1), Severity::Critical,
     "Output voltage low alarm"},
    {3, "DC_1", "06009", "输出电压过高告警", "输出电压过高告警", state_is(kDcState, 2), Severity::Major,
     "Output voltage high alarm"},
};
inline constexpr AlarmRowText kDcFuse[] = {
    {1, "DC_3", "06001", "电池熔丝故障告警", "电池熔丝故障告警", state_is(kDcFirstFuse, 3), Severity::Major,
     "Battery fuse fault alarm"},
};
inline constexpr AlarmWhen kDcFuseRead =
    state_is(offsetof(tele_c_zemp_dc, alert_m_count), tele_c_zemp_dc::ALERT_M_SIZE());

// Rectifier group (5259): each module's fault, then its user-defined alarms where
// its alarm response carried all of them.
using RcModule = tele_c_zemp_rc_channel;
inline constexpr std::size_t kRcFault = offsetof(RcModule, fault_state);
inline constexpr std::size_t kRcUserState = offsetof(RcModule, user_alarm);
inline constexpr AlarmRowText kRcModule[] = {
    {2, "RC_0", "06024", "整流模块故障告警", "整流模块故障告警", state_is(kRcFault, 1), Severity::Major,
     "Rectifier module fault alarm"},
};
inline constexpr AlarmRowText kRcUser[] = {
    {3, "DUZE_RC_0", "06024", "整流模块故障告警", "整流模块紧急告警", state_is(kRcUserState + 0, 1), Severity::Major,
     "Rectifier module fault alarm"},
    {4, "DUZE_RC_1", "06025", "整流模块风扇告警", "整流模块通讯故障告警", state_is(kRcUserState + 1, 1),
     Severity::Minor, "Rectifier module fan alarm"},
    {3, "DUZE_RC_2", "06027", "整流模块温度过高告警", "整流模块过压关闭告警", state_is(kRcUserState + 2, 1),
     Severity::Major, "Rectifier module over-temperature alarm"},
};
inline constexpr AlarmWhen kRcUserRead = state_is(offsetof(RcModule, user_alarm_count), RcModule::P41_44_SIZE());

inline constexpr UnitLabel kNoLabel{nullptr, ""};

inline constexpr AlarmTableText kAc[] = {
    table(kAcChannel, AlarmScope::EachUnit, {"交流屏", ""}),
    table(kAcUnit, AlarmScope::Header, kNoLabel),
    table(kAcUser, AlarmScope::EachUnit, {"第", "路交流输入"}, &kAcUserRead),
};
inline constexpr AlarmTableText kDc[] = {
    table(kDcVoltage, AlarmScope::Header, kNoLabel),
    table(kDcFuse, AlarmScope::EachByte, {"直流", ""}, &kDcFuseRead, tele_c_zemp_dc::ALERT_M_SIZE()),
};
inline constexpr AlarmTableText kRc[] = {
    table(kRcModule, AlarmScope::EachUnit, {"模块", ""}),
    table(kRcUser, AlarmScope::EachUnit, {"第", ""}, &kRcUserRead),
};

}  // namespace alarms

// The alarm tables of the record published under `dataId`, in the order the
// device reports them; nullptr (and 0) for an unknown id.
inline const AlarmTableText* alarm_tables(int dataId, std::size_t& count) {
    switch (dataId) {
        case 5257: count = std::size(alarms::kAc); return alarms::kAc;
        case 5258: count = std::size(alarms::kDc); return alarms::kDc;
        case 5259: count = std::size(alarms::kRc); return alarms::kRc;
        default: count = 0; return nullptr;
    }
}

}  // namespace records
