// The master's fixed log texts ("{}" marks each argument's place; the first argument
// is always the master's data id) and the texts of its model alarm.
//
// Field tools match these texts as they stand: the tag, the spelling "ProcotolError",
// the "p" before the rectifier's data sets and the 40_46 text that the DC parameters
// share are part of them. Do not "correct" them.
#pragma once

namespace zemp::master::log {

// A unit count that differs from the configured one (read, configured).
inline constexpr const char* kAcNumber = "PMBusPower:ProcotolError {} read ac_number is {}, configured ac_number is {}";
inline constexpr const char* kDcNumber = "PMBusPower:ProcotolError {} read dc_number is {}, configured dc_number is {}";

// The decoders did not end where the response ends.
inline constexpr const char* kAcAnalogOverflow = "PMBusPower:ProcotolError {} parse 40_41 overflow memory boundary";
inline constexpr const char* kAcSwitchOverflow = "PMBusPower:ProcotolError {} parse 40_43 overflow memory boundary";
inline constexpr const char* kRcAnalogOverflow = "PMBusPower:ProcotolError {} parse p41_41 overflow memory boundary";
inline constexpr const char* kRcSwitchOverflow = "PMBusPower:ProcotolError {} parse p41_43 overflow memory boundary";
inline constexpr const char* kRcAlarmOverflow = "PMBusPower:ProcotolError {} parse p41_44 overflow memory boundary";
inline constexpr const char* kDcAnalogOverflow = "PMBusPower:ProcotolError {} parse 42_41 overflow memory boundary";
inline constexpr const char* kDcAlarmOverflow = "PMBusPower:ProcotolError {} parse 42_44 overflow memory boundary";
// AC and DC parameters alike.
inline constexpr const char* kParamOverflow = "PMBusPower:ProcotolError {} parse 40_46 overflow memory boundary";

// A response too short for the INFO bytes the master reads itself (the length L).
inline constexpr const char* kAcAnalogShort = "PMBusPower:ProcotolError {} parse 40_41 info length {} too short";
inline constexpr const char* kRcAnalogShort = "PMBusPower:ProcotolError {} parse p41_41 info length {} too short";
inline constexpr const char* kDcAnalogShort = "PMBusPower:ProcotolError {} parse 42_41 info length {} too short";
inline constexpr const char* kDcAlarmShort = "PMBusPower:ProcotolError {} parse 42_44 info length {} too short";
inline constexpr const char* kIdentifyShort = "PMBusPower:ProcotolError {} parse 40_51 info length {} too short";

// The alarm raised when the unit's model is not one the driver supports.
inline constexpr int kModelAlarmKind = 3;
inline constexpr const char* kModelAlarmKey = "device_model";
inline constexpr const char* kModelAlarmId = "70319";
inline constexpr const char* kModelAlarmName = "设备配置检测";
inline constexpr const char* kModelAlarmDriver = "本驱动类型:";
inline constexpr const char* kModelAlarmDetected = " 检测型号:";

}  // namespace zemp::master::log
