// What the whole process shares, beside the plants it polls: the site's name,
// the history and its limits, the export and the bound for stopping. These keys
// stand beside "plants" (or in the file of one plant) and are the same for every
// plant; they are read once, into a SiteConfig, never from a plant.
#pragma once

#include <string>
#include <vector>

#include "hostapp/config/config_schema.h"
#include "hostapp/export/northbound_config.h"
#include "hostapp/history/history_prune.h"
#include "records/alarm_severity.h"

namespace hostapp {

struct SiteConfig {
    std::string site;                     // in every event and topic (default: the machine's host name)
    std::string history;                  // the database every plant stores into ("" none)
    Retention retention;                  // "history_keep_days", "history_max_mb"
    NorthboundSettings northbound;        // "mqtt", "metrics_listen"
    int stopTimeoutS = 10;                // a stop writes the waiting history for at most this long
    records::AlarmSeverities severities;  // "alarm_severity": the site's own over the catalogue's
};

// The keys the process shares, the exports' among them (export_table.cpp), in
// the order --help and the README list them.
std::vector<HostKey> site_keys();

}  // namespace hostapp
