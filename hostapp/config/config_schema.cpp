#include "hostapp/config/config_schema.h"

#include <cctype>
#include <map>

#include "common/config_keys.h"
#include "hostapp/config/plant_config.h"
#include "hostapp/config/site_config.h"
#include "hostapp/export/northbound_config.h"
#include "line/port_spec.h"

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
                faults.push_back(
                    {at, n + " is the data id of \"" + it->second + "\" as well; each unit needs its own"});
        }
    }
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

}  // namespace

const std::vector<HostKey>& host_keys() {
    static const std::vector<HostKey> keys = [] {
        std::vector<HostKey> site = site_keys(), plant = plant_keys(), all;
        all.push_back(std::move(site.front()));
        for (HostKey& k : plant) all.push_back(std::move(k));
        for (std::size_t i = 1; i < site.size(); ++i) all.push_back(std::move(site[i]));
        return all;
    }();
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
            if (!k.plant()) {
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
