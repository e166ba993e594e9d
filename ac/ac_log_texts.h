// The AC distribution unit's fixed log texts ("{}" marks each argument's place;
// the first argument is always the device's data id).
//
// Field tools match these texts as they stand: the class tags, the spacing, the
// printf marks of the breaker-count line and the spelling "ProcotolError" are
// part of them. Do not "correct" them.
#pragma once

#include <ostream>

namespace zemp::ac::log {

// A response shorter than its layout: data id, the position the walk reached with
// the field that did not fit, the length given.
inline constexpr const char* kOverflow40_41 = "PMBusPowerAC:ProcotolError {} read 40_41 read overflow {} - {}";
inline constexpr const char* kOverflow40_43 = "PMBusPowerAC:ProcotolError {} read 40_43 read overflow {} - {}";
inline constexpr const char* kOverflow40_44 = "PMBusPowerAC:ProcotolError {} read 40_44 read overflow {} - {}";

// Floating-point analog values: a user-defined count other than 1 (count, 1).
inline constexpr const char* kUserCount40_41 = "PMBusPowerAC:ProcotolError {} read 40_41 p is {} not {}";
// Switch states: more breaker states than the record holds (count, room).
inline constexpr const char* kBreakerCount40_43 = "ProcotolError %u read 40_43 m is %d max %d";
// Switch states: a user-defined count other than 3 (count, 3).
inline constexpr const char* kUserCount40_43 = "PMBusPowerAC:ProcotolError P{} read 40_43 p is {} not {}";
// Alarm states: further states of a channel that the unit does not keep (count).
inline constexpr const char* kFurtherStates40_44 = "PMBusPowerAC:ProcotolError {} read 40_44 m is {}";
// Alarm states: the answer's channel count against the unit's known one (the
// answer's, the unit's); nothing of the answer is stored.
inline constexpr const char* kChannelCount40_44 = "PMBusPowerAC:ProcotolError {} read 40_44 channel_count {} not {}";
// Alarm states: a user-defined count other than 10 (count, 10).
inline constexpr const char* kUserCount40_44 = "PMBusPowerAC:ProcotolError {} read 40_44 p is {} not {}";

// Analog values: another channel count taken (count before, count now), the first
// response after a restore, or the third report in a row while polling.
inline constexpr const char* kRestoredChannels40_41 =
    "PMBusPowerAC:ProcotolError {} read 40_41 restored channel_count {} now {}";
inline constexpr const char* kChangedChannels40_41 =
    "PMBusPowerAC:ProcotolError {} read 40_41 channel_count {} now {}, reported 3 times";

// Standard output of the floating-point analog decoder, after each channel's four
// values, in the stream's default float format: "a:220 b:220 c:220 f:50".
inline void trace_channel(std::ostream& out, float a, float b, float c, float f) {
    out << "a:" << a << " b:" << b << " c:" << c << " f:" << f << std::endl;
}

}  // namespace zemp::ac::log
