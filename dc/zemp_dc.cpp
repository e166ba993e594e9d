#include "dc/zemp_dc.h"

ZEMP_DC::ZEMP_DC() { deviceType_ = "zemp-dc"; }

ZEMP_DC::ZEMP_DC(const std::string& model) : PMBusPowerDC(model) { deviceType_ = "zemp-dc"; }

// DC analog share, fixed point (16-bit big-endian): voltage in tenths, current
// unscaled, then the counts m, n, p, each followed by its values in tenths; a
// user-defined value whose two bytes are equal and not zero is absent (-0.1).
// 7 + 2m + 2n + 2p bytes.
//
//   offset  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12
//           02 1C 00 2A 00 00 06 01 02 00 00 20 20 02 02 00 64 01 F4
//           volt  curr  m  n  p  user values: 25.8, 0.0, absent, absent, 10.0, 50.0
//           54.0  42.0
int ZEMP_DC::parse42_41(const unsigned char* p, int len) { return walk_analog<zemp::FixedPoint>(p, len); }

// This unit has no alarm check beyond the DC alarm table.
void ZEMP_DC::DoImpCheckAlert() {}
