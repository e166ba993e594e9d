// One plant's own keys: its line, its unit, its pace, and the keys its master
// reads. In a file of one plant they stand beside the keys the process shares
// (site_config.h); with "plants", in each element, never beside them.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "hostapp/config/config_schema.h"

namespace hostapp {

// The longest pause between round starts: one day.
constexpr double kMaxIntervalS = 86400;

struct PlantConfig {
    Json::Value master;  // what InitSetting gets: the plant's keys and those the process shares
    std::string name;    // the plant's name; empty for a file of one plant without a "name"
    unsigned dataId = 1;
    std::string port;
    int address = 1;
    int baud = 9600;
    int timeoutMs = 1000;
    double intervalS = 5.0;
};

// A plant's keys, in the order --help and the README list them.
std::vector<HostKey> plant_keys();

}  // namespace hostapp
