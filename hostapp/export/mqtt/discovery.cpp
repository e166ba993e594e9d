/*
 * Works out, round by round, which retained discovery configs of a plant have to be sent, replaced
 * or taken back. Records are noted during a round by their shape alone; the round's end compares
 * those shapes with what was last published and appends topic and payload pairs for the caller to
 * send, an empty payload meaning removal. Nothing here is locked, so calls on one object must not
 * overlap.
 */
#include "hostapp/export/mqtt/discovery.h"

#include <cstring>

#include "kit/json_line.h"

namespace hostapp {

namespace {

// The consumer's device class of a value in that unit; nullptr for none.
const char* device_class_of(const char* unit) {
    static const struct {
        const char* unit;
        const char* deviceClass;
    } classes[] = {{"V", "voltage"}, {"A", "current"}, {"Hz", "frequency"}, {"°C", "temperature"}, {"W", "power"}};
    // The match is exact: a unit outside the table, such as "kW", gets no class, and its config
    // goes out without that member.
    for (const auto& c : classes)
        if (std::strcmp(c.unit, unit) == 0) return c.deviceClass;
    return nullptr;
}

// What a device of that type is, as its device's model.
std::string model_of(const std::string& type) {
    if (type == "zemp-ac") return "AC distribution unit";
    if (type == "zemp-dc") return "DC distribution unit";
    if (type == "zemp-rc") return "rectifier group";
    return type;
}

}  // namespace

std::string discovery_id_text(const std::string& name) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : name) {
        // Without the cast a byte above 0x7F could be negative where char is signed, and the shift
        // below would index outside the hex table.
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-') {
            out += c;
            continue;
        }
        // An underscore is escaped like other bytes, as "_5f", so one in the output always starts
        // an escape. '.' is 0x2E and gives "_2e".
        out += '_';
        out += hex[u >> 4];
        out += hex[u & 0xF];
    }
    return out;
}

std::string discovery_node_id(const std::string& site, const std::string& plant) {
    std::string node = discovery_id_text(site);
    // Site "north-1" with plant "east.2" gives "north-1__east_2e2"; an unnamed plant gives
    // "north-1" alone.
    if (!plant.empty()) node += "__" + discovery_id_text(plant);
    return node;
}

// The node id is built from the members, as the parameters are already moved from; this relies on
// site_ and plant_ being declared before node_.
Discovery::Discovery(std::string prefix, std::string site, std::string plant, MqttTopics topics, bool availability)
    : prefix_(std::move(prefix)),
      site_(std::move(site)),
      plant_(std::move(plant)),
      node_(discovery_node_id(site_, plant_)),
      topics_(std::move(topics)),
      availability_(availability) {}

void Discovery::record(const std::string& type, unsigned device, const blobs::Decoded* decoded) {
    const Device d{type, device};
    // Stays at layout 0 with no units for a device that has never had a decoded record, which
    // leaves it with the alarms sensor only.
    Shape s;
    if (decoded && decoded->record) {
        s.dataId = decoded->record->dataId;
        s.units = decoded->units.size();
    } else if (const auto at = published_.find(d); at != published_.end()) {
        // A record that does not decode takes no value away.
        s = at->second.shape;
    }
    seen_[d] = s;
    unconfirmed_.erase(d);
}

void Discovery::reconfigured() {
    // Only marks the devices. One that reports again with the same shape before the next complete
    // round ends causes no message at all.
    for (const auto& [device, published] : published_) unconfirmed_.insert(device);
}

