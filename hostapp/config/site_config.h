// What the whole process shares, beside the plants it polls: the site's name,
// the history and its limits, the export and the bound for stopping. These keys
// stand beside "plants" (or in the file of one plant) and are the same for every
// plant; they are read here, once, rather than from any one plant.
#pragma once

#include <string>
#include <vector>

#include "hostapp/history/history_prune.h"
#include "hostapp/config/host_config.h"
#include "hostapp/export/northbound_config.h"

namespace hostapp {

struct SiteConfig {
    std::string site;                 // in every event and topic
    std::string history;              // the database every plant stores into ("" none)
    Retention retention;              // "history_keep_days", "history_max_mb"
    NorthboundSettings northbound;    // "mqtt", "metrics_listen"
    int stopTimeoutS = 10;            // a stop writes the waiting history for at most this long
};

// The shared keys of a checked configuration (at least one plant).
SiteConfig site_config(const std::vector<PlantSetup>& plants);

// What --check prints after its first line: each plant's lines, under its name
// (indented once more) when the configuration has "plants".
std::string describe_plants(const std::vector<PlantSetup>& plants, bool several, bool simulated);

}  // namespace hostapp
