#include "ac/zemp_ac.h"

#include "ac/ac_alarms.h"
#include "common/encoding.h"
#include "common/packed.h"

ZEMP_AC::ZEMP_AC() { deviceType_ = "zemp-ac"; }

// Analog values, fixed point. Per channel three voltages (/10) and the frequency
// (/100), the user-defined count p and, when p is 1, the user-defined value (/10,
// always a value); then the three phase currents (/10). One channel:
//
//   01 | 08 98 | 08 98 | 08 98 | 13 88 | 00 | 00 64 | 00 C8 | 01 2C
//   ^0   ^1      ^3      ^5      ^7      ^9   ^10     ^12     ^14
//   N=1  220.0   220.0   220.0   50.00   p=0  10.0    20.0    30.0
//
// No value: the voltages and the frequency read 0.0, the currents -0.1.
int ZEMP_AC::parse40_41(const unsigned char* p, int len) {
    return walk_analog<zemp::FixedPoint>(p, len, zemp::ac::kFixedAnalog);
}

// The user-defined alarm states of each channel that reported all ten of them.
void ZEMP_AC::DoImpCheckAlert() { userAlarms_.report(*this, channels, &zemp::ac::kUserAlarmsChecked); }
