// Responses of a small plant for whole-round tests, as the fixed-point round asks
// for them.
#pragma once

#include <cstdint>
#include <string>

namespace plant {

// Responses of a plant with one AC unit (one input channel), one DC unit and two
// rectifier modules. DATAFLAG is INFO[0] of each; "%" marks where a test puts it.
//
// AC analog: flag | AC count = the unit's channel count N | per channel
// V_AB V_BC V_CA (0.1 V) f (0.01 Hz) user count | I_A I_B I_C (0.1 A)
//            0    1  2     4     6     8     10 11    13    15
const char* const kAcAnalog = "% | 01 | 08 98 08 98 08 98 13 88 00 | 00 64 00 C8 01 2C";
// AC alarms: flag | count (skipped) | per channel 4 states, further count,
// user count 10 and its states | 3 current states
//            0    1    2           6  7  8                            18
const char* const kAcAlarms = "00 | 01 | 01 00 00 00 | 00 | 0A 00 00 00 00 00 00 00 00 00 00 | 00 00 02";
// Rectifier analog: flag | output voltage (0.1 V) | N | per module current (A),
// user count 1, user value (0.1)
//            0    1       3    4
const char* const kRcAnalog = "% | 02 17 | 02 | 00 19 01 01 2C | 00 1A 01 01 2C";
// Rectifier switches: flag | n | per module 3 states, user count 1, user state
const char* const kRcSwitches = "00 | 02 | 00 01 00 01 00 | 01 00 00 01 00";
// Rectifier alarms: flag | n | per module fault state, user count 3, 3 states
const char* const kRcAlarms = "00 | 02 | 00 03 00 00 00 | 01 03 00 00 00";
// DC analog: flag | DC count | V (0.1 V) I (A) m n p
//            0    1    2     4    6 7 8
const char* const kDcAnalog = "% | 01 | 02 1C 00 2A 00 00 00";
// DC alarms: flag | DC count | voltage state, fuse count 3, fuses, user count 0
const char* const kDcAlarms = "00 | 01 | 01 03 00 00 03 00";
// AC parameters: five values (0.1) | user count 0
const char* const kAcParams = "08 FC 07 6C 01 F4 00 64 00 C8 | 00";
// DC parameters: two values (0.1) | user count 8 | 16 bytes
const char* const kDcParams = "02 3A 01 E0 | 08 | 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10";

inline std::string flagged(const char* layout, const char* flag) {
    std::string s = layout;
    s.replace(s.find('%'), 1, flag);
    return s;
}

// The plant's answer to a request (CID1, CID2) of the fixed-point round, with the
// given DATAFLAGs; "?" for a request it has no answer to.
inline std::string response(std::uint8_t cid1, std::uint8_t cid2, const char* acFlag = "00", const char* rcFlag = "00",
                            const char* dcFlag = "00") {
    switch (cid1 << 8 | cid2) {
        case 0x4042: return flagged(kAcAnalog, acFlag);
        case 0x4044: return kAcAlarms;
        case 0x4142: return flagged(kRcAnalog, rcFlag);
        case 0x4143: return kRcSwitches;
        case 0x4144: return kRcAlarms;
        case 0x4242: return flagged(kDcAnalog, dcFlag);
        case 0x4244: return kDcAlarms;
        case 0x4047: return kAcParams;
        case 0x4247: return kDcParams;
        default: return "?";
    }
}

}  // namespace plant
