#include "rc/zemp_rc.h"

#include <cstddef>

namespace {

// The modules' user-defined alarm bytes: row i is raised by user_alarm[i] == 1.
constexpr zemp::AlarmRow kModuleTable[] = {
    {3, "DUZE_RC_0", "06024", "整流模块故障告警", "整流模块紧急告警"},
    {4, "DUZE_RC_1", "06025", "整流模块风扇告警", "整流模块通讯故障告警"},
    {3, "DUZE_RC_2", "06027", "整流模块温度过高告警", "整流模块过压关闭告警"},
};
constexpr std::size_t kModuleRows = sizeof kModuleTable / sizeof kModuleTable[0];
static_assert(kModuleRows == tele_c_zemp_rc_channel::P41_44_SIZE(), "one row per user-defined alarm byte");

}  // namespace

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
int ZEMP_RC::parse41_41(const unsigned char* p, int len) { return parse_analog<zemp::rc::FixedPoint>(p, len); }

// AC distribution parameters, fixed point (11 bytes):
//        0  1  2  3  4  5  6  7  8  9 10
//       08 98 09 C4 07 08 01 F4 00 64 00
//       |     |     |     |     |     |
//       220.0 250.0 180.0 50.0  10.0  P
int ZEMP_RC::parse40_46(const unsigned char* p, int len) { return parse_ac_param<zemp::rc::FixedPoint>(p, len); }

// DC distribution parameters, fixed point (count 8, 21 bytes):
//        0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20
//       02 1C 01 E0 08 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08
//       |     |     |  |
//       54.0  48.0  P  8 user values, kept as received
int ZEMP_RC::parse42_46(const unsigned char* p, int len) { return parse_dc_param<zemp::rc::FixedPoint>(p, len); }

void ZEMP_RC::DoImpCheckAlert() {
    const std::size_t n = channels.size();
    table_texts_.prepare(kModuleTable, kModuleRows, n, [](std::size_t u) { return zemp::numbered("第", u); });
    for (std::size_t k = 0; k < n; ++k) {
        const tele_c_zemp_rc_channel& ch = channels[k];
        if (ch.user_alarm_count != tele_c_zemp_rc_channel::P41_44_SIZE()) continue;
        for (std::size_t row = 0; row < kModuleRows; ++row)
            zemp::report(*this, table_texts_.at(k, row), ch.user_alarm[row] == 1);
    }
}
