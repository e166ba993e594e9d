#include "hostapp/export/northbound_config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace hostapp {

namespace {

// The prefix: one or more topic levels separated by "/".
bool prefix_ok(const std::string& prefix) {
    if (prefix.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = prefix.find('/', start);
        if (!topic_level_ok(prefix.substr(start, slash == std::string::npos ? std::string::npos : slash - start)))
            return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// A member: absent leaves `out`.
void take(const Json::Value& o, const char* key, std::string& out) {
    if (o.isMember(key)) out = o[key].asString();
}

}  // namespace

bool topic_level_ok(const std::string& level) {
    if (level.empty()) return false;
    for (char c : level)
        if (c == '/' || c == '+' || c == '#' || c == '\0') return false;
    return true;
}

bool parse_listen_address(const std::string& given, std::string& address, int& port, std::string& error) {
    // A port alone ("9810", ":9810") is on the loopback address.
    const std::string text = given.find(':') == std::string::npos ? "127.0.0.1:" + given
                             : given.front() == ':'                ? "127.0.0.1" + given
                                                                   : given;
    const std::size_t colon = text.rfind(':');
    error = "\"" + given + "\" is not ADDRESS:PORT with a numeric address (e.g. \"127.0.0.1:9810\"), or a port";
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    std::string host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const long p = std::stol(digits);
    if (p > 65535) return false;
    unsigned char buf[sizeof(struct in6_addr)];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return false;
        address = "[" + host + "]";
    } else {
        if (inet_pton(AF_INET, host.c_str(), buf) != 1) return false;
        address = host;
    }
    port = static_cast<int>(p);
    error.clear();
    return true;
}

bool read_password_file(const std::string& path, std::string& password, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the MQTT password file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        error = "the MQTT password file " + path + " holds no password";
        return false;
    }
    return true;
}

settings::NodePtr mqtt_schema() {
    settings::ObjectPtr tls = settings::object();
    tls->key("ca_file", settings::text(1), settings::Required, "the CA that signed the broker's certificate")
        .key("cert_file", settings::text(1))
        .key("key_file", settings::text(1))
        .rule([](const Json::Value& v, const std::string& path, std::vector<settings::Fault>& faults) {
            if (v.isObject() && v.isMember("cert_file") != v.isMember("key_file"))
                faults.push_back({path, "\"cert_file\" and \"key_file\" go together"});
        });
    settings::ObjectPtr m = settings::object();
    m->key("host", settings::text(1), settings::Required, "the broker's host name or address")
        .key("port", settings::integer(1, 65535))
        .key("client_id", settings::text(1, 65535))
        .key("username", settings::text(1))
        .key("password_file", settings::text(1))
        .key("tls", tls)
        .key("prefix", settings::custom("topic levels separated by \"/\", without \"+\" or \"#\"",
                                        [](const Json::Value& v, const std::string&, std::vector<settings::Fault>&) {
                                            return v.isString() && prefix_ok(v.asString());
                                        }))
        .key("keepalive_s", settings::integer(5, 65535))
        .key("outbox_max", settings::integer(1, 100000000))
        .key("outbox_file", settings::text(1))
        .rule([](const Json::Value& v, const std::string& path, std::vector<settings::Fault>& faults) {
            if (v.isObject() && v.isMember("password_file") && !v.isMember("username"))
                faults.push_back({settings::join(path, "password_file"), "needs \"username\" beside it"});
        });
    return m;
}

settings::NodePtr metrics_listen_schema() {
    return settings::custom("\"ADDRESS:PORT\" with a numeric address, e.g. \"127.0.0.1:9810\", or a port alone (on 127.0.0.1)",
                            [](const Json::Value& v, const std::string&, std::vector<settings::Fault>&) {
                                std::string address, error;
                                int port = 0;
                                return v.isString() && parse_listen_address(v.asString(), address, port, error);
                            });
}

void mqtt_site_rule(const Json::Value& file, const std::string&, std::vector<settings::Fault>& faults) {
    if (!file.isObject() || !file["mqtt"].isObject() || !file["site"].isString()) return;
    if (!topic_level_ok(file["site"].asString()))
        faults.push_back({"site", "stands in every MQTT topic: no \"/\", \"+\" or \"#\""});
}

void apply_mqtt(const Json::Value& v, NorthboundSettings& out) {
    MqttSettings s;
    take(v, "host", s.host);
    if (v.isMember("tls")) {
        MqttTls t;
        take(v["tls"], "ca_file", t.caFile);
        take(v["tls"], "cert_file", t.certFile);
        take(v["tls"], "key_file", t.keyFile);
        s.tls = t;
        s.port = 8883;
    }
    if (v.isMember("port")) s.port = v["port"].asInt();
    take(v, "client_id", s.clientId);
    take(v, "username", s.username);
    take(v, "password_file", s.passwordFile);
    take(v, "prefix", s.prefix);
    if (v.isMember("keepalive_s")) s.keepaliveS = v["keepalive_s"].asInt();
    if (v.isMember("outbox_max")) s.outboxMax = static_cast<std::size_t>(v["outbox_max"].asLargestUInt());
    take(v, "outbox_file", s.outboxFile);
    out.mqtt = s;
}

void apply_metrics_listen(const Json::Value& v, NorthboundSettings& out) { out.metricsListen = v.asString(); }

bool finish_northbound(NorthboundSettings& s, const std::string& site, const std::string& history,
                       std::vector<settings::Fault>& faults) {
    if (!s.mqtt) return true;
    if (s.mqtt->clientId.empty()) s.mqtt->clientId = "zemp-" + site;
    if (s.mqtt->outboxFile.empty()) s.mqtt->outboxFile = history;
    if (s.mqtt->outboxFile.empty()) {
        faults.push_back({"mqtt.outbox_file", "missing: without a history database, the transitions waiting for the "
                                              "broker need a file of their own"});
        return false;
    }
    return true;
}

}  // namespace hostapp
