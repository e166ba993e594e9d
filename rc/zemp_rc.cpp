#include "rc/zemp_rc.h"

#include "common/encoding.h"
#include "common/packed.h"
#include "rc/rc_alarms.h"

ZEMP_RC::ZEMP_RC() { deviceType_ = "zemp-rc"; }

// Rectifier analog values, fixed point (two modules, 14 bytes):
//        0  1  2  3  4  5  6  7  8  9 10 11 12 13
//       00 02 17 02 00 19 01 01 2C 00 1E 01 20 20
//       |  |     |  |     |  |     |     |  |
//       |  |     N  |     P  user  |     P  user
//       |  |        current        current
//       |  voltage
//       data flag
// Voltage 0x0217 = 535 -> 53.5; module 1: current 0x0019 = 25.0 (unscaled), user
// value 0x012C -> 30.0; module 2: current 30.0, user value 20 20 (none) -> 0.0.
int ZEMP_RC::parse41_41(const unsigned char* p, int len) { return parse_analog<zemp::FixedPoint>(p, len); }

// AC distribution parameters, fixed point (11 bytes):
//        0  1  2  3  4  5  6  7  8  9 10
//       08 98 09 C4 07 08 01 F4 00 64 00
//       |     |     |     |     |     |
//       220.0 250.0 180.0 50.0  10.0  P
int ZEMP_RC::parse40_46(const unsigned char* p, int len) { return parse_ac_param<zemp::FixedPoint>(p, len); }

// DC distribution parameters, fixed point (count 8, 21 bytes):
//        0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20
//       02 1C 01 E0 08 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08
//       |     |     |  |
//       54.0  48.0  P  8 user values, kept as received
int ZEMP_RC::parse42_46(const unsigned char* p, int len) { return parse_dc_param<zemp::FixedPoint>(p, len); }

// The modules' user-defined alarm bytes, for each module that reported all three.
void ZEMP_RC::DoImpCheckAlert() { userAlarms_.report(*this, channels, &zemp::rc::kUserAlarmsChecked); }
