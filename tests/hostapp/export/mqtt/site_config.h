// The configuration of a zemp-host with many plants that exports through MQTT and
// the metrics listener, as the tests of the plants' export build it.
#pragma once

#include <string>

#include <json/value.h>

#include "sim/scenario.h"

namespace site {

// A site "central" publishing to the broker on 127.0.0.1:`brokerPort`, its
// outbox in `dir`, its metrics on 127.0.0.1:`metricsPort`; no plants yet.
inline Json::Value central(const std::string& dir, int brokerPort, int metricsPort) {
    Json::Value config(Json::objectValue);
    config["site"] = "central";
    config["mqtt"]["host"] = "127.0.0.1";
    config["mqtt"]["port"] = brokerPort;
    config["mqtt"]["outbox_file"] = dir + "/outbox.db";
    config["metrics_listen"] = "127.0.0.1:" + std::to_string(metricsPort);
    return config;
}

// The built-in plant `name` behind the terminal-server port 127.0.0.1:`port`,
// polled every 0.2 s.
inline Json::Value plant(const std::string& name, int port) {
    Json::Value p = sim::host_config(sim::default_scenario());
    p["name"] = name;
    p["port"] = "tcp://127.0.0.1:" + std::to_string(port);
    p["interval_s"] = 0.2;
    return p;
}

}  // namespace site
