/*
 * Turns a plant size into a simulator scenario and picks the sizes to measure. benchmark_sizes
 * grows one part at a time; for each part largest_fitting builds trial plants through
 * scaled_scenario and tests them with fits_in_frames, so the top size follows from the encoders'
 * output and not from a table. Nothing is cached: find_size repeats those searches on each call.
 */
#include "bench/plant_sizes.h"

#include <algorithm>
#include <cmath>

#include "frame/frame_codec.h"
#include "sim/encode.h"

namespace bench {

namespace {

sim::AcChannel ac_channel(unsigned k) {
    sim::AcChannel c;
    c.voltage_a = 220.0 + 0.1 * (k % 10);
    c.voltage_b = 221.0;
    c.voltage_c = 219.5;
    c.frequency = 50.0;
    c.user_values = {25.0};
    c.user_alarms.assign(10, 0);
    return c;
}

sim::DcUnit dc_unit(unsigned k) {
    sim::DcUnit u;
    u.data_id = 2000 + k;
    u.voltage = 53.5;
    u.current = 120 + k % 50;
    u.user_values = {1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
    u.fuses = {0, 0};
    u.user_alarms.assign(10, 0);
    return u;
}

sim::RcModule rc_module(unsigned k) {
    sim::RcModule m;
    m.current = 25 + k % 10;
    m.user_values = {30.0};
    m.user_status = {0};
    m.user_alarms = {0, 0, 0};
    return m;
}

// The first letter of `part` picks the count to set, so part names must differ there; the other
// two counts keep the base plant's defaults.
PlantSize grown(const char* part, unsigned n) {
    PlantSize s;
    s.name = std::string(part) + std::to_string(n);
    if (part[0] == 'r') s.modules = n;
    if (part[0] == 'a') s.acChannels = n;
    if (part[0] == 'd') s.dcUnits = n;
    return s;
}

// The largest count of one part whose plant still fits in frames.
unsigned largest_fitting(const char* part) {
    // Bisection, which relies on responses never shrinking as the part grows. A count of 1 is
    // taken to fit without a test; `lo` then holds the largest count found to fit.
    unsigned lo = 1, hi = 255;
    while (lo < hi) {
        // Rounded up so that `lo = mid` makes progress: with lo 4 and hi 5, rounding down would
        // give 4 again and loop forever.
        const unsigned mid = (lo + hi + 1) / 2;
        if (fits_in_frames(scaled_scenario(grown(part, mid))))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

}  // namespace

std::vector<unsigned> ac_channels_per_unit(unsigned channels) {
    if (channels == 0) return {};
    unsigned units = 1;
    while (units * units < channels) ++units;
    std::vector<unsigned> per(units, 0);
    per[0] = units;
    const unsigned rest = channels > units ? channels - units : 0;
    // With 8 channels, units is 3 and the first unit takes 3; the remaining 5 go out as 3 and 2,
    // the earlier units taking the remainder. A single unit never enters the loop, so the divisor
    // units - 1 is not zero.
    for (unsigned i = 1; i < units; ++i) per[i] = rest / (units - 1) + (i - 1 < rest % (units - 1) ? 1 : 0);
    return per;
}

sim::Scenario scaled_scenario(const PlantSize& size) {
    sim::Scenario s;
    s.model = "ZEMP";
    s.data_id = 1;
    const std::vector<unsigned> per = ac_channels_per_unit(size.acChannels);
    unsigned k = 0;
    for (std::size_t u = 0; u < per.size(); ++u) {
        sim::AcUnit unit;
        // AC ids start at 1000 and DC ids at 2000; even 255 channels make only 16 AC units, so the
        // two ranges stay apart.
        unit.data_id = 1000 + static_cast<unsigned>(u);
        for (unsigned c = 0; c < per[u]; ++c) unit.channels.push_back(ac_channel(k++));
        unit.current_a = 10.5;
        unit.current_b = 11.0;
        unit.current_c = 10.8;
        unit.breakers = {1};
        unit.user_switches = {0, 0, 0};
        s.ac.push_back(unit);
    }
    for (unsigned i = 0; i < size.dcUnits; ++i) s.dc.push_back(dc_unit(i));
    s.rectifier.output_voltage = 53.5;
    for (unsigned i = 0; i < size.modules; ++i) s.rectifier.modules.push_back(rc_module(i));
    s.ac_params.values = {{285.0, 187.0, 55.0, 45.0, 100.0}};
    s.dc_params.values = {{57.6, 43.2}};
    s.dc_params.user_values = {10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 70.0, 80.0};
    return s;
}

std::size_t largest_info(const sim::Scenario& s) {
    using sim::Encoding;
    const std::size_t sizes[] = {
        sim::ac_analog_info(s, Encoding::Fixed, false).size(),
        sim::ac_alarm_info(s, false).size(),
        sim::rc_analog_info(s, Encoding::Fixed).size(),
        sim::rc_switch_info(s).size(),
        sim::rc_alarm_info(s).size(),
        sim::dc_analog_info(s, Encoding::Fixed).size(),
        sim::dc_alarm_info(s).size(),
        sim::ac_param_info(s, Encoding::Fixed).size(),
        sim::dc_param_info(s, Encoding::Fixed).size(),
    };
    return *std::max_element(std::begin(sizes), std::end(sizes));
}

bool fits_in_frames(const sim::Scenario& s) { return largest_info(s) <= frame::kMaxInfo; }

std::vector<PlantSize> benchmark_sizes() {
    std::vector<PlantSize> sizes;
    PlantSize base;
    base.name = "base";
    sizes.push_back(base);
    for (const char* part : {"rc", "ac", "dc"}) {
        const unsigned largest = largest_fitting(part);
        for (unsigned n : {8u, 32u, 128u, 255u}) {
            // Past the limit, the largest fitting count replaces n and ends this part: a limit of
            // 200 would give 8, 32, 128 and 200.
            if (n > largest) {
                sizes.push_back(grown(part, largest));
                break;
            }
            sizes.push_back(grown(part, n));
        }
    }
    return sizes;
}

bool find_size(const std::string& name, PlantSize& out) {
    for (const PlantSize& s : benchmark_sizes())
        if (s.name == name) {
            out = s;
            return true;
        }
    return false;
}

}  // namespace bench
