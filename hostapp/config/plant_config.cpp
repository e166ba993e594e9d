#include "hostapp/config/plant_config.h"

#include <cctype>

#include "line/port_spec.h"
#include "line/serial_line.h"

namespace hostapp {

namespace {

using settings::Fault;

// A plant's name stands in events, topics, metric labels and file names:
// letters, digits, '.', '_' and '-' only.
settings::NodePtr plant_name() {
    return settings::custom("1 to 64 letters, digits, '.', '_' or '-'",
                            [](const Json::Value& v, const std::string&, std::vector<Fault>&) {
                                if (!v.isString()) return false;
                                const std::string name = v.asString();
                                if (name.empty() || name.size() > 64) return false;
                                for (const unsigned char c : name)
                                    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
                                return true;
                            });
}

// A serial device path, or a terminal server's port in one of its two forms.
settings::NodePtr port_form() {
    return settings::custom("a device path, tcp://HOST:PORT or rfc2217://HOST:PORT",
                            [](const Json::Value& v, const std::string& path, std::vector<Fault>& faults) {
                                if (!v.isString() || v.asString().empty()) return false;
                                // A path is a text first: nothing in it ends a line.
                                static const settings::NodePtr text = settings::text(1);
                                const std::size_t before = faults.size();
                                text->check(v, path, faults);
                                if (faults.size() != before) return true;
                                PortSpec port;
                                std::string why;
                                if (!parse_port(v.asString(), port, why)) faults.push_back({path, why});
                                return true;
                            });
}

HostKey plant_key(std::string name, settings::NodePtr schema, std::string meaning,
                  std::function<void(const Json::Value&, PlantConfig&)> apply) {
    HostKey k;
    k.name = std::move(name);
    k.schema = std::move(schema);
    k.meaning = std::move(meaning);
    k.toPlant = std::move(apply);
    return k;
}

}  // namespace

std::vector<HostKey> plant_keys() {
    return {
        plant_key("name", plant_name(), "the plant's name in every event",
                  [](const Json::Value& v, PlantConfig& c) { c.name = v.asString(); }),
        plant_key("data_id", settings::integer(0, 0xFFFFFFFFLL), "the master's data id, also the rectifier group's",
                  [](const Json::Value& v, PlantConfig& c) { c.dataId = v.asUInt(); }),
        plant_key("port", port_form(),
                  "the serial device, e.g. /dev/serial/by-id/..., or a terminal server's tcp://HOST:PORT or "
                  "rfc2217://HOST:PORT",
                  [](const Json::Value& v, PlantConfig& c) { c.port = v.asString(); }),
        // Read by the protocol engine as well: the unit's address on the line.
        plant_key("address", settings::integer(0, 255), "the unit's address (ADR)",
                  [](const Json::Value& v, PlantConfig& c) { c.address = v.asInt(); }),
        plant_key("baud", settings::one_of(baud_rates()), "the line's baud rate; raw 8N1",
                  [](const Json::Value& v, PlantConfig& c) { c.baud = v.asInt(); }),
        plant_key("timeout_ms", settings::integer(1, 600000),
                  "how long the line may stay silent while an answer is awaited (ms)",
                  [](const Json::Value& v, PlantConfig& c) { c.timeoutMs = v.asInt(); }),
        plant_key("interval_s", settings::number(0, kMaxIntervalS, "seconds"), "from one round's start to the next",
                  [](const Json::Value& v, PlantConfig& c) { c.intervalS = v.asDouble(); }),
    };
}

}  // namespace hostapp
