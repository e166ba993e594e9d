// The rectifier group's fixed texts: log lines ("{}" marks each argument's place;
// the first argument is always the device's data id) and the restore's trace lines
// on standard output.
//
// Field tools match these texts as they stand: the class tags (most overflow
// lines carry the AC tag, the DC parameter line a tag of its own), the trailing
// blank of the module-count line and the spelling "ProcotolError" are part of
// them. Do not "correct" them.
#pragma once

namespace zemp::rc::log {

// A count of user-defined values or bytes in a module block other than expected
// (count, expected).
inline constexpr const char* kAnalogCountMismatch =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_41 p is {} not {}";
inline constexpr const char* kSwitchCountMismatch =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_43 p is {}, not {}";
inline constexpr const char* kAlarmCountMismatch =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_44 p is {}, not {}";
// Alarm states for more modules than known (reported, known).
inline constexpr const char* kAlarmModuleCount =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} parse p41_44 channel_count not equal {} != {} ";
// Analog values: another module count taken (count before, count now), the first
// response after a restore, or the third report in a row while polling.
inline constexpr const char* kRestoredModules =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_41 restored module_count {} now {}";
inline constexpr const char* kChangedModules =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_41 module_count {} now {}, reported 3 times";
// DC parameters: a user-defined count other than expected (count, expected).
inline constexpr const char* kDcParamCountMismatch = "ZIZ06I:ProcotolError parse42_46 {} p:{} != {}";

// A response shorter than its layout: the position reached, the length given.
// The analog response has a line of its own for a module block cut short.
inline constexpr const char* kAnalogInChannel = "PMBusPowerAC:ProcotolError {} read 41_41 in channel overflow {} - {}";
inline constexpr const char* kAnalogOverflow = "PMBusPowerAC:ProcotolError {} read 41_41 read overflow {} - {}";
inline constexpr const char* kSwitchOverflow = "PMBusPowerAC:ProcotolError {} read 41_43 read overflow {} - {}";
inline constexpr const char* kAlarmOverflow = "PMBusPowerAC:ProcotolError {} read 41_44 read overflow {} - {}";
inline constexpr const char* kAcParamOverflow = "PMBusPowerAC:ProcotolError {} read 40_46 read overflow {} - {}";
inline constexpr const char* kDcParamOverflow = "PMBusPowerAC:ProcotolError {} read 42_46 read overflow {} - {}";

// Standard output of a restore: the length given against the header's, then the
// module record size, the stored module count and the bytes after the header.
inline constexpr const char* kTraceRestoreLength = "rc data_len:%d vs %d\n";
inline constexpr const char* kTraceRestoreModules = "rc channelLen %d and %u left:%d\n";

}  // namespace zemp::rc::log
