// The DC distribution unit's fixed log texts ("{}" marks each argument's place;
// the first argument is always the device's data id).
//
// Field tools match these texts as they stand: the class tags (a DC line may carry
// the AC tag), the spacing (two blanks before "alert_p") and the spelling
// "ProcotolError" are part of them. Do not "correct" them.
#pragma once

namespace zemp::dc::log {

// Analog share: a value group with more values than the record holds (count, room).
inline constexpr const char* kDcM = "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read dc_m is {}, MAX_M is {}";
inline constexpr const char* kDcN = "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read dc_n is {}, MAX_N is {}";
// Analog share: more user-defined values than the record holds (count, room).
inline constexpr const char* kPCount =
    "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read p_count is {}, support user_p max is {}";
// Alarm share: more user-defined alarm states than the record holds (count, room).
inline constexpr const char* kAlertP =
    "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read 42_44 p is {},  alert_p is {}";

// A share shorter than its layout: the position reached, the length given.
inline constexpr const char* kAnalogOverflow = "PMBusPowerAC:ProcotolError {} read 42_41 read overflow {} - {}";
inline constexpr const char* kAlarmOverflow = "PMBusPowerAC:ProcotolError {} read 42_44 read overflow {} - {}";

// Standard output: the first four bytes of a floating-point analog share (fewer
// when it is shorter), each " %x": "parse 42 41: 0 0 58 42".
inline constexpr const char* kTraceAnalog = "parse 42 41:";
inline constexpr const char* kTraceAnalogByte = " %x";

}  // namespace zemp::dc::log
