// Plants of growing size for the benchmarks, as simulator scenarios.
//
// The smallest plant has one AC unit with one channel, one DC unit and two
// rectifier modules; the others grow one part at a time. Every channel, unit and
// module carries the fields a full plant sends (user-defined values and states
// included), so that the cost per part is the cost on a real site.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim/scenario.h"

namespace bench {

struct PlantSize {
    std::string name;         // "base", "rc255", "ac32", ...
    unsigned acChannels = 1;  // over all AC units
    unsigned dcUnits = 1;
    unsigned modules = 2;
};

// The sizes the figures are taken at: the base plant, then 8, 32, 128 and 255
// rectifier modules, AC channels and DC units, one part at a time, and the largest
// AC and DC parts whose responses still fit in a frame.
std::vector<PlantSize> benchmark_sizes();

// The size of that name, or false.
bool find_size(const std::string& name, PlantSize& out);

// The AC units of a plant with `channels` channels: u units, u the smallest number
// whose square reaches `channels`, the first with u channels (the fixed-point round
// reads the first unit's channel count as the number of AC units), the rest of the
// channels spread evenly over the other units. Channel counts per unit, in order.
std::vector<unsigned> ac_channels_per_unit(unsigned channels);

// The scenario of a plant of that size, every value normal, DATAFLAG 0.
sim::Scenario scaled_scenario(const PlantSize& size);

// The largest INFO field of any response the fixed-point round asks for; the
// frame carries at most 2047 bytes.
std::size_t largest_info(const sim::Scenario& s);
bool fits_in_frames(const sim::Scenario& s);

}  // namespace bench
