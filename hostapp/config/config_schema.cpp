#include "hostapp/config/config_schema.h"

#include <cctype>
#include <map>

#include "common/config_keys.h"
#include "hostapp/export/export.h"
#include "hostapp/config/host_config.h"
#include "hostapp/export/northbound_config.h"
#include "line/port_spec.h"
#include "line/serial_line.h"


namespace hostapp {

namespace {

using settings::Fault;

settings::NodePtr device_value(const zemp::config::Key& key);

// An object of the plug-in's keys.
settings::ObjectPtr device_object(const zemp::config::Key* keys, std::size_t count) {
    settings::ObjectPtr o = settings::object();
    for (std::size_t i = 0; i < count; ++i)
        o->key(keys[i].name, device_value(keys[i]), keys[i].required ? settings::Required : settings::Optional,
               keys[i].meaning);
    return o;
}

settings::NodePtr device_value(const zemp::config::Key& key) {
    using zemp::config::Shape;
    switch (key.shape) {
        case Shape::UnitList: {
            settings::ListPtr l = settings::list(device_object(key.members, key.memberCount));
            l->called(std::string("a list (") + key.meaning + ")");
            return l;
        }
        case Shape::Object: return device_object(key.members, key.memberCount);
        case Shape::DataId: return settings::integer(0, 0xFFFFFFFFLL);
        case Shape::Number: return settings::number_or_text();
    }
    return nullptr;
}

// Every unit's data id is its own: the host finds a unit by it, and the output
// keeps one table per unit under it. The master's data id is the rectifier
// group's, which needs no entry of its own.
void unit_data_ids(const Json::Value& file, const std::string&, std::vector<Fault>& faults) {
    unsigned long long master = 1;
    const Json::Value& m = file["data_id"];
    if (m.isUInt64()) master = m.asUInt64();
    std::map<unsigned long long, std::string> seen;  // data id -> the unit's path
    for (const char* list : {zemp::config::kAcSetting, zemp::config::kDcSetting}) {
        const Json::Value& units = file[list];
        if (!units.isArray()) continue;
        for (Json::ArrayIndex i = 0; i < units.size(); ++i) {
            if (!units[i].isObject()) continue;
            const Json::Value& id = units[i][zemp::config::kDataId];
            if (!id.isUInt64() || id.asUInt64() > 0xFFFFFFFFULL) continue;  // reported as a bad value
            const std::string unit = settings::index(list, i);
            const std::string at = settings::join(unit, zemp::config::kDataId);
            const std::string n = std::to_string(id.asUInt64());
            if (id.asUInt64() == master) {
                faults.push_back({at, n + " is the master's \"data_id\", which the rectifier group carries; each "
                                          "unit needs its own"});
                continue;
            }
            const auto [it, fresh] = seen.emplace(id.asUInt64(), unit);
            if (!fresh)
                faults.push_back({at, n + " is the data id of \"" + it->second + "\" as well; each unit needs its own"});
        }
    }
}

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

// No two plants of one name, none two on one line (the same device, or the same
// terminal server port however it is spoken to).
void distinct_plants(const Json::Value& plants, const std::string& path, std::vector<Fault>& faults) {
    if (plants.empty()) faults.push_back({path, "must hold at least one plant"});
    std::map<std::string, std::string> names, ports;  // name, port identity -> the plant's path
    for (Json::ArrayIndex i = 0; i < plants.size(); ++i) {
        const Json::Value& p = plants[i];
        if (!p.isObject()) continue;  // reported as a bad value
        const std::string at = settings::index(path, i);
        if (p["name"].isString()) {
            const auto [it, fresh] = names.emplace(p["name"].asString(), at);
            if (!fresh)
                faults.push_back({settings::join(at, "name"), "\"" + p["name"].asString() + "\" is the name of \"" +
                                                                  it->second + "\" as well; each plant needs its own"});
        }
        PortSpec port;
        std::string why;
        if (p["port"].isString() && parse_port(p["port"].asString(), port, why)) {
            const auto [it, fresh] = ports.emplace(port.identity(), at);
            if (!fresh)
                faults.push_back({settings::join(at, "port"), p["port"].asString() + " is the line of \"" + it->second +
                                                                  "\" already; each plant needs its own"});
        }
    }
}

// The keys of the table: the empty entry replaced by the keys of the exports,
// each with its own schema.
std::vector<HostKey> with_export_keys(std::vector<HostKey> keys) {
    std::vector<HostKey> out;
    for (HostKey& k : keys) {
        if (!k.name.empty()) {
            out.push_back(std::move(k));
            continue;
        }
        for (const ExportKind& kind : export_kinds()) {
            if (!*kind.key) continue;
            const auto apply = kind.apply;
            out.push_back({kind.key, kind.schema(), kind.meaning,
                           [apply](const Json::Value& v, HostConfig& c) { apply(v, c.northbound); }});
        }
    }
    return out;
}

}  // namespace

// One entry a key. An object section is one entry as well, its schema built in
// place, for example:
//
//   {"mqtt", [] {
//        settings::ObjectPtr o = settings::object();
//        o->key("broker", settings::text(1), settings::Required, "the broker's host:port")
//            .key("topic", settings::text(1));
//        return o;
//    }(),
//    "where events are published",
//    [](const Json::Value& v, HostConfig& c) { apply_mqtt(v, c.northbound); }},
const std::vector<HostKey>& host_keys() {
    static const std::vector<HostKey> keys = with_export_keys({
        {"site", settings::text(1, 64), "the site's name in every event (default: the machine's host name)",
         [](const Json::Value& v, HostConfig& c) { c.site = v.asString(); }},
        {"name", plant_name(), "the plant's name in every event",
         [](const Json::Value& v, HostConfig& c) { c.name = v.asString(); }, true},
        {"data_id", settings::integer(0, 0xFFFFFFFFLL), "the master's data id, also the rectifier group's",
         [](const Json::Value& v, HostConfig& c) { c.dataId = v.asUInt(); }, true},
        {"port", port_form(),
         "the serial device, e.g. /dev/serial/by-id/..., or a terminal server's tcp://HOST:PORT or "
         "rfc2217://HOST:PORT",
         [](const Json::Value& v, HostConfig& c) { c.port = v.asString(); }, true},
        // Read by the protocol engine as well: the unit's address on the line.
        {"address", settings::integer(0, 255), "the unit's address (ADR)",
         [](const Json::Value& v, HostConfig& c) { c.address = v.asInt(); }, true},
        {"baud", settings::one_of(baud_rates()), "the line's baud rate; raw 8N1",
         [](const Json::Value& v, HostConfig& c) { c.baud = v.asInt(); }, true},
        {"timeout_ms", settings::integer(1, 600000),
         "how long the line may stay silent while an answer is awaited (ms)",
         [](const Json::Value& v, HostConfig& c) { c.timeoutMs = v.asInt(); }, true},
        {"interval_s", settings::number(0, kMaxIntervalS, "seconds"), "from one round's start to the next",
         [](const Json::Value& v, HostConfig& c) { c.intervalS = v.asDouble(); }, true},
        {"history", settings::text(), "the SQLite database of stored blobs; \"\" for none",
         [](const Json::Value& v, HostConfig& c) { c.history = v.asString(); }},
        // Here the keys of the exports (export_table.cpp).
        {},
        {"stop_timeout_s", settings::integer(0, 3600), "how long a stop may spend writing the waiting history",
         [](const Json::Value& v, HostConfig& c) { c.stopTimeoutS = v.asInt(); }},
        {"history_keep_days", settings::integer(0, 36500),
         "days a stored blob is kept (default 90; 0: no age limit); the newest of every device always stays",
         [](const Json::Value& v, HostConfig& c) { c.historyKeepDays = v.asInt(); }},
        {"history_max_mb", settings::integer(0, 1048576),
         "megabytes the database's records may take (default 256; 0: no size limit); the oldest blobs go first",
         [](const Json::Value& v, HostConfig& c) { c.historyMaxMb = v.asInt(); }},
    });
    return keys;
}

const settings::ObjectNode& config_schema() {
    static const settings::ObjectPtr schema = [] {
        settings::ObjectPtr o = device_object(zemp::config::kMasterKeys, std::size(zemp::config::kMasterKeys));
        for (const HostKey& k : host_keys()) o->key(k.name, k.schema);
        o->rule(unit_data_ids);
        o->rule(mqtt_site_rule);
        return o;
    }();
    return *schema;
}

const settings::ObjectNode& plants_schema() {
    static const settings::ObjectPtr schema = [] {
        settings::ObjectPtr plant = device_object(zemp::config::kMasterKeys, std::size(zemp::config::kMasterKeys));
        settings::ObjectPtr o = settings::object();
        const std::string beside = "belongs in each plant of \"plants\", not beside it";
        for (const HostKey& k : host_keys()) {
            if (!k.plant) {
                o->key(k.name, k.schema);
            } else if (k.name == "name" || k.name == "port") {
                plant->key(k.name, k.schema, settings::Required, k.meaning);
                o->refuse(k.name, beside);
            } else {
                plant->key(k.name, k.schema);
                o->refuse(k.name, beside);
            }
        }
        for (const zemp::config::Key& k : zemp::config::kMasterKeys) o->refuse(k.name, beside);
        plant->rule(unit_data_ids);
        plant->called("a plant (an object)");
        settings::ListPtr plants = settings::list(plant);
        plants->called("a list of plants");
        plants->rule(distinct_plants);
        o->key("plants", plants, settings::Required, "the plants");
        return o;
    }();
    return *schema;
}

std::vector<settings::Fault> check_config(const Json::Value& file) {
    if (file.isObject() && file.isMember("plants")) return settings::check(plants_schema(), file);
    return settings::check(config_schema(), file);
}

}  // namespace hostapp
