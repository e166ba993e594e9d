#include "hostapp/config/site_config.h"

#include <cstdint>

namespace hostapp {

SiteConfig site_config(const std::vector<PlantSetup>& plants) {
    // Every plant was settled from the same shared keys: the first holds them as
    // well as any.
    const HostConfig& c = plants.front().config;
    SiteConfig s;
    s.site = c.site;
    s.history = c.history;
    s.retention = Retention{c.historyKeepDays, static_cast<std::int64_t>(c.historyMaxMb) << 20};
    s.northbound = c.northbound;
    s.stopTimeoutS = c.stopTimeoutS;
    return s;
}

std::string describe_plants(const std::vector<PlantSetup>& plants, bool several, bool simulated) {
    std::string what;
    for (const PlantSetup& setup : plants) {
        const std::string lines = describe_config(setup.config, simulated);
        if (setup.name.empty() || !several) {
            what += lines;
            continue;
        }
        what += "  plant " + setup.name + "\n";
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t end = lines.find('\n', at);
            what += "  " + lines.substr(at, end - at + 1);
            at = end + 1;
        }
    }
    return what;
}

}  // namespace hostapp
