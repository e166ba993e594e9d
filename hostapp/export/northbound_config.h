// The configuration of what zemp-host exports: "mqtt" (the broker, the topics'
// prefix, the outbox) and "metrics_listen" (where Prometheus scrapes), as keys of
// the configuration's schema (config_schema.h) and the settings they give.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "settings/schema.h"

namespace hostapp {

struct MqttTls {
    std::string caFile;    // the CA that signed the broker's certificate
    std::string certFile;  // this host's certificate, when the broker asks for one
    std::string keyFile;
    bool operator==(const MqttTls& o) const {
        return caFile == o.caFile && certFile == o.certFile && keyFile == o.keyFile;
    }
};

struct MqttSettings {
    std::string host;
    int port = 1883;       // 8883 with TLS
    std::string clientId;  // default "zemp-<site>"
    std::string username;
    std::string passwordFile;  // the password is the file's first line
    std::optional<MqttTls> tls;
    std::string prefix = "zemp";
    int keepaliveS = 30;
    std::size_t outboxMax = 100000;  // transitions waiting for the broker
    std::string outboxFile;          // default: the history database
    std::string discoveryPrefix;     // discovery messages below it (discovery.h); empty: none
    bool operator==(const MqttSettings& o) const {
        return host == o.host && port == o.port && clientId == o.clientId && username == o.username &&
               passwordFile == o.passwordFile && tls == o.tls && prefix == o.prefix && keepaliveS == o.keepaliveS &&
               outboxMax == o.outboxMax && outboxFile == o.outboxFile && discoveryPrefix == o.discoveryPrefix;
    }
};

struct NorthboundSettings {
    std::optional<MqttSettings> mqtt;
    std::string metricsListen;  // empty: no metrics
    // HTTPS for the listener (both or neither), and basic authentication by the
    // users of a file of bcrypt hashes.
    std::string metricsCertFile, metricsKeyFile, metricsUsersFile;
    // "notify" as checked (null: none), and its outbox (default: beside the history).
    Json::Value notify;
    std::string notifyOutbox;
    // "control_socket" (empty: none) and the group that may use it.
    std::string controlSocket, controlGroup;
    // "snmp" as checked (null: none): the master agent's AgentX socket, its ping
    // interval and the notifications' queue.
    Json::Value snmp;
    bool operator==(const NorthboundSettings& o) const {
        return mqtt == o.mqtt && metricsListen == o.metricsListen && metricsCertFile == o.metricsCertFile &&
               metricsKeyFile == o.metricsKeyFile && metricsUsersFile == o.metricsUsersFile && notify == o.notify &&
               notifyOutbox == o.notifyOutbox && controlSocket == o.controlSocket && controlGroup == o.controlGroup &&
               snmp == o.snmp;
    }
    bool operator!=(const NorthboundSettings& o) const { return !(*this == o); }
};

// What "mqtt" and "metrics_listen" must be. "metrics_listen" is "ADDRESS:PORT", or
// an object {"address": "ADDRESS:PORT", "tls": {"cert_file", "key_file"},
// "users_file"}.
settings::NodePtr mqtt_schema();
settings::NodePtr metrics_listen_schema();
// A rule over the whole file: with "mqtt", "site" stands in every topic.
void mqtt_site_rule(const Json::Value& file, const std::string& path, std::vector<settings::Fault>& faults);

// The checked values into the settings.
void apply_mqtt(const Json::Value& value, NorthboundSettings& out);
void apply_metrics_listen(const Json::Value& value, NorthboundSettings& out);
// Once every key and flag is in: the defaults that come from other keys (the
// client id from the site, the outbox from the history); false with a fault when
// the outbox has nowhere to go.
bool finish_northbound(NorthboundSettings& s, const std::string& site, const std::string& history,
                       std::vector<settings::Fault>& faults);

// Whether a text may stand as one level of an MQTT topic: not empty, no "/",
// "+", "#" or NUL.
bool topic_level_ok(const std::string& level);

// "ADDRESS:PORT" with a numeric IPv4 address or a bracketed IPv6 one, or a port
// alone ("9810" or ":9810") on the loopback address; port 0 takes any free port.
bool parse_listen_address(const std::string& text, std::string& address, int& port, std::string& error);

// What to tell when the listener serves beyond this host without a login, or asks
// for one without TLS ("" when it is on a loopback address or has both).
std::string metrics_exposure_warning(const NorthboundSettings& s);

// The users of "users_file": a line "NAME: HASH" (or "NAME:HASH") each, the hash
// bcrypt's ("$2b$", "$2y$" or "$2a$"), blank lines and lines from "#" skipped;
// a regular file of at most 64 KiB. False with the reason (and its line).
bool read_users_file(const std::string& path, std::map<std::string, std::string>& users, std::string& error);
// A whole PEM file (certificate or key), with the same bounds.
bool read_pem_file(const std::string& path, std::string& text, std::string& error);

// The password of "password_file": its first line, without the line end. Only a
// regular file of at most kPasswordFileMaxBytes is read. A file that every user
// may read is taken, and `warning` (when given) says so.
constexpr std::size_t kPasswordFileMaxBytes = 4096;
bool read_password_file(const std::string& path, std::string& password, std::string& error,
                        std::string* warning = nullptr);

// The notification program's outbox when "notify" names none: beside the history
// database (/var/lib/zemp/site.db gives /var/lib/zemp/site-notify.db); false with
// a fault when there is no history either.
bool finish_notify(NorthboundSettings& s, const std::string& history, std::vector<settings::Fault>& faults);
// The outbox beside a history database.
std::string notify_outbox_beside(const std::string& history);

}  // namespace hostapp
