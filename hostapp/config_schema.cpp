/*
 * Builds one schema for the whole configuration file from two sources and checks a file against
 * it. The protocol engine's key tables are turned into schema nodes by two functions that call
 * each other for nested objects and lists; the host's own keys come from a table that also says
 * where each value is stored. Two rules that look at several keys at once are added last. Table
 * and schema are each built on first use and then shared. Checking only collects faults; storing
 * values is left to the functions in the host's table.
 */
#include "hostapp/config_schema.h"

#include <map>

#include "common/config_keys.h"
#include "hostapp/host_config.h"
#include "hostapp/northbound_config.h"
#include "hostapp/serial_line.h"

namespace {

using settings::Fault;

// Declared ahead because device_object() and device_value() call each other: an object's member
// may itself be an object or a list of objects.
settings::NodePtr device_value(const zemp::config::Key& key);

// An object of the plug-in's keys.
settings::ObjectPtr device_object(const zemp::config::Key* keys, std::size_t count) {
    // A table of count entries becomes an object schema, each entry keeping its name, its meaning
    // and whether it is required. Nested tables are followed through device_value(), so the
    // recursion ends at the entries that hold plain numbers.
    settings::ObjectPtr o = settings::object();
    for (std::size_t i = 0; i < count; ++i)
        o->key(keys[i].name, device_value(keys[i]), keys[i].required ? settings::Required : settings::Optional,
               keys[i].meaning);
    return o;
}

// Chooses the schema node by the entry's shape. Only UnitList and Object read the members table;
// the other two are leaves.
settings::NodePtr device_value(const zemp::config::Key& key) {
    using zemp::config::Shape;
    switch (key.shape) {
        case Shape::UnitList: {
            // A list's elements all share one object schema, built from the entry's own members.
            settings::ListPtr l = settings::list(device_object(key.members, key.memberCount));
            l->called(std::string("a list (") + key.meaning + ")");
            return l;
        }
        case Shape::Object: return device_object(key.members, key.memberCount);
        // The full range of a 32-bit unsigned number, 0 to 4294967295, the same bound that
        // unit_data_ids() applies.
        case Shape::DataId: return settings::integer(0, 0xFFFFFFFFLL);
        case Shape::Number: return settings::number_or_text();
    }
    // The switch has no default, so a compiler can warn when a new shape lacks a case; this line
    // is reached only by a value that no case names.
    return nullptr;
}

// Every unit's data id is its own: the host finds a unit by it, and the output
// keeps one table per unit under it. The master's data id is the rectifier
// group's, which needs no entry of its own.
void unit_data_ids(const Json::Value& file, const std::string&, std::vector<Fault>& faults) {
    // Stands when the file gives no "data_id", or one that is no unsigned integer, so a unit with
    // the id 1 is then reported as taking the master's.
    unsigned long long master = 1;
    const Json::Value& m = file["data_id"];
    if (m.isUInt64()) master = m.asUInt64();
    std::map<unsigned long long, std::string> seen;  // data id -> the unit's path
    // Both lists fill the same map, so an id used in one list also collides with a unit of the
    // other.
    for (const char* list : {zemp::config::kAcSetting, zemp::config::kDcSetting}) {
        const Json::Value& units = file[list];
        // The rule makes no assumption about the file's form: a list that is absent or of another
        // type is passed over here, and so is an element that is no object, since JsonCpp's lookup
        // by name needs an object or null.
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
                // The master's id never enters the map, so two units that both use it each get
                // this fault and not the one about a duplicate.
                continue;
            }
            // emplace() keeps the first owner of an id. With the ids 5, 5 and 5, the second and
            // the third unit are both reported, and both messages name the first.
            const auto [it, fresh] = seen.emplace(id.asUInt64(), unit);
            if (!fresh)
                faults.push_back({at, n + " is the data id of \"" + it->second + "\" as well; each unit needs its own"});
        }
    }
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
//    [](const Json::Value& v, HostConfig& c) { c.mqttBroker = v["broker"].asString(); }},
const std::vector<HostKey>& host_keys() {
    // Built on the first call; callers share the one table. The functions convert without checking
    // and rely on the schema beside them: asUInt(), for one, throws on a negative number or one
    // above 4294967295, which the range of "data_id" keeps out.
    static const std::vector<HostKey> keys = {
        {"site", settings::text(1, 64), "the site's name in every event (default: the machine's host name)",
         [](const Json::Value& v, HostConfig& c) { c.site = v.asString(); }},
        {"data_id", settings::integer(0, 0xFFFFFFFFLL), "the master's data id, also the rectifier group's",
         [](const Json::Value& v, HostConfig& c) { c.dataId = v.asUInt(); }},
        {"port", settings::text(1), "the serial device, e.g. /dev/serial/by-id/...",
         [](const Json::Value& v, HostConfig& c) { c.port = v.asString(); }},
        // Read by the protocol engine as well: the unit's address on the line.
        {"address", settings::integer(0, 255), "the unit's address (ADR)",
         [](const Json::Value& v, HostConfig& c) { c.address = v.asInt(); }},
        {"baud", settings::one_of(baud_rates()), "the line's baud rate; raw 8N1",
         [](const Json::Value& v, HostConfig& c) { c.baud = v.asInt(); }},
        {"timeout_ms", settings::integer(1, 600000),
         "how long the line may stay silent while an answer is awaited (ms)",
         [](const Json::Value& v, HostConfig& c) { c.timeoutMs = v.asInt(); }},
        {"interval_s", settings::number(0, kMaxIntervalS, "seconds"), "from one round's start to the next",
         [](const Json::Value& v, HostConfig& c) { c.intervalS = v.asDouble(); }},
        {"history", settings::text(), "the SQLite database of stored blobs; \"\" for none",
         [](const Json::Value& v, HostConfig& c) { c.history = v.asString(); }},
        {"mqtt", mqtt_schema(), "the MQTT broker the plant's data and alarms go to",
         [](const Json::Value& v, HostConfig& c) { apply_mqtt(v, c.northbound); }},
        {"metrics_listen", metrics_listen_schema(), "where Prometheus scrapes the metrics, ADDRESS:PORT",
         [](const Json::Value& v, HostConfig& c) { apply_metrics_listen(v, c.northbound); }},
        {"stop_timeout_s", settings::integer(0, 3600), "how long a stop may spend writing the waiting history",
         [](const Json::Value& v, HostConfig& c) { c.stopTimeoutS = v.asInt(); }},
        {"history_keep_days", settings::integer(0, 36500),
         "days a stored blob is kept (default 90; 0: no age limit); the newest of every device always stays",
         [](const Json::Value& v, HostConfig& c) { c.historyKeepDays = v.asInt(); }},
        {"history_max_mb", settings::integer(0, 1048576),
         "megabytes the database's records may take (default 256; 0: no size limit); the oldest blobs go first",
         [](const Json::Value& v, HostConfig& c) { c.historyMaxMb = v.asInt(); }},
    };
    return keys;
}

const settings::ObjectNode& config_schema() {
    static const settings::ObjectPtr schema = [] {
        // The protocol engine's master keys form the base object, and the host's keys are then
        // added to it, so one check covers both sets.
        settings::ObjectPtr o = device_object(zemp::config::kMasterKeys, std::size(zemp::config::kMasterKeys));
        for (const HostKey& k : host_keys()) o->key(k.name, k.schema);
        // Rules receive the whole file, which a key's own schema does not see; uniqueness across
        // units can be judged only here.
        o->rule(unit_data_ids);
        o->rule(mqtt_site_rule);
        return o;
    }();
    return *schema;
}

// Gives the faults back as a list and stores nothing, so a file can be checked without touching a
// HostConfig.
std::vector<settings::Fault> check_config(const Json::Value& file) { return settings::check(config_schema(), file); }
