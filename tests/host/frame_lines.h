// Frames for the codec and engine tests, one whole frame per line without its
// final carriage return.
#pragma once

#include <string>
#include <vector>

namespace frame_lines {

// The two frames of the wire description: a request with one INFO byte and one
// without INFO.
inline const char* const kWorkedWithInfo = "~20014042E00201FD3B";   // VER 20 ADR 01 CID1 40 CID2 42 INFO 01
inline const char* const kWorkedWithoutInfo = "~200141420000FDB2";  // VER 20 ADR 01 CID1 41 CID2 42

// Captured from real equipment speaking this frame format (battery management
// units and a UPS of the same protocol family). Requests and responses alternate
// where both were captured.
inline const std::vector<std::string>& captured() {
    static const std::vector<std::string> lines = {
        "~20014642E00201FD35",
        "~20014600C06E11010F0D450D440D450D440D450D440D3E0D450D4A0D4A0D4B0D4A0D4A0D4A0D4A050BC30BC30BC30BCD0BCD0000C725B"
        "F6802C3500002E553",
        "~20024647C0040000FCD0",
        "~20024600B032110E420BEA0B540D0D0A3D03FCD2F0B3B0ADD40D0D0A3DFC18F23D",
        "~20024644C0040201FCD0",
        "~20024600C04000020F000000000000000000000000000000050000000000000000000E800000F161",
        "~20024651C0040000FCD5",
        "~20024600C0405553324B42504C000000020350796C6F6E2D2D2D2D2D2D2D2D2D2D2D2D2D2D2DEF98",
        "~200146470000FDA8",
        "~20014691E00203FD2F",
        // a request refused with RTN 0x04 (invalid CID2), and a bare RTN 0x02 (CHKSUM error)
        "~200046920000FDA9",
        "~200046040000FDB0",
        "~200246020000FDB0",
        // protocol version 0x25; the response's LENGTH has LCHKSUM 0 (nibble sum 16)
        "~25014644E00201FD2E",
        "~25014600004C000110000000000000000000000000000000000600000000000000000000000E000000000000EF3A",
        // a UPS of the same family (CID1 0x2A)
        "~21012A500000FDA4",
        "~21012A000000FDA9",
    };
    return lines;
}

}  // namespace frame_lines
