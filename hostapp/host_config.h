// zemp-host's configuration: the file and the flags that override it.
//
// The file holds the master's configuration as InitSetting takes it ("acSetting",
// "dcSetting", "rcSetting") and the host's own keys: "data_id", "port", "address",
// "baud", "timeout_ms", "interval_s", "history". Flags override the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

struct HostOptions {
    std::string configPath;
    std::optional<std::string> port;
    bool simulate = false;
    std::string scenarioPath;  // with simulate; empty: the built-in scenario
    long rounds = 0;           // 0: until interrupted
    std::optional<double> interval;
    std::string pluginPath;    // empty: zemp.so beside the program
    std::optional<std::string> history;
    std::string defaultHistory;  // when neither the file nor --history names one
    bool json = false;
    std::vector<std::string> queries;
    bool trace = false;
};

struct HostConfig {
    Json::Value master;  // what InitSetting gets: the whole file
    unsigned dataId = 1;
    std::string port;
    int address = 1;
    int baud = 9600;
    int timeoutMs = 1000;
    double intervalS = 5.0;
    std::string history;
};

// The whole content of a file; false with "cannot read WHAT PATH: reason".
bool read_text_file(const std::string& path, const char* what, std::string& out, std::string& error);
// Parses a configuration text; false with the reason when it is not a JSON object.
bool parse_config_text(const std::string& text, Json::Value& out, std::string& error);
bool read_config_file(const std::string& path, Json::Value& out, std::string& error);
// The host's settings from the file and the flags; false with the reason for a
// configuration it cannot use (no "rcSetting", a key of the wrong type or range,
// no port).
bool settle_config(const Json::Value& file, const HostOptions& options, bool portRequired, HostConfig& out,
                   std::string& error);
