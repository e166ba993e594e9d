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

#include "hostapp/export/northbound_config.h"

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
    std::string pluginPath;    // empty: zemp.so beside the program
    std::optional<std::string> history;
    std::string defaultHistory;  // when neither the file nor --history names one
    std::string defaultControlSocket;  // when the file has no "control_socket"
    bool json = false;
    std::vector<std::string> queries;
    bool trace = false;
    bool check = false;  // check the configuration, say what would be polled, open nothing
    std::string recordPath;  // --record: the line's traffic is written there
    std::string replayPath;  // --replay: decode this recording, no line
};

// The longest pause between round starts: one day.
constexpr double kMaxIntervalS = 86400;

struct HostConfig {
    Json::Value master;  // what InitSetting gets: the whole file (a plant's keys and those beside "plants")
    std::string name;    // the plant's name; empty for a file of one plant without a "name"
    std::string site;    // default: the machine's host name
    unsigned dataId = 1;
    std::string port;
    int address = 1;
    int baud = 9600;
    int timeoutMs = 1000;
    double intervalS = 5.0;
    std::string history;
    NorthboundSettings northbound;  // "mqtt", "metrics_listen"
    int stopTimeoutS = 10;  // a stop writes the waiting history for at most this long
    int historyKeepDays = 90;  // 0: no age limit
    int historyMaxMb = 256;    // 0: no size limit
};

// What a configuration would poll, for a person (zemp-host --check): the line,
// the unit's address, the time-outs, the history and every device with its data id
// and where it comes from in the file. `simulated`: the line is the simulator's.
std::string describe_config(const HostConfig& config, bool simulated);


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
    HostConfig config;
};

// The plants of a configuration: one per element of "plants" (each with the keys
// beside "plants" as well), or the file's single plant. False with every fault,
// as settle_config gives them; --port, --address and --baud cannot name the lines
// of many plants.
bool plant_setups(const Json::Value& file, const HostOptions& options, bool portRequired,
                  std::vector<PlantSetup>& out, const std::string& document, std::vector<std::string>& errors);

}  // namespace hostapp
