// zemp-host's configuration: the file and the flags that override it.
//
// The file holds the master's configuration as InitSetting takes it ("acSetting",
// "dcSetting", "rcSetting") and the host's own keys ("site", "data_id", "port",
// "address", "baud", ...: config_schema.h lists every key). Flags override the
// file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "hostapp/config/plant_config.h"
#include "hostapp/config/site_config.h"

namespace hostapp {

struct HostOptions {
    std::string configPath;
    std::optional<std::string> port;
    std::optional<int> address;  // --address, over the file's "address"
    std::optional<int> baud;     // --baud, over the file's "baud"
    bool simulate = false;
    std::string scenarioPath;  // with simulate; empty: the built-in scenario
    long rounds = 0;           // 0: until interrupted
    std::optional<double> interval;
    std::string pluginPath;  // empty: zemp.so beside the program
    std::optional<std::string> history;
    std::string defaultHistory;        // when neither the file nor --history names one
    std::string defaultControlSocket;  // when the file has no "control_socket"
    bool json = false;
    std::vector<std::string> queries;
    bool trace = false;
    bool check = false;      // check the configuration, say what would be polled, open nothing
    std::string recordPath;  // --record: the line's traffic is written there
    std::string replayPath;  // --replay: decode this recording, no line
};

// A file of one plant, settled whole: the plant's keys and those the process shares.
struct HostConfig : PlantConfig, SiteConfig {};

// The biggest configuration file read.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// Reads a configuration file: a regular file of at most 1 MB holding one JSON
// object; false with one line naming the file.
bool read_config_file(const std::string& path, Json::Value& out, std::string& error);
// The host's settings from the file and the flags. False with every fault, one line
// each, after `document` ("configuration site.json"): keys unknown or missing,
// values of the wrong type or out of range, data ids given twice, no port.
bool settle_config(const Json::Value& file, const HostOptions& options, bool portRequired, HostConfig& out,
                   const std::string& document, std::vector<std::string>& errors);

// One plant of a configuration and its settings.
struct PlantSetup {
    std::string name;  // as config.name
    PlantConfig config;
};

// The plants of a configuration: one per element of "plants" (its master reading
// the keys beside "plants" as well), or the file's single plant; and the keys they
// share, read once. False with every fault, as settle_config gives them; --port,
// --address and --baud cannot name the lines of many plants.
bool plant_setups(const Json::Value& file, const HostOptions& options, bool portRequired, SiteConfig& site,
                  std::vector<PlantSetup>& out, const std::string& document, std::vector<std::string>& errors);

// What a configuration would poll, for a person (zemp-host --check): for each
// plant (under its name, indented once more, when `several`) the site, the line,
// the unit's address, the time-outs, the history, the exports and every device
// with its data id and where it comes from in the file. `simulated`: the line is
// the simulator's.
std::string describe_plants(const SiteConfig& site, const std::vector<PlantSetup>& plants, bool several,
                            bool simulated);

}  // namespace hostapp