std::map<std::string, std::string> Discovery::configs(const Device& device, const Shape& shape) const {
    const std::string object = device.first + "_" + std::to_string(device.second);
    // For node "north-1", type "zemp-ac" and device 11 this is "zemp_north-1_zemp-ac_11". It is
    // also the device's identifier, by which the consumer groups the values under one device.
    const std::string uniqueBase = "zemp_" + node_ + "_" + object;
    std::string deviceJson;
    {
        JsonObject d;
        d.raw("identifiers", "[" + json_quote(uniqueBase) + "]");
        d.str("name",
              site_ + (plant_.empty() ? "" : " " + plant_) + " " + device.first + " " + std::to_string(device.second));
        d.str("model", model_of(device.first));
        deviceJson = d.text();
    }
    // What every message of the device carries after its own members.
    const auto common = [&](JsonObject& o) {
        if (availability_) o.str("availability_topic", topics_.availability());
        o.raw("device", deviceJson);
    };

    std::map<std::string, std::string> out;
    const std::string state = topics_.state(device.first, device.second);
    // `name` the value's, `id` its part of the object id, `path` where the state
    // payload's "fields" hold it.
    const auto value = [&](const records::Field& f, const std::string& name, const std::string& id,
                           const std::string& path) {
        JsonObject o;
        o.str("name", name);
        o.str("unique_id", uniqueBase + "_" + id);
        o.str("state_topic", state);
        o.str("value_template", "{{ value_json.fields" + path + " }}");
        o.str("unit_of_measurement", f.unit);
        if (const char* c = device_class_of(f.unit)) o.str("device_class", c);
        o.str("state_class", "measurement");
        common(o);
        out[prefix_ + "/sensor/" + node_ + "/" + object + "_" + id + "/config"] = o.text();
    };
    // With layout 0, or one that has no blob description, the value sensors are skipped and only
    // the alarms sensor below remains.
    if (const records::Blob* b = shape.dataId ? records::blob_for(shape.dataId) : nullptr) {
        for (const records::Field& f : *b->header)
            if (*f.unit) value(f, f.name, f.name, std::string(".") + f.name);
        if (b->unit)
            for (std::size_t k = 0; k < shape.units; ++k) {
                // Names and ids count from 1, the payload's array from 0: for k = 1 the id carries
                // 2 and the template reads element [1].
                const std::string n = std::to_string(k + 1);
                for (const records::Field& f : *b->unit)
                    if (*f.unit)
                        value(f, std::string(b->unitLabel) + " " + n + " " + f.name,
                              std::string(b->unitLabel) + n + "_" + f.name,
                              std::string(".") + b->unitsName + "[" + std::to_string(k) + "]." + f.name);
            }
    }
    JsonObject p;
    p.str("name", "alarms");
    p.str("unique_id", uniqueBase + "_alarms");
    p.str("state_topic", topics_.alarms(device.first, device.second));
    p.str("value_template", "{{ 'ON' if value_json | length > 0 else 'OFF' }}");
    p.str("device_class", "problem");
    common(p);
    out[prefix_ + "/binary_sensor/" + node_ + "/" + object + "_alarms/config"] = p.text();
    return out;
}

void Discovery::round(bool complete, std::vector<std::pair<std::string, std::string>>& retained) {
    for (const auto& [device, shape] : seen_) {
        auto at = published_.find(device);
        // The configs depend only on the device, its shape and members fixed at construction, so
        // an equal shape means equal messages and nothing to send.
        if (at != published_.end() && at->second.shape == shape) continue;
        std::map<std::string, std::string> now = configs(device, shape);
        Published& p = published_[device];
        // When a device goes from three modules to two, the third module's topics are missing from
        // the new set and get an empty payload. The other configs compare equal below and are not
        // sent again.
        for (const auto& [topic, payload] : p.configs)
            if (!now.count(topic)) retained.emplace_back(topic, std::string());
        for (const auto& [topic, payload] : now) {
            const auto before = p.configs.find(topic);
            if (before == p.configs.end() || before->second != payload) retained.emplace_back(topic, payload);
        }
        p.shape = shape;
        p.configs = std::move(now);
    }
    // Cleared after incomplete rounds too. A device that sent no record this round keeps its
    // configs; silence alone takes nothing back.
    seen_.clear();
    // A complete round after the devices were made again: those that did not
    // publish are no longer polled.
    if (!complete) return;
    for (const Device& device : unconfirmed_) {
        const auto at = published_.find(device);
        if (at == published_.end()) continue;
        for (const auto& [topic, payload] : at->second.configs) retained.emplace_back(topic, std::string());
        // Forgetting the device means that, should it report again later, all its configs go out
        // as new.
        published_.erase(at);
    }
    unconfirmed_.clear();
}

std::vector<std::string> Discovery::topics() const {
    std::vector<std::string> out;
    for (const auto& [device, published] : published_)
        for (const auto& [topic, payload] : published.configs) out.push_back(topic);
    return out;
}

}  // namespace hostapp
