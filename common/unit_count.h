// The number of units (AC channels, rectifier modules) that a device's analog
// responses report, against the device's list of unit records and the count its
// header keeps (always the size of the list once the list is not empty).
#pragma once

#include <cstdint>
#include <vector>

namespace zemp {

// While no unit is known, the response sets the count and the list of zeroed
// records (0 leaves both empty for the next response); afterwards a response with
// another count is refused.
template <typename Unit>
bool take_unit_count(std::uint8_t& count, std::vector<Unit>& units, std::uint8_t reported) {
    if (units.empty()) {
        count = reported;
        units.assign(reported, Unit{});
        return true;
    }
    return reported == count;
}

}  // namespace zemp
