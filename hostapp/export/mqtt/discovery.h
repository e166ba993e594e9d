// Discovery messages for consumers that read Home Assistant's MQTT discovery
// convention, when "mqtt"."discovery_prefix" is set: one retained config message
// for each measured value of a device's record (every field with a unit, of the
// header and of each channel or module), which the consumer reads from the
// device's state topic, and one problem sensor per device, on while the device's
// alarm list is not empty. Each device of the plant is a device of its own, and
// each value is available while the plant's availability topic says "online".
//
//   <discovery prefix>/sensor/<node id>/<type>_<device>_<field>/config
//   <discovery prefix>/sensor/<node id>/<type>_<device>_<unit><n>_<field>/config
//   <discovery prefix>/binary_sensor/<node id>/<type>_<device>_alarms/config
//
// e.g. homeassistant/sensor/north-1/zemp-ac_11_channel2_voltage_a/config. The
// node id is the site's name, then "__" and the plant's for a named plant, each
// as discovery_id_text() writes it; "zemp_<node id>_<object id>" is the value's
// unique id.
//
// A config goes out when its device first publishes a record, and again when the
// record's shape changes (a module more or less); a value that is gone (its
// module, or its device after the devices were made again from a new
// configuration) gets an empty retained message on its config topic, which
// takes it back.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hostapp/export/mqtt/mqtt_sink.h"
#include "records/blob_fields.h"

namespace hostapp {

// A name as it may stand in a discovery topic's node id, whose levels allow
// letters, digits, '_' and '-' only: letters, digits and '-' stay as they are,
// every other byte is '_' and its two lower-case hex digits ("east.2" gives
// "east_2e2", "a/b" gives "a_2fb"). Two names never give the same text, and no
// name gives a topic level of its own.
std::string discovery_id_text(const std::string& name);
// The node id of a plant's values: the site's id text, and "__" and the plant's
// for a named plant ("__" stands in no id text).
std::string discovery_node_id(const std::string& site, const std::string& plant);

class Discovery {
public:
    // `prefix` the discovery prefix, `topics` the plant's; `availability` whether
    // the plant's availability topic is published.
    Discovery(std::string prefix, std::string site, std::string plant, MqttTopics topics, bool availability);

    // A device published a record this round: `decoded` null when its record has
    // no known layout (the device has its problem sensor only).
    void record(const std::string& type, unsigned device, const blobs::Decoded* decoded);
    // The devices were made again: each must publish again before the next
    // complete round ends, or its values are taken back.
    void reconfigured();
    // At the round's end: each config that is new or changed, and an empty
    // payload on each config topic whose value is gone.
    void round(bool complete, std::vector<std::pair<std::string, std::string>>& retained);

    // Every config topic out at the broker now.
    std::vector<std::string> topics() const;

private:
    using Device = std::pair<std::string, unsigned>;  // type, data id
    struct Shape {
        int dataId = 0;  // of the record's layout; 0 none
        std::size_t units = 0;
        bool operator==(const Shape& o) const { return dataId == o.dataId && units == o.units; }
    };
    // The device's config messages for a record of that shape, by topic.
    std::map<std::string, std::string> configs(const Device& device, const Shape& shape) const;

    std::string prefix_, site_, plant_, node_;
    MqttTopics topics_;
    bool availability_;
    std::map<Device, Shape> seen_;  // this round's records
    struct Published {
        Shape shape;
        std::map<std::string, std::string> configs;  // by topic, as sent
    };
    std::map<Device, Published> published_;
    std::set<Device> unconfirmed_;  // not published since the devices were made again
};

}  // namespace hostapp
