// Shared by the AC unit's tests.
#pragma once

#include <vector>

#include "ac/zemp_ac.h"
#include "common/packed.h"

namespace ac_test {

// The device's record as a blob: the header, then the channel records.
inline std::vector<unsigned char> record_bytes(const ZEMP_AC& dev) {
    std::vector<unsigned char> s(zemp::bytes_of(dev.tele), zemp::bytes_of(dev.tele) + sizeof dev.tele);
    const auto* c = reinterpret_cast<const unsigned char*>(dev.channels.data());
    s.insert(s.end(), c, c + dev.channels.size() * sizeof(tele_c_zemp_ac_channel));
    return s;
}

}  // namespace ac_test
